// The coaching capture watch of the setup step.
#include "app/coaching_capture.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

constexpr std::string_view kCoachingCaptureLine = "Supported coaching session detected - starting pull recording buffer";

class CoachingCapture : public ::testing::Test, public test::DesktopFixture {
protected:
    void set_session(watcher::SessionState session, bool record_pulls) {
        state().settings_store->lock()->settings.record_pulls = record_pulls;
        *state().watcher->lock()->session_state->lock() = std::move(session);
    }
    test::LogCapture log_;
};

TEST_F(CoachingCapture, ATurnStartsTheBufferOnlyForACoachingSessionOnAPlatformThatRecords) {
    struct TurnCase {
        const char* name;
        bool records_video;
        bool record_pulls;
        watcher::SessionState session;
        bool starts;
    };
    const TurnCase cases[] = {
        {"raid", true, true, watcher::session::Raid{}, true},
        {"key", true, true, watcher::session::MythicPlus{}, true},
        {"no session", true, true, watcher::session::Idle{}, false},
        {"recording pulls off", true, false, watcher::session::Raid{}, false},
        {"this platform", kPlatformRecordsVideo, true, watcher::session::Raid{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        set_session(c.session, c.record_pulls);
        EXPECT_EQ(coaching_capture_turn(c.records_video, state().settings_store, state().watcher), c.starts);
        EXPECT_EQ(log.count("INFO", "brindlex_lib::capture_client", kCoachingCaptureLine), c.starts ? 1U : 0U);
    }
}

// On this platform the task logs and sends nothing, turn after turn, and it
// ends at the stop.
TEST_F(CoachingCapture, TheTaskRunsEverySecondUntilTheStop) {
    set_session(watcher::session::Raid{}, true);
    ManualClock clock;
    std::stop_source stop;
    std::thread task([&] { coaching_capture_task(state().settings_store, state().watcher, clock, stop.get_token()); });
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::seconds{1});
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    task.join();
    EXPECT_EQ(log_.text().find("coaching session"), std::string::npos);
    EXPECT_EQ(log_.text().find("capture"), std::string::npos);
}

}  // namespace
