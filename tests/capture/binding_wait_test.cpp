// Waiting on a session binding: for its live uploads to end, and for its
// live session id (at most a given time on an injected clock).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/capture_session_binding.hpp"
#include "capture/inflight_upload.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::capture;
using namespace std::chrono_literals;

namespace {

// The ten seconds only bound a hang; a wait that ends returns at once. The future is not consumed,
// so it can be asked again.
bool ends_within(std::future<void>& f, std::chrono::milliseconds timeout = 10s) {
    return f.wait_for(timeout) == std::future_status::ready;
}

}  // namespace

TEST(AwaitNotifySignal, ReturnsOnceEveryRegistrationHasEnded) {
    CaptureSessionBinding binding;
    await_notify_signal(binding);  // nothing registered: at once

    std::vector<InflightUpload> uploads;
    for (int i = 0; i < 4; ++i) uploads.push_back(register_inflight_upload(binding));
    // The waiter holds a copy of the binding, yet it sees the uploads registered on the original
    // end: copies share their state and signal.
    auto waiter = std::async(std::launch::async, [binding] { await_notify_signal(binding); });
    std::vector<std::thread> enders;
    // Each registration moves into its own thread, so the four releases race and may come in any
    // order. The waiter has to get through whichever is last.
    for (auto& upload : uploads) enders.emplace_back([u = std::move(upload)]() mutable { u.release(); });
    for (auto& t : enders) t.join();
    EXPECT_TRUE(ends_within(waiter));
}

TEST(AwaitNotifySignal, AnUploadStillRunningKeepsItWaiting) {
    CaptureSessionBinding binding;
    auto upload = register_inflight_upload(binding);
    auto waiter = std::async(std::launch::async, [binding] { await_notify_signal(binding); });
    // Wake-ups that change nothing are waited through.
    binding.ready->notify_all();
    // This settles the session id, not the uploads: one is still pending, so the waiter goes back
    // to sleep.
    binding.mark_resolved();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    // Needed for the test to finish at all, because a future from std::async blocks in its
    // destructor until its task returns.
    upload.release();
    EXPECT_TRUE(ends_within(waiter));
}

// A stop (the program ending) ends both waits; the uploads keep running.
TEST(AwaitNotifySignal, AStopEndsTheWait) {
    CaptureSessionBinding binding;
    auto upload = register_inflight_upload(binding);
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [binding, token = stop.get_token()] {
        await_notify_signal(binding, token);
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_TRUE(ends_within(waiter));
    // The stop ended the waiting only; the registration still counts until it is released.
    EXPECT_EQ(binding.state->lock()->pending_live_uploads, 1u);
}

// Runs the wait on a thread of its own against a manual clock, so the 90 seconds pass only when a
// test advances them.
class BindingWait : public ::testing::Test {
protected:
    std::future<std::optional<std::string>> wait(std::chrono::seconds timeout = 90s) {
        // The task uses the fixture's members, so each test has to collect the answer before the
        // fixture goes away.
        return std::async(std::launch::async,
                          [this, timeout] { return await_capture_binding_with_timeout(binding, timeout, clock, runtime); });
    }

    test::LogCapture log;
    ManualClock clock;
    Runtime runtime;
    CaptureSessionBinding binding;
};

TEST_F(BindingWait, GivesTheIdOnceItIsBound) {
    auto answer = wait();
    // The clock may move only once the waiter sleeps on it. Moved earlier, the time could pass
    // before the waiter has set its deadline, which would then lie too late.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(10s);
    bind_capture_session(binding, "ls-1");
    EXPECT_EQ(answer.get(), "ls-1");
    // Bound before the wait: at once.
    EXPECT_EQ(wait().get(), "ls-1");
}

TEST_F(BindingWait, EndsAtOnceWhenResolvedWithoutAnId) {
    auto answer = wait();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    binding.mark_resolved();
    EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(BindingWait, GivesUpWhenTheTimeIsUp) {
    auto answer = wait();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(89s);
    // At 89 of 90 seconds the waiter must still sleep; the 50 ms are real time, giving a wrong
    // early end the chance to show.
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(BindingWait, AStopGivesNothing) {
    std::stop_source stop;
    // Started by hand because the fixture's own wait passes no stop token.
    auto answer = std::async(std::launch::async, [this, token = stop.get_token()] {
        return await_capture_binding_with_timeout(binding, 90s, clock, runtime, token);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_EQ(answer.get(), std::nullopt);
}

TEST_F(BindingWait, BindingRefusesEmptyAndOtherIds) {
    // A refused id leaves the binding open, so the real id below can still be bound.
    bind_capture_session(binding, "");
    EXPECT_FALSE(binding.state->lock()->remote_session_id);
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::capture_client",
                        "refusing to bind a capture session to an empty live session id"));
    bind_capture_session(binding, "ls-1");
    bind_capture_session(binding, "ls-2");
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::capture_client", "refusing to rebind a capture session from ls-1 to ls-2"));
    // The state is copied out, so the lock is not held during the checks. The first id has won
    // over the second.
    const auto state = *binding.state->lock();
    EXPECT_EQ(state.remote_session_id, "ls-1");
    EXPECT_TRUE(state.remote_session_resolution_complete);
}

// An id of white space only is no id: nothing is bound, nobody is woken, and
// a waiter ends at its time-out.
TEST_F(BindingWait, AnIdOfSpacesIsRefusedAndTheWaiterTimesOut) {
    auto answer = wait();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    bind_capture_session(binding, "   ");
    // The last character is the ideographic space, so the blank check has to know white space
    // beyond ASCII.
    bind_capture_session(binding, " \t\u3000");
    EXPECT_EQ(log.count("WARN", "brindlex_lib::capture_client",
                        "refusing to bind a capture session to an empty live session id"),
              2U);
    const auto state = *binding.state->lock();
    EXPECT_FALSE(state.remote_session_id);
    EXPECT_FALSE(state.remote_session_resolution_complete);
    // The two refused ids neither ended the wait nor restarted its 90 seconds: it still runs out
    // at 89 + 1.
    clock.advance(89s);
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(answer.get(), std::nullopt);
}
