// The capture thread on its own queue: each test makes its own thread with
// a manual clock (the exit's 20 s, the helper's 500 ms, the status cache's
// 500 ms and 750 ms, the no-frames watch) and, where a test needs the thread
// to be busy, a seal that blocks until the test lets it go. Request
// deadlines run on a second manual clock that never moves, so a helper's
// answer always comes in time. Where a helper is needed, a forked fake one
// fills the slot.
#include "capture/capture_thread.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/blocking_seal.hpp"
#include "capture/capture_transport.hpp"
#include "capture/fake_capture_helper.hpp"
#include "support/log_capture.hpp"
#include "support/test_home.hpp"

namespace brindlex::capture {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeCaptureHelper;

// The log target that the checks on captured log lines pass along with the level and the text.
constexpr std::string_view kCaptureTarget = "brindlex_lib::capture_client";
// Tail of the warning for a claim that gets past the optional restart; the claim test looks for it
// after "incomplete replay rec-1: " and requires its absence when the restart failed.
constexpr std::string_view kNotArmed = "the pull claim reached a capture session that was not armed";

// The payload is pasted in as it stands, so it has to be valid JSON already. The id must be that
// of the request being answered, and the newline ends the reply. Doubled braces are how the format
// string spells a single one: id 7 with {"result":"ok"} gives
// {"protocolVersion":2,"id":7,"payload":{"result":"ok"}}.
std::string reply_line(std::uint64_t id, std::string_view payload) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{}}})", id, payload) + "\n";
}

// Compared byte for byte with what the fake helper read, so key order and the final newline count.
std::string shutdown_line(std::uint64_t id) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{{"command":"shutdown"}}}})", id) + "\n";
}

// Waits for an answer the thread gives at once; the bound only ends a test
// that went wrong.
template <typename T>
std::optional<T> answer_of(typename ReplyChannel<T>::Receiver& receiver,
                           typename ReplyChannel<T>::Outcome* outcome = nullptr) {
    // Stays empty unless an answer came. With a T that is itself an optional, an answered none is
    // therefore a filled outer optional around an empty inner one, and differs from no answer at
    // all.
    std::optional<T> out;
    // The wait runs on the system clock, unlike the waits under test, so it needs nobody to
    // advance a manual clock.
    const auto got = receiver.wait(system_clock(), seconds{20}, out);
    if (outcome != nullptr) *outcome = got;
    return out;
}

// A seal counted in flight, as its senders do.
bool send_seal(CaptureThread& thread, std::string id) {
    // Counted before the send: the thread counts a seal out once it is done, so counting
    // afterwards could let the decrement come first and take a count of zero below zero.
    ++seals_in_flight();
    SealCommand seal;
    seal.recording_id = std::move(id);
    return thread.send(std::move(seal));
}

// Fixture for the tests that run a real capture thread. The helper slot, the seal count, the
// wanted flag, the health and the two claim records are reached through free functions and outlive
// a single test, so they are reset on both sides of each one.
class CaptureThreadTest : public ::testing::Test {
protected:
    // The request clock goes in before a test can make a thread or a helper, so that no request
    // starts on another clock.
    void SetUp() override {
        use_capture_transport_clock_for_tests(&request_clock_);
        reset_capture_records();
    }
    // The order matters. The seal is released first, because a thread blocked in it could not come
    // to its end; the thread goes next, so that nothing uses the helper while it is stopped.
    // Emptying the slot afterwards also covers a helper whose kill was refused. The request clock
    // is a member of this fixture and has to be uninstalled before it is destroyed.
    void TearDown() override {
        seal_.release();
        thread_.reset();
        (void)force_stop_capture_helper();
        install_capture_helper_for_tests(nullptr);
        use_capture_transport_clock_for_tests(nullptr);
        reset_capture_records();
    }

    // Works only on shared state and on no member, so it can be static and run before a thread
    // exists.
    static void reset_capture_records() {
        seals_in_flight() = 0;
        capture_arm_wanted() = false;
        clear_capture_issue();
        // The object that each lock call returns lives to the end of its statement, so the arm
        // state and the deferred claim are not held at the same time here.
        lock_capture_arm_state()->claim.reset();
        lock_deferred_capture_claim()->claim.reset();
    }

    // Made on first use, so a test that builds its own CaptureThread does not get a second one.
    // The check and the emplace are not guarded: a test that goes on to use the thread from
    // another one must have called this before, as the exit tests do by taking a reference first.
    CaptureThread& thread() {
        if (!thread_) thread_.emplace(CaptureThreadEnv{&clock_, seal_.hook()});
        return *thread_;
    }

