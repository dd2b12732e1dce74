/*
 * Runs a command loop on one thread and gives callers a front end to it. Each pass of
 * run_capture_thread reconciles the helper's arming, waits for a command and dispatches it;
 * answers travel back through the reply channel inside the command. CaptureThread owns the sending
 * end, the thread and a status cache, and the free functions at the end forward to one shared
 * instance. The pending claim and the count of seals in flight are shared with code outside the
 * loop, so stop_helper settles the claim itself before it queues the shutdown.
 */
#include "capture/capture_thread.hpp"

#include <exception>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "capture/capture_arming.hpp"
#include "capture/capture_seal.hpp"
#include "capture/capture_transport.hpp"
#include "core/lock_rank.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kThreadLogTarget = "brindlex_lib::capture_client";
// Bounds an idle wait, so that reconcile runs again after 5 s even when no command comes.
constexpr auto kCaptureCommandWait = std::chrono::seconds{5};
constexpr std::string_view kClosedBeforeResult = "the app closed before the boss attempt produced an encounter result";

// Takes one seal back from the count its sender added.
void uncount_seal() { seals_in_flight().fetch_sub(1); }

// Disarm: the deferred claim goes, then the helper is asked to disarm.
Status disarm_helper() {
    drop_deferred_capture_claim();
    auto reply = helper_request(CaptureRequestV1{DisarmRequest{}});
    if (!reply) return unexpected(std::move(reply).error());
    switch (reply->tag()) {
        case CaptureResponseTag::Ok: return ok();
        case CaptureResponseTag::Error: {
            const auto& error = std::get<RpcError>(reply->value);
            return failf("{} was rejected: {} ({})", "capture disarm", error.message, error.code);
        }
        default:
            return failf("{} returned an unexpected response: {}", "capture disarm",
                         capture_response_diagnostic(*reply));
    }
}

void handle_disarm(DisarmCommand& command) {
    Status disarmed = disarm_helper();
    if (!disarmed) BRX_WARN(kThreadLogTarget, "capture not disarmed: {}", disarmed.error().full());
    (void)command.reply.send(std::move(disarmed));  // a requester that is gone is ignored
}

// The seal is counted out once it is done, also when it failed.
void handle_seal(const SealCommand& command, const CaptureThreadEnv& env) {
    try {
        if (env.seal) {
            env.seal(command);
        } else {
            seal_pull_recording(command);
        }
    } catch (...) {
        uncount_seal();
        // Rethrown for the command loop, which logs it. The count has been lowered once by then,
        // and the line after the try block is not reached.
        throw;
    }
    uncount_seal();
    if (capture_arm_wanted().load()) refresh_capture_arm_wanted();
}

}  // namespace

std::pair<CaptureCommandSender, std::jthread> spawn_capture_thread(CaptureThreadEnv env) {
    auto [sender, receiver] = Channel<CaptureCommand>::make_bounded(kCaptureQueueCapacity);
    try {
        // The thread takes its own copy of the environment and the only receiving end. The stop
        // token is the jthread's own, so destroying the jthread asks the loop to end.
        std::jthread thread([receiver = std::move(receiver), env = std::move(env)](std::stop_token stop) mutable {
            set_current_thread_name("brindlex-capture");
            run_capture_thread(std::move(receiver), env, stop);
        });
        return {std::move(sender), std::move(thread)};
    } catch (const std::system_error& e) {
        log::panic(fmt::format("could not start the capture thread: {}", exception_text(e)));
    }
}

