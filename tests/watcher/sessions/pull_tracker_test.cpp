/*
 * Drives a PullTracker through hits, deaths, boss starts and ends, idle checks and resets, and
 * reads the grouping back from its public fields. Times are plain millisecond numbers passed into
 * the calls, so limits are tested to the exact millisecond without waiting. Open pulls sit in one
 * list: closing a pull takes it out, hands it to the caller with its number, and shifts the
 * positions behind it, which the boss pull index has to follow. The last two tests check the free
 * functions that sort events and GUIDs and read the parties out of a line's parameters.
 */
#include "watcher/sessions/pull_tracker.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::pull_tracker";

// Field 4 and 5 carry the damaged unit, as the game writes them.
std::string damage_params(std::string_view dest_guid, std::string_view dest_name) {
    // Fields count from zero here. The name is quoted, so a comma inside it stays within field 5,
    // and the ten fields are more than the eight that parse_damage_parties needs.
    return "Player-1-0A,\"Mira\",0x511,0x0," + std::string(dest_guid) + ",\"" + std::string(dest_name) +
           "\",0xa48,0x0,1,2";
}

TEST(PullTracker, AnEnemyJoinsThePullStartedWithinThirtySecondsElseStartsANewOne) {
    struct Case {
        std::int64_t second_enemy_at;
        bool new_pull;
        std::size_t open_pulls;
    };
    // The window includes its end: 30,000 ms still joins and 30,001 does not. A hit stamped 5 ms
    // before the start joins as well, and last_event_ms then moves back to -5.
    for (const Case c : {Case{29'999, false, 1}, Case{30'000, false, 1}, Case{30'001, true, 2}, Case{-5, false, 1}}) {
        PullTracker tracker;
        // The result tells whether the call opened a new pull, not whether the enemy was added.
        EXPECT_TRUE(tracker.add_enemy_to_pull(0, "Creature-A", "Ash Hound", "a"));
        EXPECT_EQ(tracker.add_enemy_to_pull(c.second_enemy_at, "Creature-B", "Ember Imp", "b"), c.new_pull)
            << c.second_enemy_at;
        // An assertion rather than an expectation, because pulls[0] is read next.
        ASSERT_EQ(tracker.pulls.size(), c.open_pulls);
        if (!c.new_pull) {
            const TrackedPull& pull = tracker.pulls[0];
            EXPECT_EQ(pull.lines, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(pull.enemy_guids.size(), 2u);
            EXPECT_EQ(pull.alive_enemies.size(), 2u);
            EXPECT_EQ(pull.enemy_names, (std::set<std::string>{"Ash Hound", "Ember Imp"}));
            EXPECT_EQ(pull.last_event_ms, c.second_enemy_at);
        }
    }
}

TEST(PullTracker, AKnownEnemyStaysInItsPullAndTheLatestStartedPullTakesNewcomers) {
    PullTracker tracker;
    tracker.add_enemy_to_pull(1000, "Creature-A", "A", "a1");
    // One millisecond past the window counted from the first start.
    tracker.add_enemy_to_pull(1000 + 30'001, "Creature-B", "B", "b1");  // a second pull
    // A is still in the first pull, even though the second started later.
    EXPECT_FALSE(tracker.add_enemy_to_pull(1000 + 40'000, "Creature-A", "A", "a2"));
    EXPECT_EQ(tracker.pulls[0].lines, (std::vector<std::string>{"a1", "a2"}));
    // 41,000 is 40,000 ms after the start, beyond the joining window. That window is for newcomers
    // only; a known enemy keeps extending its own pull.
    EXPECT_EQ(tracker.pulls[0].last_event_ms, 41'000);

    // Two pulls started in the same millisecond: a newcomer joins the later one.
    PullTracker same;
    // Built by hand, because two add calls with the same time would put both enemies into one
    // pull.
    same.pulls.resize(2);
    for (auto& pull : same.pulls) pull.start_ms = pull.last_event_ms = 500;
    EXPECT_FALSE(same.add_enemy_to_pull(600, "Creature-C", "C", "c"));
    EXPECT_TRUE(same.pulls[0].enemy_guids.empty());
    EXPECT_TRUE(same.pulls[1].enemy_guids.contains("Creature-C"));
}

TEST(PullTracker, IdlePullsCloseAfterMoreThanEightSecondsLatestListPositionFirst) {
    struct Case {
        std::int64_t now;
        std::vector<std::uint32_t> closed_numbers;  // in the order returned
    };
    // Pull 0 last heard at 40,000 and pull 1 at 45,000.
    for (const Case& c : {Case{48'000, {}}, Case{48'001, {1}}, Case{53'000, {1}}, Case{53'001, {1, 2}}}) {
        PullTracker tracker;
        tracker.add_enemy_to_pull(0, "Creature-A", "A", "a");
        // Moves the last event to 40,000 but leaves the start at 0, so the new enemy at 45,000 is
        // outside the window and gets a second pull.
        tracker.add_enemy_to_pull(40'000, "Creature-A", "A", "a");
        tracker.add_enemy_to_pull(45'000, "Creature-B", "B", "b");
        ASSERT_EQ(tracker.pulls.size(), 2u);
        const auto closed = tracker.close_idle_pulls(c.now);
        std::vector<std::uint32_t> numbers;
        for (const auto& pull : closed) numbers.push_back(pull.number);
        EXPECT_EQ(numbers, c.closed_numbers) << c.now;
        if (c.closed_numbers == std::vector<std::uint32_t>{1, 2}) {
            // The later list position closed first, so it got the lower number.
            EXPECT_TRUE(closed[0].enemy_guids.contains("Creature-B"));
            // Runs from the start at 0 to the last event at 40,000; the idle time up to the
            // closing check is not counted.
            EXPECT_EQ(closed[1].duration_ms(), 40'000);
        }
        for (const auto& pull : closed) EXPECT_TRUE(pull.closed);
    }
}

TEST(PullTracker, APullClosesWhenItsLastEnemyDies) {
    test::LogCapture log;
    PullTracker tracker;
    tracker.add_enemy_to_pull(1000, "Creature-A", "Ash Hound", "hit a");
    tracker.add_enemy_to_pull(2000, "Vehicle-B", "Siege Engine", "hit b");
    // A death that belongs to no pull changes nothing: its text is missing from the lines compared
    // at the end.
    EXPECT_FALSE(tracker.on_unit_died(3000, "Creature-X", "unknown dies"));
    // The line is recorded, but nothing is returned while Vehicle-B is still alive.
    EXPECT_FALSE(tracker.on_unit_died(4000, "Creature-A", "a dies"));
    ASSERT_EQ(tracker.pulls.size(), 1u);
    EXPECT_EQ(tracker.pulls[0].alive_enemies, (std::unordered_set<std::string>{"Vehicle-B"}));

    const auto closed = tracker.on_unit_died(7500, "Vehicle-B", "b dies");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(tracker.pulls.empty());
    EXPECT_EQ(closed->number, 1u);
    // Dead enemies leave alive_enemies but stay in enemy_guids, so the closed pull still knows
    // both.
    EXPECT_EQ(closed->enemy_guids.size(), 2u);
    // The last death counts as an event: 7500 - 1000.
    EXPECT_EQ(closed->duration_ms(), 6500);
    EXPECT_EQ(closed->lines, (std::vector<std::string>{"hit a", "hit b", "a dies", "b dies"}));
    EXPECT_TRUE(log.has("INFO", kTarget, "Started new pull with Ash Hound at time 1000"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Closed pull 1 with 2 enemies, 4 lines, duration 6500ms"));
}

TEST(PullTracker, ABossPullRunsFromItsStartToItsEnd) {
    test::LogCapture log;
    PullTracker tracker;
    // Has to be set before the boss pull starts, as the pull's lines open with the header.
    tracker.header_lines = {"COMBAT_LOG_VERSION,22"};
    tracker.add_enemy_to_pull(100, "Creature-A", "A", "trash");
    // Only 4,900 ms after the trash pull began, yet a boss start opens a pull of its own instead
    // of joining.
    tracker.start_boss_pull(5000, "ENCOUNTER_START", "Lady Ash");
    ASSERT_EQ(tracker.current_pull, 1u);
    tracker.record_line_in_current_pull(6000, "during");

    const auto boss = tracker.end_boss_pull(9000, "ENCOUNTER_END");
    ASSERT_TRUE(boss);
    EXPECT_FALSE(tracker.current_pull);
    EXPECT_EQ(boss->lines, (std::vector<std::string>{"COMBAT_LOG_VERSION,22", "ENCOUNTER_START", "during",
                                                     "ENCOUNTER_END"}));
    // The boss pull holds one placeholder enemy, whose GUID ends in the start time.
    EXPECT_EQ(boss->enemy_guids, (std::unordered_set<std::string>{"Boss-Encounter-5000"}));
    EXPECT_EQ(encounter_name_or_boss(*boss), "Lady Ash");
    EXPECT_EQ(boss->duration_ms(), 4000);
    // Numbers are given on closing, so the boss pull gets 1 although it was opened second, at
    // index 1.
    EXPECT_EQ(boss->number, 1u);
    EXPECT_EQ(tracker.pulls.size(), 1u) << "the trash pull stays";
    EXPECT_TRUE(log.has("INFO", kTarget, "Started boss pull for Lady Ash at time 5000, idx=1"));
    // Without an encounter name the fallback is used.
    EXPECT_EQ(encounter_name_or_boss(TrackedPull{}), "Boss");
}

TEST(PullTracker, APullKeepsAtMostItsLimitOfLinesAndBytesButAlwaysItsEnd) {
    struct Case {
        const char* name;
        PullLimits limits;
        std::vector<std::string> kept;
    };
    // Header (6 bytes) and start (5) open the pull; three lines of 4 bytes follow.
    const std::vector<Case> cases{
        {"within both limits", {10, 1000}, {"header", "start", "aaaa", "bbbb", "cccc", "end"}},
        {"at the line limit", {3, 1000}, {"header", "start", "aaaa", "end"}},
        {"at the byte limit", {10, 18}, {"header", "start", "aaaa", "end"}},
        {"the limit reached by the header", {1, 1000}, {"header", "end"}},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        PullTracker tracker;
        tracker.limits = c.limits;
        tracker.reset();  // the limits outlive a reset
        // Comes after the reset, which empties the header lines.
        tracker.header_lines = {"header"};
        tracker.start_boss_pull(0, "start", "Lady Ash");
        for (const char* line : {"aaaa", "bbbb", "cccc"}) tracker.record_line_in_current_pull(1000, line);
        const auto boss = tracker.end_boss_pull(2000, "end");
        ASSERT_TRUE(boss) << c.name;
        EXPECT_EQ(boss->lines, c.kept) << c.name;
        // Six is the full set: header, start, three lines and the end.
        const bool truncated = c.kept.size() < 6;
        EXPECT_EQ(boss->truncated, truncated) << c.name;
        // The end moves the time on even when earlier lines were dropped, so the duration stays
        // right.
        EXPECT_EQ(boss->last_event_ms, 2000) << c.name;
        const std::string text = log.text();
        const std::size_t warned = text.find("its later lines are left out");
        EXPECT_EQ(warned != std::string::npos, truncated) << c.name;
        if (truncated) {
            // One warning for each pull, however many lines it drops; the last case drops four.
            EXPECT_EQ(text.find("its later lines are left out", warned + 1), std::string::npos) << c.name;
        }
    }

    // A trash pull keeps its limit as well, and goes on counting its enemies.
    PullTracker tracker;
    tracker.limits = {2, 1000};
    tracker.add_enemy_to_pull(0, "Creature-A", "A", "a1");
    tracker.add_enemy_to_pull(1, "Creature-B", "B", "b1");
    tracker.add_enemy_to_pull(2, "Creature-C", "C", "c1");
    EXPECT_EQ(tracker.pulls[0].lines, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(tracker.pulls[0].enemy_guids.size(), 3u);
}

TEST(PullTracker, AnEndWithoutABossPullClosesTheLatestStartedPullOrNothing) {
    PullTracker tracker;
    // With no pull open there is nothing to close, and the result is empty.
    EXPECT_FALSE(tracker.end_boss_pull(10, "end"));
    tracker.add_enemy_to_pull(100, "Creature-A", "A", "a");
    // 39,900 ms after the first start, so this is a second pull.
    tracker.add_enemy_to_pull(40'000, "Creature-B", "B", "b");
    // No boss pull was started, so current_pull is empty and the latest started pull takes the end
    // line and closes.
    const auto closed = tracker.end_boss_pull(41'000, "end");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->enemy_guids.contains("Creature-B"));
    EXPECT_EQ(closed->lines.back(), "end");
    EXPECT_EQ(tracker.pulls.size(), 1u);
}

TEST(PullTracker, ClosingAPullKeepsTheBossPullIndexPointingAtIt) {
    PullTracker tracker;
    tracker.add_enemy_to_pull(0, "Creature-A", "A", "a");
    tracker.add_enemy_to_pull(40'000, "Creature-B", "B", "b");
    tracker.start_boss_pull(50'000, "start", "Boss");
    ASSERT_EQ(tracker.current_pull, 2u);
    // Removing index 0 moves the boss pull from 2 to 1; an index left at 2 would point past the
    // list.
    EXPECT_TRUE(tracker.close_pull(0));
    EXPECT_EQ(tracker.current_pull, 1u);
    // An index outside the list returns nothing and leaves the pulls alone.
    EXPECT_FALSE(tracker.close_pull(7));
    // This is the boss pull itself, so the index is cleared rather than moved.
    EXPECT_TRUE(tracker.close_pull(1));
    EXPECT_FALSE(tracker.current_pull);
}

TEST(PullTracker, NumbersRunOnUntilAResetStartsThemAgainAtOne) {
    PullTracker tracker;
    tracker.header_lines = {"header"};
    tracker.add_enemy_to_pull(0, "Creature-A", "A", "a");
    tracker.add_enemy_to_pull(40'000, "Creature-B", "B", "b");
    const auto closed = tracker.close_open_pulls();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].number, 1u);
    EXPECT_TRUE(closed[0].enemy_guids.contains("Creature-B")) << "the last in the list closes first";
    EXPECT_EQ(closed[1].number, 2u);
    // Running numbers follow the order of the list passed in and start at zero, unlike the pull
    // numbers, which start at one.
    const auto numbered = tracker.number_pulls(closed);
    EXPECT_EQ(numbered[0].running_number, 0u);
    EXPECT_EQ(numbered[1].running_number, 1u);

    // Set by hand so that the reset has something to clear.
    tracker.finished_bosses = 2;
    tracker.reset();
    EXPECT_TRUE(tracker.header_lines.empty());
    EXPECT_EQ(tracker.finished_bosses, 0u);
    tracker.add_enemy_to_pull(0, "Creature-C", "C", "c");
    EXPECT_EQ(tracker.close_open_pulls().at(0).number, 1u);
}

TEST(PullLines, DamageEventsDeathsAndEnemies) {
    for (const std::string_view event : {"SWING_DAMAGE", "RANGE_DAMAGE", "SPELL_DAMAGE", "DAMAGE_SPLIT",
                                         "DAMAGE_SHIELD", "SWING_DAMAGE_LANDED", "ENVIRONMENTAL_DAMAGE",
                                         "SPELL_PERIODIC_DAMAGE"}) {
        EXPECT_TRUE(is_pull_damage_event(event)) << event;
    }
    // The whole name has to match: a known event with a suffix, or a bare part of one, is not
    // enough.
    for (const std::string_view event : {"SPELL_HEAL", "SPELL_DAMAGE_X", "DAMAGE", "SPELL_BUILDING_DAMAGE", ""}) {
        EXPECT_FALSE(is_pull_damage_event(event)) << event;
    }
    EXPECT_TRUE(is_unit_died("UNIT_DIED"));
    EXPECT_FALSE(is_unit_died("UNIT_DESTROYED"));

    for (const std::string_view guid : {"Creature-0-1-2", "Vehicle-0-1"}) EXPECT_TRUE(is_npc_guid(guid)) << guid;
    // The prefix is case-sensitive, and pets do not count as enemies.
    for (const std::string_view guid : {"Pet-0-1", "Player-1-0A", "creature-0", ""}) {
        EXPECT_FALSE(is_npc_guid(guid)) << guid;
    }
}

TEST(PullLines, PartiesOfADamageLineAndTheUnitThatDied) {
    // The comma inside the quotes must not split the name, or the fields behind it would shift.
    const std::string params = damage_params("Creature-0-9", "Flamme, la Grâce");
    const auto parties = parse_damage_parties(params);
    ASSERT_TRUE(parties);
    EXPECT_EQ(parties->source_guid, "Player-1-0A");
    EXPECT_EQ(parties->source_name, "Mira");
    EXPECT_EQ(parties->dest_guid, "Creature-0-9");
    EXPECT_EQ(parties->dest_name, "Flamme, la Grâce");
    EXPECT_FALSE(parse_damage_parties("a,b,c,d,e,f,g")) << "7 fields";
    EXPECT_TRUE(parse_damage_parties("a,b,c,d,e,f,g,h"));

    // The game's form: an empty source, the dead unit as destination.
    const auto dead = parse_unit_died(
        "0000000000000000,nil,0x80000000,0x80000000,Creature-0-4220-2162-13086-155824-0000616386,"
        "\"Lumbering Creation\",0x10a48,0x0,0");
    ASSERT_TRUE(dead);
    // Taken from field 4, not from the zero GUID in front.
    EXPECT_EQ(dead->guid, "Creature-0-4220-2162-13086-155824-0000616386");
    EXPECT_EQ(dead->name, "Lumbering Creation");
    // With just two fields, the GUID and name are read from the front instead.
    const auto short_form = parse_unit_died("Creature-0-1,\"Imp\"");
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->guid, "Creature-0-1");
    EXPECT_EQ(short_form->name, "Imp");
    // A GUID without a name is not enough.
    EXPECT_FALSE(parse_unit_died("Creature-0-1"));
}

}  // namespace
}  // namespace brindlex::watcher
