/*
 * Sends activity entries, bare boolean events and notifications through a headless shell, then
 * reads back what the shell recorded or handed to a listener. The fixture builds a new shell for
 * each test, so neither recorded events nor an armed failure carries over to the next one.
 */
#include <gtest/gtest.h>

#include "state/activity_log.hpp"
#include "platform/headless_shell.hpp"

using namespace brindlex;
using namespace brindlex::app;

class ActivityLog : public ::testing::Test {
protected:
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
};

TEST_F(ActivityLog, EachLevelReachesThePagesAsText) {
    struct Case {
        ActivityLogEntry entry;
        std::string wire;
    };
    // A named string goes to one factory and literals to the others, so both kinds of argument
    // have to compile.
    std::string borrowed = "Watching started";
    const Case cases[] = {
        {ActivityLogEntry::info(borrowed), R"({"level":"info","message":"Watching started"})"},
        {ActivityLogEntry::success("Upload complete"), R"({"level":"success","message":"Upload complete"})"},
        {ActivityLogEntry::warn("Uploads paused"), R"({"level":"warn","message":"Uploads paused"})"},
        {ActivityLogEntry::error("Upload failed"), R"({"level":"error","message":"Upload failed"})"},
        {ActivityLogEntry::event("M+ started: Ara-Kara +12"), R"({"level":"event","message":"M+ started: Ara-Kara +12"})"},
        {ActivityLogEntry::warn("He said \"stop\"\nthen left\\"),
         R"({"level":"warn","message":"He said \"stop\"\nthen left\\"})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(emit_activity_entry(shell, c.entry));
    }
    auto events = shell->events();
    // Stops the test on a wrong count, because the loop below uses the event index to read
    // `cases`.
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "activity-log");
        EXPECT_EQ(to_json_compact(events[i].payload), cases[i].wire);
        EXPECT_EQ(events[i].payload["message"], Json(cases[i].entry.message));  // unchanged after escaping
    }
}

TEST_F(ActivityLog, NativeListenersHearTheEntryToo) {
    Json heard;
    // The listener writes to a local by reference, and the check follows the emit without waiting,
    // so delivery has to happen inside the emit call.
    shell->listen("activity-log", [&](const Json& payload) { heard = payload; });
    ASSERT_TRUE(emit_activity_entry(shell, ActivityLogEntry::info("hello")));
    EXPECT_EQ(heard, (Json{{"level", "info"}, {"message", "hello"}}));
}

TEST_F(ActivityLog, AFailedEmitIsReturnedToTheCaller) {
    // Armed once, the failure applies to both emits below, and neither may leave a recorded event.
    shell->fail_operation("emit", "the window cannot receive events");
    auto emitted = emit_activity_entry(shell, ActivityLogEntry::warn("lost"));
    ASSERT_FALSE(emitted);
    EXPECT_EQ(emitted.error().message(), "the window cannot receive events");
    EXPECT_FALSE(emit_bool_event(shell, "auth-state-changed", true));
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(ActivityLog, BoolEventsCarryABareBoolean) {
    ASSERT_TRUE(emit_bool_event(shell, "auth-state-changed", true));
    ASSERT_TRUE(emit_bool_event(shell, "auth-state-changed", false));
    auto events = shell->events_named("auth-state-changed");
    ASSERT_EQ(events.size(), 2u);
    // The payload is the boolean itself, not an object with a field around it.
    EXPECT_EQ(to_json_compact(events[0].payload), "true");
    EXPECT_EQ(to_json_compact(events[1].payload), "false");
}

TEST_F(ActivityLog, NotificationsCarryTitleAndBody) {
    show_notification(shell, "Key complete!", "Ara-Kara +12 in time");
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Key complete!");
    EXPECT_EQ(shown[0].body, "Ara-Kara +12 in time");
}