// Takes the receiver by value, so the queue's receiving end goes when the loop returns, whichever
// way it ends.
void run_capture_thread(CaptureCommandReceiver commands, const CaptureThreadEnv& env, std::stop_token stop) {
    HelperArming arming(*env.clock, env.start_helper);
    for (;;) {
        // A failed reconcile is logged and the loop goes on to the queue; otherwise one failure
        // would end the thread and leave later commands unserved.
        try {
            arming.reconcile();
        } catch (const std::exception& e) {
            BRX_ERROR(kThreadLogTarget, "capture arming failed: {}", exception_text(e));
        }
        std::optional<CaptureCommand> command;
        // The wait runs on the steady clock, not on env.clock, so a test clock does not shorten or
        // stretch it.
        const auto received =
            commands.receive_until(std::chrono::steady_clock::now() + kCaptureCommandWait, stop, command);
        if (received == Channel<CaptureCommand>::Status::TimedOut) continue;
        // Neither a time-out nor a command: a stop was asked for or the sending ends are gone.
        if (received != Channel<CaptureCommand>::Status::Received) return;
        try {
            // The case numbers are positions in the CaptureCommand variant. Reordering its
            // alternatives without changing them here would make std::get throw or run the wrong
            // case.
            switch (command->index()) {
                case 0: break;  // Wake
                case 1: refresh_capture_arm_wanted(); break;
                case 2:
                    // The arming record changes before the helper is asked, so it holds even when
                    // the request fails.
                    arming.disarmed();
                    handle_disarm(std::get<DisarmCommand>(*command));
                    break;
                case 3: arming.claim(std::get<ClaimCommand>(*command)); break;
                case 4: handle_seal(std::get<SealCommand>(*command), env); break;
                case 5: {
                    auto& status = std::get<StatusCommand>(*command);
                    (void)status.reply.send(arming.status());
                    break;
                }
                case 6: {
                    // The helper goes first, then the arming record and the health issue are
                    // brought in line, and the reply comes last. A caller that sees the
                    // acknowledgement can rely on these steps being over.
                    shut_down_capture_helper(*env.clock);
                    arming.stopped();
                    clear_capture_issue();
                    // The queue is closed before the acknowledgement: a send
                    // made after it is refused.
                    { CaptureCommandReceiver closed = std::move(commands); }
                    (void)std::get<ShutdownCommand>(*command).reply.send(std::monostate{});
                    return;
                }
            }
        } catch (const std::exception& e) {
            BRX_ERROR(kThreadLogTarget, "capture command failed: {}", exception_text(e));
        }
    }
}

CaptureThread::CaptureThread(CaptureThreadEnv env) : env_(std::move(env)) {
    // An explicit null clock is replaced here, because the other methods dereference it unchecked.
    if (env_.clock == nullptr) env_.clock = &system_clock();
}

CaptureThread::~CaptureThread() = default;

bool CaptureThread::send(CaptureCommand command) { return try_send(command); }

bool CaptureThread::try_send(CaptureCommand& command) {
    // Concurrent first senders wait here until sender_ and thread_ are both set, so none of them
    // uses an empty sender.
    std::call_once(spawned_, [this] {
        auto [sender, thread] = spawn_capture_thread(env_);
        sender_ = std::move(sender);
        thread_ = std::move(thread);
    });
    switch (sender_.try_send(std::move(command))) {
        case Channel<CaptureCommand>::SendStatus::Sent: return true;
        case Channel<CaptureCommand>::SendStatus::Full:
            BRX_WARN(kThreadLogTarget, "capture command dropped: {}", "sending on a full channel");
            return false;
        case Channel<CaptureCommand>::SendStatus::Closed: break;
    }
    BRX_WARN(kThreadLogTarget, "capture command dropped: {}", "sending on a closed channel");
    return false;
}

