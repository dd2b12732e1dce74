// WoW Forever run tracking: the pass over a real log file cuts it into runs
// by the rules (zones, pulls, headers, truncation), the sweep ends quiet
// runs and every run at a game exit, and the player hears of pulls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_client.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/sessions/forever_runs.hpp"
#include "support/log_capture.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

// Each line of this log has the same time, so nothing in these tests depends on when a line was
// written, only on its order and its bytes.
std::string at(std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 21:00:00.000-4  {},{}", event, params);
}
// The build is the only part a test varies, so two headers differ in one field and a run shows
// which of them it was given.
std::string header(std::string_view build = "1.60.1") { return test::header_line("22", "1", build, "18"); }
std::string zone(int id, std::string_view name, int difficulty) {
    return at("ZONE_CHANGE", fmt::format("{},\"{}\",{}", id, name, difficulty));
}
// The ids stay at 672 and 409 whatever boss is named. A run opened by a pull, with no zone line
// before it, is therefore told apart by the boss's name, which becomes the run's name.
std::string pull_start(std::string_view boss = "Ragnaros") {
    return at("ENCOUNTER_START", fmt::format("672,\"{}\",14,20,409", boss));
}
// Kill or wipe is the fifth field here, 1 or 0. Both close the pull and both count towards the
// run's pulls.
std::string pull_end(std::string_view boss = "Ragnaros", bool kill = true) {
    return at("ENCOUNTER_END", fmt::format("672,\"{}\",14,20,{},300000", boss, kill ? 1 : 0));
}
std::string damage() { return at("SPELL_DAMAGE", "Player-1,\"A\",0x511,0x0,Creature-0,\"B\",0xa48,0x0,1,2"); }

// The log's text and the byte offset at which each line begins.
struct Log {
    std::vector<std::string> lines;
    // One line feed is added after each line, the last one too. offset() counts the same extra
    // byte, so the two must change together.
    std::string text() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    // Adds each earlier line's bytes plus one for its line feed: with lines of 10 and 20 bytes,
    // offset(2) is 11 + 21 = 32. Passing the number of lines gives the size of the whole text; a
    // larger index would read past the vector.
    std::uint64_t offset(std::size_t line) const {
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < line; ++i) at += lines[i].size() + 1;
        return at;
    }
};

// A run as a test expects it: lines [first, cut) of the log.
struct Expected {
    std::size_t first;
    std::size_t cut;
    std::uint32_t pulls;
    std::string name;
    // The lines the run needs in front of its own bytes; empty when the log had no header before
    // the run.
    std::vector<std::string> header_lines;
};

// Gives each test its own harness and turns what the hooks were handed into one flat list of runs.
// Tests that change the log in steps call pass_again(), which reads on from the position the
// watcher kept.
class ForeverPass : public ::testing::Test {
protected:
    // One pass over the log as it is now; the runs it ended.
    std::vector<EndedForeverRun> pass(const Log& log) {
        h.write(log.text());
        return pass_again();
    }
    std::vector<EndedForeverRun> pass_again() {
        // The hook's list grows over the whole test, so its length before the pass marks where
        // this pass's results begin.
        const std::size_t before = h.hooks->finalized().size();
        auto ctx = h.context();
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a vector.
        EXPECT_TRUE(process_forever_lines(ctx, h.log_path()).has_value());
        const auto all = h.hooks->finalized();
        std::vector<EndedForeverRun> runs;
        // A pass may hand in several groups with several runs each. They are joined in the order
        // they came, which expect_runs() then checks by index.
        for (std::size_t i = before; i < all.size(); ++i) runs.insert(runs.end(), all[i].runs.begin(), all[i].runs.end());
        return runs;
    }
    void expect_runs(const Log& log, const std::vector<EndedForeverRun>& got, const std::vector<Expected>& want) {
        // Stops before the loop would index past the shorter list. It leaves only this function,
        // so the calling test still runs its later checks.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].log_path, h.log_path());
            EXPECT_EQ(got[i].start, log.offset(want[i].first));
            EXPECT_EQ(got[i].cut, log.offset(want[i].cut));
            EXPECT_EQ(got[i].pulls, want[i].pulls);
            EXPECT_EQ(got[i].zone_name, want[i].name);
            EXPECT_EQ(got[i].header_lines, want[i].header_lines);
            // Runs ended by the pass carry this reason whether a zone line, another difficulty or
            // a new header cut them; the other reasons come from the sweep.
            EXPECT_EQ(got[i].reason, ForeverRunEndReason::LeftInstance);
        }
    }
    // Works on a copy of the map, so looking up a log that has no entry gives a default state and
    // adds nothing to the watcher.
    ForeverLogState state() { return h.watcher->lock()->forever_runs->snapshot()[h.log_path()]; }

    test::WatchHarness h;
};

