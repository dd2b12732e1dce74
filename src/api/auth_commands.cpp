#include "api/auth_commands.hpp"

#include "core/log.hpp"
#include "state/activity_log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

void log_line(std::string_view text) {
    if (!text.empty()) BRX_INFO(kTarget, "{}", text);
}

constexpr SignInTexts kAuthenticateTexts{
    {},
    "Access token synced to file uploader after authentication",
    "Access token synced to api_client after authentication",
    "Tray menu updated to logged in state after overlay login",
};

constexpr SignInTexts kLogoutTexts{{}, {}, {}, "Tray menu updated to logged out state"};

}  // namespace

SignInOperations program_sign_in_operations() {
    return SignInOperations{
        [](AuthManager& manager, platform::Shell& shell, const OAuthLoginOptions& options) {
            return run_oauth_login(manager, shell, options);
        },
        [](AuthManager& manager) { return manager.logout(); },
    };
}

SignInChange SignInChange::take(AuthManager& manager) {
    manager.hand_over_token();
    return SignInChange{manager.links(), manager.changes(), manager.note_change(),
                        manager.current_access_token().has_value()};
}

void SignInChange::show(const platform::AppHandle& app, bool signed_in, const SignInTexts& texts) const {
    changes->show_if_latest(number, [&] {
        if (links.update_tray_menu && app && links.update_tray_menu(app, signed_in)) log_line(texts.tray_updated);
        if (texts.announce && app) (void)app::emit_bool_event(app, "auth-state-changed", signed_in);
    });
}

Result<bool> sign_in_with_browser(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const SignInTexts& texts, const OAuthLoginOptions& options,
                                  const SignInOperations& operations) {
    SignInChange change;
    {
        auto manager = auth->lock();
        auto outcome = operations.run_oauth_login(*manager, *app, options);
        if (!outcome || !*outcome) return outcome;
        change = SignInChange::take(*manager);
    }
    log_line(texts.signed_in);
    if (change.token_handed_over) {
        log_line(texts.after_uploader);
        log_line(texts.after_api);
    }
    change.show(app, true, texts);
    return true;
}

Status sign_out(const platform::AppHandle& app, const Shared<AuthManager>& auth, const SignInTexts& texts,
                bool clear_after_error, const SignInOperations& operations) {
    Status outcome;
    SignInChange change;
    {
        auto manager = auth->lock();
        outcome = operations.logout(*manager);
        if (!outcome && !clear_after_error) return outcome;
        // Both slots emptied, not set to "": nothing is sent with a blank
        // bearer token.
        change = SignInChange::take(*manager);
    }
    change.show(app, false, texts);
    return outcome;
}

Json auth_state_json(const AuthState& state) {
    Json answer = Json::object();
    answer["is_authenticated"] = state.is_authenticated;
    answer["device_id"] = state.device_id;
    answer["user_id"] = json_or_null(state.user_id);
    answer["expires_at"] = json_or_null(state.expires_at);
    return answer;
}

void register_auth_commands(app::CommandTable& table) {
    table.set_handler("authenticate", [](app::CommandContext& ctx) -> app::CommandResult {
        BRX_INFO(kTarget, "Starting authentication flow");
        OAuthLoginOptions options;
        options.stop = ctx.stop_token();
        auto outcome = sign_in_with_browser(ctx.app(), ctx.app_state().auth_manager, kAuthenticateTexts, options);
        if (!outcome) return app::command_error(outcome.error());
        return Json(*outcome);
    });

    table.set_handler("get_auth_state", [](app::CommandContext& ctx) -> app::CommandResult {
        AuthState snapshot;
        {
            auto manager = ctx.app_state().auth_manager->lock();
            snapshot = manager->try_snapshot();
        }
        return auth_state_json(snapshot);
    });

    table.set_handler("logout", [](app::CommandContext& ctx) -> app::CommandResult {
        BRX_INFO(kTarget, "Logging out...");
        if (auto st = sign_out(ctx.app(), ctx.app_state().auth_manager, kLogoutTexts, false); !st) {
            return app::command_error(st.error());
        }
        BRX_INFO(kTarget, "Logout complete");
        return Json(nullptr);
    });
}

}  // namespace brindlex::api
