/*
 * Exchanges one JSON line each way with a helper process and decides what becomes of the helper
 * when that fails. helper_request holds the slot lock for the whole exchange, so requests run one
 * at a time; write_helper_request does the blocking I/O on a worker thread to keep a deadline. A
 * transport failure leads to killing and reaping the helper, and one that cannot be stopped stays
 * in the slot marked unusable. The remaining functions install, stop or replace the helper under
 * the same lock, while its pid is also kept in an atomic that can be read without it.
 */
#include "capture/capture_transport.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kTransportLogTarget = "brindlex_lib::capture_client";
// diagnostic() indexes this table by the value of CaptureOperation, so the order must follow that
// enum.
constexpr std::array<std::string_view, 7> kTransportOperationNames = {
    "Hello", "Arm", "Disarm", "BeginPull", "EndPull", "Status", "Shutdown"};
// Indexed by the value of CaptureTransportErrorKind; a new kind needs its name at the matching
// position.
constexpr std::array<std::string_view, 12> kTransportErrorNames = {
    "Unavailable", "Encode", "ClonePipe", "StartWorker", "Send", "Read", "Closed", "Decode",
    "ProtocolVersionMismatch", "ResponseIdMismatch", "WorkerExited", "TimedOut"};
// The read buffer of one reply, and the longest reply line taken: a helper
// that sends more without a line break is refused rather than buffered.
constexpr std::size_t kTransportReadChunk = 8 * 1024;
constexpr std::size_t kTransportMaxReplyLine = 1024 * 1024;
constexpr auto kTransportShutdownGrace = std::chrono::milliseconds{500};

using TransportResult = Result<CaptureResponseV1, CaptureTransportError>;

// Its lock guards the helper itself as well as the pointer. It is held for as long as a request
// takes, so other users of the slot wait that long.
Mutex<std::unique_ptr<CaptureHelper>>& helper_slot() {
    static Mutex<std::unique_ptr<CaptureHelper>> slot(LockRank::CaptureHelperSlot, std::in_place);
    return slot;
}

// 0 when no helper is owned. The pid stays set after a release that could not confirm the exit.
std::atomic<pid_t>& owned_helper_pid() {
    static std::atomic<pid_t> pid{0};
    return pid;
}

std::atomic<Clock*>& transport_clock_override() {
    static std::atomic<Clock*> clock{nullptr};
    return clock;
}

Clock& transport_clock() {
    Clock* clock = transport_clock_override().load();
    return clock != nullptr ? *clock : system_clock();
}

Unexpected<CaptureTransportError> transport_error(CaptureTransportErrorKind kind, CaptureOperation operation,
                                                  std::string source = {}) {
    CaptureTransportError error;
    error.kind = kind;
    error.operation = operation;
    error.source = std::move(source);
    return unexpected(std::move(error));
}

Status send_kill_signal(pid_t pid) {
    // To kill(), 0 means the caller's own process group and negative values mean other groups or
    // every process it may signal, so these must not get through.
    if (pid <= 0) return failf("no process id {}", pid);
    if (::kill(pid, SIGKILL) != 0) return fail(errno_text(errno));
    return ok();
}

// Kills the helper through its stubbed kill when a test gave one.
Status signal_helper_kill(const CaptureHelper& helper) {
    return helper.ops.kill ? helper.ops.kill(helper.pid) : send_kill_signal(helper.pid);
}