// One rule as a log and the runs it must yield. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores and must be unique in the table.
struct RuleCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Expected> runs;
};

class ForeverRules : public ForeverPass, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ForeverRules, CutTheLogIntoRuns) {
    const Log log{GetParam().lines};
    expect_runs(log, pass(log), GetParam().runs);
    // The watcher's position and the log's own read_through have to agree, since the sweep later
    // uses read_through as the cut.
    EXPECT_EQ(h.read_position(), h.file_size());
    EXPECT_EQ(state().read_through, h.file_size());
}

const std::string kHeader = header();
const std::string kHeader2 = header("1.60.2");
const std::string kMc = zone(409, "Molten Core", 14);
const std::string kOut = zone(1519, "Stormwind City", 0);

INSTANTIATE_TEST_SUITE_P(
    Table, ForeverRules,
    ::testing::Values(
        RuleCase{"ZoneChangesWithoutAPull", {kHeader, kMc, damage(), kOut, kMc, kOut}, {}},
        RuleCase{"TwoPullsThenLeaving",
                 {kHeader, kMc, pull_start(), damage(), pull_end(), pull_start(), pull_end("Ragnaros", false), kOut},
                 {{1, 7, 2, "Molten Core", {kHeader}}}},
        RuleCase{"TheSameZoneAndDifficultyAgain",
                 {kHeader, kMc, pull_start(), pull_end(), kMc, pull_start(), pull_end(), kOut},
                 {{1, 7, 2, "Molten Core", {kHeader}}}},
        RuleCase{"AnotherDifficultyEndsTheRun",
                 {kHeader, kMc, pull_start(), pull_end(), zone(409, "Molten Core", 9), pull_start(), pull_end(), kOut},
                 {{1, 4, 1, "Molten Core", {kHeader}}, {4, 7, 1, "Molten Core", {kHeader}}}},
        RuleCase{"ANewHeaderInAnInstance",
                 {kHeader, kMc, pull_start(), pull_end(), kHeader2, pull_start("Golemagg"), pull_end("Golemagg"), kOut},
                 {{1, 4, 1, "Molten Core", {kHeader}}, {5, 7, 1, "Golemagg", {kHeader2}}}},
        RuleCase{"AnEncounterStartWithNoKnownZone",
                 {kHeader, pull_start("Onyxia"), damage(), pull_end("Onyxia"), kOut},
                 {{1, 4, 1, "Onyxia", {kHeader}}}},
        RuleCase{"AnUnparsableZoneChangeEndsTheRun",
                 {kHeader, kMc, pull_start(), pull_end(), at("ZONE_CHANGE", "x"), pull_start(), pull_end(), kOut},
                 {{1, 4, 1, "Molten Core", {kHeader}}, {5, 7, 1, "Ragnaros", {kHeader}}}},
        RuleCase{"NoHeaderAtAll", {kMc, pull_start(), pull_end(), kOut}, {{0, 3, 1, "Molten Core", {}}}},
        // Event names count only in their place, the header's word anywhere
        // in a line; a line that is not UTF-8 is skipped, a CR LF line read.
        RuleCase{"WordsInFieldsAndLinesThatAreNotText",
                 {kHeader, kMc, pull_start(), at("SPELL_DAMAGE", "\"ENCOUNTER_END\",\"ZONE_CHANGE,1\""),
                  at("ZONE_CHANGE", "1519,\"\xff\",0"), pull_end() + "\r", at("SPELL_AURA_APPLIED", "\"COMBAT_LOG_VERSION\""),
                  kOut},
                 {{1, 6, 1, "Molten Core", {kHeader}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForeverPass, ATruncatedLogIsReadAgainFromItsStart) {
    Log first{{kHeader, kMc, damage(), damage(), damage()}};
    EXPECT_TRUE(pass(first).empty());
    // The whole first log must have been read, or the shorter second one would not lie behind the
    // kept position.
    ASSERT_EQ(h.read_position(), h.file_size());

    Log second{{kHeader2, zone(249, "Onyxia's Lair", 14), pull_start("Onyxia"), pull_end("Onyxia"), kOut}};
    // The shorter size is what shows the truncation. With an equal or longer text the pass would
    // read on from the old position, somewhere inside the new log.
    ASSERT_LT(second.text().size(), first.text().size());
    // The second log's header and zone stand alone here, so nothing remembered from the first log
    // leaked into the run.
    expect_runs(second, pass(second), {{1, 4, 1, "Onyxia's Lair", {kHeader2}}});
}

TEST_F(ForeverPass, AnUnfinishedLastLineWaitsForItsLineFeed) {
    Log log{{kHeader, kMc, pull_start(), pull_end()}};
    h.write(log.text() + kOut);
    EXPECT_TRUE(pass_again().empty());
    // The position stays at the first byte of the unfinished zone line, so the next pass reads
    // that line whole and not just its tail.
    EXPECT_EQ(h.read_position(), log.offset(4));
    h.append("\n");
    // Added only now, so that the offsets match the file once the line feed has completed the
    // line.
    log.lines.push_back(kOut);
    expect_runs(log, pass_again(), {{1, 4, 1, "Molten Core", {kHeader}}});
}

TEST_F(ForeverPass, ThePlayerHearsOfPullsAndTheirOutcome) {
    (void)pass(Log{{kHeader, kMc, pull_start(), pull_end("Ragnaros", true), pull_start("Golemagg"),
                    pull_end("Golemagg", false), at("ENCOUNTER_END", "x")}});
    // The seventh line is an encounter end that cannot be parsed. It adds no entry, which is why
    // four are expected from five encounter lines.
    std::vector<std::string> entries;
    for (auto& e : h.shell->events_named("activity-log")) entries.push_back(e.payload["message"].get<std::string>());
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "WoW Forever: Ragnaros pulled - the run uploads when you leave the instance or exit WoW",
                           "WoW Forever: Ragnaros killed",
                           "WoW Forever: Golemagg pulled - the run uploads when you leave the instance or exit WoW",
                           "WoW Forever: Golemagg wipe"}));
    // No zone line led out of the instance, and neither a wipe nor the unparsable end changes
    // that.
    EXPECT_TRUE(h.watcher->lock()->forever_capture->in_instance.load());
}

// Pull lines kept for a recording: while capture is armed every line joins
// the open buffer (the plain lines between the pull's start and end too) and
// the pull's end seals them; unarmed, the first line drops the buffer.
TEST_F(ForeverPass, PullLinesAreKeptWhileCaptureIsArmed) {
    const std::vector<std::string> lines{kHeader, pull_start(), damage(), damage(), pull_end()};
    for (const bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "armed" : "not armed");
        *h.watcher->lock()->read_position->lock() = 0;
        // Together with the position set back to 0 and the emptied buffer, this makes the second
        // round read the same text as if for the first time.
        h.watcher->lock()->forever_runs->lock()->clear();
        *h.watcher->lock()->forever_capture->lines.lock() = std::vector<std::string>{};
        if (armed) {
            capture::lock_capture_arm_state()->claim =
                capture::CaptureClaim{"rec-1", "label", capture::PullIdentity{"client", 672, 14, 1}, 5, false};
        }
        // Seals add up over both rounds, so each round compares with the count before its pass.
        // The claim is taken back after the pass, or the armed round would leave the unarmed one
        // armed.
        const std::size_t before = h.hooks->seals().size();
        (void)pass(Log{lines});
        (void)capture::take_capture_claim();
        const auto seals = h.hooks->seals();
        if (armed) {
            ASSERT_EQ(seals.size(), before + 1);
            EXPECT_EQ(seals.back().lines, lines);
        } else {
            EXPECT_EQ(seals.size(), before);
        }
        // Empty in both rounds: the seal took the lines, or the first unarmed line dropped them.
        EXPECT_FALSE(h.watcher->lock()->forever_capture->lines.lock()->has_value());
    }
}

