// The replay events a sealed pull stores and the label of a pull that left
// no recording, read from combat-log lines.
#include "session/replay_events.hpp"

#include <gtest/gtest.h>

#include "watcher/logs/log_clock.hpp"

namespace brindlex::session {
namespace {

// Table tests feed hand-written log lines to three functions: parse_replay_event turns one line
// into an optional event, build_replay_events does so for a list of lines, and
// incomplete_pull_label picks a name out of a list. event_line puts a fixed time before a body,
// and event_fight_start gives the zero point, so an event built with that helper lies at 1500 ms.
// The two spaces ending the stamp are part of the format: the case with a single space yields no
// event.
constexpr std::string_view kEventStamp = "12/17/2026 19:00:01.500  ";

std::string event_line(std::string_view body) { return std::string(kEventStamp) + std::string(body); }

// The fight starts 1.5 s before every line of `event_line`.
std::int64_t event_fight_start() {
    // The start goes through the log clock as the text of a log line, so it is a UTC time in ms. A
    // line the clock could not read would leave the optional empty, and it is dereferenced
    // unchecked.
    return *watcher::log_line_utc_ms("12/17/2026 19:00:00.000  ENCOUNTER_START,1,\"x\",1,1");
}

// Expected events are positional: time, event type, then name, GUID and player flag of the source,
// the same three of the target, spell name, spell id, an optional left empty here, and the tier.
// Neighbouring fields share types, so a reordered struct could still compile and compare the wrong
// values.
TEST(ReplayEvents, EachTierAndFieldIsReadFromItsLine) {
    struct ReplayEventCase {
        std::string name;
        std::string line;
        // nullopt means the line gives no event. That differs from an event with empty fields: a
        // UNIT_DIED line with nil on both sides is still expected as one.
        std::optional<replay::ReplayEvent> event;
    };
    using E = replay::ReplayEvent;
    // The player flag follows the GUID: Player-1-A counts as a player even with flags 0x0. Spell
    // id and name are the tenth and eleventh fields, read independently: -75 and +12 are numbers,
    // while 12a and a twenty-digit value leave the id empty but keep the name. A missing field
    // reads as empty and does not reject the line.
    const ReplayEventCase cases[] = {
        {"aura on a player, quoted names with commas",
         event_line(R"(SPELL_AURA_APPLIED,Player-1-AAA,"Thrall, Son",0x511,0x0,Creature-0-1,"Boss",0x10a48,0x0,)"
                    R"(12345,"Word: Fortitude",0x2,BUFF)"),
         E{1500, "SPELL_AURA_APPLIED", "Thrall, Son", "Player-1-AAA", true, "Boss", "Creature-0-1", false,
           "Word: Fortitude", 12345, std::nullopt, "minor"}},
        {"death, nil source",
         event_line(R"(UNIT_DIED,nil,nil,0x80000000,0x80000000,Player-2-B,"Jaina",0x512,0x0)"),
         E{1500, "UNIT_DIED", "", std::nullopt, false, "Jaina", "Player-2-B", true, "", std::nullopt, std::nullopt,
           "critical"}},
        {"destroyed, empty GUIDs and missing target",
         event_line(R"(UNIT_DESTROYED,,"Totem",0x0,0x0,)"),
         E{1500, "UNIT_DESTROYED", "Totem", std::nullopt, false, "", std::nullopt, false, "", std::nullopt,
           std::nullopt, "critical"}},
        {"interrupt with a negative spell id",
         event_line(R"(SPELL_INTERRUPT,Player-1-A,"A",0x0,0x0,Creature-0-2,"B",0x0,0x0,-75,"Kick",0x1,9,"Bolt",0x4)"),
         E{1500, "SPELL_INTERRUPT", "A", "Player-1-A", true, "B", "Creature-0-2", false, "Kick", -75, std::nullopt,
           "notable"}},
        {"dispel with a signed positive id",
         event_line(R"(SPELL_DISPEL,Player-1-A,"A",0x0,0x0,Player-1-C,"C",0x0,0x0,+12,"Purge",0x1)"),
         E{1500, "SPELL_DISPEL", "A", "Player-1-A", true, "C", "Player-1-C", true, "Purge", 12, std::nullopt,
           "notable"}},
        {"stolen with a spell id that is no number",
         event_line(R"(SPELL_STOLEN,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0,12a,"Steal",0x1)"),
         E{1500, "SPELL_STOLEN", "A", "Player-1-A", true, "", std::nullopt, false, "Steal", std::nullopt,
           std::nullopt, "notable"}},
        {"cast with nine fields only",
         event_line(R"(SPELL_CAST_SUCCESS,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0)"),
         E{1500, "SPELL_CAST_SUCCESS", "A", "Player-1-A", true, "", std::nullopt, false, "", std::nullopt,
           std::nullopt, "minor"}},
        {"aura removed, a spell id beyond 64 bits",
         event_line(R"(SPELL_AURA_REMOVED,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0,99999999999999999999,"X",0x1)"),
         E{1500, "SPELL_AURA_REMOVED", "A", "Player-1-A", true, "", std::nullopt, false, "X", std::nullopt,
           std::nullopt, "minor"}},
        {"encounter start names the boss",
         event_line(R"(ENCOUNTER_START,2902,"Ulgrax the Devourer",16,20,2657)"),
         E{1500, "ENCOUNTER_START", "", std::nullopt, false, "Ulgrax the Devourer", std::nullopt, false, "",
           std::nullopt, std::nullopt, "boundary"}},
        {"encounter end names the boss", event_line(R"(ENCOUNTER_END,2902,"Ulgrax",16,20,1,300000)"),
         E{1500, "ENCOUNTER_END", "", std::nullopt, false, "Ulgrax", std::nullopt, false, "", std::nullopt,
           std::nullopt, "boundary"}},
        {"key start names the zone", event_line(R"(CHALLENGE_MODE_START,"Ara-Kara, City of Echoes",2660,503,12,[10])"),
         E{1500, "CHALLENGE_MODE_START", "", std::nullopt, false, "Ara-Kara, City of Echoes", std::nullopt, false, "",
           std::nullopt, std::nullopt, "boundary"}},
        {"key end names nothing", event_line("CHALLENGE_MODE_END,2660,1,12,1500000"),
         E{1500, "CHALLENGE_MODE_END", "", std::nullopt, false, "", std::nullopt, false, "", std::nullopt,
           std::nullopt, "boundary"}},
        {"an event outside the table", event_line(R"(SPELL_DAMAGE,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0,1,"X")"),
         std::nullopt},
        {"a range event outside the table", event_line(R"(RANGE_DAMAGE,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0,1,"X")"),
         std::nullopt},
        {"no time", "not a time  UNIT_DIED,nil,nil,0x0,0x0,nil,nil,0x0,0x0", std::nullopt},
        {"no separator", "12/17/2026 19:00:01.500 UNIT_DIED,nil,nil,0x0,0x0,nil,nil,0x0,0x0", std::nullopt},
        {"before the fight", "12/17/2026 18:59:59.000  UNIT_DIED,nil,nil,0x0,0x0,nil,nil,0x0,0x0",
         E{-1000, "UNIT_DIED", "", std::nullopt, false, "", std::nullopt, false, "", std::nullopt, std::nullopt,
           "critical"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Times before the start stay negative: 18:59:59.000 against 19:00:00.000 gives -1000, not
        // 0.
        EXPECT_EQ(parse_replay_event(c.line, event_fight_start()), c.event);
    }
}

TEST(ReplayEvents, BuiltInLineOrderSkippingLinesWithoutAnEvent) {
    // The first line is at 1500 ms and the other two at 500 ms, so order in the list and order in
    // time differ. The middle one is an event type the parser leaves out.
    const std::vector<std::string> lines = {
        event_line("UNIT_DIED,nil,nil,0x0,0x0,nil,nil,0x0,0x0"),
        "12/17/2026 19:00:00.500  SPELL_DAMAGE,nil,nil,0x0,0x0,nil,nil,0x0,0x0,1,\"X\"",
        "12/17/2026 19:00:00.500  ENCOUNTER_START,2902,\"Ulgrax\",16,20",
    };
    const auto events = build_replay_events(lines, event_fight_start());
    // This has to stop the test on failure, because the next lines index into the vector.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].event_type, "UNIT_DIED");
    // A build that sorted by time would put this 500 ms event ahead of the death at 1500 ms.
    EXPECT_EQ(events[1].fight_time_ms, 500);
}

TEST(ReplayEvents, AnIncompletePullIsLabelledByItsFirstEncounterLine) {
    struct PullLabelCase {
        std::string name;
        std::vector<std::string> lines;
        std::string label;
    };
    // A line counts when its event name is followed by a number, a quoted name and further numbers
    // that are not 0; the event name itself is not looked at. The first such line settles the
    // label, so a blank name there gives the fallback even if a later line has a good one. Spaces
    // around a usable name are kept, as in " Sikran ".
    const PullLabelCase cases[] = {
        {"no lines", {}, "Incomplete pull"},
        {"no encounter line", {event_line(R"(SPELL_DAMAGE,Player-1-A,"A",0x0,0x0,nil,nil,0x0,0x0,1,"X")")},
         "Incomplete pull"},
        {"the first one decides",
         {event_line("SPELL_CAST_SUCCESS,nil,nil,0x0,0x0"), event_line(R"(ENCOUNTER_START,2902," Sikran ",16,20)"),
          event_line(R"(ENCOUNTER_START,2903,"Rasha'nan",16,20)")},
         " Sikran "},
        {"a blank name decides too",
         {event_line(R"(ENCOUNTER_START,2902,"  ",16,20)"), event_line(R"(ENCOUNTER_START,2903,"Rasha'nan",16,20)")},
         "Incomplete pull"},
        {"numbers of 0 do not make an encounter line",
         {event_line(R"(ENCOUNTER_START,2902,"Zero",0,20)"), event_line(R"(ENCOUNTER_END,2903,"Rasha'nan",16,20,1)")},
         "Rasha'nan"},
        {"any event name of that shape", {event_line(R"(SOMETHING_ELSE,7,"Shaped",1,1)")}, "Shaped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(incomplete_pull_label(c.lines), c.label);
    }
}

}  // namespace
}  // namespace brindlex::session
