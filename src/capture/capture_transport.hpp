// Requests to the capture helper and their transport. Each request is one
// line of compact JSON in an envelope {protocolVersion 2, id, payload},
// written on a close-on-exec duplicate of the helper's one duplex descriptor
// by a short-lived worker thread, which reads the one reply line back; the
// caller waits for the worker until the request's deadline (monotonic).
//
// The helper is held in one process-wide slot. Nothing in the program starts
// a helper, so the slot stays empty and every request ends at once with "the
// capture helper is not running". Tests fill the slot with a fake helper
// (`install_capture_helper_for_tests`). Any transport failure ends the
// helper: it is killed and reaped, or, when that cannot be confirmed, kept
// owned but unusable until a later request's retry confirms the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "capture/capture_manifest.hpp"
#include "capture/capture_request.hpp"
#include "capture/capture_response.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

// How long the helper has to answer: hello and begin pull 3 s, arm, disarm
// and shutdown 10 s, status 650 ms; end pull its post-roll (negative counts
// as 0) plus 12 s for a pull clip, plus 90 s for a run clip.
std::chrono::milliseconds helper_request_deadline(const CaptureRequestV1& request);

// A failed stop: none when the helper was stopped and reaped.
struct HelperTermination {
    std::optional<Error> failure;
};

enum class CaptureTransportErrorKind : std::uint8_t {
    Unavailable,
    Encode,
    ClonePipe,
    StartWorker,
    Send,
    Read,
    Closed,
    Decode,
    ProtocolVersionMismatch,
    ResponseIdMismatch,
    WorkerExited,
    TimedOut,
};

struct CaptureTransportError {
    CaptureTransportErrorKind kind = CaptureTransportErrorKind::WorkerExited;
    CaptureOperation operation = CaptureOperation::Status;
    std::string source;             // Encode, ClonePipe, StartWorker, Send, Read, Decode
    std::uint64_t expected = 0;     // the two mismatches
    std::uint64_t actual = 0;
    std::chrono::milliseconds deadline{0};  // TimedOut
    HelperTermination helper_termination;   // TimedOut

    // The display text ("capture status exceeded its 650ms transport deadline").
    std::string text() const;
    // The variant and its fields by name, for logs.
    std::string diagnostic() const;
    Error to_error() const { return Error(text()); }
};

// How the program stops a helper process; tests stub the kill.
struct HelperProcessOps {
    // Sends SIGKILL; the error is the system's text.
    std::function<Status(pid_t)> kill = nullptr;
};

// The held helper.
struct CaptureHelper {
    pid_t pid = 0;
    std::optional<int> exit_status;  // known once it has been reaped
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    std::atomic<std::uint64_t> next_request_id{1};
    UniqueFd channel_fd;  // requests written and replies read on this one descriptor
    bool transport_usable = true;
    HelperProcessOps ops;
};

// Sends one request to the held helper and answers its reply (any variant;
// the caller judges it) or the error: "the capture helper is not running",
// or a transport error's text. Requests never overlap: the slot stays locked
// until the request has ended.
Result<CaptureResponseV1> helper_request(const CaptureRequestV1& request);

// True when the helper is confirmed stopped (and reaped).
bool kill_and_reap_helper(CaptureHelper& helper);
// Kills and reaps; the error "capture helper could not be stopped" otherwise.
Status stop_helper_after_transport_failure(CaptureHelper& helper);
// Stops the helper, clears `capture_helper_pid` when that is confirmed
// (warns otherwise) and closes every descriptor it holds.
void release_capture_helper(std::unique_ptr<CaptureHelper> helper);
// At exit: takes the helper out of the slot, kills it, waits and releases it.
Status force_stop_capture_helper();
// Before a claim: a helper still held is stopped and released, the slot
// emptied. When the stop is not confirmed the helper stays owned and
// unusable, and the error is "stale active capture helper could not be
// restarted" caused by "capture helper could not be stopped".
Status restart_stale_capture_helper();
// The orderly end: a `shutdown` request (its answer not looked at), then the
// helper is taken out of the slot, given 500 ms on `clock`, killed, waited
// for and released.
void shut_down_capture_helper(Clock& clock);

// The process id of the helper the program owns, 0 for none.
pid_t capture_helper_pid();
// Whether the slot holds a helper (waits for a request in progress).
bool capture_helper_held();

// Moves a started helper into the slot and sets `capture_helper_pid`, when
// the slot is empty; otherwise `helper` stays with the caller and the answer
// is false.
bool try_install_capture_helper(std::unique_ptr<CaptureHelper>& helper);

// Test-only: fills the slot (and `capture_helper_pid`) with `helper`; a
// helper without a kill operation gets the real one.
void install_capture_helper_for_tests(std::unique_ptr<CaptureHelper> helper);
// Test-only: the clock that request deadlines and the shutdown's wait use
// (null: the system clock).
void use_capture_transport_clock_for_tests(Clock* clock);

}  // namespace brindlex::capture
