// The setup step and the exit handling of the event loop.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "desktop_fixture.hpp"
#include "forever_live/app/forever_live_app.hpp"
#include "platform/paths.hpp"
#include "replay/recording_record.hpp"
#include "support/capture_manifest_fixture.hpp"
#include "state/tray_menu.hpp"
#include "support/log_capture.hpp"
#include "watcher/follow/line_buffer.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

// Compared as a whole list, so a task that is added, dropped, renamed or moved makes the test
// fail.
const std::vector<std::string> kTaskOrder = {
    "forever_live_start",     "give_watcher_app_handle",    "init_auth_manager_task", "init_settings_task",
    "pending_upload_retrier", "token_refresh_task",         "start_process_monitor_task",
    "coaching_capture_task",  "session_safety_net",         "update_checker",
};

// DesktopFixture supplies the shell, the state, the runtime and the services whose calls are
// recorded in steps; the log capture is added here.
class Setup : public ::testing::Test, public test::DesktopFixture {
protected:
    // Passes on the fixture's sign-in and shutdown services and keeps the defaults for the rest,
    // which a test may then change, as with window_icon_set.
    SetupOptions options() {
        SetupOptions o;
        o.sign_in = services.sign_in;
        o.shutdown = services.shutdown;
        return o;
    }
    test::LogCapture log_;
};

}  // namespace

TEST_F(Setup, StartsTheTenBackgroundTasksInOrder) {
    std::vector<std::string> names;
    // Only the names are read, no task is run. They are copied into strings because the task list
    // lives no longer than the loop.
    for (const auto& task : background_tasks(shell_ptr(), state(), {})) names.emplace_back(task.name);
    EXPECT_EQ(names, kTaskOrder);
}

TEST_F(Setup, MakesTheTrayStartsTheTasksAndAttachesTheOverlayHandler) {
    ASSERT_TRUE(app_setup(shell_ptr(), state_ptr(), runtime(), options()));

    auto tray = shell().tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->spec.tooltip, "Brindlex Desktop");
    EXPECT_EQ(tray->spec.title, "Brindlex");
    EXPECT_EQ(tray->spec.menu, build_tray_menu(false));
    EXPECT_TRUE(shell().window("overlay")->on_all_workspaces);

    // Every task started.
    EXPECT_TRUE(test::eventually([] { return forever_live::process_forever_live().started(); }));
    // The tasks may still be at work when app_setup returns, so their effects are polled for
    // instead of being checked once.
    EXPECT_TRUE(test::eventually([&] { return state().watcher->lock()->app_handle.has_value(); }));
    EXPECT_TRUE(test::eventually([&] { return state().auth_manager->lock()->app_handle.has_value(); }));
    EXPECT_TRUE(test::eventually([&] { return state().settings_store->lock()->loaded; }));
    EXPECT_TRUE(test::eventually([&] { return state().pending_upload_manager->lock()->has_value(); }));

    // The overlay's handler: closing it goes into the tray (closeToTray is on by default).
    EXPECT_FALSE(shell().user_close_window("overlay"));
    // user_close_window returned false because a handler kept the window, so it still exists and
    // is merely hidden.
    EXPECT_FALSE(shell().window("overlay")->visible);
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());

    // The tray's handlers are attached.
    shell().user_tray_icon(platform::TrayIconEvent::LeftUp);
    EXPECT_TRUE(shell().window("overlay")->visible);
}

// Before the tray, the attempts the last run left are settled and the
// library is held to its budget; both say what they did under brindlex_lib.
TEST_F(Setup, SettlesInterruptedAttemptsAndAppliesTheRetention) {
    namespace fs = std::filesystem;
    const fs::path recordings = platform::recordings_dir();
    fs::create_directories(recordings / "attempt-journal");
    // Only the journal of attempt "r" is written, with no recording to go with it, so recovery
    // counts it as 1 incomplete and not as already playable.
    ASSERT_TRUE(write_file_durable(recordings / "attempt-journal" / "r.json",
                                   R"({"schemaVersion":1,"recordingId":"r","encounterLabel":"Ulgrax",)"
                                   R"("fightStartUtcMs":5,"createdUtcMs":6})"));
    const fs::path video = recordings.parent_path() / "videos" / "fav.mp4";
    fs::create_directories(video.parent_path());
    ASSERT_TRUE(write_file_durable(video, ""));
    // Sets the length without writing the data: 11 << 30 is 11811160064 bytes, more than the
    // 10737418240 byte (10 << 30) budget. The ull suffix keeps the shift from overflowing an int.
    fs::resize_file(video, 11ull << 30);
    replay::RecordingRecord fav;
    fav.manifest = test::valid_capture_manifest("fav", video.string(), 11ull << 30);
    // Pinning makes this a Favorite, so the retention must warn about the excess and keep the
    // recording.
    fav.pinned = true;
    std::string text;
    replay::write_recording_record(fav, text);
    ASSERT_TRUE(write_file_durable(recordings / "fav.json", text));

    ASSERT_TRUE(app_setup(shell_ptr(), state_ptr(), runtime(), options()));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib",
                         "Capture-attempt recovery: 1 incomplete, 0 already playable, 0 already incomplete, 0 invalid "
                         "journals discarded, 0 staging files removed"));
    EXPECT_TRUE(log_.has("WARN", "brindlex_lib",
                         "Local replay Favorites protect 11811160064 bytes, above the 10737418240 byte managed "
                         "budget; Favorites were preserved"));
    // Recovery turns the open journal into a failure record beside the recordings and removes the
    // journal.
    EXPECT_TRUE(fs::exists(recordings / "r.failure.json"));
    EXPECT_FALSE(fs::exists(recordings / "attempt-journal" / "r.json"));
    EXPECT_TRUE(fs::exists(recordings / "fav.json"));
}

