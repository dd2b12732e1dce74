/*
 * Exercises the debug-build check on the order in which ranked locks are taken. The fixture holds
 * three values with a rank and one without, and the tests lock them in the permitted order,
 * against it, and before waiting on the main thread or on other threads. A breach ends the
 * process, so those cases run as death tests whose expected text names the locks involved. The
 * record of held locks is kept per thread, and held_count() reads the calling thread's.
 */
#include "core/lock_rank.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/sync.hpp"

using namespace brindlex;

namespace {

class LockRanks : public ::testing::Test {
protected:
    // Skipping here keeps the test bodies from running, since the death tests would fail where
    // nothing is checked.
    void SetUp() override {
        if (!lock_rank::kChecked) GTEST_SKIP() << "lock ranks are checked in debug builds only";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    Shared<int> settings = make_shared_ranked<int>(LockRank::SettingsStore, 0);
    Shared<int> watcher = make_shared_ranked<int>(LockRank::Watcher, 0);
    Shared<int> paused = make_shared_ranked<int>(LockRank::UploadsPaused, 0);
    Shared<int> plain = make_shared_locked<int>(0);
};

}  // namespace

TEST_F(LockRanks, TheDocumentedOrderPasses) {
    {
        auto s = settings->lock();
        auto w = watcher->lock();
        auto p = paused->lock();
        auto x = plain->lock();
        // Four guards are alive, but the one without a rank leaves no record.
        EXPECT_EQ(lock_rank::held_count(), 3);
    }
    EXPECT_EQ(lock_rank::held_count(), 0);
    // Released out of order, then taken again.
    {
        auto s = std::make_optional(settings->lock());
        auto w = watcher->lock();
        // Releasing the older guard must drop its own entry and keep watcher's, so adding paused
        // gives 2.
        s.reset();
        auto p = paused->lock();
        EXPECT_EQ(lock_rank::held_count(), 2);
    }
    // A guard moved out of a function keeps its record.
    auto take = [&] { return watcher->lock(); };
    {
        auto w = take();
        EXPECT_EQ(lock_rank::held_count(), 1);
    }
    EXPECT_EQ(lock_rank::held_count(), 0);
    lock_rank::check_may_wait_for_main("show_window");
}

TEST_F(LockRanks, ABreachEndsTheProcessNamingBothLocks) {
    EXPECT_DEATH(
        {
            auto w = watcher->lock();
            auto s = settings->lock();
        },
        "lock order broken: taking settings_store while holding watcher");
    // snapshot() takes the lock itself, so it breaks the order under a guard of the same value: an
    // equal rank is refused too.
    EXPECT_DEATH(
        {
            auto w = watcher->lock();
            (void)watcher->snapshot();
        },
        "lock order broken: taking watcher while holding watcher");
}

TEST_F(LockRanks, WaitingForTheMainThreadWithARankedLockEndsTheProcess) {
    EXPECT_DEATH(
        {
            auto s = settings->lock();
            lock_rank::check_may_wait_for_main("show_window");
        },
        "waiting for the main thread \\(show_window\\) while holding settings_store");
}

TEST_F(LockRanks, WaitingForAThreadUnderALockItMayTakeEndsTheProcess) {
    auto control = make_shared_ranked<int>(LockRank::WatchControl, 0);
    {
        // Only locks ranked before everything the thread takes may be held.
        auto c = control->lock();
        lock_rank::check_may_join("the watch's threads", LockRank::Api);
    }
    EXPECT_DEATH(
        {
            auto w = watcher->lock();
            lock_rank::check_may_join("the watch's threads", LockRank::Api);
        },
        "waiting for the watch's threads while holding watcher");
    // The text lists every ranked lock held, watch_control included, though that one alone would
    // pass.
    EXPECT_DEATH(
        {
            auto c = control->lock();
            auto s = settings->lock();
            lock_rank::check_may_join("the watch's threads", LockRank::Api);
        },
        "waiting for the watch's threads while holding watch_control, settings_store");
}

TEST_F(LockRanks, EachThreadKeepsItsOwnRecord) {
    auto w = watcher->lock();
    std::thread other([&] {
        // Another thread holds nothing: it may take settings_store.
        auto s = settings->try_lock();
        // try_lock() may come back empty, hence the two accepted counts.
        EXPECT_EQ(lock_rank::held_count(), s ? 1 : 0);
    });
    other.join();
    EXPECT_EQ(lock_rank::held_count(), 1);
}
