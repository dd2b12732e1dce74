// Who is signed in: the device id, the service's user id, the access and
// refresh tokens with the access token's expiry, and a signed-in flag.
//
// One AuthManager lives in AppState (`auth_manager`) for the whole run. Its
// operations are called while the caller holds that lock; the inner sign-in
// record (`auth_state`) has a lock of its own, taken only briefly and always
// after the manager's.
//
// The saved record lives in the Secret Service. Without one, the sign-in is
// kept in memory for this run only and nothing is written in the clear. A
// file "brindlex-config.json" of earlier installations is read while the
// store holds no record and removed by the next save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell.hpp"

namespace brindlex::api {

struct AuthState {
    bool is_authenticated = false;
    std::string device_id;
    std::optional<std::string> user_id;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;  // Unix seconds (UTC)
};

// What the sign-in paths reach in layers above this one; start-up fills it.
struct SignInLinks {
    // Stores the token in the uploader's slot (nothing: empties it). Takes
    // the uploader's lock, then its token slot's.
    std::function<void(std::optional<std::string> token)> set_uploader_token;
    // Sets the tray icon's menu for the signed-in flag. False when there is
    // no tray icon "main" or the menu could not be built (nothing was set);
    // a failure to set a built menu still counts as true. Called with no
    // lock held (it waits for the main thread).
    std::function<bool(const platform::AppHandle& app, bool signed_in)> update_tray_menu;
};

// The saved record's text: the five members in key order, pretty-printed.
std::string render_saved_record(const AuthState& state);

class AuthManager {
public:
    // `auth_state` holds the signed-out record with this launch's device id;
    // start-up builds it with its lock rank. `store` keeps the saved record.
    AuthManager(std::shared_ptr<Mutex<AuthState>> auth_state, std::shared_ptr<platform::CredentialStore> store,
                Clock& clock = system_clock());

    // A copy of the access token without waiting: nothing when signed out
    // or when the sign-in record is locked at this instant.
    std::optional<std::string> access_token() const;
    // The same, waiting for the record's lock (it is only held briefly):
    // used right after a sign-in or a refresh, which must never hand on
    // "no token" only because the lock was busy.
    std::optional<std::string> current_access_token() const;
    // A copy of the whole record without waiting; the empty record (signed
    // out, empty device id) when it is locked at this instant.
    AuthState try_snapshot() const;

    // Loading and saving the record (the manager's lock is held by the
    // caller). Loading answers whether a record was applied.
    Result<bool> load_saved_state();
    Status save_state();
    // Trades the access token for a new one at the service.
    Status refresh_token();
    // Clears the tokens and the user id and saves.
    Status logout();
    // Loads the saved record and refreshes a token that expires within 300 s.
    Status init();

    // The browser sign-in stores its outcome here and saves.
    Status sign_in(std::string access_token, std::string refresh_token, std::string user_id,
                   std::int64_t expires_at);

    const std::shared_ptr<Mutex<AuthState>>& auth_state() const { return auth_state_; }
    Clock& clock() const { return *clock_; }

    // Start-up fills them (`links().update_tray_menu = ...`).
    const SignInLinks& links() const { return links_; }
    SignInLinks& links() { return links_; }
    void set_links(SignInLinks links) { links_ = std::move(links); }

    // Set by the sign-in start-up task; loading and saving need it.
    std::optional<platform::AppHandle> app_handle;

private:
    std::shared_ptr<Mutex<AuthState>> auth_state_;
    std::shared_ptr<platform::CredentialStore> store_;
    Clock* clock_;
    SignInLinks links_;
};

}  // namespace brindlex::api
