/*
 * Drives the poll step of the log follower one round at a time on the test's own thread, with a
 * clock that moves only when told. Each round's change events go into a channel that is then
 * drained, so tests compare what was reported and how the state kept between rounds changed. For
 * re-election those events are also passed to the read loop's handler, which makes the actual
 * switch: the poll only names a log. Stalls are measured against the previous probe, so a baseline
 * round has to come before rounds are counted.
 */
#include "watcher/follow/poll_thread.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/log_capture.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::log_line;

// Context, ties and state live as members because consecutive rounds must see each other's
// effects: an unchanged size can only be noticed against the probe kept from the round before.
class PollRound : public ::testing::Test {
public:
    PollRound() {
        // The log has content before any round runs and the read position is not moved here, which
        // gives the first round its unread bytes.
        h.write(log_line(1) + "\n");
        *h.watcher->lock()->watched_path->lock() = h.log_path();
        ctx = h.context();
        auto [sender, receiver] = make_change_channel();
        ties.changes = std::move(sender);
        messages.emplace(std::move(receiver));
    }

    // Runs one round; the messages it sent.
    std::vector<LogChangeEvent> round() {
        // False means the polling thread should end, so a test that wants that result has to call
        // poll_round itself. The round has returned before the drain starts, and the drain stops
        // at the first empty receive.
        EXPECT_TRUE(poll_round(ctx, ties, state));
        std::vector<LogChangeEvent> sent;
        while (auto event = messages->try_receive()) sent.push_back(*event);
        return sent;
    }
    std::vector<LogChangeEvent> modified() { return {LogChangeEvent{ChangeKind::Modify, {h.log_path()}}}; }
    void set_position(std::uint64_t p) { *ctx.pieces.read_position->lock() = p; }

    test::LogCapture log;
    test::WatchHarness h;
    WatchContext ctx;
    PollTies ties{{}, make_shared_ranked<std::optional<fs::path>>(LockRank::WatcherPiece), GameFlavor::Retail,
                  std::chrono::seconds{2}};
    // Optional because the receiver comes out of the channel made in the constructor body, after
    // the members are initialized.
    std::optional<ChangeReceiver> messages;
    PollState state;
};

// Two comparisons are kept apart here: an event comes from the size against the read position, the
// stall count from the size against the previous round's size.
TEST_F(PollRound, ReportsASizeThatDiffersFromThePositionAndCountsStalledRounds) {
    EXPECT_EQ(round(), modified());  // unread bytes
    EXPECT_EQ(state.stalled_rounds, 0u);

    set_position(h.file_size());
    // Position and size now agree, so nothing is reported, and the size equals the last probe, so
    // the count goes from 0 to 1 and then 2.
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 1u);
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 2u);

    h.append(log_line(2) + "\n");
    EXPECT_EQ(round(), modified());
    EXPECT_EQ(state.stalled_rounds, 0u);

    // Cut below the position: still a change.
    h.write("");
    // The position still stands where the log ended before the append, so size 0 lies below it. A
    // test for "larger than the position" would miss a log that was cut.
    EXPECT_EQ(round(), modified());

    // A failed probe counts as stalled and forgets the previous size.
    fs::remove(h.log_path());
    EXPECT_TRUE(round().empty());
    EXPECT_EQ(state.stalled_rounds, 1u);
    // With no previous size, a file that comes back later is not compared with the one that was
    // removed.
    EXPECT_FALSE(state.previous_probe.has_value());
}

