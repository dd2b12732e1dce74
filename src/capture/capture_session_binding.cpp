/*
 * Publishes a live session id through shared, lock-guarded state and lets other threads wait for
 * it. A bind writes the state and completes the listed recordings under the lock, then notifies
 * after releasing it. A wait pairs the notifier's epoch with a check of the state, while a spawned
 * timer and a stop callback use the same notifier to end the wait.
 */
#include "capture/capture_session_binding.hpp"

#include <atomic>

#include "capture/capture_library.hpp"
#include "core/log.hpp"
#include "core/white_space.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::capture_client";

}  // namespace

void bind_capture_session(const CaptureSessionBinding& binding, const std::string& live_session_id) {
    // Only the check trims; the id is stored and compared as it was given.
    if (trim_white_space(live_session_id).empty()) {
        BRX_WARN(kTarget, "refusing to bind a capture session to an empty live session id");
        return;
    }
    {
        auto state = binding.state->lock();
        // A repeated bind with the same id matches neither branch and runs the steps below again.
        if (!state->remote_session_id) {
            state->remote_session_id = live_session_id;
        } else if (*state->remote_session_id != live_session_id) {
            BRX_WARN(kTarget, "refusing to rebind a capture session from {} to {}", *state->remote_session_id,
                     live_session_id);
            return;
        }
        state->remote_session_resolution_complete = true;
        // The recordings stored before the id was known take it now, each
        // under the library lock, with the binding state still held.
        if (!state->recording_ids.empty()) {
            const std::shared_ptr<CaptureLibrary> library = capture_library();
            const std::filesystem::path recordings = library->recordings_dir();
            for (const std::string& recording_id : state->recording_ids) {
                auto completed = library->complete_recording_identity(recordings, recording_id, live_session_id);
                if (!completed) {
                    BRX_WARN(kTarget, "could not bind recording {} to live session {}: {}", recording_id,
                             live_session_id, completed.error().full());
                }
            }
        }
    }
    binding.ready->notify_all();
}

std::optional<std::string> await_capture_binding_with_timeout(const CaptureSessionBinding& binding,
                                                              std::chrono::nanoseconds timeout, Clock& clock,
                                                              Runtime& runtime, std::stop_token stop) {
    // The timer wakes the binding's waiters once the time is up, so one wait
    // serves both ends and the clock may be a test's.
    struct Timer {
        std::stop_source cancel;
        std::atomic<bool> expired{false};
    };
    // Shared ownership, because the timer task may still be running after this function has
    // returned. The clock is captured by reference and must outlive that task.
    auto timer = std::make_shared<Timer>();
    runtime.spawn([timer, ready = binding.ready, timeout, &clock] {
        if (!clock.sleep_for(timer->cancel.get_token(), timeout)) return;
        timer->expired.store(true);
        ready->notify_all();
    });
    // A stop ends the wait as the time-out does.
    std::stop_callback stopped(stop, [&timer, &ready = binding.ready] {
        timer->expired.store(true);
        ready->notify_all();
    });
    std::optional<std::string> answer;
    for (;;) {
        // The epoch is read before the state. A bind that lands between the check and the wait
        // then moves the epoch on, and wait_past returns instead of missing the wake-up.
        const auto epoch = binding.ready->epoch();
        {
            auto state = binding.state->lock();
            if (state->remote_session_id) {
                answer = state->remote_session_id;
                break;
            }
            if (state->remote_session_resolution_complete) break;
        }
        // Checked after the state, so an id that is already bound wins over a time-out or stop.
        if (timer->expired.load()) break;
        binding.ready->wait_past(epoch);
    }
    // Ends the timer's sleep early, and the task returns without waking anyone.
    timer->cancel.request_stop();
    return answer;
}

}  // namespace brindlex::capture
