#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

TEST(Runtime, BlockedTasksNeverExhaustThePool) {
    Runtime runtime;
    constexpr int kBlocked = 64;
    std::latch all_started(kBlocked);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < kBlocked; ++i) {
        runtime.spawn([&, released] {
            all_started.count_down();
            released.wait();
        });
    }
    // Every blocked task got a thread of its own, and one more task still runs.
    all_started.wait();
    auto extra = runtime.spawn_with_result([] { return 42; });
    ASSERT_EQ(extra.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(extra.get(), 42);
    release.set_value();
}

TEST(Runtime, ShutdownStopsSleepersPromptlyAndDropsLateTasks) {
    auto runtime = std::make_unique<Runtime>();
    std::atomic<bool> woke_by_stop{false};
    std::latch sleeping(1);
    runtime->spawn([&, token = runtime->stop_token()] {
        sleeping.count_down();
        woke_by_stop = !system_clock().sleep_for(token, 1h);
    });
    sleeping.wait();
    const auto start = std::chrono::steady_clock::now();
    runtime->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(woke_by_stop);
    std::atomic<bool> ran{false};
    runtime->spawn([&] { ran = true; });
    runtime.reset();
    EXPECT_FALSE(ran);
}

TEST(Runtime, ATaskThatThrowsDoesNotTakeThePoolDownAndIsLogged) {
    test::LogCapture log;
    Runtime runtime;
    runtime.spawn([] { throw std::runtime_error("task failure"); });
    auto after = runtime.spawn_with_result([] { return 1; });
    ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
    auto failing = runtime.spawn_with_result([]() -> int { throw std::runtime_error("x"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    // A future that is only waited for, never read, still leaves its failure in the log.
    auto unread = runtime.spawn_with_result([] { throw std::runtime_error("the read loop broke"); });
    unread.wait();
    // The first task's worker writes its failure after the throw, perhaps
    // after later tasks have ended on other workers.
    for (const char* message : {"task failure", "the read loop broke"}) {
        const std::string line = std::string(":\n    ") + message + "\n";
        EXPECT_TRUE(test::eventually([&] { return log.text().find(line) != std::string::npos; })) << message;
    }
    EXPECT_NE(log.text().find("] PANIC: panicked at "), std::string::npos);
}

TEST(Runtime, IdleWorkersRetireAndThePoolGrowsAgain) {
    Runtime runtime(50ms);
    auto a = runtime.spawn_with_result([] { return 1; });
    a.wait();
    for (int i = 0; i < 100 && runtime.worker_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime.worker_count(), 0u);
    auto b = runtime.spawn_with_result([] { return 2; });
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(b.get(), 2);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
    ManualClock clock;
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { return clock.sleep_for(stop.get_token(), 300s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const auto before = clock.unix_ms();
    clock.advance(299s);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(clock.unix_ms() - before, 300'000);

    auto stopped = std::async(std::launch::async, [&] { return clock.sleep_for(stop.get_token(), 1800s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

// A test that advances past a task's deadline and then waits for the task's
// next sleep must not find the sleep that just ended: its sleeper stops
// counting at the advance, before its thread runs again.
TEST(ManualClock, AnAdvancePastADeadlineUncountsItsSleeperAtOnce) {
    ManualClock clock;
    auto first = std::async(std::launch::async, [&] { return clock.sleep_for({}, 100s); });
    auto second = std::async(std::launch::async, [&] { return clock.sleep_for({}, 200s); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(100s);
    EXPECT_EQ(clock.sleepers(), 1);
    clock.advance(100s);
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}
