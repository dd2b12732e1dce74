// The two background tasks of the sign-in, started by the setup step: the
// start-up pass that restores the saved sign-in, and the refresh every
// 1800 s for the life of the process, which also repeats a start-up refresh
// that found no service.
#pragma once

#include <stop_token>

#include "api/auth.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"

namespace brindlex::api {

// Sets the manager's application handle, loads the saved sign-in, renews a
// token that has expired or expires within 300 s, hands the token to the
// uploader and the service client and sets the tray menu. One pass.
void init_auth_manager_task(const platform::AppHandle& app, const Shared<AuthManager>& auth);

// Every 1800 s on `clock` (the first time 1800 s after the start), while
// signed in: a refresh, and the new token to the uploader and the service
// client. While a start-up refresh that found no service waits for its next
// attempt (`AuthManager::startup_retry_due`), that attempt is made when due
// (the task looks every 30 s); when it signs the user in, the tray menu and
// the pages ("auth-state-changed") learn it. Ends when `stop` asks.
void token_refresh_task(const platform::AppHandle& app, const Shared<AuthManager>& auth, Clock& clock,
                        std::stop_token stop);

}  // namespace brindlex::api
