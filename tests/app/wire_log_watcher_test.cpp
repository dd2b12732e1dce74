/*
 * Checks that wiring fills the watcher's links to the API, the settings store and the game's
 * running flag while the application handle given earlier stays in place. The handle arrives from
 * another task, so the test polls for it before comparing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/lib.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "support/app_fixture.hpp"

using namespace brindlex;

TEST(WireLogWatcher, LinksTheWatcherWithoutTouchingTheAppHandle) {
    test::AppFixture app;
    auto& state = app.state();
    watcher::give_watcher_app_handle(app.shell_ptr(), state.watcher);
    app::wire_log_watcher(state.game_monitor, state.watcher, state.api, state.settings_store);
    // The setup step hands the application handle over in a task of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    // The guard lives only as long as this condition, so the lock is free during the sleep and the
    // other task can store the handle.
    while (!state.watcher->lock()->app_handle && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }

    auto watcher = state.watcher->lock();
    ASSERT_TRUE(watcher->app_handle.has_value());
    // Addresses are compared, so an equal copy would not pass.
    EXPECT_EQ(watcher->app_handle->get(), app.shell_ptr().get());
    ASSERT_TRUE(watcher->api.has_value());
    EXPECT_EQ(watcher->api->get(), state.api.get());
    ASSERT_TRUE(watcher->settings_store.has_value());
    EXPECT_EQ(watcher->settings_store->get(), state.settings_store.get());
    ASSERT_TRUE(watcher->game_running.has_value());
    EXPECT_EQ(watcher->game_running->get(), state.game_monitor->lock()->running.get());
}
