/*
 * Closes live sessions on the service along one path: wait for the binding's uploads, check for a
 * stop, copy the client, make the call. The closing value picks a task, and the tasks differ in
 * their log texts, in the level a failure is logged at and in whether they accept a missing id.
 * Everything runs on the calling thread, which is held until the uploads have ended and the
 * service has answered. The tasks return nothing, so a failure goes no further than the log.
 */
#include "session/live_session_completion.hpp"

#include <string_view>

#include "capture/inflight_upload.hpp"
#include "core/log.hpp"

namespace brindlex::session {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// Shared body of the three tasks that stay silent on success. An error becomes one warning, the
// task's text followed by the error's message, and is then dropped without a retry. A stop during
// the wait is logged the same way.
void complete_logging_failure(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                              const std::string& live_session_id, std::string_view failure_text,
                              std::stop_token stop) {
    auto completed = complete_session_call(api, binding, live_session_id, std::move(stop));
    if (!completed) BRX_WARN(kTarget, "{}: {}", failure_text, completed.error().message());
}

}  // namespace

Result<api::CompleteSessionResponse> complete_session_call(const Shared<api::ApiClient>& api,
                                                           const watcher::BindingHandle& binding,
                                                           const std::string& live_session_id,
                                                           std::stop_token stop) {
    // The wait also ends on a stop, when uploads may still be running, so the stop is checked
    // before anything is sent. Without that check a shutdown could complete the session ahead of
    // its last upload.
    capture::await_notify_signal(binding, stop);
    if (stop.stop_requested()) return fail("Stopped before the live session was completed");
    // The lock lasts for this statement only. The request then runs on the copy, so a slow answer
    // does not block other users of the shared client.
    const api::ApiClient client = *api->lock();
    return api::complete_live_session(client, live_session_id, std::move(stop));
}

void complete_previous_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                  const std::string& live_session_id, std::stop_token stop) {
    complete_logging_failure(api, binding, live_session_id, "Failed to complete previous M+ session", std::move(stop));
}

void complete_abandoned_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                   const std::string& live_session_id, std::stop_token stop) {
    complete_logging_failure(api, binding, live_session_id, "Failed to complete abandoned M+ session",
                             std::move(stop));
}

void complete_reset_mplus_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                               const std::string& live_session_id, std::stop_token stop) {
    complete_logging_failure(api, binding, live_session_id, "Failed to complete reset M+ session", std::move(stop));
}

void complete_mplus_session_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                                 const std::optional<std::string>& live_session_id, std::stop_token stop) {
    // Returns before the wait, since without a live id there is nothing on the service to
    // complete.
    if (!live_session_id) return;
    auto completed = complete_session_call(api, binding, *live_session_id, std::move(stop));
    if (!completed) {
        BRX_ERROR(kTarget, "Failed to complete M+ session {} - live data may expire: {}", *live_session_id,
                  completed.error().message());
        return;
    }
    BRX_INFO(kTarget, "M+ session completed (no upload): {}", *live_session_id);
}

// Cancelling sends the same completion request as the key tasks; only the log texts speak of a
// cancel.
void cancel_raid_session_task(const Shared<api::ApiClient>& api, const watcher::BindingHandle& binding,
                              const std::string& live_session_id, std::stop_token stop) {
    auto completed = complete_session_call(api, binding, live_session_id, std::move(stop));
    if (!completed) {
        BRX_ERROR(kTarget, "Failed to cancel raid session {} - live data may expire: {}", live_session_id,
                  completed.error().message());
        return;
    }
    BRX_INFO(kTarget, "Cancelled incorrect raid session {} (M+ detected)", live_session_id);
}

void run_live_session_close(const watcher::LiveSessionClose& close, std::stop_token stop) {
    using watcher::LiveSessionClosing;
    // Handled ahead of the id check because its task takes the optional id and tests it itself.
    if (close.closing == LiveSessionClosing::CompleteKey) {
        return complete_mplus_session_task(close.api, close.binding, close.session_id, std::move(stop));
    }
    if (!close.session_id) return;
    const std::string& id = *close.session_id;
    switch (close.closing) {
        case LiveSessionClosing::CancelDungeon:
            return cancel_raid_session_task(close.api, close.binding, id, std::move(stop));
        case LiveSessionClosing::CompletePreviousKey:
            return complete_previous_mplus_task(close.api, close.binding, id, std::move(stop));
        case LiveSessionClosing::CompleteAbandonedKey:
            return complete_abandoned_mplus_task(close.api, close.binding, id, std::move(stop));
        case LiveSessionClosing::CompleteResetKey:
            return complete_reset_mplus_task(close.api, close.binding, id, std::move(stop));
        // Dealt with above, so not reached here. With no default in the switch, a compiler can
        // warn about an enumerator that has no case.
        case LiveSessionClosing::CompleteKey: break;
    }
}

}  // namespace brindlex::session