// Blocks until the helper has exited; false when the wait failed.
bool wait_for_helper(CaptureHelper& helper) {
    // A child can be reaped only once. The stored status answers later calls, which would
    // otherwise wait on a pid that is no longer this child.
    if (helper.exit_status) return true;
    if (helper.pid <= 0) return false;
    int status = 0;
    pid_t r = -1;
    do {
        r = ::waitpid(helper.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != helper.pid) return false;
    helper.exit_status = status;
    return true;
}

void close_helper_stdio(CaptureHelper& helper) {
    helper.stdin_fd.reset();
    helper.stdout_fd.reset();
    helper.stderr_fd.reset();
}

// Writes all of `line`; a closed peer is an error, never a signal.
Status send_line(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        // A channel that is not a socket refuses send() with ENOTSOCK; plain write() then carries
        // the same bytes.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // A call may take only part of the line: if 60 of 100 bytes went out, the next round sends
        // the other 40.
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// One line, up to and including its line break or to the end of the
// stream; what the helper sent after the break is not kept.
Result<std::string> read_reply_line(int fd) {
    std::string line;
    std::array<char, kTransportReadChunk> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // End of stream is no error here. The caller gets what has arrived, and an empty text
        // becomes Closed there.
        if (n == 0) break;
        const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        const std::size_t end = got.find('\n');
        // The line break is kept and the rest of the chunk dropped: "ab\ncd" adds "ab\n".
        line.append(got.substr(0, end == std::string_view::npos ? got.size() : end + 1));
        // Checked after each chunk is added, so the buffer can reach 1 MiB plus 8 KiB before the
        // refusal. A line of exactly 1048576 bytes, its break included, still passes.
        if (line.size() > kTransportMaxReplyLine) {
            return failf("reply line is longer than {} bytes", kTransportMaxReplyLine);
        }
        if (end != std::string_view::npos) break;
    }
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return line;
}

// The worker's body: writes the request, reads and checks the reply. The
// descriptor is closed on every path before the result is known.
TransportResult read_helper_reply(const std::string& line, UniqueFd fd, CaptureOperation operation,
                                  std::uint64_t expected_id) {
    if (auto sent = send_line(fd.get(), line); !sent) {
        fd.reset();
        return transport_error(CaptureTransportErrorKind::Send, operation, sent.error().full());
    }
    auto text = read_reply_line(fd.get());
    fd.reset();
    if (!text) return transport_error(CaptureTransportErrorKind::Read, operation, text.error().full());
    const std::string_view trimmed = trim_white_space(*text);
    // Covers both a stream that ended without data and a line of white space only.
    if (trimmed.empty()) return transport_error(CaptureTransportErrorKind::Closed, operation);
    // Members the reply does not name are skipped whatever numbers they hold.
    auto parsed = parse_json_strict(trimmed, JsonReadOptions{.keep_wide_numbers = true});
    if (!parsed) return transport_error(CaptureTransportErrorKind::Decode, operation, parsed.error().full());
    auto envelope = read_rpc_envelope(*parsed);
    if (!envelope) return transport_error(CaptureTransportErrorKind::Decode, operation, envelope.error().full());
    auto payload = read_capture_response(envelope->payload);
    if (!payload) return transport_error(CaptureTransportErrorKind::Decode, operation, payload.error().full());
    // Checked after the payload is decoded, so a reply from another version whose payload cannot
    // be read is reported as Decode, not as a version mismatch.
    if (envelope->protocol_version != kCaptureProtocolVersion) {
        CaptureTransportError error;
        error.kind = CaptureTransportErrorKind::ProtocolVersionMismatch;
        error.operation = operation;
        error.expected = kCaptureProtocolVersion;
        error.actual = envelope->protocol_version;
        return unexpected(std::move(error));
    }
    // A reply to some other request must not be taken as the answer to this one.
    if (envelope->id != expected_id) {
        CaptureTransportError error;
        error.kind = CaptureTransportErrorKind::ResponseIdMismatch;
        error.operation = operation;
        error.expected = expected_id;
        error.actual = envelope->id;
        return unexpected(std::move(error));
    }
    return std::move(payload).value();
}

// Ends a worker's wait on the helper once its caller has given up: shutting
// the socket down (every duplicate of it) ends a blocked write or read at
// once, whatever the helper does. False when the channel is no socket.
bool end_worker_wait(const CaptureHelper& helper) {
    return ::shutdown(helper.channel_fd.get(), SHUT_RDWR) == 0;
}

// Frames the request, hands it to a worker thread and waits for the result
// until the deadline; a helper that misses it is stopped. The worker is
// joined before the request ends: after its result it has nothing left to
// do, and after a missed deadline the stopped helper (or the shut socket)
// ends its wait. A worker left running could still be inside the reply
// checks while the process ends and their process-wide tables go.
TransportResult write_helper_request(CaptureHelper& helper, const CaptureRequestV1& request,
                                     CaptureOperation operation, std::chrono::milliseconds deadline) {
    // fetch_add returns the value before the increment: with 7 stored, this request is 7 and the
    // next one 8. An id is used up even when encoding fails.
    const std::uint64_t id = helper.next_request_id.fetch_add(1);
    std::string line;
    try {
        line = capture_request_line(id, request) + "\n";
    } catch (const std::exception& e) {
        return transport_error(CaptureTransportErrorKind::Encode, operation, exception_text(e));
    }
    // The worker gets a descriptor of its own, which it can close without touching the helper's
    // channel. The 3 keeps the copy clear of standard input, output and error, and the
    // close-on-exec flag keeps it out of programs started later.
    UniqueFd duplicate(::fcntl(helper.channel_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return transport_error(CaptureTransportErrorKind::ClonePipe, operation, errno_text(errno));

    auto [sender, receiver] = Channel<TransportResult>::make();
    // Serves as a completion signal: the worker's copy shares its stop state, so its request_stop
    // ends the caller's sleep below.
    std::stop_source finished;
    std::thread worker;
    try {
        worker = std::thread([line = std::move(line), fd = std::move(duplicate), operation, id,
                              sender = std::move(sender), finished]() mutable {
            set_current_thread_name(fmt::format("brindlex-capture-{}", to_text(operation)));
            try {
                sender.send(read_helper_reply(line, std::move(fd), operation, id));
            } catch (const std::exception&) {
                // Nothing sent: the caller reports that the worker ended without a result.
            }
            // The result is sent and the sending end dropped before the signal, so a caller woken
            // by it finds the result already there or knows that none will come.
            sender.reset();
            finished.request_stop();
        });
    } catch (const std::system_error& e) {
        return transport_error(CaptureTransportErrorKind::StartWorker, operation, exception_text(e));
    }

    // True when the whole deadline passed, false when the worker's signal cut the sleep short.
    const bool deadline_passed = transport_clock().sleep_for(finished.get_token(), deadline);
    // Looked at before the deadline flag, so a reply that arrives just as time runs out still
    // counts.
    if (auto result = receiver.try_receive()) {
        worker.join();
        return std::move(*result);
    }
    // The worker signalled its end but sent nothing, which happens when an exception stopped it.
    if (!deadline_passed) {
        worker.join();
        return transport_error(CaptureTransportErrorKind::WorkerExited, operation);
    }
    CaptureTransportError error;
    error.kind = CaptureTransportErrorKind::TimedOut;
    error.operation = operation;
    error.deadline = deadline;
    const Status stopped = stop_helper_after_transport_failure(helper);
    // Kept in the error because helper_request reads it to decide between releasing the helper and
    // keeping it marked unusable.
    if (!stopped) error.helper_termination.failure = stopped.error();
    // The socket is shut down first whether or not the kill worked, since || evaluates its left
    // side. Either success is enough to end the worker's wait. If neither holds, the worker can be
    // detached because it captured everything by value and uses nothing from this frame.
    if (end_worker_wait(helper) || stopped) {
        worker.join();
    } else {
        // A channel that is no socket, held by a helper that could not be
        // stopped: nothing can end the worker's wait, and the caller must not
        // wait past its deadline.
        worker.detach();
    }
    return unexpected(std::move(error));
}

}  // namespace

std::chrono::milliseconds helper_request_deadline(const CaptureRequestV1& request) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    switch (request.operation()) {
        case CaptureOperation::Hello:
        case CaptureOperation::BeginPull: return seconds{3};
        case CaptureOperation::Arm:
        case CaptureOperation::Disarm:
        case CaptureOperation::Shutdown: return seconds{10};
        // Stays 100 ms below kCaptureStatusWait, so a status request that times out here can still
        // be answered before the reader stops waiting.
        case CaptureOperation::Status: return milliseconds{650};
        case CaptureOperation::EndPull: break;
    }
    // Only EndPull leaves the switch, so the variant must hold an EndPullRequest here.
    const auto& end = std::get<EndPullRequest>(request.value);
    // A negative post-roll counts as 0. With 5000 ms the deadline is 95 s for a Run clip and 17 s
    // for another scope; with -200 ms it is 90 s or 12 s.
    const milliseconds post_roll{std::max<std::int64_t>(end.post_roll_ms, 0)};
    return post_roll + (end.clip_scope == ClipScope::Run ? seconds{90} : seconds{12});
}

// Builds the readable message; diagnostic() below gives the same error as a structured form with
// its kind and fields. A new kind has to be considered in both.
std::string CaptureTransportError::text() const {
    const std::string_view op = to_text(operation);
    switch (kind) {
        case CaptureTransportErrorKind::Unavailable:
            return fmt::format("capture {} transport is unavailable pending helper cleanup", op);
        case CaptureTransportErrorKind::Encode: return fmt::format("could not encode capture {} request: {}", op, source);
        case CaptureTransportErrorKind::ClonePipe:
            return fmt::format("could not prepare capture {} transport: {}", op, source);
        case CaptureTransportErrorKind::StartWorker:
            return fmt::format("could not start capture {} transport: {}", op, source);
        case CaptureTransportErrorKind::Send: return fmt::format("could not send capture {} request: {}", op, source);
        case CaptureTransportErrorKind::Read:
            return fmt::format("capture helper stopped responding to {}: {}", op, source);
        case CaptureTransportErrorKind::Closed: return fmt::format("capture helper closed the pipe during {}", op);
        case CaptureTransportErrorKind::Decode: return fmt::format("could not decode capture {} reply: {}", op, source);
        case CaptureTransportErrorKind::ProtocolVersionMismatch:
            return fmt::format("capture {} reply protocol {} did not match version {}", op, actual, expected);
        case CaptureTransportErrorKind::ResponseIdMismatch:
            return fmt::format("capture {} reply id {} did not match request id {}", op, actual, expected);
        case CaptureTransportErrorKind::WorkerExited:
            return fmt::format("capture {} transport exited without a result", op);
        case CaptureTransportErrorKind::TimedOut: {
            std::string text = fmt::format("capture {} exceeded its {}ms transport deadline", op, deadline.count());
            if (helper_termination.failure) {
                text += fmt::format("; the wedged helper could not be stopped: {}", helper_termination.failure->full());
            }
            return text;
        }
    }
    // Reached only with a kind outside the enum, since each case above returns.
    return {};
}

std::string CaptureTransportError::diagnostic() const {
    const std::string_view name = kTransportErrorNames[static_cast<std::size_t>(kind)];
    const std::string_view op = kTransportOperationNames[static_cast<std::size_t>(operation)];
    switch (kind) {
        case CaptureTransportErrorKind::Unavailable:
        case CaptureTransportErrorKind::Closed:
        case CaptureTransportErrorKind::WorkerExited: return fmt::format("{} {{ operation: {} }}", name, op);
        case CaptureTransportErrorKind::ProtocolVersionMismatch:
        case CaptureTransportErrorKind::ResponseIdMismatch:
            return fmt::format("{} {{ operation: {}, expected: {}, actual: {} }}", name, op, expected, actual);
        case CaptureTransportErrorKind::TimedOut:
            return fmt::format("{} {{ operation: {}, deadline: {}ms, helper_termination: {} }}", name, op,
                               deadline.count(),
                               helper_termination.failure
                                   ? fmt::format("Failed({:?})", helper_termination.failure->full())
                                   : std::string("Confirmed"));
        // Takes the kinds that carry a source text. The {:?} format quotes and escapes it, so line
        // breaks inside it do not split the output.
        default: return fmt::format("{} {{ operation: {}, source: {:?} }}", name, op, source);
    }
}

// True means the exit has been confirmed by a wait, not merely that a signal was sent.
bool kill_and_reap_helper(CaptureHelper& helper) {
    if (helper.exit_status) return true;
    if (helper.pid <= 0) return false;
    int status = 0;
    // Collects a helper that has already exited without signalling it. WNOHANG makes this return
    // at once while the helper is still running.
    if (::waitpid(helper.pid, &status, WNOHANG) == helper.pid) {
        helper.exit_status = status;
        return true;
    }
    // Without a delivered signal the blocking wait below might never return, so a failed kill ends
    // the attempt.
    if (!signal_helper_kill(helper)) return false;
    return wait_for_helper(helper);
}

Status stop_helper_after_transport_failure(CaptureHelper& helper) {
    if (!kill_and_reap_helper(helper)) return fail("capture helper could not be stopped");
    return ok();
}

void release_capture_helper(std::unique_ptr<CaptureHelper> helper) {
    if (!helper) return;
    if (kill_and_reap_helper(*helper)) {
        pid_t expected = helper->pid;
        // Cleared only if it still names this helper, so the pid of a different one stored
        // meanwhile is left alone.
        owned_helper_pid().compare_exchange_strong(expected, 0);
    } else {
        BRX_WARN(kTransportLogTarget, "capture helper {} could not be confirmed stopped; retaining its ownership",
                 helper->pid);
    }
    // The descriptors are closed even when the exit was not confirmed; from here on nothing can be
    // exchanged with that process.
    close_helper_stdio(*helper);
    helper->channel_fd.reset();
}

Result<CaptureResponseV1> helper_request(const CaptureRequestV1& request) {
    const CaptureOperation operation = request.operation();
    const auto deadline = helper_request_deadline(request);
    auto slot = helper_slot().lock();
    if (!*slot) return fail("the capture helper is not running");
    CaptureHelper& helper = **slot;
    // An unusable transport is not tried again. The Unavailable error runs into the stop attempt
    // below, so each later request tries once more to end the retained helper and free the slot.
    TransportResult result = helper.transport_usable
                                 ? write_helper_request(helper, request, operation, deadline)
                                 : TransportResult(transport_error(CaptureTransportErrorKind::Unavailable, operation));
    // Success means only that a valid reply arrived. It may still be the helper's own Error
    // response, which the caller has to check for, as disarm_helper does.
    if (result) return std::move(result).value();
    const CaptureTransportError& error = result.error();
    if (error.kind == CaptureTransportErrorKind::TimedOut) {
        // write_helper_request has already tried to stop a helper that timed out, so only its
        // outcome is used here.
        if (error.helper_termination.failure) {
            helper.transport_usable = false;
        } else {
            // Destroys the helper, so the reference to it must not be used after this. The error
            // belongs to the result and stays valid for the return.
            release_capture_helper(std::move(*slot));
        }
    } else if (auto stopped = stop_helper_after_transport_failure(helper); stopped) {
        release_capture_helper(std::move(*slot));
    } else {
        BRX_WARN(kTransportLogTarget, "capture {} transport failed and helper {} remains owned: {}",
                 to_text(operation), helper.pid, stopped.error().full());
        helper.transport_usable = false;
    }
    return unexpected(error.to_error());
}

Status force_stop_capture_helper() {
    auto slot = helper_slot().lock();
    // Taken out first, so the slot is empty afterwards whether or not the kill succeeds.
    std::unique_ptr<CaptureHelper> helper = std::move(*slot);
    if (!helper) return ok();
    if (!helper->exit_status) {
        if (auto killed = signal_helper_kill(*helper); !killed) {
            // The release makes one more attempt to stop the helper and logs a warning if that
            // fails too; the first failure is still what the caller gets.
            release_capture_helper(std::move(helper));
            return unexpected(std::move(killed).error().context("capture helper could not be stopped"));
        }
        (void)wait_for_helper(*helper);
    }
    release_capture_helper(std::move(helper));
    return ok();
}

Status restart_stale_capture_helper() {
    auto slot = helper_slot().lock();
    if (!*slot) return ok();
    // On failure the helper stays in the slot, unlike in a forced stop, so a new one cannot be
    // installed beside it.
    if (!kill_and_reap_helper(**slot)) {
        (*slot)->transport_usable = false;
        return unexpected(
            Error("capture helper could not be stopped").context("stale active capture helper could not be restarted"));
    }
    release_capture_helper(std::move(*slot));
    return ok();
}

void shut_down_capture_helper(Clock& clock) {
    (void)helper_request(CaptureRequestV1{ShutdownRequest{}});
    // Locked only now, because helper_request takes the same lock itself. It may also have
    // released the helper after a failure, in which case the slot is empty and nothing is left to
    // do.
    auto slot = helper_slot().lock();
    std::unique_ptr<CaptureHelper> helper = std::move(*slot);
    if (!helper) return;
    (void)clock.sleep_for(std::stop_token{}, kTransportShutdownGrace);
    // exit_status is set only by a wait, so a helper that exited during the grace period still
    // gets the signal. Its pid cannot be reused before it is reaped, and the wait then collects
    // it.
    if (!helper->exit_status) {
        // Waiting for a helper that was not signalled could last forever.
        if (signal_helper_kill(*helper)) (void)wait_for_helper(*helper);
    }
    release_capture_helper(std::move(helper));
}

pid_t capture_helper_pid() { return owned_helper_pid().load(); }

// Takes the slot lock and so waits for a request in progress; capture_helper_pid does not.
bool capture_helper_held() { return helper_slot().lock()->get() != nullptr; }

bool try_install_capture_helper(std::unique_ptr<CaptureHelper>& helper) {
    auto slot = helper_slot().lock();
    // On a refusal the caller keeps its helper and has to dispose of it; on success its pointer is
    // left null.
    if (*slot || !helper) return false;
    owned_helper_pid().store(helper->pid);
    *slot = std::move(helper);
    return true;
}

void install_capture_helper_for_tests(std::unique_ptr<CaptureHelper> helper) {
    auto slot = helper_slot().lock();
    // Overwrites whatever was there: a helper already in the slot is replaced without being killed
    // or reaped here.
    owned_helper_pid().store(helper ? helper->pid : 0);
    *slot = std::move(helper);
}

// Affects only the request deadline; the shutdown grace runs on the clock passed to
// shut_down_capture_helper. Null returns to the system clock, and a clock set here must stay alive
// until it is replaced.
void use_capture_transport_clock_for_tests(Clock* clock) { transport_clock_override().store(clock); }

}  // namespace brindlex::capture
