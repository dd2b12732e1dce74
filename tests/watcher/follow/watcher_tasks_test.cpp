/*
 * Checks what the watcher does when a new combat log appears, and how its change channel closes.
 * The fixture brings the shared cells into a known state and writes a second log; its tests then
 * pass a Create event to adopt_new_log_files and read back the cells and the shell's events.
 * Whether a session is active decides where reading starts and which headers survive. The channel
 * tests need no fixture: the lifetimes of senders and receiver decide what send and receive
 * answer.
 */
#include "watcher/follow/watcher_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::header_line;
using test::log_line;

class NewLogFile : public ::testing::Test {
protected:
    NewLogFile() {
        h.write(header_line() + "\n" + log_line(1) + "\n");
        ctx = h.context();
        *ctx.pieces.watched_path->lock() = h.log_path();
        *ctx.pieces.read_position->lock() = 77;
        // The leftover header makes a cleared buffer, a replaced header and an untouched buffer
        // three distinguishable outcomes.
        for (const auto& buffer : {ctx.pieces.mplus_buffer, ctx.pieces.encounter_buffer, ctx.pieces.raid_buffer}) {
            buffer->lock()->header_lines = {"old header"};
        }
        fresh = test::write_test_file(h.logs_dir() / "WoWCombatLog-061425_210000.txt",
                                      header_line("22", "1") + "\n" +
                                          "6/14/2025 21:00:00.000-4  ZONE_CHANGE,2657,\"Nerub-ar Palace\",17\n");
    }
    void created(std::vector<fs::path> paths) { adopt_new_log_files(ctx, LogChangeEvent{ChangeKind::Create, paths}); }

    test::LogCapture log;
    test::WatchHarness h;
    WatchContext ctx;
    fs::path fresh;
};

TEST_F(NewLogFile, WhileIdleStartsAtTheEndOfTheNewFile) {
    // A file that is not a combat log comes first, so the adoption has to pass over it and still
    // reach the second path.
    created({h.logs_dir() / "notes.txt", fresh});
    EXPECT_EQ(ctx.pieces.watched_path->snapshot(), fresh);
    // While idle, earlier lines are not replayed: the position is the file's size. Zone 2657 lies
    // in that skipped part and must still be picked up as raid evidence.
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), fs::file_size(fresh));
    EXPECT_EQ(ctx.pieces.raid_content_evidence->snapshot(), RaidContentEvidence{2657});
    EXPECT_TRUE(ctx.pieces.advanced_logging->snapshot());
    for (const auto& buffer : {ctx.pieces.mplus_buffer, ctx.pieces.encounter_buffer, ctx.pieces.raid_buffer}) {
        EXPECT_TRUE(buffer->lock()->header_lines.empty());
    }
    const auto switched = h.shell->events_named("log-file-switched");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].payload, (Json{{"newPath", fresh.string()},
                                         {"filename", "WoWCombatLog-061425_210000.txt"},
                                         {"duringActiveSession", false}}));
    EXPECT_EQ(h.shell->events_named("activity-log").back().payload,
              (Json{{"level", "info"}, {"message", "Switched to: WoWCombatLog-061425_210000.txt"}}));
    EXPECT_FALSE(log.has("INFO", "brindlex_lib::log_watcher", "NEW combat log file: " + (h.logs_dir() / "notes.txt").string()));
}

TEST_F(NewLogFile, DuringAKeyReadsTheNewFileFromItsStartAndKeepsTheKeysHeader) {
    *ctx.pieces.session_state->lock() = session::MythicPlus{};
    created({fresh});
    // Position 0 instead of the file's size, so that lines written before the switch still reach
    // the running key.
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), 0u);
    EXPECT_EQ(ctx.pieces.mplus_buffer->lock()->header_lines, std::vector<std::string>{header_line("22", "1")});
    // Only the running key's buffer takes the new header; the raid buffer keeps what it had.
    EXPECT_EQ(ctx.pieces.raid_buffer->lock()->header_lines, std::vector<std::string>{"old header"});
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        "Log rotation detected during active session - updating headers only"));
    EXPECT_EQ(h.shell->events_named("log-file-switched").at(0).payload["duringActiveSession"], true);
}

TEST_F(NewLogFile, TheWatchedFileItselfChangesNothing) {
    created({h.log_path()});
    // The position stays at 77; a reset to 0 would read old lines again.
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), 77u);
    EXPECT_TRUE(h.shell->events_named("log-file-switched").empty());
}

TEST(ChangeChannel, ClosesForTheReceiverOnceEverySenderIsGoneAndWhatWasSentIsRead) {
    auto [sender, receiver] = make_change_channel();
    ChangeSender second = sender;
    EXPECT_TRUE(sender.send(LogChangeEvent{ChangeKind::Modify, {"a"}}));
    sender.reset();
    // The thread now owns the last sender, so the channel closes when the lambda is destroyed at
    // the thread's end.
    std::thread late([s = std::move(second)]() mutable { s.send(LogChangeEvent{ChangeKind::Create, {"b"}}); });
    EXPECT_EQ(receiver.receive()->paths, std::vector<fs::path>{"a"});
    EXPECT_EQ(receiver.receive()->kind, ChangeKind::Create);
    late.join();
    EXPECT_FALSE(receiver.receive().has_value());
}

TEST(ChangeChannel, SendingToAGoneReceiverFails) {
    auto [sender, receiver] = make_change_channel();
    { auto gone = std::move(receiver); }
    // The receiver died with the inner block, so send reports false instead of keeping an event
    // that nobody can read.
    EXPECT_FALSE(sender.send(LogChangeEvent{}));
}

}  // namespace
}  // namespace brindlex::watcher