    // Every command sent before has been handled once this returns.
    void drain() {
        // A status command serves as the marker at the end of the queue. With no seal in flight it
        // does not reach the helper, so draining uses up none of a fake helper's scripted replies
        // and does not hang on a silent one.
        auto [reply, answer] = ReplyChannel<std::optional<StatusResponse>>::make();
        ASSERT_TRUE(thread().send(StatusCommand{std::move(reply)}));
        ReplyChannel<std::optional<StatusResponse>>::Outcome outcome{};
        (void)answer_of<std::optional<StatusResponse>>(answer, &outcome);
        // The outcome is checked and not the value, because none is a normal answer to a status
        // command. A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_EQ(outcome, ReplyChannel<std::optional<StatusResponse>>::Outcome::Answered);
    }

    // Sends the command directly and so goes around the cache in read_status(): two calls 1 ms
    // apart both reach the helper. A missing answer also comes back as none, but fails the test on
    // the way, which tells it from an answered none.
    std::optional<StatusResponse> status() {
        auto [reply, answer] = ReplyChannel<std::optional<StatusResponse>>::make();
        EXPECT_TRUE(thread().send(StatusCommand{std::move(reply)}));
        auto got = answer_of<std::optional<StatusResponse>>(answer);
        EXPECT_TRUE(got.has_value());
        return got.value_or(std::nullopt);
    }

    // Returns the thread's own result. If no answer came, the error text "no answer" matches none
    // of the expected messages, so the comparison in the test fails visibly.
    Status disarm() {
        auto [reply, answer] = ReplyChannel<Status>::make();
        EXPECT_TRUE(thread().send(DisarmCommand{std::move(reply)}));
        auto got = answer_of<Status>(answer);
        if (!got) return fail("no answer");
        return std::move(*got);
    }

    // Returns only after the acknowledgement. Tests that send afterwards count on being refused
    // because the channel is closed, not because it is full.
    void shut_down() {
        auto [reply, answer] = ReplyChannel<std::monostate>::make();
        ASSERT_TRUE(thread().send(ShutdownCommand{std::move(reply)}));
        ASSERT_TRUE(answer_of<std::monostate>(answer).has_value());
    }

    // The claim is handed over by unique_ptr and belongs to the command from here on. The call
    // returns once it is queued, so a test has to drain() before it looks at the effects.
    void send_claim(const std::string& id, bool restart_stale_helper) {
        auto claim = std::make_unique<CaptureClaim>();
        claim->recording_id = id;
        claim->encounter_label = "Queen Ansurek";
        ASSERT_TRUE(thread().send(ClaimCommand{std::move(claim), restart_stale_helper}));
    }

    // Puts a pending claim straight into the arm state without passing through the queue, so it is
    // in place even while the thread is busy or not yet made.
    static void hold_claim(const std::string& id, const std::string& label = "Queen Ansurek") {
        CaptureClaim claim;
        claim.recording_id = id;
        claim.encounter_label = label;
        lock_capture_arm_state()->claim = std::move(claim);
    }

    test::TestHome home_;
    test::LogCapture log_;
    ManualClock clock_;
    ManualClock request_clock_;  // never moves: every helper answers in time
    test::BlockingSeal seal_;
    // Declared last and so destroyed first: its environment points to the clock and holds a hook
    // of the seal, and both must outlive it.
    std::optional<CaptureThread> thread_;
};

// With an empty slot, disarm fails with a message, status gives none and shutdown is acknowledged,
// and none of them waits on a manual clock, which nobody advances here.
TEST_F(CaptureThreadTest, WithoutAHelperEveryCommandIsAnsweredAtOnce) {
    // A deferred claim is planted so that the check below can show that disarm drops it even
    // though disarming itself fails.
    lock_deferred_capture_claim()->claim = DeferredClaim{};
    const Status disarmed = disarm();
    ASSERT_FALSE(disarmed);
    EXPECT_EQ(disarmed.error().message(), "the capture helper is not running");
    EXPECT_TRUE(log_.has("WARN", kCaptureTarget, "capture not disarmed: the capture helper is not running"));
    EXPECT_FALSE(lock_deferred_capture_claim()->claim.has_value());

    // With a seal in flight, a status command does go looking for a helper; at zero it would give
    // none without trying, and the missing helper would not be tested.
    seals_in_flight() = 1;
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_EQ(read_capture_health(), CaptureHealth{});

    // No request reached a worker: nothing waited on the request clock.
    EXPECT_EQ(request_clock_.sleepers(), 0);
    shut_down();
    // The fragment is common to "forcing it to stop", "forcing the helper to stop" and
    // "force-stopped", so one search rules out the three warnings of a forced stop.
    EXPECT_EQ(log_.text().find("forc"), std::string::npos);
}

