#include "app/overlay.hpp"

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

void on_second_instance(platform::Shell& shell) {
    reset_tray_attention(shell);
    if (!shell.window_exists(kOverlayLabel)) return;
    (void)shell.unminimize_window(kOverlayLabel);
    (void)shell.show_window(kOverlayLabel);
    (void)shell.focus_window(kOverlayLabel);
}

}  // namespace brindlex::app
