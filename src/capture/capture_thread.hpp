// The capture thread: all traffic with the capture helper, and the work that
// follows from it (sealing a pull's recording, the health record), runs on
// one dedicated thread, "brindlex-capture". Other parts of the program put a
// `CaptureCommand` on its bounded queue (32 commands, never waiting) and,
// where they need an answer, wait on a reply channel of their own. The
// thread starts with the first command; at exit `stop_capture_helper` turns
// a pending claim into an incomplete replay, asks the thread to shut the
// helper down and, failing that within 20 s, stops the helper by force.
//
// Before each wait for a command (at most 5 s) and after each command, the
// thread brings the helper in line with what the program wants of recording
// (capture_arming.hpp): it starts, arms, disarms and stops the helper, and
// asks an armed helper for its status. Without a helper every request ends
// with "the capture helper is not running" and the thread takes the failure
// paths (a seal leaves an incomplete-replay receipt, a status is none).
//
// The process-wide functions below work on one process-wide
// `CaptureThread`; tests make their own, or replace the process-wide one
// with one on a test clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "capture/capture_client.hpp"
#include "capture/capture_health.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"

namespace brindlex::capture {

inline constexpr std::size_t kCaptureQueueCapacity = 32;
// How long the exit waits for the thread to acknowledge its shutdown.
inline constexpr std::chrono::seconds kCaptureShutdownWait{20};
// A status answer is reused for this long; a status request waits this long.
inline constexpr std::chrono::milliseconds kCaptureStatusFresh{500};
inline constexpr std::chrono::milliseconds kCaptureStatusWait{750};

struct CaptureThreadEnv {
    // Times the exit's wait for the thread, the half second the helper gets
    // to exit on its own, the status cache and its wait, and the no-frames
    // watch. Must outlive the thread.
    Clock* clock = &system_clock();
    // Seals one pull on the thread; empty: `seal_pull_recording`.
    std::function<void(const SealCommand&)> seal;
    // Starts and greets a helper when arming needs one; empty: the one
    // start-up installed (capture_arming.hpp).
    std::function<Status()> start_helper;
};

using CaptureCommandSender = Channel<CaptureCommand>::Sender;
using CaptureCommandReceiver = Channel<CaptureCommand>::Receiver;

// Makes the queue (32 commands) and starts the thread "brindlex-capture" on
// its receiving end; answers the sending end and the thread. A thread that
// cannot be started ends the program ("could not start the capture thread").
std::pair<CaptureCommandSender, std::jthread> spawn_capture_thread(CaptureThreadEnv env);

// The thread's body: handles one command after another until a Shutdown,
// until every sending end is gone, or until `stop` asks.
void run_capture_thread(CaptureCommandReceiver commands, const CaptureThreadEnv& env, std::stop_token stop);

// One capture thread with its queue and its status cache.
class CaptureThread {
public:
    explicit CaptureThread(CaptureThreadEnv env = {});
    // Asks a thread still running to end and waits for it (after the
    // command it is handling).
    ~CaptureThread();
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;

    // Puts the command on the queue without waiting, starting the thread on
    // first use. A full or closed queue drops the command (and with it its
    // reply channel), logs "capture command dropped: {}" at warn level and
    // answers false.
    bool send(CaptureCommand command);
    // The same, but a refused command stays in `command`, untouched (a
    // sender that needs its contents to record the failure).
    bool try_send(CaptureCommand& command);

    // The exit's stop: the deferred claim dropped; a pending claim recorded
    // as an incomplete replay ("the app closed before the boss attempt
    // produced an encounter result"); Shutdown sent and waited for up to
    // 20 s; when it is refused or not acknowledged in time, the helper is
    // stopped by force. An acknowledged thread is joined (it ends right
    // after its acknowledgement), so no ended thread outlives the exit.
    void stop_helper();

    // The helper's status while it is armed or a seal is in flight (none
    // otherwise, with no command sent): one answer per 500 ms, cached also
    // when it is none; a thread that does not answer within 750 ms gives none.
    std::optional<CaptureStatus> read_status();

    const CaptureThreadEnv& env() const { return env_; }

private:
    struct StatusCache {
        std::optional<MonoTime> taken;
        std::optional<CaptureStatus> answer;
    };

    CaptureThreadEnv env_;
    std::once_flag spawned_;
    CaptureCommandSender sender_;
    Mutex<StatusCache> status_cache_;
    // Serialises the joins of `stop_helper`.
    std::mutex join_mutex_;
    // Last: ended (and joined) first.
    std::jthread thread_;
};

// The process-wide capture thread's `send` and `try_send`.
bool send_capture_command(CaptureCommand command);
bool try_send_capture_command(CaptureCommand& command);
// The process-wide `stop_helper`: called once at exit, after the session flush.
void stop_capture_helper();
// The process-wide `read_status`.
std::optional<CaptureStatus> read_capture_status();

// Removes the pending claim when it is this recording's, then records an
// incomplete replay for it with `cause`.
void abandon_capture_claim(const std::string& recording_id, const std::string& encounter_label,
                           const std::string& cause);

// Test-only: a fresh process-wide capture thread (not started yet) on `env`;
// the one before is ended and waited for.
void replace_capture_thread_for_tests(CaptureThreadEnv env = {});

}  // namespace brindlex::capture