void CaptureThread::stop_helper() {
    drop_deferred_capture_claim();
    std::optional<CaptureClaim> claim;
    {
        auto state = lock_capture_arm_state();
        claim = std::move(state->claim);
        // Moving out of an optional leaves it engaged, so the reset is what really removes the
        // claim.
        state->claim.reset();
    }
    // Recorded after the arm-state lock is released, so that lock is not held during the
    // recording.
    if (claim) record_incomplete_replay(claim->recording_id, claim->encounter_label, std::string(kClosedBeforeResult));

    auto [reply, acknowledgement] = ReplyChannel<std::monostate>::make();
    // Goes through try_send, so a thread that never ran is started here just to handle the
    // shutdown.
    if (!send(ShutdownCommand{std::move(reply)})) {
        BRX_WARN(kThreadLogTarget, "capture shutdown command was rejected; forcing the helper to stop");
    } else {
        // The thread's first lock in its order is a capture binding's state.
        lock_rank::check_may_join("the capture thread", LockRank::CaptureBinding);
        std::optional<std::monostate> acknowledged;
        if (acknowledgement.wait(*env_.clock, kCaptureShutdownWait, acknowledged) ==
            ReplyChannel<std::monostate>::Outcome::Answered) {
            // Of two callers acknowledged at once, the second finds the thread no longer joinable.
            // The id check keeps the thread from joining itself, which could never finish.
            std::lock_guard<std::mutex> joining(join_mutex_);
            if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
            return;
        }
        BRX_WARN(kThreadLogTarget, "capture helper shutdown timed out; forcing it to stop");
    }
    if (auto stopped = force_stop_capture_helper(); !stopped) {
        BRX_WARN(kThreadLogTarget, "capture helper could not be force-stopped during shutdown: {}",
                 stopped.error().full());
    }
}

std::optional<CaptureStatus> CaptureThread::read_status() {
    // With no seal in flight and no armed helper, the answer is none at once, and neither the
    // cache nor the queue is touched.
    if (seals_in_flight().load() == 0 && !capture_helper_is_armed()) return std::nullopt;
    // Held through the request and its wait, so callers that arrive meanwhile block here and then
    // share the fresh answer instead of queueing more commands.
    auto cache = status_cache_.lock();
    // The comparison is strict: an answer taken at 1000 ms serves a call at 1499 ms, while a call
    // at 1500 ms sends a new request.
    if (cache->taken && env_.clock->mono() - *cache->taken < kCaptureStatusFresh) return cache->answer;
    auto [reply, answer] = ReplyChannel<std::optional<StatusResponse>>::make();
    (void)send(StatusCommand{std::move(reply)});
    std::optional<std::optional<StatusResponse>> received;
    (void)answer.wait(*env_.clock, kCaptureStatusWait, received);
    cache->answer = received ? std::move(*received) : std::nullopt;
    // Stamped after the wait, so even a request that got no answer holds off the next one for the
    // full 500 ms.
    cache->taken = env_.clock->mono();
    return cache->answer;
}

namespace {

Mutex<std::shared_ptr<CaptureThread>>& process_capture_thread_slot() {
    // Never destroyed: commands may be sent until the process ends.
    static auto* slot = new Mutex<std::shared_ptr<CaptureThread>>(std::in_place, std::make_shared<CaptureThread>());
    return *slot;
}

// Returns a copy of the pointer and lets the slot lock go. The caller's copy keeps the thread
// object alive if the slot is replaced during the call.
std::shared_ptr<CaptureThread> process_capture_thread() { return *process_capture_thread_slot().lock(); }

}  // namespace

bool send_capture_command(CaptureCommand command) { return process_capture_thread()->send(std::move(command)); }

bool try_send_capture_command(CaptureCommand& command) { return process_capture_thread()->try_send(command); }

void stop_capture_helper() { process_capture_thread()->stop_helper(); }

std::optional<CaptureStatus> read_capture_status() { return process_capture_thread()->read_status(); }

void abandon_capture_claim(const std::string& recording_id, const std::string& encounter_label,
                           const std::string& cause) {
    {
        auto state = lock_capture_arm_state();
        // The claim may have moved on to another recording, and that one must stay pending.
        if (state->claim && state->claim->recording_id == recording_id) state->claim.reset();
    }
    record_incomplete_replay(recording_id, encounter_label, cause);
}

void replace_capture_thread_for_tests(CaptureThreadEnv env) {
    std::shared_ptr<CaptureThread> previous;
    {
        auto slot = process_capture_thread_slot().lock();
        previous = std::exchange(*slot, std::make_shared<CaptureThread>(std::move(env)));
    }
    // Dropped outside the slot lock, because destroying the last reference joins the thread, and
    // senders would be blocked for as long as that takes.
    previous.reset();
}

}  // namespace brindlex::capture
