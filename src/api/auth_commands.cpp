#include "api/auth_commands.hpp"

#include "core/log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

void log_line(std::string_view text) {
    if (!text.empty()) BRX_INFO(kTarget, "{}", text);
}

void update_tray(const SignInLinks& links, const platform::AppHandle& app, bool signed_in, std::string_view text) {
    if (links.update_tray_menu && app && links.update_tray_menu(app, signed_in)) log_line(text);
}

constexpr SignInTexts kAuthenticateTexts{
    {},
    "Access token synced to file uploader after authentication",
    "Access token synced to api_client after authentication",
    "Tray menu updated to logged in state after overlay login",
};

constexpr SignInTexts kLogoutTexts{{}, {}, {}, "Tray menu updated to logged out state"};

}  // namespace

void sync_access_token(const SignInLinks& links, const Shared<ApiClient>& api, const std::string& token,
                       const SignInTexts& texts) {
    if (links.set_uploader_token) links.set_uploader_token(token);
    log_line(texts.after_uploader);
    api->lock()->set_access_token(token);
    log_line(texts.after_api);
}

Result<bool> sign_in_with_browser(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const Shared<ApiClient>& api, const SignInTexts& texts,
                                  const OAuthLoginOptions& options) {
    std::optional<std::string> token;
    SignInLinks links;
    {
        auto manager = auth->lock();
        auto outcome = run_oauth_login(*manager, *app, options);
        if (!outcome || !*outcome) return outcome;
        token = manager->current_access_token();
        links = manager->links();
    }
    log_line(texts.signed_in);
    if (token) sync_access_token(links, api, *token, texts);
    update_tray(links, app, true, texts.tray_updated);
    return true;
}

Status sign_out(const platform::AppHandle& app, const Shared<AuthManager>& auth, const Shared<ApiClient>& api,
                const SignInTexts& texts, bool clear_after_error) {
    Status outcome;
    SignInLinks links;
    {
        auto manager = auth->lock();
        outcome = manager->logout();
        links = manager->links();
    }
    if (!outcome && !clear_after_error) return outcome;
    // Empty, not the empty text: nothing is sent with a blank bearer token.
    api->lock()->clear_access_token();
    if (links.set_uploader_token) links.set_uploader_token(std::nullopt);
    update_tray(links, app, false, texts.tray_updated);
    return outcome;
}

Json auth_state_json(const AuthState& state) {
    Json answer = Json::object();
    answer["is_authenticated"] = state.is_authenticated;
    answer["device_id"] = state.device_id;
    answer["user_id"] = state.user_id ? Json(*state.user_id) : Json(nullptr);
    answer["expires_at"] = state.expires_at ? Json(*state.expires_at) : Json(nullptr);
    return answer;
}

void register_auth_commands(app::CommandTable& table) {
    table.set_handler("authenticate", [](app::CommandContext& ctx) -> app::CommandResult {
        BRX_INFO(kTarget, "Starting authentication flow");
        auto& state = ctx.app_state();
        auto outcome = sign_in_with_browser(ctx.app(), state.auth_manager, state.api, kAuthenticateTexts);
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
        auto& state = ctx.app_state();
        if (auto st = sign_out(ctx.app(), state.auth_manager, state.api, kLogoutTexts, false); !st) {
            return app::command_error(st.error());
        }
        BRX_INFO(kTarget, "Logout complete");
        return Json(nullptr);
    });
}

}  // namespace brindlex::api
