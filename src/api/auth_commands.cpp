/*
 * Changes the sign-in record under the manager's lock and shows the result only after releasing
 * it. A SignInChange carries what the second stage needs across that gap: it is taken under the
 * lock and shown without it. The wait for the browser comes before both stages, and the
 * BrowserSignInWait kept in the manager passes the first caller's outcome to those that join. The
 * page commands at the end wrap these steps, or copy the record, and turn failures into command
 * errors.
 */
#include "api/auth_commands.hpp"

#include <chrono>
#include <future>

#include "core/log.hpp"
#include "state/activity_log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr std::string_view kAuthTarget = "brindlex_lib::auth";

void log_line(std::string_view text) {
    if (!text.empty()) BRX_INFO(kTarget, "{}", text);
}

// The first text is empty, so no line is written right after the sign-in, and `announce` stays
// false: the calling page learns the outcome from the command's answer, not from an event.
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
        [](std::string_view device_id, Clock& clock, platform::Shell& shell, const OAuthLoginOptions& options) {
            return wait_for_browser_sign_in(device_id, clock, shell, options);
        },
        [](AuthManager& manager, BrowserSignIn signed_in) {
            return manager.sign_in(std::move(signed_in.access_token), std::move(signed_in.refresh_token),
                                   signed_in.user_id, signed_in.expires_at);
        },
        [](AuthManager& manager) { return manager.logout(); },
    };
}

// The outcome of the browser sign-in under way, for the sign-ins that join it.
struct BrowserSignInWait {
    std::promise<Result<bool>> promise;
    // Declared after `promise` because members are initialised in order and this one is drawn from
    // it. It is shared so that several joined sign-ins can read the same outcome.
    std::shared_future<Result<bool>> outcome = promise.get_future().share();
};

SignInChange SignInChange::take(AuthManager& manager) {
    // The slots follow the record before the change gets its number, all within the caller's hold
    // of the manager's lock. If sign-in 4 is overtaken by logout 5 before it shows,
    // `show_if_latest(4)` runs nothing.
    manager.hand_over_token();
    return SignInChange{manager.links(), manager.changes(), manager.note_change(),
                        manager.current_access_token().has_value()};
}

void SignInChange::show(const platform::AppHandle& app, bool signed_in, const SignInTexts& texts) const {
    changes->show_if_latest(number, [&] {
        // An unset link or an empty handle skips the menu, and a false answer writes no log line.
        // The event below does not depend on how the menu fared.
        if (links.update_tray_menu && app && links.update_tray_menu(app, signed_in)) log_line(texts.tray_updated);
        if (texts.announce && app) (void)app::emit_bool_event(app, "auth-state-changed", signed_in);
    });
}

namespace {

// Waits for the outcome of the sign-in under way, or for `stop`.
Result<bool> join_sign_in(const BrowserSignInWait& wait, const std::stop_token& stop) {
    BRX_INFO(kAuthTarget, "A browser sign-in is already waiting: this one waits for it");
    // Waiting in slices of 250 ms lets a joined sign-in notice its own stop request within about
    // that time, while the first sign-in carries on.
    while (wait.outcome.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
        if (stop.stop_requested()) return fail("The sign-in was stopped");
    }
    return wait.outcome.get();
}

}  // namespace

Result<bool> sign_in_with_browser(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const SignInTexts& texts, const OAuthLoginOptions& options,
                                  const SignInOperations& operations) {
    std::shared_ptr<BrowserSignInWait> wait;
    std::string device_id;
    Clock* clock = nullptr;
    {
        auto manager = auth->lock();
        if (manager->browser_sign_in) {
            wait = manager->browser_sign_in;
        } else {
            // Storing the record under the lock makes this caller the one that opens the browser.
            // Later callers find it and join until it is taken out again below.
            manager->browser_sign_in = std::make_shared<BrowserSignInWait>();
            device_id = manager->auth_state()->lock()->device_id;
            clock = &manager->clock();
        }
    }
    if (wait) return join_sign_in(*wait, options.stop);

    SignInChange change;
    std::shared_ptr<BrowserSignInWait> mine;
    // The steps run in a lambda so that their early returns, including the one inside BRX_TRY,
    // still reach the promise at the end. Returning from the function itself would leave joined
    // callers without this outcome.
    Result<bool> outcome = [&]() -> Result<bool> {
        auto waited = operations.wait_for_browser(device_id, *clock, *app, options);
        auto manager = auth->lock();
        // Taken out before the outcome is looked at, so a failed or unopened sign-in also frees
        // the place and the next attempt starts its own browser wait.
        mine = std::move(manager->browser_sign_in);
        if (!waited) return unexpected(std::move(waited).error());
        if (!*waited) return false;
        // Copied first, because the sign-in is moved into the store on the next line and the log
        // line still needs the id.
        const std::string user_id = (*waited)->user_id;
        BRX_TRY(operations.store_sign_in(*manager, std::move(**waited)));
        BRX_INFO(kAuthTarget, "Authentication successful for user: {}", user_id);
        change = SignInChange::take(*manager);
        return true;
    }();
    if (outcome && *outcome) {
        log_line(texts.signed_in);
        if (change.token_handed_over) {
            log_line(texts.after_uploader);
            log_line(texts.after_api);
        }
        change.show(app, true, texts);
    }
    // Fulfilled after the tray step and with the manager's lock released, so joined callers wake
    // once the first caller has finished its work. They receive the same true, false or error.
    if (mine) mine->promise.set_value(outcome);
    return outcome;
}

Status sign_out(const platform::AppHandle& app, const Shared<AuthManager>& auth, const SignInTexts& texts,
                bool clear_after_error, const SignInOperations& operations) {
    Status outcome;
    SignInChange change;
    {
        auto manager = auth->lock();
        outcome = operations.logout(*manager);
        // With `clear_after_error` a failed logout still goes on to hand over the token and show
        // the signed-out menu, and the error is returned at the end.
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
            // The manager's lock is waited for, but the record inside is not: if that is locked at
            // this instant, the page gets the signed-out answer with an empty device id.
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