// There is nothing to probe without a path, but a held session still has to expire. Leaving the
// round early for a missing path would keep it held past its deadline.
TEST_F(PollRound, WithoutAWatchedLogTheSweepAndTheGraceCheckStillRun) {
    *ctx.pieces.watched_path->lock() = std::nullopt;
    HeldSession held;
    held.kind = HeldSession::kMythicPlus;
    // The clock stands still during the first round, which is therefore 900 seconds early and must
    // complete nothing.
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

// The harness decides which runs the sweep returns, so no time has to pass here. The upload folder
// is read from the shared piece and must be set before the round.
TEST_F(PollRound, QuietWowForeverRunsAreQueued) {
    *ctx.pieces.pending_upload_dir->lock() = h.dir.path() / "pending-uploads";
    EndedForeverRun run;
    run.log_path = h.log_path();
    run.pulls = 2;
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
    // Raising the shared generation makes this context belong to an earlier start, which the next
    // round must notice and answer with false.
    ctx.pieces.stop_generation->fetch_add(1);
    EXPECT_FALSE(poll_round(ctx, ties, state));
}


// --- re-election: poll rounds, each followed by the read loop's handling of
// what the round sent

using test::timed_line;

const std::string kRelogHeader =
    timed_line("21:01:00.000", "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1");
// The zone ids have to agree with the sessions built further down: 2657 for the raid and 2662 for
// the key. Pairing a session with the other line gives the cases of a different instance.
const std::string kPalace = timed_line("21:01:01.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
const std::string kDawnbreaker = timed_line("21:01:01.000", "ZONE_CHANGE,2662,\"The Dawnbreaker\",8");

class Reelect : public PollRound {
public:
    Reelect() {
        // Replaces the base fixture's content and puts the position at the end, so the watched log
        // has no unread bytes and sends no events of its own while it stalls.
        h.write(test::header_line() + "\n" + timed_line("21:00:00.000", "SPELL_DAMAGE,1,0") + "\n" +
                timed_line("21:00:50.000", "SPELL_DAMAGE,2,0") + "\n");
        set_position(h.file_size());
    }

    fs::path sibling(std::string_view name) const { return h.logs_dir() / name; }
    void append(const fs::path& path, std::string_view bytes) {
        // The stream closes at the end of the call, so the bytes are in the file before the next
        // probe takes its size. Append mode also creates a missing file, which the backup-file
        // case relies on.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void grow(const fs::path& path, int lines = 1) {
        for (int i = 0; i < lines; ++i) append(path, timed_line("21:01:05.000", "SPELL_DAMAGE,9,0") + "\n");
    }
    fs::path watched() { return ctx.pieces.watched_path->snapshot().value(); }

    // One round after the poll interval; the messages it sent.
    std::vector<LogChangeEvent> poll_only() {
        // Matches the two-second interval in the ties. The "~6s" in the messages and the header
        // ages in the session cases are built on this step.
        h.clock.advance(std::chrono::seconds{2});
        // Qualified because the round() below hides the base fixture's version.
        return PollRound::round();
    }
    // One round, then the read loop's handling of its messages.
    void round() {
        // The handler gets the same carry target the poll round holds through its ties; that is
        // how a target chosen by the poll reaches the switch.
        for (const auto& event : poll_only()) handle_log_change(ctx, event, ties.relog_carry_target, identity);
    }
    // A first round that sees the watched log's size, then rounds in which
    // the watched log stalls while `feed` writes before each: the stalled
    // round in which the watch moved, or none within `max_rounds`.
    std::optional<std::uint32_t> stalled_rounds_until_switch(const std::function<void()>& feed,
                                                             std::uint32_t max_rounds) {
        // The baseline probe. Without it the first fed round would only record a size, and a
        // switch due in the third stalled round would be counted as the fourth.
        round();
        const fs::path before = watched();
        for (std::uint32_t n = 1; n <= max_rounds; ++n) {
            feed();
            round();
            if (watched() != before) return n;
        }
        return std::nullopt;
    }
    // Sets the wall clock `age_ms` after the relog's header.
    void header_age(std::int64_t age_ms) {
        // Takes the time from the header line itself, so the age is exact whatever the time zone
        // of the clock. Call it before the first round, since each round adds two seconds.
        const std::int64_t header_ms = log_line_utc_ms(kRelogHeader, h.clock).value();
        h.clock.set_now(WallTime{std::chrono::milliseconds{header_ms + age_ms}});
    }
    // Fits only the first switch away from the original log: it expects a single switch event and
    // names that log as the current one. A carried session is also expected to report
    // duringActiveSession as false.
    void expect_switched_to(const fs::path& path) {
        EXPECT_EQ(watched(), path);
        const auto switched = h.shell->events_named("log-file-switched");
        ASSERT_EQ(switched.size(), 1u);
        EXPECT_EQ(switched[0].payload, (Json{{"newPath", path.string()},
                                             {"filename", path.filename().string()},
                                             {"duringActiveSession", false}}));
        EXPECT_EQ(h.shell->events_named("activity-log").back().payload,
                  (Json{{"level", "info"}, {"message", "Switched to: " + path.filename().string()}}));
        EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                            "Different combat log file modified: " + path.string() +
                                " (current: " + h.log_path().string() + ")"));
        EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "Switching to actively written file: " + path.string()));
    }

    std::optional<FileIdentity> identity;
};