// A line whose handling throws (here the player's notice of a pull's end)
// counts as read: the runs that ended before it are handed in with the
// pass's others, the pass goes on after it, and no line is counted twice.
TEST_F(ForeverPass, ALineThatFailsIsReadOnceAndThePassGoesOn) {
    int throws_left = 1;
    h.shell->listen("activity-log", [&](const Json& payload) {
        // The message is compared first, so other notices do not use up the one throw. A second
        // handling of the same line would pass without throwing and show up as a wrong count.
        if (payload["message"] == "WoW Forever: Golemagg killed" && throws_left-- > 0) {
            throw std::runtime_error("the notice could not be shown");
        }
    });
    const Log log{{kHeader, kMc, pull_start(), pull_end(), kOut, kMc, pull_start("Golemagg"), pull_end("Golemagg"),
                   pull_start(), pull_end(), kOut}};
    test::LogCapture captured;
    // The runs of both passes are joined before the check: if the failed line were read again, the
    // second pass would add to them.
    auto runs = pass(log);
    const auto again = pass_again();  // a later pass reads nothing twice
    runs.insert(runs.end(), again.begin(), again.end());
    // The failing line is index 7, inside the second run. Its pull still counts, so [5, 10) has 2
    // pulls, and the first run, cut at 4, is not lost.
    expect_runs(log, runs, {{1, 4, 1, "Molten Core", {kHeader}}, {5, 10, 2, "Molten Core", {kHeader}}});
    EXPECT_EQ(h.read_position(), h.file_size());
    EXPECT_TRUE(captured.has("ERROR", "brindlex_lib::log_watcher",
                             fmt::format("The WoW Forever line at byte {} failed: the notice could not be shown",
                                         log.offset(7))));
}

