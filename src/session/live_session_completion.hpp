// Completing a live session on the service once the session's registered
// live uploads have ended, so the completion reaches the service after the
// last encounter upload of the session. `complete_session_call` is the one
// way every path of the lifecycle completes a live session; the five tasks
// are the completions the state machine asks for when it leaves a live
// session behind. None of them touches the local session state.
#pragma once

#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/live_sessions.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "watcher/sessions/session_hooks.hpp"

namespace brindlex::session {

// Waits until the binding's `pending_live_uploads` is 0 (or a stop of
// `stop`), copies the client under the `api` lock, then completes the live
// session on the copy.
Result<api::CompleteSessionResponse> complete_session_call(const Shared<api::ApiClient>& api,
                                                           const watcher::BindingHandle& binding,
                                                           const std::string& live_session_id,
                                                           std::stop_token stop = {});

void complete_previous_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                  const std::string& live_session_id);
void complete_abandoned_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                   const std::string& live_session_id);
void complete_reset_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                               const std::string& live_session_id);
// Without a live id nothing is done.
void complete_mplus_session_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                 const std::optional<std::string>& live_session_id);
void cancel_raid_session_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                              const std::string& live_session_id);

// The task that `closing` names, run to its end on the calling thread. A
// close without a live id does nothing.
void run_live_session_close(const watcher::LiveSessionClose& close);

}  // namespace brindlex::session
