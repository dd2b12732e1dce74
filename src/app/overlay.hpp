// The overlay's put-away flag and the operations every path that brings the
// overlay back shares.
#pragma once

#include <atomic>

#include "platform/shell.hpp"

namespace brindlex::app {

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "Brindlex Desktop";

// The user put the overlay away; automatic showing respects it.
extern std::atomic<bool> OVERLAY_HIDDEN_BY_USER;

// Clears the flag and sets the tray tooltip back to "Brindlex Desktop".
void reset_tray_attention(platform::Shell& shell);

// Shows the overlay without taking focus: not focusable, show, focusable
// again; each failure is dropped.
void raise_overlay(platform::Shell& shell);

// A second launch was handed over to this instance: bring the overlay forward.
void on_second_instance(platform::Shell& shell);

}  // namespace brindlex::app