TEST_F(Setup, GoesOnWithoutAnOverlay) {
    // No close handler is attached before app_setup, so here the close succeeds and the window is
    // gone.
    ASSERT_TRUE(shell().user_close_window("overlay"));
    ASSERT_TRUE(app_setup(shell_ptr(), state_ptr(), runtime(), options()));
    EXPECT_TRUE(shell().tray_exists("main"));
}

TEST_F(Setup, FailsBeforeAnyTaskWhenTheTrayCannotBeMade) {
    // Two causes are tried in turn: a missing icon, which gives setup's own message, and a shell
    // that refuses the tray, whose error is passed on unchanged.
    SetupOptions no_icon = options();
    no_icon.window_icon_set = false;
    auto st = app_setup(shell_ptr(), state_ptr(), runtime(), no_icon);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "The default window icon must be set in the configuration file");

    shell().fail_operation("create_tray", "no tray");
    st = app_setup(shell_ptr(), state_ptr(), runtime(), options());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no tray");

    // The runtime is shut down before the checks, so that a task started by mistake could not set
    // the handle after the test has looked.
    runtime().shutdown();
    EXPECT_FALSE(shell().tray_exists("main"));
    EXPECT_FALSE(state().watcher->lock()->app_handle.has_value());
}

TEST_F(Setup, ExitHandlingRunsOnceUnderTheWatcherLock) {
    ExitHandling handling(state().watcher, services.shutdown);
    handling.on_run_event(platform::RunEvent::Ready);
    // Ready is not an exit event, so no shutdown step may have run yet.
    EXPECT_TRUE(steps.steps().empty());
    handling.on_run_event(platform::RunEvent::ExitRequested);
    // Exit after ExitRequested, and a second ExitRequested, add nothing: the three steps below are
    // recorded once.
    handling.on_run_event(platform::RunEvent::Exit);
    handling.on_run_event(platform::RunEvent::ExitRequested);
    // The steps must come in this order, and the text in brackets shows that the watcher's lock
    // was held during each of them.
    EXPECT_EQ(steps.steps(), (std::vector<std::string>{"shutdown_flush (watcher locked)",
                                                       "stop_forever_live_sender (watcher locked)",
                                                       "stop_capture_helper (watcher locked)"}));
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "App exiting - flushing pending raid/dungeon sessions"), 1u);
    EXPECT_TRUE(shell().notifications().empty());
}

// The event loop's end, and a restart, which never returns from the loop:
// the flush comes first, then the line buffers' files go.
TEST_F(Setup, TheExitHandlingLeavesNoLineBufferFileBehind) {
    TempDir buffers("brx-exit-buffers");
    watcher::LineBuffer open;
    open.folder = buffers.path();
    watcher::create_buffer_file(open, "encounter");
    watcher::write_buffer_line(open, "6/14/2025 21:07:33.512-4  SPELL_DAMAGE,1,0,0");
    // Gets one entry per flush, so comparing it with {true} proves both that the flush ran once
    // and that the file still existed then.
    std::vector<bool> file_at_flush;
    // A copy, so that only the flush is replaced and the other steps still go to the fixture's
    // recorder.
    ShutdownSteps shutdown = services.shutdown;
    shutdown.shutdown_flush = [&](watcher::LogWatcher&, const app::UploadSharing&) {
        file_at_flush.push_back(!std::filesystem::is_empty(buffers.path()));
    };
    ExitHandling handling(state().watcher, shutdown);
    handling.on_run_event(platform::RunEvent::ExitRequested);
    EXPECT_EQ(file_at_flush, std::vector<bool>{true});
    // The file was there during the flush and is gone once on_run_event returns, so pending lines
    // can still be read while flushing.
    EXPECT_TRUE(std::filesystem::is_empty(buffers.path()));
    EXPECT_TRUE(watcher::live_buffer_files().empty());
    watcher::discard_buffer(open);
}

TEST_F(Setup, TheLastWindowClosingEndsTheLoopAndTheExitHandlingRunsOnce) {
    ExitHandling handling(state().watcher, services.shutdown);
    std::thread closer;
    // run() keeps this thread busy until the loop ends, so the close has to come from another
    // thread, which passes it back through run_on_main.
    const int code = shell().run([&](platform::RunEvent event) {
        // Waiting for Ready means the close is asked for only once the loop has started.
        if (event == platform::RunEvent::Ready) {
            // As the user closing the overlay with closeToTray off (no handler keeps it).
            closer = std::thread([&] { shell().run_on_main([&] { shell().user_close_window("overlay"); }); });
            return;
        }
        // Whichever exit events the loop sends all reach the handling, which must still act just
        // once.
        handling.on_run_event(event);
    });
    // A std::thread that is still joinable when destroyed ends the process, so it is joined before
    // the test goes on.
    closer.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "App exiting - flushing pending raid/dungeon sessions"), 1u);
    EXPECT_EQ(steps.steps().size(), 3u);
}
