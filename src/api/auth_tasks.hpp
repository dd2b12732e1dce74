// The two background tasks of the sign-in, started by the setup step: the
// start-up pass that restores the saved sign-in, and the refresh every
// 1800 s for the life of the process.
#pragma once

#include <stop_token>

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"

namespace brindlex::api {

// Sets the manager's application handle, loads the saved sign-in, renews a
// token that has expired or expires within 300 s, hands the token to the
// uploader and the service client and sets the tray menu. One pass.
void init_auth_manager_task(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                            const Shared<ApiClient>& api);

// Every 1800 s on `clock` (the first time 1800 s after the start), while
// signed in: a refresh, and the new token to the uploader and the service
// client. Ends when `stop` asks.
void token_refresh_task(const Shared<AuthManager>& auth, const Shared<ApiClient>& api, Clock& clock,
                        std::stop_token stop);

}  // namespace brindlex::api
