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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// A slot holding an access token (nothing: signed out). Its lock is the last
// one taken: nothing is waited for under it.
using TokenSlot = Shared<std::optional<std::string>>;

// What the sign-in paths reach in layers above this one; start-up fills it.
struct SignInLinks {
    // The uploader's and the service client's token slots. The manager keeps
    // both equal to its access token (`hand_over_token`) under its own lock,
    // so a later change (a logout) is never undone by an earlier one's late
    // hand-over.
    std::optional<TokenSlot> uploader_token;
    std::optional<TokenSlot> api_token;
    // Sets the tray icon's menu for the signed-in flag. False when there is
    // no tray icon "main" or the menu could not be built (nothing was set);
    // a failure to set a built menu still counts as true. Called with no
    // lock held (it waits for the main thread).
    std::function<bool(const platform::AppHandle& app, bool signed_in)> update_tray_menu;
};

// Orders what the sign-in paths show of a change (the tray menu, the
// "auth-state-changed" event) once they have released the manager: every
// change of the signed-in state takes the next number under the manager's
// lock, and a path shows its outcome only while its number is still the
// latest, one path at a time. So an older outcome never shows over a newer
// one (a sign-in's "Logged In" after the logout that followed it).
class SignInChanges {
public:
    // Under the manager's lock.
    std::uint64_t next() { return latest_.fetch_add(1) + 1; }
    // Runs `show` when `change` is still the latest (false otherwise), while
    // no other path shows anything. Holds no ranked lock, so `show` may wait
    // for the main thread.
    bool show_if_latest(std::uint64_t change, const std::function<void()>& show);

private:
    std::atomic<std::uint64_t> latest_{0};
    std::mutex showing_;
};

// Whether a token may be stored and sent in a header: no control character
// (a line break would break every request while the player looks signed in).
bool is_token_text(std::string_view token) noexcept;

// The saved record's text: the five members in key order, pretty-printed.
std::string render_saved_record(const AuthState& state);

// The outcome of a browser sign-in that others may join (auth_commands).
struct BrowserSignInWait;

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

    // Copies the access token (nothing when there is none) into the
    // uploader's slot, then into the service client's. Called under the
    // manager's lock after every change of the token, so the slots follow
    // the changes in their order.
    void hand_over_token() const;
    // Numbers a change of the signed-in state (under the manager's lock).
    std::uint64_t note_change() { return changes_->next(); }
    const std::shared_ptr<SignInChanges>& changes() const { return changes_; }

    // A start-up refresh that failed for want of the service (no answer, a
    // server error, an answer that is not the service's) leaves the user
    // signed out but keeps the token it tried: the periodic task tries again
    // after 30 s, then after twice the last wait, at most 1800 s. A refusal
    // by the service, a sign-in or a logout ends the retries.
    std::optional<MonoTime> startup_retry_due() const;
    enum class RetryOutcome { SignedIn, Failed, Refused };
    RetryOutcome retry_startup_refresh();

    // Set by the sign-in start-up task; loading and saving need it.
    std::optional<platform::AppHandle> app_handle;

    // The browser sign-in waiting now, if any: a second sign-in joins it
    // (`sign_in_with_browser`).
    std::shared_ptr<BrowserSignInWait> browser_sign_in;

private:
    // A refresh with `token`: the new token and its expiry, or the failure
    // and whether another attempt may go better.
    struct Renewed {
        std::string token;
        std::int64_t expires_at = 0;
    };
    struct RefreshFailure {
        Error error;
        bool retryable = false;
    };
    Result<Renewed, RefreshFailure> request_refresh(const std::string& token) const;
    void store_renewed(const Renewed& renewed, bool sign_in);
    // `refresh_token` with the failure's kind.
    Result<void, RefreshFailure> refresh_current();

    struct StartupRetry {
        std::string token;
        std::chrono::seconds wait;
        MonoTime last_attempt;
    };

    std::shared_ptr<Mutex<AuthState>> auth_state_;
    std::shared_ptr<platform::CredentialStore> store_;
    Clock* clock_;
    SignInLinks links_;
    std::shared_ptr<SignInChanges> changes_ = std::make_shared<SignInChanges>();
    std::optional<StartupRetry> startup_retry_;
};

}  // namespace brindlex::api
