/*
 * Runs single rounds of the log poll directly, without a thread, and checks what each one sends
 * and remembers. The fixture writes a log, makes it the watched one and keeps both ends of a
 * change channel: a round sends into it and round() empties it again. The poll state lives in the
 * fixture, so rounds within a test build on each other, while clock and hooks come from the
 * harness.
 */
#include "watcher/poll_thread.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::log_line;

class PollRound : public ::testing::Test {
protected:
    PollRound() {
        h.write(log_line(1) + "\n");
        *h.watcher->lock()->watched_path->lock() = h.log_path();
        ctx = h.context();
        auto [sender, receiver] = make_change_channel();
        changes = std::move(sender);
        // Held in an optional because the receiver only comes into being here, together with its
        // sender.
        messages.emplace(std::move(receiver));
    }

    // Runs one round; the messages it sent.
    std::vector<LogChangeEvent> round() {
        // True means the polling goes on. The channel is emptied afterwards, so each call returns
        // the messages of its own round.
        EXPECT_TRUE(poll_round(ctx, changes, state));
        std::vector<LogChangeEvent> sent;
        while (auto event = messages->try_receive()) sent.push_back(*event);
        return sent;
    }
    std::vector<LogChangeEvent> modified() { return {LogChangeEvent{ChangeKind::Modify, {h.log_path()}}}; }
    // Plays the part of the log's reader: the position moves only when a test sets it.
    void set_position(std::uint64_t p) { *ctx.pieces.read_position->lock() = p; }

    test::LogCapture log;
    test::WatchHarness h;
    WatchContext ctx;
    ChangeSender changes;
    std::optional<ChangeReceiver> messages;
    PollState state;
};

TEST_F(PollRound, ReportsASizeThatDiffersFromThePositionAndCountsStalledRounds) {
    EXPECT_EQ(round(), modified());  // unread bytes
    EXPECT_EQ(state.stalled_rounds, 0u);

    set_position(h.file_size());
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 1u);
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 2u);

    h.append(log_line(2) + "\n");
    EXPECT_EQ(round(), modified());
    EXPECT_EQ(state.stalled_rounds, 0u);

    // Cut below the position: still a change.
    h.write("");
    // The size is now 0 and the position still at the old end, so the test is for a difference and
    // not for growth.
    EXPECT_EQ(round(), modified());

    // A failed probe counts as stalled and forgets the previous size.
    fs::remove(h.log_path());
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 1u);
    EXPECT_FALSE(state.previous_probe.has_value());
}

TEST_F(PollRound, WithoutAWatchedLogTheSweepAndTheGraceCheckStillRun) {
    *ctx.pieces.watched_path->lock() = std::nullopt;
    HeldSession held;
    held.kind = HeldSession::kMythicPlus;
    // With the clock standing still, the first round is 900 seconds early and must not complete
    // the session.
    held.grace_deadline = h.clock.mono() + std::chrono::seconds{900};
    ctx.pieces.relog_state->lock()->held_session = held;

    EXPECT_TRUE(round().empty());
    EXPECT_EQ(h.hooks->sweeps(), 1);
    EXPECT_EQ(h.hooks->held_completions(), 0);

    // The deadline itself counts as reached.
    h.clock.advance(std::chrono::seconds{900});
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(h.hooks->held_completions(), 1);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "The player did not return within the grace window"));
}

TEST_F(PollRound, QuietWowForeverRunsAreQueued) {
    *ctx.pieces.pending_upload_dir->lock() = h.dir.path() / "pending-uploads";
    EndedForeverRun run;
    run.log_path = h.log_path();
    run.pulls = 2;
    // The next sweep hands this run back as one whose log has gone quiet.
    h.hooks->queue_sweep({run});
    round();
    const auto finalized = h.hooks->finalized();
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].runs.size(), 1u);
    EXPECT_EQ(finalized[0].folder, h.dir.path() / "pending-uploads");
    EXPECT_TRUE(finalized[0].auto_upload);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "WoW Forever log quiet for 30 minutes, queueing its run"));
}

TEST_F(PollRound, ASupersededStartEndsTheThread) {
    // A newer start raises the generation, so the one this context belongs to no longer matches
    // and the round tells its thread to end.
    ctx.pieces.stop_generation->fetch_add(1);
    EXPECT_FALSE(poll_round(ctx, changes, state));
}

}  // namespace
}  // namespace brindlex::watcher
