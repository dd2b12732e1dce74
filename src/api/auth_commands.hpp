// Signing in and out for the pages and the tray: the page commands
// `authenticate`, `get_auth_state` and `logout`, and the steps they share
// with the tray's items and the start-up and periodic tasks.
//
// Lock rule: the `auth_manager` lock is held for the sign-in (or sign-out)
// itself and released before the new token goes to the uploader and the
// service client, whose locks may be held by a call that is waiting for
// `auth_manager` to refresh its token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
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
    // Right after a successful sign-in or refresh, before the hand-over.
    std::string_view signed_in;
    // After the uploader has the token, after the service client has it.
    std::string_view after_uploader;
    std::string_view after_api;
    // After the tray menu was set for the new state.
    std::string_view tray_updated;
};

// Stores the token in the uploader (through `links`), then in the service
// client. The caller holds no `auth_manager` lock.
void sync_access_token(const SignInLinks& links, const Shared<ApiClient>& api, const std::string& token,
                       const SignInTexts& texts);

// The browser sign-in with its hand-over: holds `auth_manager` for the sign-in
// (up to its five minutes), reads the new token (waiting for the record's
// lock) and releases `auth_manager`; then the token goes to the uploader and
// the service client and the tray menu shows the signed-in state. True:
// signed in; false: the browser could not be opened (nothing changed);
// otherwise the sign-in's error.
Result<bool> sign_in_with_browser(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const Shared<ApiClient>& api, const SignInTexts& texts,
                                  const OAuthLoginOptions& options = {});

// Signs out: `AuthManager::logout` under `auth_manager`, then (after its
// release) the service client's and the uploader's token slots are emptied
// and the tray menu shows the signed-out state. When the logout fails, its
// error is returned and, unless `clear_after_error`, nothing else changes.
Status sign_out(const platform::AppHandle& app, const Shared<AuthManager>& auth, const Shared<ApiClient>& api,
                const SignInTexts& texts, bool clear_after_error);

// The answer of `get_auth_state`: is_authenticated, device_id, user_id,
// expires_at; never a token.
Json auth_state_json(const AuthState& state);

void register_auth_commands(app::CommandTable& table);

}  // namespace brindlex::api