// One fake helper per row, each scripted with a single reply. Only a result of "ok" counts as
// disarmed; the other replies become an error that is both returned and logged.
TEST_F(CaptureThreadTest, DisarmReportsTheHelpersAnswer) {
    struct DisarmCase {
        const char* name;
        std::string payload;
        std::string error;  // empty: success
    };
    // An error reply turns into its message with the code in brackets, so the message helper
    // "busy" with code busy ends in: helper "busy" (busy). Unexpected replies are printed field by
    // field: optional keys that are missing from the JSON show as None, and targetPresentable
    // false shows as Some(false), which keeps "no" apart from "not said".
    const DisarmCase cases[] = {
        {"ok", R"({"result":"ok","extra":[1]})", ""},
        {"refused", R"({"result":"error","code":"busy","message":"helper \"busy\""})",
         R"(capture disarm was rejected: helper "busy" (busy))"},
        {"another reply", R"({"result":"hello","protocolVersion":2,"helperVersion":"1.0"})",
         R"(capture disarm returned an unexpected response: Hello(HelloResponse { protocol_version: 2, helper_version: "1.0" }))"},
        {"a status", R"({"result":"status","state":"active","encoderName":"x264","hardwareAccelerated":true,"bufferedMs":-1,)"
                     R"("framesCaptured":2,"framesDropped":3,"diskBytesUsed":4,"targetPresentable":false})",
         "capture disarm returned an unexpected response: Status(StatusResponse { state: Active, "
         "capture_target_process: None, encoder_name: Some(\"x264\"), hardware_accelerated: true, buffered_ms: -1, "
         "frames_captured: 2, frames_dropped: 3, disk_bytes_used: 4, recoverable_error: None, fault_code: None, "
         "target_presentable: Some(false) })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first request to this helper has id 7, so the scripted reply has to carry 7 as well
        // or it would be rejected.
        FakeCaptureHelper helper({test::reply(reply_line(7, c.payload))});
        const Status disarmed = disarm();
        EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":7,"payload":{"command":"disarm"}})" "\n");
        if (c.error.empty()) {
            EXPECT_TRUE(disarmed);
        } else {
            ASSERT_FALSE(disarmed);
            EXPECT_EQ(disarmed.error().full(), c.error);
            EXPECT_TRUE(log_.has("WARN", kCaptureTarget, "capture not disarmed: " + c.error));
        }
        EXPECT_TRUE(capture_helper_held());  // an answer, even an unwelcome one, keeps the helper
        // Empties the slot, which still holds this row's helper, before the next row fills it.
        install_capture_helper_for_tests(nullptr);
    }
}

// The queue holds 32 commands. A send to a full queue and a send to an ended thread both return
// false at once, and differ only in the warning.
TEST_F(CaptureThreadTest, AFullQueueDropsTheCommandAndAnEndedThreadRefusesIt) {
    ASSERT_TRUE(send_seal(thread(), "busy"));
    // The seal must have left the queue and be running. While it still sat there it would take up
    // one of the 32 places, and the count below would be off by one.
    ASSERT_TRUE(seal_.wait_entered());

    // 31 wake commands and the status command after them make 32, so the next send is the first to
    // find no room.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(thread().send(WakeCommand{})) << i;
    auto [last_reply, last_answer] = ReplyChannel<std::optional<StatusResponse>>::make();
    ASSERT_TRUE(thread().send(StatusCommand{std::move(last_reply)}));  // the 32nd
    auto [reply, answer] = ReplyChannel<std::optional<StatusResponse>>::make();
    EXPECT_FALSE(thread().send(StatusCommand{std::move(reply)}));
    EXPECT_EQ(log_.count("WARN", kCaptureTarget, "capture command dropped: sending on a full channel"), 1U);
    // The dropped command took its reply channel with it.
    ReplyChannel<std::optional<StatusResponse>>::Outcome outcome{};
    EXPECT_EQ(answer_of<std::optional<StatusResponse>>(answer, &outcome), std::nullopt);
    // Closed and not TimedOut: the sender was destroyed along with the dropped command, so the
    // caller learns of it at once and does not sit out a deadline.
    EXPECT_EQ(outcome, ReplyChannel<std::optional<StatusResponse>>::Outcome::Closed);

    // The status command was the last one queued, so its answer shows that the 31 before it are
    // done. Without that wait the shutdown could meet a full queue and be dropped.
    seal_.release();
    ASSERT_TRUE(answer_of<std::optional<StatusResponse>>(last_answer).has_value());  // the queue is empty again
    shut_down();
    EXPECT_FALSE(thread().send(WakeCommand{}));
    EXPECT_EQ(log_.count("WARN", kCaptureTarget, "capture command dropped: sending on a closed channel"), 1U);
    // Still one: the send after the shutdown was logged as closed and not as full as well.
    EXPECT_EQ(log_.count("WARN", kCaptureTarget, "capture command dropped: sending on a full channel"), 1U);
}