TEST_F(ForeverPass, FinalizeGetsTheFolderCopyAndTheAutoUploadChoice) {
    *h.watcher->lock()->pending_upload_dir->lock() = h.dir.path() / "data";
    // Set before the pass, because the choice is handed over with the runs when they end.
    h.hooks->set_auto_upload(false);
    (void)pass(Log{{kHeader, kMc, pull_start(), pull_end(), kOut}});
    const auto finalized = h.hooks->finalized();
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].folder, h.dir.path() / "data");
    EXPECT_FALSE(finalized[0].auto_upload);
}

// ---- the sweep

struct SweepCase {
    const char* name;
    // Time since the run's last activity, added to the clock before the sweep.
    std::chrono::seconds quiet;
    bool game_exited;
    bool ends;
};

class ForeverSweep : public ::testing::TestWithParam<SweepCase> {};

// A sweep cuts at what has been read so far and opens a new run at that byte. A player still
// inside the instance thus goes on in a second run without losing or repeating lines.
TEST_P(ForeverSweep, EndsQuietRunsAndReopensThemAtTheCut) {
    const SweepCase& c = GetParam();
    ManualClock clock;
    ForeverRuns runs;
    ForeverLogState& log = runs["/logs/b.txt"];
    log.header = kHeader;
    log.last_zone = std::pair{kMc, std::string("Molten Core")};
    // Opened at the zone change, so the zone line is already among the run's own bytes. That is
    // why only the log's header is expected in front of it.
    log.run = ForeverRun{"Molten Core", kMc, 100, std::pair{409, 14}, 2, true};
    log.last_activity = clock.mono();
    // This becomes the cut of the ended run and the start of the reopened one.
    log.read_through = 900;
    // Runs without a pull stay open whatever happens.
    ForeverLogState& idle = runs["/logs/a.txt"];
    // No pull yet, so neither the quiet time nor the game's exit may end it.
    idle.run = ForeverRun{"Onyxia's Lair", std::nullopt, 5, std::nullopt, 0, false};
    idle.last_activity = clock.mono();
    idle.read_through = 50;

    clock.advance(c.quiet);
    const auto ended = sweep_forever_runs(runs, clock.mono(), c.game_exited);
    EXPECT_TRUE(runs["/logs/a.txt"].run.has_value());
    if (!c.ends) {
        EXPECT_TRUE(ended.empty());
        EXPECT_EQ(runs["/logs/b.txt"].run->start, 100u);
        return;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].start, 100u);
    EXPECT_EQ(ended[0].cut, 900u);
    EXPECT_EQ(ended[0].pulls, 2u);
    EXPECT_EQ(ended[0].header_lines, std::vector<std::string>{kHeader});
    EXPECT_EQ(ended[0].reason, c.game_exited ? ForeverRunEndReason::WowExited : ForeverRunEndReason::Quiet);
    // The reopened run starts exactly at the cut, with its zone line as a header.
    const auto& reopened = runs["/logs/b.txt"].run;
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->start, 900u);
    EXPECT_EQ(reopened->pulls, 0u);
    // The zone line lies before byte 900. The flag is false so that the line is put in front of
    // the run as a header.
    EXPECT_FALSE(reopened->opened_at_zone_change);
    EXPECT_EQ(reopened->zone, (std::pair{409, 14}));
    // Without a pull the reopened run would stay open in the next sweep. The game exit ends it
    // although no time has passed.
    runs["/logs/b.txt"].run->pulls = 1;
    runs["/logs/b.txt"].read_through = 1000;
    const auto next = sweep_forever_runs(runs, clock.mono(), true);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].header_lines, (std::vector<std::string>{kHeader, kMc}));
}

// The limit is inclusive: 1799 seconds keep the run, 1800 end it. The exit case uses one second to
// show that it does not wait for quiet.
INSTANTIATE_TEST_SUITE_P(Table, ForeverSweep,
                         ::testing::Values(SweepCase{"Quiet1799s", std::chrono::seconds{1799}, false, false},
                                           SweepCase{"Quiet1800s", std::chrono::seconds{1800}, false, true},
                                           SweepCase{"GameExit", std::chrono::seconds{1}, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForeverSweepOrder, RunsComeByLogPathThenStart) {
    ForeverRuns runs;
    // Inserted with b before a, so the order checked below cannot come from the order of
    // insertion.
    for (const char* path : {"/logs/b/WoWCombatLog.txt", "/logs/a/WoWCombatLog.txt"}) {
        runs[path].run = ForeverRun{"X", std::nullopt, 10, std::nullopt, 1, false};
        runs[path].read_through = 20;
    }
    const auto ended = sweep_forever_runs(runs, MonoTime{}, true);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].log_path, fs::path("/logs/a/WoWCombatLog.txt"));
    EXPECT_EQ(ended[1].log_path, fs::path("/logs/b/WoWCombatLog.txt"));
}

}  // namespace
}  // namespace brindlex::watcher
