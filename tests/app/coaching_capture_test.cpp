// The coaching capture watch of the setup step: what the program wants of
// recording, from the settings, the game monitor and the watcher's session.
#include "app/coaching_capture.hpp"

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capture/capture_transport.hpp"
#include "desktop_fixture.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

// The log target and the exact messages counted below; a change of wording in the program has to
// be made here as well.
constexpr std::string_view kCaptureClient = "brindlex_lib::capture_client";
constexpr std::string_view kSessionStarts = "Supported coaching session detected - starting pull recording buffer";
constexpr std::string_view kSessionEnds = "Supported coaching session ended - stopping pull recording buffer";

// Combines the gtest fixture with the in-process program, whose settings store, game monitor and
// watcher are the three sources a turn reads. The result is stored on the capture side, outside
// this object.
class CoachingCapture : public ::testing::Test, public test::DesktopFixture {
protected:
    // The recording wish outlives a single test, so it is reset before and after each one;
    // otherwise a wish left over could change whether the first turn wakes anything.
    CoachingCapture() { (void)capture::set_recording_wish({}); }
    ~CoachingCapture() override { (void)capture::set_recording_wish({}); }

    // Each source is changed under its own lock, released at the end of its statement, so the
    // three don't change as one step. With the task running, call this only while the task sleeps.
    void set_scene(bool record_pulls, bool game_running, watcher::SessionState session) {
        state().settings_store->lock()->settings.record_pulls = record_pulls;
        *state().game_monitor->lock()->running->lock() = game_running;
        *state().watcher->lock()->session_state->lock() = std::move(session);
    }
    // Passes support in directly, so a row can change it without touching the stored recording
    // support. The callback counts how often a turn wakes the capture side.
    bool turn(bool supported) {
        return coaching_capture_turn(supported, state().settings_store, state().game_monitor, state().watcher,
                                     [this] { ++wakes_; });
    }
    int wakes_ = 0;
    test::LogCapture log_;
};

TEST_F(CoachingCapture, EachTurnHandsTheWishToTheCaptureSide) {
    struct TurnCase {
        const char* name;
        bool supported;
        bool record_pulls;
        bool game_running;
        watcher::SessionState session;
        capture::RecordingWish wish;
        bool wakes;  // after the turn before
    };
    // The rows build on each other, because waking depends on the wish left by the row before. The
    // wish holds enabled, game running and session active, and enabled needs both the support and
    // the setting: the first and last rows each lack one of them. Going from a raid to a key
    // leaves the wish equal, so nothing is woken.
    const TurnCase cases[] = {
        {"recording off", true, false, true, watcher::session::Raid{}, {false, true, true}, false},
        {"the game not running", true, true, false, watcher::session::Raid{}, {true, false, true}, true},
        {"a raid", true, true, true, watcher::session::Raid{}, {true, true, true}, true},
        {"the same raid", true, true, true, watcher::session::Raid{}, {true, true, true}, false},
        {"a key", true, true, true, watcher::session::MythicPlus{}, {true, true, true}, false},
        {"no session", true, true, true, watcher::session::Idle{}, {true, true, false}, true},
        {"recording cannot run here", false, true, true, watcher::session::Raid{}, {false, true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scene(c.record_pulls, c.game_running, c.session);
        const int before = wakes_;
        // A turn answers true when all three parts of the wish hold, as in the raid and key rows.
        EXPECT_EQ(turn(c.supported), c.wish.enabled && c.wish.game_running && c.wish.session_active);
        EXPECT_EQ(capture::recording_wish(), c.wish);
        EXPECT_EQ(wakes_ - before, c.wakes ? 1 : 0);
    }
    // A supported session began once (the raid, which the key followed) and ended once.
    EXPECT_EQ(log_.count("INFO", kCaptureClient, kSessionStarts), 1U);
    // The last row is a raid again, but with recording unsupported, so it must add neither a
    // second start nor a second end.
    EXPECT_EQ(log_.count("INFO", kCaptureClient, kSessionEnds), 1U);
}

// The task turns every second until the stop.
TEST_F(CoachingCapture, TheTaskRunsEverySecondUntilTheStop) {
    set_scene(true, true, watcher::session::Raid{});
    // The task takes no support argument, so it is stored here. Being unsupported keeps enabled
    // false in both wishes below, although the setting is on.
    capture::set_recording_support({false, {}, "none here"});
    ManualClock clock;
    std::stop_source stop;
    std::thread task([&] {
        coaching_capture_task(state().settings_store, state().game_monitor, state().watcher, clock, stop.get_token());
    });
    // Once the task sleeps, its first turn is complete, so the wish can be read without a race. It
    // also shows that the first turn doesn't wait a second.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(capture::recording_wish(), (capture::RecordingWish{false, true, true}));
    set_scene(true, false, watcher::session::Raid{});
    clock.advance(std::chrono::seconds{1});
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(capture::recording_wish(), (capture::RecordingWish{false, false, true}));
    // The clock isn't advanced again, so the stop itself has to end the task's sleep, or the join
    // would never return.
    stop.request_stop();
    task.join();
    EXPECT_EQ(log_.text().find("coaching session"), std::string::npos);
}

TEST(PullRecordingSetUp, TheSupportIsStoredForTheCaptureSide) {
    TempDir dir("brx-setup-recording");
    // The folder is still empty: without the helper program beside it, recording counts as
    // unsupported even when the second argument is true.
    EXPECT_FALSE(set_up_pull_recording(dir.path(), true).supported);
    EXPECT_FALSE(capture::recording_support().supported);
    const auto helper = dir.path() / capture::kCaptureHelperProgram;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(helper) << "#!/bin/sh\n";
    ::chmod(helper.c_str(), 0755);
    EXPECT_TRUE(set_up_pull_recording(dir.path(), true).supported);
    EXPECT_EQ(capture::recording_support().helper, helper);
    // The support and the starter are kept outside the test, so both are cleared for the tests
    // that follow.
    capture::set_recording_support({});
    capture::install_capture_helper_starter(nullptr);
}

// Where recording can run, the capture side starts the helper beside the
// program and greets it with the token it handed over.
TEST(PullRecordingSetUp, TheHelperBesideTheProgramIsStartedAndGreeted) {
    // The hello's deadline on a clock that never moves: a busy machine's
    // slow start is not a failure here.
    ManualClock deadlines;
    capture::use_capture_transport_clock_for_tests(&deadlines);
    TempDir dir("brx-setup-helper");
    // The link gives the test's helper program the file name that the set-up looks for in this
    // folder.
    std::filesystem::create_symlink(CAPTURE_HELPER_STANDIN, dir.path() / capture::kCaptureHelperProgram);
    ASSERT_TRUE(set_up_pull_recording(dir.path(), true).supported);
    const Status started = capture::start_installed_capture_helper();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_TRUE(capture::capture_helper_held());
    EXPECT_NE(capture::capture_helper_pid(), 0);
    // After a forced stop the process id must be back at 0, the value that means no helper is
    // running.
    EXPECT_TRUE(capture::force_stop_capture_helper());
    EXPECT_EQ(capture::capture_helper_pid(), 0);
    capture::set_recording_support({});
    capture::install_capture_helper_starter(nullptr);
    // With the starter taken away, starting fails with a plain message instead of reaching for the
    // helper used before.
    EXPECT_EQ(capture::start_installed_capture_helper().error().message(), "the capture helper is not installed");
    // The capture side holds a pointer to the local clock, so it has to be cleared before the
    // clock goes out of scope.
    capture::use_capture_transport_clock_for_tests(nullptr);
}

}  // namespace
