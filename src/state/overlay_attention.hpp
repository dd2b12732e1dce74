// The overlay "put away by the user" flag and the operations every path that
// brings the overlay back shares. Process-wide: the overlay commands and the
// tray set the flag, a second launch, the tray and the game stopping clear
// it, and automatic showing (coaching, the game starting) consults it.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/shell.hpp"

namespace brindlex::app {

inline constexpr std::string_view kOverlayLabel = "overlay";
// The tray tooltip while coaching waits behind an overlay the user put away.
inline constexpr std::string_view kCoachingWaitingTooltip = "Brindlex - new coaching waiting (click to show)";

// The user put the overlay away. Writers exchange, readers load; false at start.
extern std::atomic<bool> OVERLAY_HIDDEN_BY_USER;

// Clears the flag and, when the tray icon exists, sets its tooltip back to
// "Brindlex Desktop" (a failure is dropped). Safe from any thread.
void reset_tray_attention(platform::Shell& shell);

// Shows the overlay without taking focus: not focusable, show, focusable
// again; each failure is dropped.
void raise_overlay(platform::Shell& shell);

}  // namespace brindlex::app
