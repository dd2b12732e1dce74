#include "app/tray.hpp"

#include "api/oauth_login.hpp"
#include "app/placeholders.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "state/app_state.hpp"
#include "state/overlay_attention.hpp"
#include "state/tray_menu.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

void show_and_focus_overlay(platform::Shell& shell) {
    if (!shell.window_exists(kOverlayLabel)) return;
    (void)shell.show_window(kOverlayLabel);
    (void)shell.focus_window(kOverlayLabel);
}

void open_from_tray(const TrayServices& services, const platform::AppHandle& app, WindowKind kind) {
    services.runtime->spawn([app, kind] {
        if (kind == WindowKind::Update) BRX_INFO(kTarget, "Opening update window from tray menu...");
        (void)open_or_focus_window(*app, kind, WindowErrors::Drop);
    });
}

}  // namespace

TraySignIn program_sign_in() {
    return TraySignIn{[](api::AuthManager& auth, platform::Shell& shell) { return api::run_oauth_login(auth, shell); },
                      [](api::AuthManager& auth) { return auth.logout(); }};
}

Status create_tray_icon(const platform::AppHandle& app, TrayServices services) {
    platform::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTrayTooltip);
    spec.title = std::string(kTrayTitle);
    spec.menu = build_tray_menu(/*signed_in=*/false);
    // The handlers hold a weak handle: the shell keeps them, and must not keep itself.
    std::weak_ptr<platform::Shell> weak = app;
    app->on_tray_menu_event([weak, services](const std::string& item_id) {
        if (auto shell = weak.lock()) on_tray_menu_event(shell, item_id, services);
    });
    app->on_tray_icon_event([weak](platform::TrayIconEvent event) {
        if (auto shell = weak.lock()) on_tray_icon_event(*shell, event);
    });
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
        services.runtime->spawn([app, sign_in = services.sign_in] { tray_login(app, sign_in); });
    } else if (item_id == tray_item::kLogout) {
        services.runtime->spawn([app, sign_in = services.sign_in] { tray_logout(app, sign_in); });
    } else if (item_id == tray_item::kCheckUpdates) {
        open_from_tray(services, app, WindowKind::Update);
    } else if (item_id == tray_item::kQuit) {
        quit_from_tray(*app, services.shutdown);
    }
}

void on_tray_icon_event(platform::Shell& shell, platform::TrayIconEvent event) {
    if (event != platform::TrayIconEvent::LeftUp) return;
    if (!shell.window_exists(kOverlayLabel)) return;
    auto visible = shell.is_window_visible(kOverlayLabel);
    if (visible && *visible) {
        OVERLAY_HIDDEN_BY_USER.exchange(true);
        (void)shell.hide_window(kOverlayLabel);
    } else {
        reset_tray_attention(shell);
        (void)shell.show_window(kOverlayLabel);
        (void)shell.focus_window(kOverlayLabel);
    }
}

void tray_login(const platform::AppHandle& app, const TraySignIn& sign_in) {
    auto state = app->managed<AppState>();
    if (!state) return;
    // The manager stays locked through the browser sign-in, so every other
    // user of the sign-in waits for its end. The token is copied out and the
    // manager released before the uploader and the API client are touched: a
    // service call under the API client's lock takes the manager for its
    // refresh after an HTTP 401.
    std::optional<std::string> token;
    {
        auto auth = state->auth_manager->lock();
        auto outcome = sign_in.run_oauth_login(*auth, *app);
        if (!outcome) {
            BRX_ERROR(kTarget, "Tray login failed: {}", outcome.error().message());
            return;
        }
        if (!*outcome) {
            BRX_INFO(kTarget, "Tray login cancelled");
            return;
        }
        BRX_INFO(kTarget, "Tray login successful");
        token = auth->current_access_token();
    }
    if (token) {
        state->uploader->lock()->set_token(*token);
        state->api->lock()->set_token(*token);
    }
    if (set_tray_menu_for_sign_in(*app, /*signed_in=*/true)) {
        BRX_INFO(kTarget, "Tray menu updated to logged in state");
    }
    (void)emit_bool_event(app, "auth-state-changed", true);
}

void tray_logout(const platform::AppHandle& app, const TraySignIn& sign_in) {
    auto state = app->managed<AppState>();
    if (!state) return;
    {
        auto auth = state->auth_manager->lock();
        if (auto out = sign_in.logout(*auth); !out) BRX_ERROR(kTarget, "Logout error: {}", out.error().message());
    }
    // Emptied, not set to "": nothing is sent with a blank bearer token.
    state->api->lock()->clear_access_token();
    state->uploader->lock()->clear_token();
    if (set_tray_menu_for_sign_in(*app, /*signed_in=*/false)) {
        BRX_INFO(kTarget, "Tray menu updated to logged out state");
    }
    (void)emit_bool_event(app, "auth-state-changed", false);
}

}  // namespace brindlex::app