TEST_F(CaptureThreadTest, ASealIsCountedOutOnceItIsDone) {
    // Stands for another seal that is still in flight. The count then goes from 1 to 2 and back to
    // 1, which shows that a finished seal takes off one and does not reset the count to zero.
    seals_in_flight() = 1;
    capture_arm_wanted() = true;  // no claim is pending: the seal's refresh clears it
    ASSERT_TRUE(send_seal(thread(), "rec-9"));
    ASSERT_TRUE(seal_.wait_entered());
    // Read while the seal is blocked: a seal that is running still counts as in flight.
    EXPECT_EQ(seals_in_flight().load(), 2U);
    seal_.release();
    drain();
    EXPECT_EQ(seals_in_flight().load(), 1U);
    EXPECT_FALSE(capture_arm_wanted().load());
    EXPECT_EQ(seal_.sealed_ids(), std::vector<std::string>{"rec-9"});
}

// Each row sends a claim for rec-1 with some other claim state and helper state around it. The
// claim is closed with a warning that gives one reason: either the session was not armed, or the
// stale helper could not be restarted.
TEST_F(CaptureThreadTest, AClaimAlwaysEndsAsAnIncompleteReplay) {
    // Killable is a silent fake helper that a kill does end; Unkillable is one whose kill function
    // reports an error and leaves the process running.
    enum class Held { None, Killable, Unkillable };
    struct ClaimCase {
        const char* name;
        bool restart_stale_helper;
        Held held;
        const char* pending;  // the claim waiting in the arm state
        bool pending_stays;
    };
    // The pending claim is cleared only if its id is the one claimed: sending rec-1 clears a
    // pending rec-1, while a pending rec-other is left alone.
    const ClaimCase cases[] = {
        {"plain claim", false, Held::None, "rec-1", false},
        {"another pending claim stays", false, Held::None, "rec-other", true},
        {"restart without a helper", true, Held::None, "rec-1", false},
        {"restart of a held helper", true, Held::Killable, "rec-1", false},
        {"helper that cannot be stopped", true, Held::Unkillable, "rec-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log for each row, so that a message from the row before cannot satisfy a check
        // in this one.
        test::LogCapture log;
        hold_claim(c.pending);
        std::optional<FakeCaptureHelper> helper;
        if (c.held == Held::Killable) helper.emplace(std::vector<test::FakeHelperStep>{test::silent()});
        if (c.held == Held::Unkillable) {
            helper.emplace(std::vector<test::FakeHelperStep>{test::silent()}, 7,
                           [](pid_t) -> Status { return fail("Operation not permitted (os error 1)"); });
        }

        send_claim("rec-1", c.restart_stale_helper);
        drain();

        // Takes a copy, so the arm state is not held while the checks run.
        const auto pending = lock_capture_arm_state()->claim;
        EXPECT_EQ(pending.has_value(), c.pending_stays);
        const std::string restarted = "capture restarted a stale helper before claiming rec-1";
        if (c.held == Held::Unkillable) {
            // Both warnings below carry this cause. A failed restart ends the claim there, which
            // is why the not-armed warning must be missing.
            const std::string cause =
                "stale active capture helper could not be restarted: capture helper could not be stopped";
            EXPECT_TRUE(log.has("WARN", kCaptureTarget, "incomplete replay rec-1: " + cause));
            EXPECT_TRUE(log.has("WARN", kCaptureTarget, "capture could not reset stale pull before rec-1: " + cause));
            EXPECT_FALSE(log.has("INFO", kCaptureTarget, restarted));
            EXPECT_FALSE(log.has("WARN", kCaptureTarget, std::string("incomplete replay rec-1: ") + std::string(kNotArmed)));
            // Still owned, and unusable: the next request only retries the stop.
            EXPECT_TRUE(capture_helper_held());
            EXPECT_EQ(capture_helper_pid(), helper->pid());
            EXPECT_TRUE(helper->running());
            // Made directly on the test's thread. The attempt to stop the helper fails again, so
            // the request is refused before anything is sent and the silent helper cannot make it
            // wait.
            auto next = helper_request(CaptureRequestV1{StatusRequest{}});
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().message(), "capture status transport is unavailable pending helper cleanup");
            // Gives up the helper that cannot be killed so that the next row starts with an empty
            // slot; the checks after this block are for a slot that was emptied by a stop.
            install_capture_helper_for_tests(nullptr);
            continue;
        }
        // The restart is reported whenever it was asked for and did not fail, even with nothing to
        // stop: "restart without a helper" expects the line too.
        EXPECT_EQ(log.has("INFO", kCaptureTarget, restarted), c.restart_stale_helper);
        EXPECT_TRUE(log.has("WARN", kCaptureTarget, std::string("incomplete replay rec-1: ") + std::string(kNotArmed)));
        EXPECT_TRUE(log.has("WARN", kCaptureTarget, "capture could not claim pull rec-1: recording buffer was not armed"));
        EXPECT_FALSE(capture_helper_held());
        EXPECT_EQ(capture_helper_pid(), 0);
        if (helper) {
            EXPECT_TRUE(helper->reaped());
        }
    }
}

