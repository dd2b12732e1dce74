/*
 * Carries out the overlay's page commands and native events, all steering one window through the
 * shell. The paths that put it away set OVERLAY_HIDDEN_BY_USER, which show_overlay_passive checks
 * before raising anything, so an arriving card cannot undo the user's choice. A second launch goes
 * through reset_tray_attention before the window is brought back.
 */
#include "app/overlay.hpp"

#include "state/tray_menu.hpp"

namespace brindlex::app {
namespace {

// The lock lasts only for the return expression, so callers make their shell calls without holding
// the settings.
bool copy_minimize_to_tray(const Shared<SettingsStore>& store) {
    return store->lock()->settings.clone().minimize_to_tray;
}

bool copy_close_to_tray(const Shared<SettingsStore>& store) {
    return store->lock()->settings.clone().close_to_tray;
}

// Success becomes a JSON null reply; a failed shell call reaches the page as a command error.
CommandResult window_outcome(const Status& status) {
    if (!status) return command_error(status.error());
    return Json(nullptr);
}

CommandResult hide_overlay_by_user(CommandContext& ctx) {
    // Set first, so the choice holds even when there is no overlay.
    OVERLAY_HIDDEN_BY_USER.exchange(true);
    platform::Shell& shell = *ctx.app();
    if (!shell.window_exists(kOverlayLabel)) return Json(nullptr);
    return window_outcome(shell.hide_window(kOverlayLabel));
}

CommandResult minimize_overlay(CommandContext& ctx) {
    const bool to_tray = copy_minimize_to_tray(ctx.app_state().settings_store);
    // Set for both outcomes: a plain minimise also keeps later cards from raising the overlay.
    OVERLAY_HIDDEN_BY_USER.exchange(true);
    platform::Shell& shell = *ctx.app();
    if (!shell.window_exists(kOverlayLabel)) return Json(nullptr);
    return window_outcome(to_tray ? shell.hide_window(kOverlayLabel) : shell.minimize_window(kOverlayLabel));
}

// The overlay page asks this when a coaching card arrives while its window
// is not visible; true tells it that the overlay is on screen.
CommandResult show_overlay_passive(CommandContext& ctx) {
    platform::Shell& shell = *ctx.app();
    if (OVERLAY_HIDDEN_BY_USER.load()) {
        // The user's choice wins: the card is announced only in the tray tooltip, and only if a
        // tray exists.
        if (shell.tray_exists(kTrayId)) (void)shell.set_tray_tooltip(kTrayId, kCoachingWaitingTooltip);
        return Json(false);
    }
    if (!shell.window_exists(kOverlayLabel)) return Json(false);
    auto visible = shell.is_window_visible(kOverlayLabel);
    // A failed visibility query counts as not visible, so the overlay is raised in doubt.
    if (!visible || !*visible) raise_overlay(shell);
    return Json(true);
}

// Only broadcasts the value; the stored overlay_opacity stays as it is.
CommandResult update_overlay_opacity(CommandContext& ctx) {
    auto opacity = ctx.arg<double>("opacity");
    if (!opacity) return unexpected(std::move(opacity).error());
    // A value that is not finite goes out as null (the JSON writer's form).
    return window_outcome(ctx.app()->emit("overlay-opacity-changed", Json(*opacity)));
}

}  // namespace

void register_overlay_commands(CommandTable& table) {
    table.set_handler("hide_overlay_by_user", hide_overlay_by_user);
    table.set_handler("minimize_overlay", minimize_overlay);
    table.set_handler("show_overlay_passive", show_overlay_passive);
    table.set_handler("update_overlay_opacity", update_overlay_opacity);
}

void on_overlay_window_event(platform::Shell& shell, const Shared<SettingsStore>& settings_store,
                             platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::CloseRequested) return;
    if (!copy_close_to_tray(settings_store)) return;
    // Must be set before returning, since the close goes ahead otherwise.
    event.prevent_close = true;
    OVERLAY_HIDDEN_BY_USER.exchange(true);
    if (shell.window_exists(kOverlayLabel)) (void)shell.hide_window(kOverlayLabel);
}

void on_second_instance(platform::Shell& shell) {
    // Runs before the window check, so the reset happens even when there is no overlay.
    reset_tray_attention(shell);
    if (!shell.window_exists(kOverlayLabel)) return;
    (void)shell.unminimize_window(kOverlayLabel);
    (void)shell.show_window(kOverlayLabel);
    (void)shell.focus_window(kOverlayLabel);
}

}  // namespace brindlex::app
