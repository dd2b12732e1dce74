/*
 * Restores the saved sign-in once at start-up and then keeps its token fresh from a loop that runs
 * until stopped. Both tasks change the token under the manager's lock, hand it to the two slots
 * there, and leave the tray menu until the lock is released. The loop sleeps in short steps so
 * that a failed start-up refresh can be retried between the regular refreshes.
 */
#include "api/auth_tasks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/auth_commands.hpp"
#include "core/log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr auto kRefreshInterval = std::chrono::seconds{1800};
// How often the periodic task looks for a due start-up retry.
constexpr auto kRetryLook = std::chrono::seconds{30};

// A retry of the start-up refresh when one is due: under the manager's lock,
// which hands the new token over; then the signed-in state is shown.
void retry_startup_refresh_if_due(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                                  const Clock& clock) {
    SignInChange change;
    {
        auto manager = auth->lock();
        const auto due = manager->startup_retry_due();
        // Nothing due, or due later, ends the look here. The lock is held from this check through
        // the retry, so no other path can change the sign-in in between.
        if (!due || clock.mono() < *due) return;
        if (manager->retry_startup_refresh() != AuthManager::RetryOutcome::SignedIn) return;
        change = SignInChange::take(*manager);
    }
    BRX_INFO(kTarget, "Signed in again with the saved sign-in");
    change.show(app, true, {{}, {}, {}, "Tray menu updated to logged in state", /*announce=*/true});
}

}  // namespace

void init_auth_manager_task(const platform::AppHandle& app, const Shared<AuthManager>& auth) {
    bool signed_in = false;
    SignInChange change;
    {
        auto manager = auth->lock();
        // Set before `init()`, which loads the saved record and needs the handle for it.
        manager->app_handle = app;
        if (auto st = manager->init(); !st) {
            BRX_ERROR(kTarget, "Failed to initialize auth: {}", st.error().message());
            return;
        }
        signed_in = manager->try_snapshot().is_authenticated;
        BRX_INFO(kTarget, "Auth initialized - is_authenticated: {}", signed_in);
        change = SignInChange::take(*manager);
    }
    if (change.token_handed_over) {
        BRX_INFO(kTarget, "Access token synced to file uploader");
        BRX_INFO(kTarget, "Access token synced to api_client");
    }
    // Kept in a named string because SignInTexts holds only views: the text must outlive the call
    // to `show`.
    const std::string tray_line = fmt::format("Tray menu updated to reflect initial auth state: {}", signed_in);
    change.show(app, signed_in, {{}, {}, {}, tray_line});
    BRX_INFO(kTarget, "Auth initialized - overlay will show when frontend is ready (authenticated: {})", signed_in);
}

void token_refresh_task(const platform::AppHandle& app, const Shared<AuthManager>& auth, Clock& clock,
                        std::stop_token stop) {
    MonoTime next_check = clock.mono() + kRefreshInterval;
    for (;;) {
        const MonoTime now = clock.mono();
        if (now < next_check) {
            // With 1800 s left the task sleeps 30 s; with 10 s left it sleeps 10 s, so the looks
            // for a retry do not delay the regular refresh.
            const auto wait = std::min<std::chrono::nanoseconds>(next_check - now, kRetryLook);
            if (!clock.sleep_for(stop, wait)) return;
            retry_startup_refresh_if_due(app, auth, clock);
            continue;
        }
        // Set before the work, so a signed-out round or a failed refresh also waits a full
        // interval. Counting from `now` means a check that comes 5000 s late runs once rather than
        // catching up on missed rounds.
        next_check = now + kRefreshInterval;

        BRX_INFO(kTarget, "Periodic token refresh check...");
        bool refreshed = false;
        {
            auto manager = auth->lock();
            if (!manager->try_snapshot().is_authenticated) continue;
            if (auto st = manager->refresh_token(); !st) {
                BRX_ERROR(kTarget, "Periodic token refresh failed: {}", st.error().message());
                continue;
            }
            BRX_INFO(kTarget, "Token refreshed successfully");
            // The user stays signed in, so only the slots are updated: no change is numbered and
            // the tray menu is left alone.
            manager->hand_over_token();
            refreshed = manager->current_access_token().has_value();
        }
        if (refreshed) BRX_INFO(kTarget, "Refreshed token synced to api_client and uploader");
    }
}

}  // namespace brindlex::api