// No helper: the thread acknowledges the shutdown at once, nothing is forced,
// and a send after it is refused.
TEST_F(CaptureThreadTest, ExitWithoutAHelperForcesNothing) {
    thread().stop_helper();
    EXPECT_EQ(log_.text().find("forc"), std::string::npos);
    // The thread has ended by the time stop_helper() returns, so the queue refuses the command and
    // does not leave it lying unhandled.
    EXPECT_FALSE(thread().send(WakeCommand{}));
    EXPECT_TRUE(log_.has("WARN", kCaptureTarget, "capture command dropped: sending on a closed channel"));
}

// A claim still pending at exit gets its receipt before the thread is asked
// to shut down: here the thread is busy, and the receipt is there while the
// shutdown waits in the queue.
TEST_F(CaptureThreadTest, ExitRecordsAPendingClaimFirst) {
    hold_claim("rec-7", "Rasha'nan");
    lock_deferred_capture_claim()->claim = DeferredClaim{};
    ASSERT_TRUE(send_seal(thread(), "busy"));
    ASSERT_TRUE(seal_.wait_entered());

    // Taken before the second thread starts, so that thread() is not entered from two threads at
    // once.
    CaptureThread& capture = thread();
    std::thread stopping([&] { capture.stop_helper(); });
    // The sleeper on this clock is stop_helper() itself, as the capture thread is stuck in the
    // seal. Once it sleeps, the steps before its wait are done and the receipt can be checked
    // without a race.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // waiting for the acknowledgement
    EXPECT_TRUE(log_.has("WARN", kCaptureTarget,
                         "incomplete replay rec-7: the app closed before the boss attempt produced an encounter result"));
    EXPECT_FALSE(lock_capture_arm_state()->claim.has_value());
    EXPECT_FALSE(lock_deferred_capture_claim()->claim.has_value());

    // Lets the thread finish the seal and reach the queued shutdown. The clock is not moved, so
    // the exit ends by acknowledgement and not by its time limit.
    seal_.release();
    stopping.join();
    EXPECT_EQ(log_.text().find("forc"), std::string::npos);
}

TEST_F(CaptureThreadTest, ExitShutsTheHelperDownGivingItHalfASecond) {
    // Answering ok does not end this fake process: it goes on running, so the whole grace period
    // has to pass before it is killed.
    FakeCaptureHelper helper({test::reply(reply_line(7, R"({"result":"ok"})"))});
    CaptureThread& capture = thread();
    std::thread stopping([&] { capture.stop_helper(); });
    EXPECT_EQ(helper.next_line(), shutdown_line(7));
    ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the exit's 20 s and the helper's 500 ms
    // 499 ms leave both waits in place and the helper alive; 1 ms more makes 500, which ends the
    // grace period. The exit's own limit of 20 s is still far off, so nothing is reported as
    // forced.
    clock_.advance(milliseconds{499});
    EXPECT_EQ(clock_.sleepers(), 2);
    EXPECT_TRUE(helper.running());
    clock_.advance(milliseconds{1});
    stopping.join();
    EXPECT_TRUE(helper.reaped());
    EXPECT_FALSE(capture_helper_held());
    EXPECT_EQ(capture_helper_pid(), 0);
    EXPECT_EQ(log_.text().find("forc"), std::string::npos);
}

