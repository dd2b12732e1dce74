// The safety net on the manual clock: when it acts after a game exit, what
// it flushes, and the close-all call with its answers.
#include "session/session_safety_net.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "session/lifecycle_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace brindlex::session;
using brindlex::test::FakeService;

namespace {

// Log target of the safety net's own lines.
constexpr std::string_view kTarget = "brindlex_lib";

// The manual clock, counting the sleeps begun, so a test moves time only
// once the task sleeps its next sleep.
class CountingClock final : public Clock {
public:
    WallTime now() const override { return manual.now(); }
    MonoTime mono() const override { return manual.mono(); }
    // Counts before it sleeps, so for a moment the count is ahead of the manual clock's list of
    // sleepers. Whoever moves the clock has to check both; see asleep.
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        ++begun;
        return manual.sleep_for(std::move(stop), duration);
    }
    ManualClock manual;
    std::atomic<int> begun{0};
};

// Runs the safety net's loop on a thread of its own and drives it in lockstep from the test. The
// loop sleeps on the counting clock, after() moves the time by one sleep and returns when the next
// one has begun, and in between the test changes the running flag or the session. Checks made
// after such a step therefore see everything the loop did in it, including that it did nothing.
class SafetyNet : public ::testing::Test {
protected:
    SafetyNet() {
        monitor_env.list_processes = [] { return std::vector<platform::ProcessInfo>{}; };
        env.clock = &clock;
        // Stands in for the real end of a session: it counts the call and sets the state to idle,
        // so a flush can be seen without any upload.
        env.end_active_session = [this](watcher::LogWatcher& w) -> Status {
            ++ended;
            *w.session_state->lock() = watcher::session::Idle{};
            if (fail_end) return fail("the end failed");
            return ok();
        };
    }
    ~SafetyNet() override {
        // The stop comes before the join, since the task may be asleep on a clock that nobody
        // moves any more. A test that never called start has no thread to join.
        stop.request_stop();
        if (task.joinable()) task.join();
    }
    void start() {
        task = std::thread([this] { session_safety_net(monitor, watcher, api, env, stop.get_token()); });
    }
    void set_running(bool running) { *monitor->lock()->running->lock() = running; }
    // Moves the clock by `seconds` while the task sleeps, and returns once it
    // has acted and sleeps again (so the test changes the flag only then).
    void after(int seconds) {
        ASSERT_TRUE(asleep(sleeps + 1));
        clock.manual.advance(std::chrono::seconds{seconds});
        ++sleeps;
        ASSERT_TRUE(asleep(sleeps + 1));
    }
    bool asleep(int nth) {
        // Both conditions are needed: if the clock moved after the count rose but before the sleep
        // was registered, that sleep would start from the new time and miss the step. The exact
        // comparison also exposes a loop that slept more often than expected.
        return test::eventually_true([&] { return clock.begun == nth && clock.manual.sleepers() == 1; });
    }
    // Runs one game session: seen running, exited, then the 10 s settle.
    void game_session_then_exit() {
        set_running(true);
        after(30);
        after(30);
        set_running(false);
        after(30);
        after(10);
    }

    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    CountingClock clock;
    int sleeps = 0;
    watcher::MonitorEnvironment monitor_env;
    Shared<watcher::ProcessMonitor> monitor = make_shared_locked<watcher::ProcessMonitor>(monitor_env);
    Shared<watcher::LogWatcher> watcher =
        make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir());
    Shared<api::ApiClient> api = test::service_client();
    SafetyNetEnvironment env;
    std::atomic<int> ended{0};
    bool fail_end = false;
    std::stop_source stop;
    std::thread task;
};

TEST_F(SafetyNet, ActsOnlyAfterTheGameRanAndExited) {
    svc.on("POST", "/api/live-sessions/close-all", FakeService::json(200, R"({"data":{"closedCount":2}})"));
    start();
    // Five polls with the game absent cause no request: not running is not the same as having
    // exited.
    for (int i = 0; i < 5; ++i) after(30);  // never seen running
    EXPECT_TRUE(svc.requests().empty());
    game_session_then_exit();
    ASSERT_TRUE(svc.wait_for_requests(1));
    const auto request = svc.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/live-sessions/close-all");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(log.has("INFO", kTarget, "Session safety net: closed 2 orphaned backend sessions"));
    EXPECT_EQ(ended, 0);
}

TEST_F(SafetyNet, BackWithinTheSettleOrAHeldSessionSkips) {
    svc.on("POST", "/api/live-sessions/close-all", FakeService::json(200, R"({"data":{"closedCount":0}})"));
    start();
    set_running(true);
    after(30);
    after(30);
    set_running(false);
    after(30);
    set_running(true);  // back within 10 s
    after(10);
    // The held session: skipped although the game is gone.
    watcher->lock()->relog_state->lock()->held_session.emplace();
    after(30);
    after(30);
    set_running(false);
    after(30);
    after(10);
    EXPECT_EQ(log.count("INFO", kTarget, "Session safety net: WoW is back or a session is held - skipping"), 2u);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(SafetyNet, AnActiveSessionIsFlushedThenTheServiceClosesTheRest) {
    svc.on("POST", "/api/live-sessions/close-all", FakeService::json(200, R"({"data":{"closedCount":0}})"));
    *watcher->lock()->session_state->lock() = watcher::session::Raid{};
    start();
    game_session_then_exit();
    ASSERT_TRUE(svc.wait_for_requests(1));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(log.has("INFO", kTarget, "Session safety net: WoW exited but session still active - flushing"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Session safety net: flushed stale session"));
    EXPECT_FALSE(log.has("INFO", kTarget, "Session safety net: closed"));
}

TEST_F(SafetyNet, SignedOutTheCloseAllFailsAtInfo) {
    // Without a token the call fails before anything is sent, so there is no request to wait for.
    // The last step of game_session_then_exit ensures that the loop has acted.
    api->lock()->clear_access_token();
    start();
    game_session_then_exit();
    EXPECT_TRUE(log.has("INFO", kTarget, "Session safety net: close-all failed (non-critical): Failed to close all sessions"));
    EXPECT_TRUE(svc.requests().empty());
}

TEST(CloseAllAnswer, OnlyTheExactShapeIsRead) {
    EXPECT_EQ(parse_close_all_response(R"({"data":{"closedCount":3},"other":1})").value().closed_count, 3);
    // Refused are a fraction, a repeated key even with equal values, a missing count, a count
    // outside data, text that is not JSON, and a number given as a string. An unknown extra key,
    // as in the line above, does no harm.
    for (const char* body : {R"({"data":{"closedCount":2.5}})", R"({"data":{"closedCount":1},"data":{"closedCount":1}})",
                             R"({"data":{}})", R"({"closedCount":1})", "not json", R"({"data":{"closedCount":"1"}})"}) {
        const auto parsed = parse_close_all_response(body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(parsed.error().message(), "Failed to parse close-all response") << body;
    }
}

TEST(CloseAllAnswer, StatusesOutsideSuccessAreErrors) {
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    svc.on("POST", "/api/live-sessions/close-all", FakeService::json(500, "boom"));
    const auto api = test::service_client();
    // Called directly, without the loop, to see the error itself: it joins the status line and the
    // body, here 500 and "boom".
    const auto closed = close_all_live_sessions(*api->lock());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Failed to close sessions: HTTP 500 Internal Server Error - boom");
}

}  // namespace
