#include "platform/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/sync.hpp"

using namespace brindlex;

// The desktop shell makes a window operation from another thread wait for
// the main thread, which itself takes the shared state's locks: the headless
// shell checks the same rule, so tests catch a task that would deadlock.
TEST(HeadlessShellLockRule, AWindowOperationWhileHoldingASharedStateLockEndsTheProcess) {
    if (!lock_rank::kChecked) GTEST_SKIP() << "lock ranks are checked in debug builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto shell = std::make_shared<platform::HeadlessShell>();
    ASSERT_TRUE(shell->create_window({.label = "overlay", .url = "overlay.html"}));
    auto settings = make_shared_ranked<int>(LockRank::SettingsStore, 0);

    // Events do not wait for the main thread: allowed.
    {
        auto s = settings->lock();
        EXPECT_TRUE(shell->emit("settings-changed", Json::object()));
    }
    EXPECT_DEATH(
        {
            std::thread task([&] {
                auto s = settings->lock();
                (void)shell->show_window("overlay");
            });
            task.join();
        },
        "waiting for the main thread \\(show_window\\) while holding settings_store");
}