// The thread is kept in a seal and cannot get to the shutdown command, so stop_helper() has to
// stop the helper itself once its 20 s are over.
TEST_F(CaptureThreadTest, ExitForcesTheStopWhenTheThreadDoesNotAnswer) {
    struct ForcedCase {
        const char* name;
        bool kill_fails;
        std::string warning;  // after the time-out's
    };
    const ForcedCase cases[] = {
        {"killed", false, ""},
        {"kill refused", true,
         "capture helper could not be force-stopped during shutdown: capture helper could not be stopped: Operation "
         "not permitted (os error 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::BlockingSeal seal;
        // Left empty, the fake helper is ended for real, as the "killed" row checks by its being
        // reaped; the other row replaces the kill by one that reports an error.
        std::function<Status(pid_t)> kill;
        if (c.kill_fails) kill = [](pid_t) -> Status { return fail("Operation not permitted (os error 1)"); };
        FakeCaptureHelper helper({test::silent()}, 7, kill);
        {
            // Each row needs a thread of its own, since stop_helper() asks it to end. The inner
            // scope closes before the slot is cleared for the next row.
            CaptureThread busy(CaptureThreadEnv{&clock_, seal.hook()});
            ASSERT_TRUE(send_seal(busy, "busy"));
            ASSERT_TRUE(seal.wait_entered());
            std::thread stopping([&] { busy.stop_helper(); });
            // One sleeper and not two: the helper's half second starts only when the thread
            // handles the shutdown, which it cannot do yet.
            ASSERT_TRUE(clock_.wait_for_sleepers(1));
            // 19 s are not enough and the wait goes on; the next second makes 20 and ends it.
            clock_.advance(seconds{19});
            EXPECT_EQ(clock_.sleepers(), 1);
            clock_.advance(seconds{1});
            stopping.join();
            EXPECT_TRUE(log.has("WARN", kCaptureTarget, "capture helper shutdown timed out; forcing it to stop"));
            EXPECT_FALSE(capture_helper_held());
            if (c.warning.empty()) {
                EXPECT_TRUE(helper.reaped());
                EXPECT_EQ(capture_helper_pid(), 0);
            } else {
                EXPECT_TRUE(log.has("WARN", kCaptureTarget, c.warning));
                // After a refused kill the slot is empty, yet the pid stays on record, because the
                // process was not confirmed to be gone.
                EXPECT_EQ(capture_helper_pid(), helper.pid());
            }
            seal.release();  // the thread then shuts down with nothing left to stop
        }
        install_capture_helper_for_tests(nullptr);
    }
}

TEST_F(CaptureThreadTest, ExitAfterTheThreadEndedStopsTheHelperByForce) {
    // The first stop ends the thread. The helper is installed only afterwards, so no thread is
    // left that could shut it down in the ordinary way.
    thread().stop_helper();
    FakeCaptureHelper helper({test::silent()});
    // The shutdown command is refused by the closed queue, and the force follows at once: no clock
    // is advanced here, so a wait for 20 s would hang the test.
    thread().stop_helper();
    EXPECT_TRUE(log_.has("WARN", kCaptureTarget, "capture shutdown command was rejected; forcing the helper to stop"));
    EXPECT_TRUE(helper.reaped());
    EXPECT_FALSE(capture_helper_held());
    EXPECT_EQ(capture_helper_pid(), 0);
}

// Status replies every 5 s (unless a row says otherwise) while a seal is in
// flight, and the health each leaves.
TEST_F(CaptureThreadTest, TheHealthFollowsTheStatusReplies) {
    struct HealthRow {
        const char* name;
        // Added to the clock just before the request, so the rows build on each other and cannot
        // be reordered or run alone.
        milliseconds after;  // since the reply before
        const char* state;
        std::uint64_t frames;
        std::optional<std::string> encoder;
        std::optional<std::string> error;
        std::optional<std::string> fault;
        std::optional<bool> presentable;
        std::optional<CaptureIssue> issue;
        // A running total over the rows and not the number for this row; it goes up only where a
        // new warning is due.
        std::size_t warnings;  // no-frames warnings so far
    };
    const milliseconds five{5'000};
    const std::optional<std::string> x264 = std::string("x264");
    const std::optional<std::string> none;
    // The watch needs 20 s of frameless replies on a visible window: 5 + 5 + 5 + 4.999 + 0.001 s.
    // The 16 s gap has to restart it, or the row after it, at 16 + 5 = 21 s, would already warn.
    // Among faults the three known codes decide first; with another code or none, the encoder
    // decides: present means CaptureInterrupted, absent PipelineUnavailable. An armed reply
    // without a fault leaves the issue as it was.
    const HealthRow rows[] = {
        {"first reply without frames", milliseconds{0}, "active", 0, x264, none, none, true, {}, 0},
        {"5 s", five, "active", 0, x264, none, none, true, {}, 0},
        {"10 s", five, "active", 0, x264, none, none, true, {}, 0},
        {"15 s", five, "active", 0, x264, none, none, true, {}, 0},
        {"19.999 s", milliseconds{4'999}, "buffering", 0, x264, none, none, true, {}, 0},
        {"20 s", milliseconds{1}, "active", 0, x264, none, none, true, CaptureIssue::NoFramesCaptured, 1},
        {"25 s: warned once", five, "finalizing", 0, x264, none, none, true, CaptureIssue::NoFramesCaptured, 1},
        {"armed keeps the issue", five, "armed", 0, x264, none, none, true, CaptureIssue::NoFramesCaptured, 1},
        {"a frame clears it", five, "active", 1, x264, none, none, true, {}, 1},
        {"counting again", five, "active", 0, x264, none, none, true, {}, 1},
        {"a 16 s gap restarts the count", milliseconds{16'000}, "active", 0, x264, none, none, true, {}, 1},
        {"5 s after the gap", five, "active", 0, x264, none, none, true, {}, 1},
        {"10 s after the gap", five, "active", 0, x264, none, none, true, {}, 1},
        {"15 s after the gap", five, "active", 0, x264, none, none, true, {}, 1},
        {"20 s after the gap", five, "active", 0, x264, none, none, true, CaptureIssue::NoFramesCaptured, 2},
        {"a hidden window is not watched", five, "active", 0, x264, none, none, false, {}, 2},
        {"an unknown visibility is not watched", five, "active", 0, x264, none, none, std::nullopt, {}, 2},
        {"low disk space", five, "faulted", 0, x264, "disk full", "low_disk_space", true, CaptureIssue::LowDiskSpace, 2},
        {"no hardware encoder", five, "active", 0, none, "gpu", "no_hardware_encoder", true,
         CaptureIssue::NoHardwareEncoder, 2},
        {"encoder unavailable", five, "active", 0, none, "gpu", "encoder_unavailable", true,
         CaptureIssue::EncoderUnavailable, 2},
        {"fault codes match exactly", five, "active", 0, x264, "disk", "LOW_DISK_SPACE", true,
         CaptureIssue::CaptureInterrupted, 2},
        {"another fault with an encoder", five, "armed", 0, x264, "lost", "device_lost", true,
         CaptureIssue::CaptureInterrupted, 2},
        {"a fault without code or encoder", five, "disabled", 0, none, "lost", none, true,
         CaptureIssue::PipelineUnavailable, 2},
        {"armed keeps the fault", five, "armed", 0, none, none, none, true, CaptureIssue::PipelineUnavailable, 2},
        {"capturing with frames clears it", five, "buffering", 5, x264, none, none, true, {}, 2},
    };

    std::vector<test::FakeHelperStep> script;
    std::vector<Json> payloads;
    // Each row costs exactly one request, so the replies are numbered upwards from the helper's
    // first id, 7.
    std::uint64_t id = 7;
    for (const auto& row : rows) {
        Json payload = Json::object();
        payload["result"] = "status";
        payload["state"] = row.state;
        payload["encoderName"] = json_or_null(row.encoder);
        payload["hardwareAccelerated"] = true;
        payload["bufferedMs"] = 4000;
        payload["framesCaptured"] = row.frames;
        payload["framesDropped"] = 0;
        payload["diskBytesUsed"] = 1;
        payload["recoverableError"] = json_or_null(row.error);
        payload["faultCode"] = json_or_null(row.fault);
        payload["targetPresentable"] = json_or_null(row.presentable);
        script.push_back(test::reply(reply_line(id++, to_json_compact(payload))));
        // The payload is kept as the expected value for its row and is moved only after the reply
        // line has been written from it.
        payloads.push_back(std::move(payload));
    }
    FakeCaptureHelper helper(std::move(script));
    seals_in_flight() = 1;  // a seal held in flight
    // The numbers and the encoder come from the scripted payloads: 4000 ms buffered and x264. Both
    // rows that raise a new warning report the state "active", so one text fits both.
    const std::string warning =
        "capture is Active on a visible WoW window but has received no frames for 20s (buffered 4000 ms, encoder "
        "Some(\"x264\")); exclusive fullscreen is the usual cause";

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        clock_.advance(row.after);
        const auto answered = status();
        ASSERT_TRUE(answered.has_value());
        Json expected = payloads[i];
        // "result" only says which kind of reply it is and is not part of the status itself. The
        // target process is missing from the replies and is expected back as null.
        expected.erase("result");
        expected["captureTargetProcess"] = nullptr;
        Json written = serialize_capture_status(*answered);
        for (const auto& [key, value] : expected.items()) EXPECT_EQ(written[key], value) << key;
        EXPECT_EQ(read_capture_health().issue,
                  row.issue ? std::optional<CaptureHealthIssue>(CaptureHealthIssue{true, *row.issue}) : std::nullopt);
        EXPECT_EQ(log_.count("WARN", kCaptureTarget, warning), row.warnings);
    }

    // With no seal in flight the helper is not asked; a shutdown clears the health.
    seals_in_flight() = 0;
    // An issue is planted so that the last check can tell a cleared health from one that was empty
    // already.
    set_capture_issue(CaptureIssue::LowDiskSpace);
    EXPECT_EQ(status(), std::nullopt);
    // Without a helper the shutdown is acknowledged at once. With one left in the slot it would
    // wait out the half second on a clock that nobody moves here.
    install_capture_helper_for_tests(nullptr);
    shut_down();
    EXPECT_EQ(read_capture_health(), CaptureHealth{});
}

// The health stays as it was when the status request fails or is answered
// with something else.
TEST_F(CaptureThreadTest, AFailedStatusRequestLeavesTheHealth) {
    // Planted first, so that a health that was reset or recomputed by either failed request would
    // show.
    set_capture_issue(CaptureIssue::LowDiskSpace);
    seals_in_flight() = 1;
    EXPECT_EQ(status(), std::nullopt);  // no helper
    // An ok reply is well formed and accepted as a reply, but it is no status, so the caller gets
    // none and the health is left alone.
    FakeCaptureHelper helper({test::reply(reply_line(7, R"({"result":"ok"})"))});
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_EQ(read_capture_health().issue, (CaptureHealthIssue{true, CaptureIssue::LowDiskSpace}));
}

TEST_F(CaptureThreadTest, TheStatusIsAskedOnceEveryHalfSecond) {
    // Leaves out the optional keys. Only the buffered time differs between replies, which lets the
    // test tell which of them an answer came from.
    const auto status_payload = [](int buffered) {
        return fmt::format(R"({{"result":"status","state":"active","hardwareAccelerated":false,"bufferedMs":{},)"
                           R"("framesCaptured":1,"framesDropped":0,"diskBytesUsed":0}})",
                           buffered);
    };
    // Three replies for the two requests expected: one request too many would return 300 and not
    // fail for want of a reply.
    FakeCaptureHelper helper({test::reply(reply_line(7, status_payload(100))),
                              test::reply(reply_line(8, status_payload(200))),
                              test::reply(reply_line(9, status_payload(300)))});

    // No seal in flight: none, and nobody is asked.
    EXPECT_EQ(thread().read_status(), std::nullopt);

    // The clock has not moved since the none above, so a real answer here shows that a none given
    // for want of a seal is not kept in the cache.
    seals_in_flight() = 1;
    const auto first = thread().read_status();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->buffered_ms, 100);
    clock_.advance(milliseconds{499});
    const auto second = thread().read_status();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->buffered_ms, 100);  // the first answer, the helper not asked again
    // 499 + 1 ms makes 500 since the first answer, at which point the cached status has run out
    // and the helper is asked again.
    clock_.advance(milliseconds{1});
    const auto third = thread().read_status();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->buffered_ms, 200);
    EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":7,"payload":{"command":"status"}})" "\n");
    EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":8,"payload":{"command":"status"}})" "\n");
}

