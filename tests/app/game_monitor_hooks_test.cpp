/*
 * Takes the hooks out of the app state's game monitor and calls them directly against a shell
 * holding one hidden overlay and a "main" tray icon, then reads the effect back from window state,
 * tooltip and emitted events. The second test runs the whole setup step instead and waits for the
 * monitor's first snapshot.
 */
#include "app/game_monitor_hooks.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

#include <chrono>
#include <thread>

#include "app/lib.hpp"
#include "app/setup.hpp"
#include "app/overlay.hpp"
#include "support/app_fixture.hpp"
#include "watcher/game/process_monitor.hpp"

using namespace brindlex;

// The monitor start-up builds reaches the overlay, the tray and the pages
// through these; each acts on the shell.
TEST(GameMonitorHooks, ActOnTheOverlayTheTrayAndThePages) {
    test::AppFixture app;
    auto& shell = app.shell();
    platform::WindowSpec overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    ASSERT_TRUE(shell.create_window(overlay).has_value());
    ASSERT_TRUE(shell.create_tray({"main", "Brindlex - new coaching waiting (click to show)", "Brindlex", {}}).has_value());

    const auto hooks = app.state().game_monitor->lock()->env.hooks;
    ASSERT_NE(hooks, nullptr);
    // Set by hand so that the reset below has something to clear; the hook reads this same global.
    app::OVERLAY_HIDDEN_BY_USER = true;
    EXPECT_TRUE(hooks->overlay_hidden_by_user());
    hooks->reset_tray_attention(shell);
    EXPECT_FALSE(hooks->overlay_hidden_by_user());
    EXPECT_EQ(shell.tray("main")->spec.tooltip, "Brindlex Desktop");

    hooks->raise_overlay(shell);
    EXPECT_TRUE(shell.window("overlay")->visible);
    EXPECT_TRUE(shell.window("overlay")->focusable);

    // The session lifecycle's drain: 3 s (on the watcher's clock) after the
    // game stopped, with nothing open, the pages hear it.
    ManualClock clock;
    // The clock is swapped before the drain thread starts, so its wait is driven by the test and
    // not by real time.
    app.state().watcher->lock()->env.clock = &clock;
    std::jthread drain([&] { hooks->drain_and_flush_on_game_exit(app.shell_ptr(), app.state().watcher); });
    // A registered sleeper proves that the drain has reached its wait, so the empty event list
    // below means the notice is held back, not that the thread has yet to run.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(shell.events_named("wow-stopped").empty());
    clock.advance(std::chrono::seconds{3});
    drain.join();
    const auto stopped = shell.events_named("wow-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].payload, Json(nullptr));
}

TEST(GameMonitorHooks, TheSetupStepStartsTheMonitor) {
    test::AppFixture app;
    ASSERT_TRUE(app::app_setup(app.shell_ptr(), app.state_ptr(), app.runtime()));
    // The temporary lock ends with this statement, so the loop below polls without holding the
    // monitor's lock.
    const auto monitoring = app.state().game_monitor->lock()->monitoring;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    // Real time here: after 10 s the loop gives up and the last check fails instead of hanging.
    while (!monitoring->snapshot() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_TRUE(monitoring->snapshot());
}
