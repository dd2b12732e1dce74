// Signing in and out for the pages and the tray: the page commands
// `authenticate`, `get_auth_state` and `logout`, and the steps they share
// with the tray's items and the start-up and periodic tasks.
//
// Lock rule: the `auth_manager` lock is held for storing a sign-in (never
// across the wait for the browser) or for the sign-out, and for handing the
// new token to the uploader's and the service client's token slots (the
// manager does that, slot by slot), and released before anything waits for
// the main thread. No path waits for the `api` or
// `uploader` lock while it holds `auth_manager`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "api/oauth_login.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/commands.hpp"

namespace brindlex::api {

// The log lines (target `brindlex_lib`) of one caller of the shared steps;
// an empty text writes no line.
struct SignInTexts {
    // Right after a successful sign-in or refresh.
    std::string_view signed_in;
    // After the uploader has the token, after the service client has it.
    std::string_view after_uploader;
    std::string_view after_api;
    // After the tray menu was set for the new state.
    std::string_view tray_updated;
    // The change is also announced to the pages ("auth-state-changed").
    bool announce = false;
};

// The operations of the shared steps; the program's own are
// `wait_for_browser_sign_in` (run with no lock held), `AuthManager::sign_in`
// and `AuthManager::logout` (run under the manager's lock). Tests give
// stand-ins.
struct SignInOperations {
    std::function<Result<std::optional<BrowserSignIn>>(std::string_view device_id, Clock& clock, platform::Shell&,
                                                       const OAuthLoginOptions&)>
        wait_for_browser;
    std::function<Status(AuthManager&, BrowserSignIn)> store_sign_in;
    std::function<Status(AuthManager&)> logout;
};
SignInOperations program_sign_in_operations();

// A change of the signed-in state: taken under the manager's lock, which
// hands the access token (or nothing) to the uploader's and the service
// client's slots and numbers the change; shown after the lock's release.
struct SignInChange {
    SignInLinks links;
    std::shared_ptr<SignInChanges> changes;
    std::uint64_t number = 0;
    // The slots now hold a token (they were not emptied).
    bool token_handed_over = false;

    // Under the manager's lock.
    static SignInChange take(AuthManager& manager);
    // The tray menu (and the texts' tray line), then "auth-state-changed"
    // when the texts ask. Nothing when a newer change has been made
    // meanwhile. Waits for the main thread: the caller holds no lock.
    void show(const platform::AppHandle& app, bool signed_in, const SignInTexts& texts) const;
};

// The browser sign-in: waits for the browser (up to its five minutes, or
// until `options.stop` asks) holding no lock, so a logout or a token read
// never waits for it; then holds `auth_manager` to store the sign-in and
// hand the new token to the uploader and the service client; after its
// release the tray menu shows the signed-in state. A second sign-in while
// one waits opens no second browser page: it joins the first and answers
// its outcome (or stops at its own `options.stop`). True: signed in; false:
// the browser could not be opened (nothing changed); otherwise the
// sign-in's error.
Result<bool> sign_in_with_browser(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const SignInTexts& texts, const OAuthLoginOptions& options = {},
                                  const SignInOperations& operations = program_sign_in_operations());

// Signs out: the logout under `auth_manager`, which then empties the
// uploader's and the service client's token slots; after its release the
// tray menu shows the signed-out state. When the logout fails, its error is
// returned and, unless `clear_after_error`, nothing else changes.
Status sign_out(const platform::AppHandle& app, const Shared<AuthManager>& auth, const SignInTexts& texts,
                bool clear_after_error, const SignInOperations& operations = program_sign_in_operations());

// The answer of `get_auth_state`: is_authenticated, device_id, user_id,
// expires_at; never a token.
Json auth_state_json(const AuthState& state);

void register_auth_commands(app::CommandTable& table);

}  // namespace brindlex::api