TEST_F(CaptureThreadTest, AThreadThatDoesNotAnswerGivesNoneAndThatIsCachedToo) {
    seals_in_flight() = 1;
    ASSERT_TRUE(send_seal(thread(), "busy"));
    ASSERT_TRUE(seal_.wait_entered());

    // Runs on a thread of its own because the call blocks until this test moves the clock. The
    // capture thread was already made by the send above.
    auto first = std::async(std::launch::async, [&] { return thread().read_status(); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // 749 ms keep the caller waiting; the next one reaches its limit of 750 ms and it gives up
    // with none.
    clock_.advance(milliseconds{749});
    EXPECT_EQ(clock_.sleepers(), 1);
    clock_.advance(milliseconds{1});
    EXPECT_EQ(first.get(), std::nullopt);

    // Within 500 ms the cached none is answered without a wait (the clock does not move).
    clock_.advance(milliseconds{499});
    auto cached = std::async(std::launch::async, [&] { return thread().read_status(); });
    EXPECT_EQ(cached.wait_for(seconds{20}), std::future_status::ready);
    // Only for a call that did wait: moving the clock past its limit lets get() return, so the
    // test fails and does not hang.
    if (cached.wait_for(seconds{0}) != std::future_status::ready) clock_.advance(milliseconds{750});
    EXPECT_EQ(cached.get(), std::nullopt);

    // One status command waits in the queue, not two: 31 more fill it.
    for (int i = 0; i < 31; ++i) EXPECT_TRUE(thread().send(WakeCommand{})) << i;
    EXPECT_FALSE(thread().send(WakeCommand{}));
}

// The reply channel alone, without a capture thread. It carries one answer, and its receiver ends
// in one of three ways: answered, closed, or timed out on the clock passed to wait().
TEST(CaptureReplyChannel, AnswersClosesOrTimesOutOnItsClock) {
    using Channel = ReplyChannel<int>;
    ManualClock clock;
    {
        auto [sender, receiver] = Channel::make();
        EXPECT_TRUE(sender.send(3));
        // One answer per channel: the second send is refused and the 3 stays.
        EXPECT_FALSE(sender.send(4));
        std::optional<int> out;
        EXPECT_EQ(receiver.wait(clock, seconds{1}, out), Channel::Outcome::Answered);
        EXPECT_EQ(out, 3);
    }
    {
        auto [sender, receiver] = Channel::make();
        { Channel::Sender gone = std::move(sender); }
        std::optional<int> out;
        EXPECT_EQ(receiver.wait(clock, seconds{1}, out), Channel::Outcome::Closed);
    }
    {
        auto [sender, receiver] = Channel::make();
        std::optional<int> out;
        // receiver is a structured binding, which a lambda could not capture directly before
        // C++20, so it is passed in as the reference r.
        std::thread waiting([&, &r = receiver] { EXPECT_EQ(r.wait(clock, seconds{1}, out), Channel::Outcome::TimedOut); });
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(seconds{1});
        waiting.join();
        // Read only after the join, so the waiting thread can no longer be writing to it.
        EXPECT_EQ(out, std::nullopt);
        EXPECT_TRUE(sender.send(5));  // nobody waits any more: ignored
    }
}

}  // namespace
}  // namespace brindlex::capture