struct IdleCase {
    // Becomes part of the test's name, which googletest limits to letters, digits and underscores.
    const char* name;
    // Writes before each stalled round.
    std::function<void(Reelect&)> feed;
    // The stalled round of the switch and the log switched to.
    std::optional<std::uint32_t> switch_round;
    // A file name inside the logs folder, read only when a switch is expected.
    const char* elected = "";
    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class IdleElection : public Reelect, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleElection, SwitchesToTheLogThatGrewMostInTheThirdStalledRound) {
    const IdleCase& c = GetParam();
    // The logs start with the same single header line, so a difference in growth can come only
    // from the feed.
    test::write_test_file(sibling("WoWCombatLog-a.txt"), kRelogHeader + "\n");
    test::write_test_file(sibling("WoWCombatLog-b.txt"), kRelogHeader + "\n");
    test::write_test_file(h.dir.path() / "elsewhere" / "WoWCombatLog-c.txt", kRelogHeader + "\n");
    // The link has a valid combat log name inside the folder but its target lies outside, so
    // growth of the target must not win the election.
    fs::create_symlink(h.dir.path() / "elsewhere" / "WoWCombatLog-c.txt", sibling("WoWCombatLog-c.txt"));

    const auto moved = stalled_rounds_until_switch([&] { c.feed(*this); }, 20);
    ASSERT_EQ(moved, c.switch_round);
    if (!c.switch_round) {
        EXPECT_EQ(watched(), h.log_path());
        EXPECT_TRUE(h.shell->events_named("log-file-switched").empty());
        return;
    }
    const fs::path elected = sibling(c.elected);
    expect_switched_to(elected);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        "Poll re-election: watched log stalled ~6s, switching to actively-growing " + elected.string()));
    // Reading goes on from the new log's header.
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), 0u);
    // Taken from the new log's own header, which carries ADVANCED_LOG_ENABLED,1.
    EXPECT_TRUE(ctx.pieces.advanced_logging->snapshot());
    // The count starts over, so the stall of the old log is not held against the new one.
    EXPECT_EQ(state.stalled_rounds, 0u);
    EXPECT_EQ(h.hooks->abandoned_pulls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, IdleElection,
    ::testing::Values(
        IdleCase{"one_growing_log", [](Reelect& t) { t.grow(t.sibling("WoWCombatLog-b.txt")); }, 3u, "WoWCombatLog-b.txt"},
        IdleCase{"the_larger_growth_of_two",
                 [](Reelect& t) {
                     // After three stalled rounds the first log has gained three lines and the
                     // second six, so the second wins.
                     t.grow(t.sibling("WoWCombatLog-a.txt"));
                     t.grow(t.sibling("WoWCombatLog-b.txt"), 2);
                 },
                 3u, "WoWCombatLog-b.txt"},
        IdleCase{"equal_growths_in_path_order",
                 [](Reelect& t) {
                     // Written in reverse of path order, so an election by write order would pick
                     // the wrong log.
                     t.grow(t.sibling("WoWCombatLog-b.txt"));
                     t.grow(t.sibling("WoWCombatLog-a.txt"));
                 },
                 3u, "WoWCombatLog-a.txt"},
        IdleCase{"the_watched_log_deleted",
                 [](Reelect& t) {
                     // Removing a file that is already gone returns false without throwing, so the
                     // feed can repeat it. The failed probes count as stalled, which still brings
                     // the switch in round three.
                     fs::remove(t.h.log_path());
                     t.grow(t.sibling("WoWCombatLog-a.txt"));
                 },
                 3u, "WoWCombatLog-a.txt"},
        IdleCase{"nothing_grows", [](Reelect&) {}, std::nullopt},
        IdleCase{"the_watched_log_deleted_and_nothing_grows", [](Reelect& t) { fs::remove(t.h.log_path()); },
                 std::nullopt},
        IdleCase{"a_link_that_leads_out_of_the_folder",
                 [](Reelect& t) { t.grow(t.h.dir.path() / "elsewhere" / "WoWCombatLog-c.txt"); }, std::nullopt},
        IdleCase{"a_file_that_is_no_combat_log", [](Reelect& t) { t.grow(t.sibling("WoWCombatLog.txt.bak")); },
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct SessionCase {
    const char* name;
    SessionState session;
    std::string relog_zone;
    // How old the relog's header is before the first round.
    std::int64_t header_age_ms;
    // Empty when twenty stalled rounds must pass without a move, well beyond the fifteen a
    // carry-over needs.
    std::optional<std::uint32_t> switch_round;
    friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

session::Raid palace_raid() {
    session::Raid raid;
    raid.zone_name = "Nerub-ar Palace";
    raid.zone_id = 2657;
    raid.difficulty_id = 16;
    // An arbitrary mark: finding 3 again after the switch shows that the raid was carried over and
    // not started anew.
    raid.encounter_idx = 3;
    raid.instance_identity = InstanceIdentity{2657, std::nullopt};
    return raid;
}

session::MythicPlus dawnbreaker_key() {
    session::MythicPlus key;
    key.dungeon_name = "The Dawnbreaker";
    key.zone_id = 2662;
    key.key_level = 12;
    return key;
}

class SessionCarryOver : public Reelect, public ::testing::WithParamInterface<SessionCase> {};

// Two conditions must hold together: fifteen stalled rounds, 30 seconds in place of the 6 without
// a session, and a relog header at least a minute old.
TEST_P(SessionCarryOver, FollowsARelogIntoTheSameInstanceAfterFifteenStalledRounds) {
    const SessionCase& c = GetParam();
    *ctx.pieces.session_state->lock() = c.session;
    const fs::path relog = test::write_test_file(sibling("WoWCombatLog-061425_210100.txt"),
                                                 kRelogHeader + "\n" + c.relog_zone + "\n");
    // With a start age of 26 s the baseline round makes it 28 s, and stalled round n makes it 28 +
    // 2n: 58 s at n = 15 and 60 s at n = 16.
    header_age(c.header_age_ms);

    const auto moved = stalled_rounds_until_switch([&] { grow(relog); }, 20);
    ASSERT_EQ(moved, c.switch_round);
    // The session goes on untouched either way.
    const SessionState after = ctx.pieces.session_state->snapshot();
    ASSERT_EQ(after.index(), c.session.index());
    if (const auto* raid = std::get_if<session::Raid>(&after)) {
        EXPECT_EQ(raid->encounter_idx, 3);
    }
    if (const auto* key = std::get_if<session::MythicPlus>(&after)) {
        EXPECT_EQ(key->key_level, 12);
    }
    // Empty in both outcomes: a target set for the carry-over is used up by the switch, and
    // without a switch none may be left behind.
    EXPECT_FALSE(ties.relog_carry_target->snapshot().has_value());

    if (!c.switch_round) {
        EXPECT_EQ(watched(), h.log_path());
        EXPECT_EQ(h.hooks->abandoned_pulls(), 0);
        // The relog grows in each stalled round and would win the plain election in the third. A
        // running session must hold that rule back.
        EXPECT_FALSE(log.has("INFO", "brindlex_lib::log_watcher", "Poll re-election: watched log stalled ~6s, "
                                                                  "switching to actively-growing " + relog.string()));
        return;
    }
    expect_switched_to(relog);
    // Two seconds per stalled round: 15 rounds read as 30 s, 16 as 32 s.
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        "Poll re-election: session log stalled ~" + std::to_string(2 * *c.switch_round) + "s and relog " +
                            relog.string() + " is in the same instance - carrying the session over"));
    // The pull the relog cut off is abandoned once, before the switch.
    EXPECT_EQ(h.hooks->abandoned_pulls(), 1);
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, SessionCarryOver,
    ::testing::Values(SessionCase{"raid_in_the_same_instance", palace_raid(), kPalace, 60'000, 15u},
                      SessionCase{"key_in_its_dungeon", dawnbreaker_key(), kDawnbreaker, 60'000, 15u},
                      // 58 s old in the fifteenth stalled round, a minute in the sixteenth.
                      SessionCase{"a_header_too_young_at_first", palace_raid(), kPalace, 26'000, 16u},
                      SessionCase{"raid_in_another_instance", palace_raid(), kDawnbreaker, 60'000, std::nullopt},
                      SessionCase{"key_in_another_dungeon", dawnbreaker_key(), kPalace, 60'000, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reelect, AnUnreadableGrowingLogIsPassedOverForTheNextBest) {
    const fs::path locked = test::write_test_file(sibling("WoWCombatLog-a.txt"), kRelogHeader + "\n");
    const fs::path open = test::write_test_file(sibling("WoWCombatLog-b.txt"), kRelogHeader + "\n");
    // The log that grows most cannot be opened (permissions do not bind
    // root, so the refusal comes from the opener).
    ties.open_log = [&](const fs::path& path) -> Result<LineReader> {
        // Refuses the log with three times the growth, so the election has to try the runner-up.
        if (path == locked) return fail("Permission denied");
        return LineReader::open(path);
    };
    const auto moved = stalled_rounds_until_switch(
        [&] {
            grow(locked, 3);
            grow(open);
        },
        5);
    // Still the third round: the refusal leads to the next candidate at once and does not cost
    // another stalled round.
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(watched(), open);
}

TEST_F(Reelect, ASwitchTheReadLoopHasNotMadeYetIsNotTakenBack) {
    const fs::path grown = test::write_test_file(sibling("WoWCombatLog-a.txt"), kRelogHeader + "\n");
    // The read loop lags behind: the watched log still has unread bytes.
    *ctx.pieces.read_position->lock() = 0;
    std::vector<LogChangeEvent> sent;
    // Events are collected but not handled, so the watched path stays on the old log while the
    // poll goes on: one baseline round, three stalled rounds, and two after the new log was named.
    for (int n = 0; n < 6; ++n) {
        grow(grown);
        for (auto& event : poll_only()) sent.push_back(std::move(event));
    }
    const LogChangeEvent to_grown{ChangeKind::Modify, {grown}};
    const LogChangeEvent to_old{ChangeKind::Modify, {h.log_path()}};
    // Four rounds report the old log (the first probe and three stalled
    // rounds), the third stalled round names the new one, and nothing after
    // it names the old log again.
    EXPECT_EQ(sent, (std::vector<LogChangeEvent>{to_old, to_old, to_old, to_old, to_grown}));

    // Handled in the order sent: the first four concern the log still being watched, and the last
    // one moves the watch.
    for (const auto& event : sent) handle_log_change(ctx, event, ties.relog_carry_target, identity);
    EXPECT_EQ(watched(), grown);
    round();
    EXPECT_EQ(watched(), grown);
    EXPECT_EQ(h.shell->events_named("log-file-switched").size(), 1u);
}

}  // namespace
}  // namespace brindlex::watcher
