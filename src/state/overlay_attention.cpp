/*
 * Shows the overlay and clears its put-away state as two independent operations: raising the
 * window leaves the flag alone, and clearing the flag does not show the window.
 */
#include "state/overlay_attention.hpp"

#include "state/tray_menu.hpp"

namespace brindlex::app {

std::atomic<bool> OVERLAY_HIDDEN_BY_USER{false};

void reset_tray_attention(platform::Shell& shell) {
    OVERLAY_HIDDEN_BY_USER.exchange(false);
    if (shell.tray_exists(kTrayId)) (void)shell.set_tray_tooltip(kTrayId, kTrayTooltip);
}

void raise_overlay(platform::Shell& shell) {
    (void)shell.set_window_focusable(kOverlayLabel, false);
    (void)shell.show_window(kOverlayLabel);
    (void)shell.set_window_focusable(kOverlayLabel, true);
}

}  // namespace brindlex::app
