/*
 * Builds the tray icon and turns its menu and click events into actions. Items that open a window
 * or sign in or out become tasks on the runtime, while showing the overlay and quitting happen
 * directly in the handler. The sign-in and sign-out tasks take the auth manager from the shell's
 * AppState, call the shared sign-in functions with the tray's own texts, and log failures instead
 * of returning them.
 */
#include "app/tray.hpp"

#include "api/oauth_login.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "state/app_state.hpp"
#include "state/overlay_attention.hpp"
#include "state/tray_menu.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

constexpr api::SignInTexts kLoginTexts{"Tray login successful", {}, {}, "Tray menu updated to logged in state",
                                       /*announce=*/true};
constexpr api::SignInTexts kLogoutTexts{{}, {}, {}, "Tray menu updated to logged out state", /*announce=*/true};

// The results of both calls are dropped, so a failed show does not keep the focus from being
// tried.
void show_and_focus_overlay(platform::Shell& shell) {
    if (!shell.window_exists(kOverlayLabel)) return;
    (void)shell.show_window(kOverlayLabel);
    (void)shell.focus_window(kOverlayLabel);
}

// The task copies `app`, which keeps the shell alive until the window call is done. It does not
// capture `services`, so it depends on nothing of the handler's.
void open_from_tray(const TrayServices& services, const platform::AppHandle& app, WindowKind kind) {
    services.runtime->spawn([app, kind] {
        if (kind == WindowKind::Update) BRX_INFO(kTarget, "Opening update window from tray menu...");
        (void)open_or_focus_window(*app, kind, WindowErrors::Drop);
    });
}

}  // namespace

TraySignIn program_sign_in() { return api::program_sign_in_operations(); }

Status create_tray_icon(const platform::AppHandle& app, TrayServices services) {
    platform::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTrayTooltip);
    spec.title = std::string(kTrayTitle);
    // Signed out is the starting state in every case: app_setup makes the tray before it starts
    // the task that initialises the auth manager.
    spec.menu = build_tray_menu(/*signed_in=*/false);
    // The handlers hold a weak handle: the shell keeps them, and must not keep itself.
    std::weak_ptr<platform::Shell> weak = app;
    // `services` is copied into the handler, so the sign-in operations and shutdown steps live as
    // long as it does.
    app->on_tray_menu_event([weak, services](const std::string& item_id) {
        if (auto shell = weak.lock()) on_tray_menu_event(shell, item_id, services);
    });
    app->on_tray_icon_event([weak](platform::TrayIconEvent event) {
        if (auto shell = weak.lock()) on_tray_icon_event(*shell, event);
    });
    // Created last, with both handlers attached, so the icon's first event already has a receiver.
    return app->create_tray(spec);
}

void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id, const TrayServices& services) {
    if (item_id == tray_item::kShowOverlay) {
        reset_tray_attention(*app);
        show_and_focus_overlay(*app);
    } else if (item_id == tray_item::kUploadLog) {
        open_from_tray(services, app, WindowKind::Upload);
    } else if (item_id == tray_item::kSettings) {
        open_from_tray(services, app, WindowKind::Settings);
    } else if (item_id == tray_item::kLogin) {
        // The overlay first, so the outcome of the sign-in shows on it.
        reset_tray_attention(*app);
        show_and_focus_overlay(*app);
        // The runtime's stop token goes along, so that stopping the runtime also ends a sign-in
        // still waiting for the browser.
        services.runtime->spawn([app, sign_in = services.sign_in, stop = services.runtime->stop_token()] {
            tray_login(app, sign_in, stop);
        });
    } else if (item_id == tray_item::kLogout) {
        services.runtime->spawn([app, sign_in = services.sign_in] { tray_logout(app, sign_in); });
    } else if (item_id == tray_item::kCheckUpdates) {
        open_from_tray(services, app, WindowKind::Update);
    } else if (item_id == tray_item::kQuit) {
        // Called in the handler itself, not as a task, and does not return: the process ends
        // inside it.
        quit_from_tray(*app, services.shutdown);
    }
}

void on_tray_icon_event(platform::Shell& shell, platform::TrayIconEvent event) {
    // The click is a toggle, so it must act on one event per click; a second one would undo the
    // first.
    if (event != platform::TrayIconEvent::LeftUp) return;
    if (!shell.window_exists(kOverlayLabel)) return;
    auto visible = shell.is_window_visible(kOverlayLabel);
    // A failed visibility query counts as not visible. The click then shows the overlay, which
    // does no harm if it was already there.
    if (visible && *visible) {
        // Set before the hide, so that code reacting to the hide already finds the flag true.
        OVERLAY_HIDDEN_BY_USER.exchange(true);
        (void)shell.hide_window(kOverlayLabel);
    } else {
        reset_tray_attention(shell);
        (void)shell.show_window(kOverlayLabel);
        (void)shell.focus_window(kOverlayLabel);
    }
}

void tray_login(const platform::AppHandle& app, const TraySignIn& sign_in, std::stop_token stop) {
    auto state = app->managed<AppState>();
    if (!state) return;
    api::OAuthLoginOptions options;
    options.stop = std::move(stop);
    auto outcome = api::sign_in_with_browser(app, state->auth_manager, kLoginTexts, options, sign_in);
    // Two levels: no value means the sign-in failed, a value of false means it was cancelled,
    // which is logged as information and not as an error.
    if (!outcome) {
        BRX_ERROR(kTarget, "Tray login failed: {}", outcome.error().full());
    } else if (!*outcome) {
        BRX_INFO(kTarget, "Tray login cancelled");
    }
}

void tray_logout(const platform::AppHandle& app, const TraySignIn& sign_in) {
    auto state = app->managed<AppState>();
    if (!state) return;
    if (auto out = api::sign_out(app, state->auth_manager, kLogoutTexts, /*clear_after_error=*/true, sign_in); !out) {
        BRX_ERROR(kTarget, "Logout error: {}", out.error().message());
    }
}

}  // namespace brindlex::app
