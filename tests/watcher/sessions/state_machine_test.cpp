// The raid and dungeon half of the session state machine, driven through the
// line processor on a real log file: line sequences in, and out the states,
// the "brindlex-event" payloads, the activity entries, the log lines and the
// session lifecycle's tasks with their arguments.
#include "watcher/sessions/state_machine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "capture/capture_client.hpp"
#include "support/log_capture.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/sessions/pull_recording.hpp"
#include "watcher/sessions/pull_tracker.hpp"
#include "watcher/sessions/session_steps.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::header_line;

// --- lines as the game writes them ------------------------------------------

std::string at(std::string_view time, std::string_view event, std::string_view params) {
    // The date and the -4 offset are fixed, so two lines differ in time only through the time
    // argument. Two spaces part the time from the event name. zone(2657, kPalace, 15) comes out as
    // 6/14/2025 21:00:00.000-4  ZONE_CHANGE,2657,"Nerub-ar Palace",15.
    return fmt::format("6/14/2025 {}-4  {},{}", time, event, params);
}
// The name goes into the line in quotes, so a comma inside it, as in kTorghast, stays part of the
// name. The expected texts in the table show how difficulties are worded: 14 Normal, 15 Heroic, 16
// Mythic, 17 LFR, 8 Mythic+.
std::string zone(int id, std::string_view name, int difficulty, std::string_view time = "21:00:00.000") {
    return at(time, "ZONE_CHANGE", fmt::format("{},\"{}\",{}", id, name, difficulty));
}
// The default times of zone, start, damage and end rise from 21:00 to 21:03, so a plain raid
// sequence needs no times. Pass a time wherever a test must tell which line a recorded time came
// from.
std::string start(int id, std::string_view name, int difficulty, int size, std::optional<int> instance,
                  std::string_view time = "21:01:00.000") {
    std::string params = fmt::format("{},\"{}\",{},{}", id, name, difficulty, size);
    // Without an instance the field is left off the line altogether instead of being written
    // empty. The outdoor world boss case in the claim table uses this form.
    if (instance) params += fmt::format(",{}", *instance);
    return at(time, "ENCOUNTER_START", params);
}
std::string end(int id, std::string_view name, int difficulty, int size, bool success,
                std::optional<std::int64_t> fight_ms, std::string_view time = "21:03:00.000") {
    std::string params = fmt::format("{},\"{}\",{},{},{}", id, name, difficulty, size, success ? 1 : 0);
    // A missing fight time drops the last field, and the encounter_ended event is then expected to
    // carry durationMs=0.
    if (fight_ms) params += fmt::format(",{}", *fight_ms);
    return at(time, "ENCOUNTER_END", params);
}
std::string damage(int n, std::string_view time = "21:02:00.000") {
    // n becomes part of the creature's id, so different values of n are different enemies. The
    // same n gives an identical line at the same time, which lets tests compare buffered lines
    // with a second call.
    return at(time, "SPELL_DAMAGE",
              fmt::format("Player-1-0A,\"Ayla-Realm\",0x511,0x0,Creature-0-1-2-3-{}-0,\"Add\",0xa48,0x0,1,2", n));
}
std::string marker_placed(int id, std::string_view time = "21:00:30.000") {
    // The marker id is what marker_removed must repeat to take this marker away again; the zone
    // number is fixed to the one the raid scenarios use.
    return at(time, "WORLD_MARKER_PLACED", fmt::format("2657,{},1.0,2.0", id));
}
std::string marker_removed(int id, std::string_view time = "21:00:40.000") {
    return at(time, "WORLD_MARKER_REMOVED", fmt::format("{}", id));
}
// In the scenarios linked with kNotAdvanced this line switches advanced logging on, which the
// entry "Advanced combat logging enabled" shows. Its time lies between the defaults of zone and
// start.
std::string combatant_info() { return at("21:00:05.000", "COMBATANT_INFO", "Player-1-0A,0,1,2,3"); }

const std::string kPalace = "Nerub-ar Palace";
const std::string kUlgrax = "Ulgrax the Devourer";
const std::string kHorror = "The Bloodbound Horror";
// This name is here for its comma: a parser that split the line at every comma would cut it in
// two.
const std::string kTorghast = "Torghast, Tower of the Damned";

// --- what a scenario sets up and expects -------------------------------------

using Links = test::SessionLinks;

// The table fills these fields by position, so a new field or a changed order silently shifts
// values between the neighbouring lists of the same type. Apart from logs, each expectation is
// compared as a whole, so an empty list states that nothing of that kind happened.
struct Scenario {
    const char* name;
    Links links;
    std::vector<std::string> lines;
    // For an open encounter the text also ends in its start_line. That is 0 in the scenarios where
    // the encounter itself opened the session.
    std::string state;                     // describe(state)
    std::vector<std::string> events;       // "type k=v ..." without the time
    std::vector<std::string> activity;     // "level: message"
    // This is a subsequence check: other log lines may stand before, between and after the given
    // ones, and an empty list checks nothing.
    std::vector<std::string> logs;         // "LEVEL message", in this order
    // The first word is the task that was asked for. The expected value is "deferred" when the
    // raid was already being tracked at its first encounter, and "start" when the encounter opened
    // the session from idle.
    std::vector<std::string> starts;       // live-session starts
    std::vector<std::string> dispatches;   // encounter uploads
    std::vector<std::string> uploads;      // ended sessions
    std::vector<std::string> cards_off;    // notify_live_cards_off calls
};

std::string describe(const SessionState& state) {
    // The order of the checks matters: after idle and raid are ruled out, the last branch uses
    // std::get, which throws on a state of another type. A new state type therefore needs its own
    // branch before that one.
    if (is_idle(state)) return "Idle";
    if (const auto* raid = std::get_if<session::Raid>(&state)) {
        std::string text = fmt::format("{} '{}' zone {} difficulty {} encounters {}", kind_word(raid->is_dungeon),
                                       raid->zone_name, raid->zone_id, raid->difficulty_id, raid->encounter_idx);
        // An encounter in progress is part of the text, so a scenario that ends mid-pull cannot
        // pass for one whose encounter was closed.
        if (raid->current_encounter) {
            text += fmt::format(" in '{}' from {}", raid->current_encounter->encounter_name,
                                raid->current_encounter->start_line);
        }
        return text;
    }
    const auto& key = std::get<session::MythicPlus>(state);
    return fmt::format("Key '{}' +{}", key.dungeon_name, key.key_level);
}

// The type goes first and the other keys follow in the payload's own order. Expected texts such as
// "sessionId= zoneName=... zoneId=... isDungeon=..." are not alphabetical, so they also pin the
// order in which the payload yields its fields.
std::string describe_event(Json payload) {
    std::string text = payload["type"].get<std::string>();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // The type is already at the front, and the time is left out so that the expected texts
        // need not know it.
        if (it.key() == "type" || it.key() == "timestampMs") continue;
        // Strings are added without quotes, while numbers and booleans print as JSON, as in
        // "success=true durationMs=123456". A string "5" and a number 5 would therefore look alike
        // here.
        text += " " + it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
    }
    return text;
}

std::string describe(const test::RecordingSessionHooks::RaidStart& s) {
    return fmt::format("{} {} '{}' zone {}{}", s.task, s.start.instance_type, s.start.zone_name, s.start.zone_id,
                       s.start.placeholder ? " placeholder" : "");
}
// The line count includes the log header at the front. In ZoneEntryEncounterKilledAndExit it is 4:
// header, start, damage(2) and end; damage(1) came before the pull and is not counted. A session
// without a live id yet prints as "-".
std::string describe(const EncounterDispatch& d) {
    return fmt::format("'{}' #{} {} session {} lines {}", d.encounter_name, d.encounter_idx,
                       d.is_dungeon ? "dungeon" : "raid", d.session_id.value_or("-"), d.lines.size());
}
// The count is header plus the session's lines, including the line that ended it by leaving. In
// ZoneEntryEncounterKilledAndExit that is 1 + 6 = 7. A zone line that ends one session and opens
// the next is counted in both, so the two uploads of the City of Threads scenario have 3 lines
// each.
std::string describe(const test::RecordingSessionHooks::Upload& u) {
    return fmt::format("{} '{}' encounters {} {} lines {}", u.buffer, u.session.name, u.session.encounter_idx,
                       u.session.is_dungeon ? "dungeon" : "raid", u.buffer_lines.size());
}
// The two settings are printed as the hook received them, so a scenario shows which one kept the
// live cards off as well as that they stayed off.
std::string describe(const test::RecordingSessionHooks::CardsOff& c) {
    return fmt::format("live {} analyze {} dungeon {}", c.live_analysis, c.analyze_mplus, c.is_dungeon);
}

// The describe overload is chosen by the element type. Overloads for these lists must be declared
// above this template: they sit in an unnamed namespace, which argument-dependent lookup does not
// search, so one added below would not be found.
template <typename T>
std::vector<std::string> describe_all(const std::vector<T>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(describe(item));
    return out;
}

class StateMachine : public ::testing::Test {
protected:
    // The session handler is registered before any line is read, and the watched path is set to
    // the harness's log. Tests still have to call link before they feed lines, because the
    // constructor leaves the settings alone.
    StateMachine() {
        h.lines.on_line(handle_session_line);
        *h.watcher->lock()->watched_path->lock() = h.log_path();
    }
    // A claim left in a slot would be seen by the next test in the same process, and
    // WithoutAClaimNothingIsSealed, for one, depends on starting with none.
    ~StateMachine() override {
        // The capture slots are process-wide.
        (void)capture::take_capture_claim();
        // A deferred claim is kept apart from the current one, so it has to be dropped by its own
        // call.
        capture::drop_deferred_capture_claim();
    }

    void link(const Links& links) { test::link_session(h, links); }

    // Appends the lines one by one as the game writes them; the line
    // processor reads each before the next is written.
    void feed_each(const std::vector<std::string>& lines) {
        // One run of the line processor per line. feed puts its whole list into a single run
        // instead, so choose between them when it matters what the state machine knew before the
        // next line was written.
        for (const auto& line : lines) feed({line});
    }

    // Appends the lines and lets the line processor read them.
    void feed(const std::vector<std::string>& lines) {
        std::string text;
        // Each line gets its newline, so what is appended is made of complete lines. An empty list
        // appends nothing but still runs the processor once, which open_key uses.
        for (const auto& line : lines) text += line + "\n";
        h.append(text);
        WatchContext ctx = h.context();
        // The identity lives in the fixture and is passed by address, so a later feed hands in
        // what the earlier one left there. ASSERT_TRUE returns from this helper alone: after a
        // failure the calling test runs on with whatever state was reached.
        ASSERT_TRUE(process_log_lines(ctx, h.log_path(), &identity));
    }

    // The returned pieces are a copy, but they refer to the watcher's live state: open_key writes
    // through them and state() then sees the change. The watcher's lock is released at the end of
    // the statement, while each piece has its own lock.
    WatcherPieces pieces() { return h.watcher->lock()->pieces(); }
    // A snapshot is a copy, so a test can keep one and compare it with later states without
    // holding a lock.
    SessionState state() { return pieces().session_state->snapshot(); }

    // Other event names, such as activity-log and advanced-logging-required, are left out here. A
    // test that cares about those asks the shell for them by name.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : h.shell->events_named("brindlex-event")) out.push_back(describe_event(e.payload));
        return out;
    }
    std::vector<std::string> activity() {
        std::vector<std::string> out;
        for (auto& e : h.shell->events_named("activity-log")) {
            out.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
        }
        return out;
    }
    // Every expected line stands in the log, in this order.
    void expect_logs_in_order(const std::vector<std::string>& expected) {
        // The text is copied once, so all entries are searched in the same state of the log.
        const std::string text = log.text();
        std::size_t from = 0;
        for (const auto& entry : expected) {
            const auto space = entry.find(' ');
            // An entry is split at its first space, and any further spaces are skipped, so "INFO
            // x" and "INFO x" mean the same. The level is padded to five characters, which gives
            // "INFO  brindlex_lib::log_watcher] x". The newline at the end makes the message match
            // to its end, so a longer line with the same beginning does not count.
            const std::string needle = fmt::format("{:<5} brindlex_lib::log_watcher] {}\n", entry.substr(0, space),
                                                   entry.substr(entry.find_first_not_of(' ', space)));
            const auto found = text.find(needle, from);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << entry << "\n" << text;
            // The next search begins behind this match. That enforces the order, and two equal
            // expected entries need two lines in the log.
            from = found + needle.size();
        }
    }
    std::vector<std::string> encounter_files() {
        std::vector<std::string> out;
        for (const auto& f : h.buffer_files()) {
            // The prefix separates encounter buffers from the session buffers that stand in the
            // same list of files.
            if (f.filename().string().starts_with("brindlex_encounter_")) out.push_back(f.filename().string());
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the log capture is in place
    // before the harness exists and outlasts it. Moving it below the harness would lose what is
    // logged while that is set up or torn down.
    test::LogCapture log;
    test::WatchHarness h;
    // Empty until the first feed; after that it carries over from one run of the line processor to
    // the next.
    std::optional<FileIdentity> identity;
};

// One test body for the whole table: the fixture gives every scenario a new log file and watcher,
// and the parameter gives its lines and expectations.
class Scenarios : public StateMachine, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, StatesEventsEntriesLogsAndTasks) {
    const Scenario& c = GetParam();
    // The links must be in place before the first line, because the handler decides on that line
    // whether to track, reject or start anything.
    link(c.links);
    feed_each(c.lines);
    EXPECT_EQ(describe(state()), c.state);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(activity(), c.activity);
    // This helper may stop at its first missing entry, but that returns from the helper alone, so
    // the tasks below are still compared.
    expect_logs_in_order(c.logs);
    EXPECT_EQ(describe_all(h.hooks->raid_starts()), c.starts);
    // Taking the dispatches moves them out of the hooks, so a second call in the same test would
    // not return them again. A dispatch also holds a registration on its session for as long as it
    // exists.
    EXPECT_EQ(describe_all(h.hooks->take_dispatches()), c.dispatches);
    EXPECT_EQ(describe_all(h.hooks->uploads()), c.uploads);
    EXPECT_EQ(describe_all(h.hooks->cards_off()), c.cards_off);
}

// The defaults are the fully working setup: not paused, live analysis, key analysis, API and
// advanced logging on, pull recording off. The other constants change one setting each, so a
// difference in outcome can be traced to it.
const Links kLive{};
const Links kPaused{.paused = true};
const Links kLiveOff{.live_analysis = false};
const Links kAnalyzeOff{.analyze_mplus = false};
const Links kNoApi{.api = false};
const Links kNotAdvanced{.advanced = false};

// Entering a zone opens a session without any event; raid_session_started comes with the first
// encounter, and only where a live session is wanted. An end counts when its encounter is the one
// being tracked: in StaleAndUnmatchedEncounterEnds three ends arrive, one before any start and one
// for the boss already replaced, so the count is 1. A new difficulty or instance ends the session
// and an unsupported one opens none. The name function at the end makes the scenario names part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    RaidAndDungeon, Scenarios,
    ::testing::Values(
        Scenario{"ZoneEntryEncounterKilledAndExit",
                 kLive,
                 {zone(2657, kPalace, 15), damage(1), start(2902, kUlgrax, 15, 20, 2657), damage(2),
                  end(2902, kUlgrax, 15, 20, true, 123456), zone(2552, "Khaz Algar", 0)},
                 "Idle",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20",
                  "encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=123456"},
                 {"event: Raid started: Nerub-ar Palace", "info: Raid ended: Nerub-ar Palace"},
                 {"INFO  Entered Raid zone: Nerub-ar Palace (2657) difficulty Heroic",
                  "INFO  Encounter started: Ulgrax the Devourer (Heroic)",
                  "INFO  Creating deferred Raid session for Nerub-ar Palace (zone_id: 2657)",
                  "INFO  Encounter KILLED: Ulgrax the Devourer (123456ms)",
                  "INFO  Exited raid zone: Nerub-ar Palace -> Khaz Algar - uploading immediately"},
                 {"deferred raid 'Nerub-ar Palace' zone 2657"},
                 {"'Ulgrax the Devourer' #0 raid session - lines 4"},
                 {"raid 'Nerub-ar Palace' encounters 1 raid lines 7"},
                 {}},
        Scenario{"EncounterFromIdleWithoutFightTime",
                 kLive,
                 {start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, false, std::nullopt)},
                 "Raid 'Raid' zone 2657 difficulty 15 encounters 1",
                 {"raid_session_started sessionId= zoneName=Raid zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20",
                  "encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=false durationMs=0"},
                 {"event: Raid started: Raid"},
                 {"INFO  Encounter started while idle - auto-starting Raid session (Raid)",
                  "INFO  Encounter WIPED: Ulgrax the Devourer (0ms)"},
                 {"start raid 'Raid' zone 2657 placeholder"},
                 {"'Ulgrax the Devourer' #0 raid session - lines 3"},
                 {},
                 {}},
        Scenario{"EncounterFromIdleNamedByTheTrackedZone",
                 kNotAdvanced,
                 // The zone entry is refused (no advanced logging yet) but
                 // remembered; the encounter opens the session under its name.
                 {zone(2657, kPalace, 15), combatant_info(), start(2902, kUlgrax, 15, 20, 2657)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 0 in 'Ulgrax the Devourer' from 0",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20"},
                 {"warn: Raid rejected: Nerub-ar Palace - enable advanced combat logging!",
                  "success: Advanced combat logging enabled", "event: Raid started: Nerub-ar Palace"},
                 {"WARN  Entered Raid but advanced logging not enabled - rejecting",
                  "INFO  Advanced logging detected",
                  "INFO  Encounter started while idle - auto-starting Raid session (Nerub-ar Palace)"},
                 {"start raid 'Nerub-ar Palace' zone 2657"},
                 {},
                 {},
                 {}},
        Scenario{"LfrEncounterInTheRememberedLfrZone",
                 kNotAdvanced,
                 {zone(2657, kPalace, 17), combatant_info(), start(2902, kUlgrax, 17, 25, 2657)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 17 encounters 0 in 'Ulgrax the Devourer' from 0",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=LFR groupSize=25"},
                 {"warn: Raid rejected: Nerub-ar Palace - enable advanced combat logging!",
                  "success: Advanced combat logging enabled", "event: Raid started: Nerub-ar Palace"},
                 {},
                 {"start raid 'Nerub-ar Palace' zone 2657"},
                 {},
                 {},
                 {}},
        Scenario{"LfrEncounterAfterAnotherDifficultyIsIgnored",
                 kNotAdvanced,
                 {zone(2657, kPalace, 15), combatant_info(), start(2902, kUlgrax, 17, 25, 2657)},
                 "Idle",
                 {},
                 {"warn: Raid rejected: Nerub-ar Palace - enable advanced combat logging!",
                  "success: Advanced combat logging enabled"},
                 {"INFO  Ignoring difficulty 17 encounter while idle without a matching LFR zone: Ulgrax the Devourer"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"UnknownAreaPlaceholderRenamedAndOutdoorNameIgnored",
                 kLive,
                 {zone(2552, "Isle of Dorn", 0), zone(2657, "UNKNOWN AREA", 16), zone(2657, kPalace, 16),
                  zone(2657, "Isle of Dorn", 16)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 16 encounters 0",
                 {},
                 {"info: Raid identified: Nerub-ar Palace"},
                 {"INFO  Zone name is 'UNKNOWN AREA' - using 'Raid' placeholder until corrective ZONE_CHANGE",
                  "INFO  Updating zone name from 'Raid' to 'Nerub-ar Palace'",
                  "INFO  Ignoring outdoor zone name 'Isle of Dorn' leaking into instance zone_id 2657"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"DifficultyChangeInTheSameRaidStartsASecondSession",
                 kLive,
                 {zone(2657, kPalace, 14), start(2902, kUlgrax, 14, 20, 2657), end(2902, kUlgrax, 14, 20, true, 1000),
                  zone(2657, kPalace, 15)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 0",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Normal groupSize=20",
                  "encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=1000"},
                 {"event: Raid started: Nerub-ar Palace", "info: Raid ended: Nerub-ar Palace (difficulty changed to Heroic)"},
                 {"INFO  Difficulty changed from Normal to Heroic in zone Nerub-ar Palace - ending session and starting new one",
                  "INFO  Entered Raid zone: Nerub-ar Palace (2657) at Heroic"},
                 {"deferred raid 'Nerub-ar Palace' zone 2657"},
                 {"'Ulgrax the Devourer' #0 raid session - lines 3"},
                 {"raid 'Nerub-ar Palace' encounters 1 raid lines 5"},
                 {}},
        Scenario{"AnotherTrackedInstanceEndsAndOpensAnUntrackedOneOnlyEnds",
                 kLive,
                 {zone(2657, kPalace, 15), zone(2669, "City of Threads", 8), zone(2660, "Ara-Kara", 205)},
                 "Idle",
                 {},
                 {"info: Raid ended: Nerub-ar Palace (entered City of Threads)",
                  "info: Dungeon ended: City of Threads (entered Ara-Kara)"},
                 {"INFO  Zone changed from Nerub-ar Palace (2657) to City of Threads (2669) - ending session",
                  "INFO  Entered Dungeon zone: City of Threads (2669) at Mythic+",
                  "INFO  Zone changed from City of Threads (2669) to Ara-Kara (2660) - ending session"},
                 {},
                 {},
                 {"raid 'Nerub-ar Palace' encounters 0 raid lines 3", "raid 'City of Threads' encounters 0 dungeon lines 3"},
                 {}},
        Scenario{"NormalDungeonFromIdleWithAnalyzeOffStaysLocal",
                 kAnalyzeOff,
                 {start(2387, "Avanoxx", 1, 5, 2660), end(2387, "Avanoxx", 1, 5, true, 90000),
                  zone(2552, "Isle of Dorn", 0)},
                 "Idle",
                 {"encounter_ended encounterName=Avanoxx encounterId=2387 success=true durationMs=90000"},
                 {"info: Dungeon ended: Dungeon"},
                 {"INFO  Analyze M+ disabled - tracking dungeon for auto-upload only",
                  "INFO  Exited dungeon zone: Dungeon -> Isle of Dorn - uploading immediately"},
                 {},
                 {},
                 {"raid 'Dungeon' encounters 1 dungeon lines 4"},
                 {"live true analyze false dungeon true"}},
        Scenario{"LiveAnalysisOffTracksForAutoUploadOnly",
                 kLiveOff,
                 {start(2902, kUlgrax, 16, 20, 2657), end(2902, kUlgrax, 16, 20, true, 5)},
                 "Raid 'Raid' zone 2657 difficulty 16 encounters 1",
                 {"encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=5"},
                 {},
                 {"INFO  Live analysis disabled - tracking session for auto-upload only"},
                 {},
                 {},
                 {},
                 {"live false analyze true dungeon false"}},
        Scenario{"PausedEncounterIsNotUploadedButCounted",
                 kPaused,
                 {zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 7)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 1",
                 {"encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20",
                  "encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=7"},
                 {},
                 {"INFO  Uploads paused - skipping encounter upload for Ulgrax the Devourer"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"PausedEncounterFromIdle",
                 Links{.live_analysis = false, .paused = true},
                 {start(2902, kUlgrax, 15, 20, 2657)},
                 "Raid 'Raid' zone 2657 difficulty 15 encounters 0 in 'Ulgrax the Devourer' from 0",
                 {},
                 {},
                 {"INFO  Uploads paused - tracking encounter locally without upload",
                  "INFO  Live analysis disabled - tracking session for auto-upload only"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"WithoutApiNoLiveSessionStarts",
                 kNoApi,
                 {start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 7)},
                 "Raid 'Raid' zone 2657 difficulty 15 encounters 1",
                 {"raid_session_started sessionId= zoneName=Raid zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20",
                  "encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=7"},
                 {"event: Raid started: Raid"},
                 {},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"StaleAndUnmatchedEncounterEnds",
                 kLive,
                 {zone(2657, kPalace, 15), end(2902, kUlgrax, 15, 20, true, 1), start(2902, kUlgrax, 15, 20, 2657),
                  start(2917, kHorror, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 1),
                  end(2917, kHorror, 15, 20, false, 2)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 1",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20",
                  "encounter_started encounterName=The Bloodbound Horror encounterId=2917 difficulty=Heroic groupSize=20",
                  "encounter_ended encounterName=The Bloodbound Horror encounterId=2917 success=false durationMs=2"},
                 {"event: Raid started: Nerub-ar Palace"},
                 {"WARN  Ignoring ENCOUNTER_END with no active encounter: 2902",
                  "WARN  Ignoring stale ENCOUNTER_END 2902 difficulty 15 group 20 while tracking 2917 difficulty 15 group 20",
                  "INFO  Encounter WIPED: The Bloodbound Horror (2ms)"},
                 {"deferred raid 'Nerub-ar Palace' zone 2657"},
                 // A stale end is not one of the encounter's lines.
                 {"'The Bloodbound Horror' #0 raid session - lines 3"},
                 {},
                 {}},
        Scenario{"EncounterOfAnotherDifficultyCompletesTheSessionAndOpensTheNext",
                 kLive,
                 {zone(2657, kPalace, 15), start(2902, kUlgrax, 16, 20, 2657)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 16 encounters 0 in 'Ulgrax the Devourer' from 0",
                 {"raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false",
                  "encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Mythic groupSize=20"},
                 {"event: Raid started: Nerub-ar Palace"},
                 {"INFO  Encounter identity changed - completing Nerub-ar Palace before the new boss",
                  "INFO  Encounter started while idle - auto-starting Raid session (Nerub-ar Palace)"},
                 {"start raid 'Nerub-ar Palace' zone 2657"},
                 {},
                 // The new boss's line belongs to the next session.
                 {"raid 'Nerub-ar Palace' encounters 0 raid lines 2"},
                 {}},
        Scenario{"NamesWithCommasAndNonAsciiText",
                 kLive,
                 {zone(2162, kTorghast, 15), start(2401, "Çelik, der Wächter", 15, 5, 2162),
                  end(2401, "Çelik, der Wächter", 15, 5, true, 42)},
                 "Raid 'Torghast, Tower of the Damned' zone 2162 difficulty 15 encounters 1",
                 {"raid_session_started sessionId= zoneName=Torghast, Tower of the Damned zoneId=2162 isDungeon=false",
                  "encounter_started encounterName=Çelik, der Wächter encounterId=2401 difficulty=Heroic groupSize=5",
                  "encounter_ended encounterName=Çelik, der Wächter encounterId=2401 success=true durationMs=42"},
                 {"event: Raid started: Torghast, Tower of the Damned"},
                 {"INFO  Encounter KILLED: Çelik, der Wächter (42ms)"},
                 {"deferred raid 'Torghast, Tower of the Damned' zone 2162"},
                 {"'Çelik, der Wächter' #0 raid session - lines 3"},
                 {},
                 {}},
        Scenario{"HeaderAfterAReloadIsNoSessionLine",
                 kLive,
                 {zone(2657, kPalace, 15), header_line(), damage(1)},
                 "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 0",
                 {},
                 {},
                 {"INFO  Updated buffer headers from COMBAT_LOG_VERSION in stream"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"UnsupportedDifficultiesAreSkipped",
                 kLive,
                 {zone(2660, "Ara-Kara", 205), start(2387, "Avanoxx", 198, 5, 2660)},
                 "Idle",
                 {},
                 {},
                 {"INFO  Skipping unsupported difficulty 205: Ara-Kara (Follower)",
                  "INFO  Skipping encounter with unsupported difficulty 198: Avanoxx (Unknown)"},
                 {},
                 {},
                 {},
                 {}},
        Scenario{"RaidEntryWithoutAdvancedLoggingIsRejected",
                 kNotAdvanced,
                 {zone(2657, kPalace, 15)},
                 "Idle",
                 {},
                 {"warn: Raid rejected: Nerub-ar Palace - enable advanced combat logging!"},
                 {"WARN  Entered Raid but advanced logging not enabled - rejecting"},
                 {},
                 {},
                 {},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateMachine, AdvancedLoggingRequiredEventNamesTheZone) {
    link(kNotAdvanced);
    feed({zone(2657, kPalace, 15)});
    const auto required = h.shell->events_named("advanced-logging-required");
    // This has to be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(required.size(), 1u);
    // The payload is compared as a whole, so an extra or missing field fails as well as a wrong
    // zone name.
    EXPECT_EQ(required[0].payload, (Json{{"message", "Advanced combat logging required"}, {"zoneName", kPalace}}));
}

TEST_F(StateMachine, EncounterLinesStartWithTheStandingWorldMarkers) {
    link(kLive);
    // Kept in a variable because the same text is expected again among the encounter's lines,
    // although it was written before the encounter started.
    const std::string kept = marker_placed(1);
    // Marker 2 is placed and taken away again, so only marker 1 still stands at the start. The
    // zone line in the middle of the pull repeats the current zone and checks that such a line
    // stays out of the encounter.
    feed({zone(2657, kPalace, 15), marker_placed(2), marker_removed(2), kept,
          start(2902, kUlgrax, 15, 20, 2657), damage(1), zone(2657, kPalace, 15),
          end(2902, kUlgrax, 15, 20, true, 9)});
    const auto dispatches = h.hooks->take_dispatches();
    ASSERT_EQ(dispatches.size(), 1u);
    // Order counts: header, standing marker, start, damage, end. Neither marker 2's two lines nor
    // either zone line may appear.
    EXPECT_EQ(dispatches[0].lines, (std::vector<std::string>{header_line(), kept, start(2902, kUlgrax, 15, 20, 2657), damage(1),
                                                               end(2902, kUlgrax, 15, 20, true, 9)}));
}

TEST_F(StateMachine, EncounterBufferLivesFromStartToEndAndNoneOutlivesAStop) {
    link(kLive);
    feed({zone(2657, kPalace, 15)});
    // Entering the zone opens the session's buffer but not an encounter's.
    EXPECT_TRUE(encounter_files().empty());
    feed({start(2902, kUlgrax, 15, 20, 2657)});
    EXPECT_EQ(encounter_files().size(), 1u);
    feed({end(2902, kUlgrax, 15, 20, true, 9)});
    // The encounter's file is gone as soon as the end line is handled, even though its dispatch
    // has not been taken from the hooks. The dispatch carries its own copy of the lines.
    EXPECT_TRUE(encounter_files().empty());
    // This second pull is left open on purpose, to reach the case where no end line arrives.
    feed({start(2917, kHorror, 15, 20, 2657)});
    EXPECT_EQ(encounter_files().size(), 1u);
    // Leaving the instance mid-pull drops the encounter's buffer with the session.
    feed({zone(2552, "Khaz Algar", 0)});
    EXPECT_TRUE(h.buffer_files().empty());

    // The state is idle here, so this single start line opens the session and the encounter
    // together, which gives two files.
    feed({start(2902, kUlgrax, 15, 20, 2657)});
    EXPECT_EQ(h.buffer_files().size(), 2u);  // the session's and the encounter's
    // A stop in the middle of a pull has to remove both files and return the state to idle; a file
    // left behind would outlive the session it belongs to.
    h.stop();
    EXPECT_TRUE(h.buffer_files().empty());
    EXPECT_TRUE(is_idle(state()));
}

// The buffer of an open raid or dungeon carries the note of what its upload
// needs (zone, live id, kind, completed encounters, header lines), kept in
// step by the lines that change it, and gone with the buffer.
TEST_F(StateMachine, AnOpenSessionsBufferCarriesTheNoteOfItsUpload) {
    link(kLive);
    // Finds the one note and checks that it lies beside the raid buffer before reading it. It is
    // called again after each change, so every comparison reads the file from disk and not a
    // remembered value.
    auto note = [&]() -> SessionLogNoteFile {
        const auto files = h.note_files();
        const auto buffer = pieces().raid_buffer->lock()->path;
        // The order protects the accesses: the list has exactly one entry before its first is
        // read, and the buffer has a path before that is dereferenced.
        if (files.size() != 1 || !buffer || files[0] != session_log_note_path(*buffer)) {
            // An ASSERT cannot be used in a lambda that returns a value. This records the failure
            // and goes on with an empty note, which the caller's comparison then fails on too.
            ADD_FAILURE() << "not one note beside the session's buffer";
            return {};
        }
        // value() throws if the note cannot be read, so an unreadable note fails the test instead
        // of passing as an empty one.
        return read_session_log_note(files[0]).value();
    };
    feed({zone(2657, kPalace, 15)});
    // In order: zone name, live id, a field left empty in this test, dungeon flag and completed
    // encounters, followed by two more that stay empty. The raid has just been entered, so the id
    // is missing and the count is 0.
    EXPECT_EQ(note().note, (SessionLogNote{kPalace, std::nullopt, std::nullopt, false, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(note().header_lines, std::vector<std::string>{header_line()});

    // The live id, once the state has it, and the completed encounters.
    std::get<session::Raid>(*pieces().session_state->lock()).session_id = "live-9";
    // The live id was written straight into the state, which does not touch the file. These lines
    // are what bring the note up to date, with the id and with a count that goes from 0 to 1.
    feed({start(2902, kUlgrax, 15, 20, 2657), damage(1), end(2902, kUlgrax, 15, 20, true, 9)});
    EXPECT_EQ(note().note, (SessionLogNote{kPalace, "live-9", std::nullopt, false, 1, std::nullopt, std::nullopt}));
    // One buffer file remains, the session's, because the encounter's was removed at its end.
    EXPECT_EQ(h.buffer_files().size(), 1u) << "an encounter's buffer has no note";

    // A corrected zone name and new header lines in the stream.
    const std::string rotated = header_line("22", "1", "11.1.8");
    // Same zone id and difficulty under another name is a correction, so the session goes on and
    // its note is renamed. A different difficulty here would end the session instead.
    feed({zone(2657, "Palace of Nerub-ar", 15), rotated});
    EXPECT_EQ(note().note.zone_name, "Palace of Nerub-ar");
    // The new header replaces the old one; the note does not collect both.
    EXPECT_EQ(note().header_lines, std::vector<std::string>{rotated});

    // Ended, its note goes with its buffer; a dungeon's note says so.
    feed({zone(2552, "Khaz Algar", 0)});
    EXPECT_TRUE(h.note_files().empty());
    // Idle again after the exit, so this zone line opens a new session, this time a dungeon, with
    // a new note.
    feed({zone(2662, "The Dawnbreaker", 23)});
    EXPECT_TRUE(note().note.is_dungeon);
    h.stop();
    EXPECT_TRUE(h.note_files().empty());
}

TEST_F(StateMachine, EncounterStartInARaidRecordsWhereItStarted) {
    link(kLive);
    feed({zone(2657, kPalace, 15)});
    // The instance id 3000 differs from the zone's 2657 on purpose, to show which of the two the
    // session keeps.
    const std::string line = start(2902, kUlgrax, 15, 20, 3000);
    // Fed separately, so the start line is the last thing in the file when the size is compared
    // below.
    feed({line});
    const auto raid = std::get<session::Raid>(state());
    // The lines below dereference the encounter, so the test must stop here if there is none.
    ASSERT_TRUE(raid.current_encounter);
    // Despite its name the value is a position in the log file, namely the file's size with the
    // start line included, and not a line number.
    EXPECT_EQ(raid.current_encounter->start_line, h.file_size());
    // The session's zone id moves to the instance named by the encounter, while the identity keeps
    // both numbers, 2657 from the zone line and 3000 from the start line.
    EXPECT_EQ(raid.zone_id, 3000);
    EXPECT_EQ(raid.instance_identity, (InstanceIdentity{2657, 3000}));
    // The session's text id is its binding's.
    EXPECT_EQ(pieces().session_id_text->snapshot(), *raid.capture_session.client_session_id);
}

TEST_F(StateMachine, EachNewSessionGetsItsOwnBinding) {
    link(kLive);
    feed({zone(2657, kPalace, 14)});
    // Copied out before the next feed, because the change of difficulty replaces the session that
    // holds it.
    const auto first = std::get<session::Raid>(state()).capture_session;
    feed({zone(2657, kPalace, 15)});
    const auto second = std::get<session::Raid>(state()).capture_session;
    EXPECT_FALSE(first.same_binding(second));
    // The ended session must be uploaded under its own binding. If it took the current one, its
    // upload would be tied to the session that replaced it. at(0) throws if there was no upload.
    EXPECT_EQ(h.hooks->uploads().at(0).session.binding, first);
}

TEST_F(StateMachine, OneLiveSessionStartWhileTheFirstIsInFlight) {
    link(kLive);
    // Two encounters in one session. The first asks for the live session; nothing in this test
    // completes that request, so the second finds it still in flight and must not ask again.
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 1),
          start(2917, kHorror, 15, 20, 2657)});
    EXPECT_EQ(h.hooks->raid_starts().size(), 1u);
    EXPECT_TRUE(pieces().session_start_in_flight->load());
}

TEST_F(StateMachine, SessionsThatStartNoLiveSessionAreResolved) {
    link(kAnalyzeOff);
    feed({start(2387, "Avanoxx", 1, 5, 2660)});
    const auto binding = std::get<session::Raid>(state()).capture_session;
    // With key analysis off this dungeon gets no live session. The binding is marked as resolved
    // at once, so work that waits for a live id does not wait for one that will not come.
    EXPECT_TRUE(binding.state->lock()->remote_session_resolution_complete);
}

TEST_F(StateMachine, EncounterUploadHoldsAnInflightRegistrationOnTheSession) {
    link(kLive);
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 1)});
    const auto binding = std::get<session::Raid>(state()).capture_session;
    // The count goes up when the encounter is dispatched, before anything has been uploaded, so
    // the session can tell that an upload is still outstanding.
    EXPECT_EQ(binding.state->lock()->pending_live_uploads, 1u);
    // Not const, because the dispatches are destroyed further down while the test is still
    // looking.
    auto dispatches = h.hooks->take_dispatches();
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_EQ(dispatches[0].binding, binding);
    // Destroying the dispatch releases its registration, and the count returns from 1 to 0.
    // Holding on to a dispatch therefore keeps the session's upload pending.
    dispatches.clear();
    EXPECT_EQ(binding.state->lock()->pending_live_uploads, 0u);
}

TEST_F(StateMachine, UntilTheLifecycleIsBuiltAnEndedSessionStillGoesBackToIdle) {
    link(kLive);
    // Appended directly and not through feed, since feed builds its own context and the hooks have
    // to be replaced in this one.
    h.append(zone(2657, kPalace, 15) + "\n" + zone(2552, "Khaz Algar", 0) + "\n");
    WatchContext ctx = h.context();
    // Only this context gets the other hooks, and it must happen before the lines are processed,
    // as ending the session is what calls them.
    ctx.hooks = make_unbuilt_session_hooks();
    ASSERT_TRUE(process_log_lines(ctx, h.log_path(), &identity));
    // The return to idle must not depend on the upload hook doing its work, or the watcher would
    // stay in a session that has ended.
    EXPECT_TRUE(is_idle(state()));
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::log_watcher", "upload_finished_session is not built yet; nothing was done"));
}

// --- raid content ends a key ---------------------------------------------------

class KeyEndedByRaidContent : public StateMachine {
protected:
    // Puts the watcher into a running key by writing the state directly, without any log lines
    // that would start one. Pass an id for a key with a live session, or nothing for a key without
    // one.
    void open_key(std::optional<std::string> session_id) {
        link(kLive);
        // Runs the line processor over what already stands in the log before the key is put in
        // place, so nothing from before the key is read as part of it.
        feed({});
        auto p = pieces();
        // The damage line becomes the first line of the key's buffer.
        // AWholeRunClaimIsSealedWithTheKeysLines expects it right after the header.
        open_session_buffer(p.mplus_buffer, "mplus", damage(1));
        session::MythicPlus key;
        key.session_id = std::move(session_id);
        key.dungeon_name = "City of Threads";
        key.zone_id = 2669;
        key.key_level = 12;
        // Kept from the key before it is stored, so that tests can still compare it after the key
        // has ended and its state is gone.
        binding = key.capture_session;
        *p.session_state->lock() = key;
    }
    BindingHandle binding;
};

TEST_F(KeyEndedByRaidContent, HeroicRaidZoneEndsTheKeyAndOpensTheRaidFromTheSameLine) {
    open_key("live-7");
    // The damage line opens the key's pull 1, so there is something to close when the raid line
    // arrives. One line from one enemy explains the logged 1 enemies, 1 lines and 0ms.
    feed({damage(1, "21:00:10.000"), zone(2657, kPalace, 15)});
    // A single zone line does two things: it ends the key and is then handled again as the entry
    // into the raid. If it were used up by the first, the raid would go untracked.
    EXPECT_EQ(describe(state()), "Raid 'Nerub-ar Palace' zone 2657 difficulty 15 encounters 0");
    EXPECT_EQ(activity(), std::vector<std::string>{"info: M+ ended: City of Threads +12 (raid content detected)"});
    expect_logs_in_order({"INFO  Raid content while tracking City of Threads +12 \u2014 the key is over; ending the "
                          "M+ session",
                          "INFO  Entered Raid zone: Nerub-ar Palace (2657) difficulty Heroic"});
    const auto abandoned = h.hooks->closes();
    ASSERT_EQ(abandoned.size(), 1u);
    // The live session is closed as an abandoned key, and no key is stored, because the run was
    // left without finishing.
    EXPECT_EQ(abandoned[0].closing, watcher::LiveSessionClosing::CompleteAbandonedKey);
    EXPECT_EQ(abandoned[0].session_id, "live-7");
    EXPECT_EQ(abandoned[0].binding, binding);
    EXPECT_FALSE(pieces().mplus_buffer->lock()->path);
    // The key's open pull is closed without an event, and the tracker starts afresh.
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::pull_tracker", "Closed pull 1 with 1 enemies, 1 lines, duration 0ms"));
    // The list of pulls is empty again while the count of closed ones stays at 1, so the pull was
    // closed and not merely thrown away.
    EXPECT_TRUE(pieces().pull_tracker->lock()->pulls.empty());
    EXPECT_EQ(pieces().pull_tracker->lock()->closed_count, 1u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(h.hooks->stored_keys().empty());
}

TEST_F(KeyEndedByRaidContent, LfrEncounterInTheKeysLfrZoneEndsItAndOpensASession) {
    open_key(std::nullopt);
    // The zone line with difficulty 17 is remembered, and the encounter with the same difficulty
    // in that zone then counts as raid content. From idle,
    // LfrEncounterAfterAnotherDifficultyIsIgnored shows the opposite case, where the remembered
    // zone has difficulty 15.
    feed({zone(2657, kPalace, 17), start(2902, kUlgrax, 17, 25, 2657)});
    // The key's own LFR memory tells raid content; the session opens from
    // idle on the same line.
    EXPECT_EQ(describe(state()),
              "Raid 'Nerub-ar Palace' zone 2657 difficulty 17 encounters 0 in 'Ulgrax the Devourer' from 0");
    EXPECT_TRUE(h.hooks->closes().empty());  // no live session to complete
}

TEST_F(KeyEndedByRaidContent, DungeonLinesLeaveTheKeyAlone) {
    open_key(std::nullopt);
    // Both lines use the key's own zone 2669 and difficulty 8, as a dungeon run would write them.
    // Neither may end the key or be turned into a dungeon session.
    feed({zone(2669, "City of Threads", 8), start(2907, "Izo", 8, 5, 2669)});
    EXPECT_EQ(describe(state()), "Key 'City of Threads' +12");
    EXPECT_TRUE(activity().empty());
}

// --- pull recordings ----------------------------------------------------------

void state_machine_put_claim(std::int64_t start_ms, bool armed) {
    // Writes the claim straight into the process-wide slot, replacing whatever was there. An
    // unarmed claim stands for a single pull and an armed one for the whole run. The fixture's
    // destructor clears the slot.
    capture::lock_capture_arm_state()->claim =
        capture::CaptureClaim{"rec-1", "Ulgrax", capture::PullIdentity{"client", 2902, 15, 1}, start_ms, armed};
}

// For lines with a readable time only: the result is dereferenced without a check, which is
// undefined for a line without one.
std::int64_t ms_of(const std::string& line) { return *log_line_utc_ms(line); }

TEST_F(StateMachine, EncounterEndSealsThePendingClaimWithTheEncountersLines) {
    link(kLive);
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657)});
    // Placed after the start line. With kLive recording is off, so the start made no claim of its
    // own that could be mistaken for this one.
    state_machine_put_claim(1, false);
    // A time other than the default, so that the comparison of end_ms proves it was taken from
    // this line.
    const std::string ending = end(2902, kUlgrax, 15, 20, true, 9, "21:04:00.250");
    feed({ending});
    const auto seals = h.hooks->seals();
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0].recording_id, "rec-1");
    EXPECT_EQ(seals[0].pull_identity, (capture::PullIdentity{"client", 2902, 15, 1}));
    EXPECT_EQ(seals[0].kind, ClipKind::Pull);
    // The start is the claim's own 1, not the time of the encounter's start line: sealing keeps
    // what the claim says.
    EXPECT_EQ(seals[0].start_ms, 1);
    EXPECT_EQ(seals[0].end_ms, ms_of(ending));
    // The sealed lines come from the encounter's buffer, so the zone line is missing, while the
    // ending line is already in it. The seal must therefore happen after the end is buffered and
    // before the buffer is removed.
    EXPECT_EQ(seals[0].lines, (std::vector<std::string>{header_line(), start(2902, kUlgrax, 15, 20, 2657), ending}));
    // The seal carries the session's binding: the recording takes its live id.
    EXPECT_EQ(seals[0].capture_session, std::get<session::Raid>(state()).capture_session);
}

TEST_F(StateMachine, EncounterEndWithoutATimeSealsAtTheClaimsStart) {
    link(kLive);
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657)});
    state_machine_put_claim(77, false);
    // The time cannot be read, but the line is still handled as the encounter's end. The claim
    // must not stay open for that, and its end falls back to its start, 77.
    feed({"6/14/2025 99:99:99.000-4  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",15,20,1,9"});
    ASSERT_EQ(h.hooks->seals().size(), 1u);
    EXPECT_EQ(h.hooks->seals()[0].end_ms, 77);
}

TEST_F(StateMachine, LeavingTheInstanceMidPullSealsWithTheLastBufferedTime) {
    link(kLive);
    // Later than the zone line that follows, which carries the default 21:00:00.000, so the two
    // possible end times cannot be confused.
    const std::string last = damage(1, "21:02:30.500");
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), last});
    state_machine_put_claim(1, false);
    feed({zone(2552, "Khaz Algar", 0)});
    const auto seals = h.hooks->seals();
    ASSERT_EQ(seals.size(), 1u);
    // The pull ended with its last line and not with the zone change, which may come long
    // afterwards. The zone line is not among the sealed lines either.
    EXPECT_EQ(seals[0].end_ms, ms_of(last));
    EXPECT_EQ(seals[0].lines.back(), last);
    // The session ends on the same line, so the binding has to be handed to the seal before the
    // state goes back to idle.
    EXPECT_TRUE(seals[0].capture_session.has_value());
}

TEST_F(StateMachine, EncounterEndWithoutAnEncounterSealsAtItsOwnTime) {
    link(kLive);
    feed({zone(2657, kPalace, 15)});
    state_machine_put_claim(1, false);
    const std::string ending = end(2902, kUlgrax, 15, 20, true, 9, "21:05:00.000");
    // As an encounter end this line is ignored, since none is being tracked, but a claim that is
    // still open is sealed by it all the same.
    feed({ending});
    ASSERT_EQ(h.hooks->seals().size(), 1u);
    EXPECT_EQ(h.hooks->seals()[0].end_ms, ms_of(ending));
    // No encounter buffer: the header alone.
    EXPECT_EQ(h.hooks->seals()[0].lines, std::vector<std::string>{header_line()});
}

TEST_F(StateMachine, WithoutAClaimNothingIsSealed) {
    link(kLive);
    // Covers both ways out of a pull, a regular end and leaving the instance, to show that neither
    // makes up a recording when no claim is open.
    feed({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 9),
          start(2917, kHorror, 15, 20, 2657), zone(2552, "Khaz Algar", 0)});
    EXPECT_TRUE(h.hooks->seals().empty());
}

TEST_F(KeyEndedByRaidContent, APerPullClaimOutlivesTheKey) {
    open_key(std::nullopt);
    // Unarmed, so the claim belongs to one pull. The end of the key must leave it in its slot for
    // whatever ends that pull.
    state_machine_put_claim(1, false);
    feed({zone(2657, kPalace, 15)});
    EXPECT_TRUE(h.hooks->seals().empty());
    EXPECT_TRUE(capture::capture_arm_has_claim());
}

TEST_F(KeyEndedByRaidContent, AWholeRunClaimIsSealedWithTheKeysLines) {
    open_key(std::nullopt);
    state_machine_put_claim(1, true);
    // Given a time of its own so that the end of the run can be told from the key's damage line at
    // 21:02.
    const std::string raid_zone = zone(2657, kPalace, 15, "21:09:00.000");
    feed({raid_zone});
    const auto seals = h.hooks->seals();
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0].kind, ClipKind::Run);
    // The run lasts until the raid line, although that line is not among the sealed ones: it gives
    // the end time but belongs to the next session.
    EXPECT_EQ(seals[0].end_ms, ms_of(raid_zone));
    EXPECT_EQ(seals[0].lines, (std::vector<std::string>{header_line(), damage(1)}));
    EXPECT_FALSE(capture::capture_arm_has_claim());
}

// --- claims -----------------------------------------------------------------

const Links kRecording{.record_pulls = true};

// A harness of its own for each case of a table.
struct ClaimScene {
    // Takes the wish to record and the running game first, then sets up the handler, path and
    // links as the fixture does. Everything is ready before the first line.
    ClaimScene(const Links& links, bool game_running) : wanted(game_running) {
        h.lines.on_line(handle_session_line);
        *h.watcher->lock()->watched_path->lock() = h.log_path();
        test::link_session(h, links);
    }
    void feed_each(const std::vector<std::string>& lines) {
        // Written and processed line by line, so a second boss meets a state in which the first
        // has already been handled.
        for (const auto& line : lines) {
            h.append(line + "\n");
            WatchContext ctx = h.context();
            ASSERT_TRUE(process_log_lines(ctx, h.log_path(), &identity));
        }
    }
    SessionState state() { return h.watcher->lock()->pieces().session_state->snapshot(); }

    // Declared before the harness, so it is in effect while the harness is built and until after
    // it is destroyed.
    test::PullRecordingWanted wanted;
    test::WatchHarness h;
    std::optional<FileIdentity> identity;
};

// A boss encounter's start inside a raid or dungeon session claims its
// recording when pull recording is wanted, and nowhere else.
TEST(StateMachineClaims, ABossStartClaimsItsRecordingOnlyInsideASessionWithRecordingWanted) {
    struct ClaimCase {
        const char* name;
        Links links;
        bool game_running;
        std::vector<std::string> lines;
        std::optional<std::string> label;  // none: no claim
        // The defaults let the cases without a claim stop after the empty label; these numbers are
        // not looked at for them.
        std::int32_t encounter_id = 0;
        std::int32_t difficulty = 0;
        std::uint32_t encounter_idx = 0;
    };
    // The first three cases make a claim: a boss in a raid already entered, a second boss whose
    // index is 1 because one encounter was completed, and a dungeon boss whose start opens the
    // session itself. The others each lack one condition: the setting, the running game, or a
    // session to belong to.
    const ClaimCase cases[] = {
        {"a raid boss", kRecording, true, {zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657)}, kUlgrax,
         2902, 15, 0},
        {"the second boss of the night", kRecording, true,
         {zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), end(2902, kUlgrax, 15, 20, true, 9),
          start(2917, kHorror, 15, 20, 2657, "21:05:00.000")},
         kHorror, 2917, 15, 1},
        {"a dungeon boss starting its session", kRecording, true, {start(2387, "Izo", 2, 5, 2669)}, "Izo", 2387, 2, 0},
        {"recording off", kLive, true, {zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657)}, std::nullopt},
        {"no game running", kRecording, false, {zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657)},
         std::nullopt},
        {"a world boss outdoors", kRecording, true,
         {zone(2552, "Khaz Algar", 0), start(2985, "Kordac", 172, 40, std::nullopt)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure message, which would otherwise give the same line for
        // every case.
        SCOPED_TRACE(c.name);
        ClaimScene scene(c.links, c.game_running);
        scene.feed_each(c.lines);
        const auto claims = scene.h.hooks->claims();
        if (!c.label) {
            EXPECT_TRUE(claims.empty());
            // Checked apart from the recorded claims, because the slot could be filled without the
            // hook having been told.
            EXPECT_FALSE(capture::capture_arm_has_claim());
        } else {
            ASSERT_FALSE(claims.empty());
            const auto raid = std::get<session::Raid>(scene.state());
            // The last claim is the one to check: the case with two bosses makes two, and the
            // expected values are those of the second.
            const capture::CaptureClaim& claim = claims.back().claim;
            EXPECT_EQ(claim.encounter_label, *c.label);
            // The identity ties the claim to one pull of one session: session id, encounter,
            // difficulty and the number of encounters completed before it. For the second boss
            // that is 2917, 15 and 1.
            EXPECT_EQ(claim.pull_identity, (capture::PullIdentity{*raid.capture_session.client_session_id,
                                                                  c.encounter_id, c.difficulty, c.encounter_idx}));
            // The start is the time of the boss's own line, so a case that expects a claim must
            // have that line last.
            EXPECT_EQ(claim.start_ms, ms_of(c.lines.back()));
            EXPECT_FALSE(claim.armed);
            EXPECT_EQ(claims.back().binding, raid.capture_session);
            EXPECT_EQ(capture::lock_capture_arm_state()->claim->recording_id, claim.recording_id);
            // It waits for the session's live id with the session's recordings.
            EXPECT_EQ(raid.capture_session.state->lock()->recording_ids.back(), claim.recording_id);
        }
    }
}

// The claim made at a boss's start is the one its end seals.
TEST_F(StateMachine, TheBossEndSealsTheClaimItsStartMade) {
    // Has to live until the end of the test, since the wish to record is looked up when the boss
    // starts.
    test::PullRecordingWanted wanted;
    link(kRecording);
    const std::string ending = end(2902, kUlgrax, 15, 20, false, 9);
    feed_each({zone(2657, kPalace, 15), start(2902, kUlgrax, 15, 20, 2657), ending});
    ASSERT_EQ(h.hooks->claims().size(), 1u);
    const auto seals = h.hooks->seals();
    ASSERT_EQ(seals.size(), 1u);
    // The same recording id at both ends shows that the end sealed the existing claim and did not
    // make a new one.
    EXPECT_EQ(seals[0].recording_id, h.hooks->claims()[0].claim.recording_id);
    EXPECT_EQ(seals[0].start_ms, ms_of(start(2902, kUlgrax, 15, 20, 2657)));
    EXPECT_EQ(seals[0].end_ms, ms_of(ending));
    EXPECT_FALSE(capture::capture_arm_has_claim());
}

// A boss that starts while the last one never ended seals the last one's
// claim with its lines, ending where the new boss starts.
TEST_F(StateMachine, AClaimThatNeverSawItsEndIsSealedAtTheNextBossStart) {
    test::PullRecordingWanted wanted;
    link(kRecording);
    const std::string first = start(2902, kUlgrax, 15, 20, 2657);
    // The later time is what the first recording must end at, since its own end line does not
    // come.
    const std::string second = start(2917, kHorror, 15, 20, 2657, "21:06:00.000");
    feed_each({zone(2657, kPalace, 15), first, damage(1), second});
    const auto claims = h.hooks->claims();
    // One claim for each start, so the first pull's missing end does not keep the second from
    // being recorded.
    ASSERT_EQ(claims.size(), 2u);
    const auto seals = h.hooks->seals();
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0].recording_id, claims[0].claim.recording_id);
    EXPECT_EQ(seals[0].kind, ClipKind::Pull);
    EXPECT_EQ(seals[0].end_ms, ms_of(second));
    // The second start line gives the first recording its end time but is not one of its lines.
    // The old buffer must be sealed before the new encounter begins to fill its own.
    EXPECT_EQ(seals[0].lines, (std::vector<std::string>{header_line(), first, damage(1)}));
    EXPECT_EQ(seals[0].capture_session, std::get<session::Raid>(state()).capture_session);
    // After the change the slot holds the second claim. Sealing the first one must happen before
    // this is stored, or it would be overwritten.
    EXPECT_EQ(capture::lock_capture_arm_state()->claim->recording_id, claims[1].claim.recording_id);
}

TEST(SealEndTime, FallsBackInOrderAndNeverEndsBeforeTheStart) {
    ManualClock clock;
    const std::string timed = damage(1, "21:02:00.000");
    const std::int64_t t = *log_line_utc_ms(timed, clock);
    // The line without a time comes last, so the search has to go back past it to the one before.
    const std::vector<std::string> lines{timed, "garbage"};
    struct Case {
        const char* name;
        std::int64_t start;
        std::optional<std::string> current;
        std::vector<std::string> lines;
        std::int64_t expected;
    };
    // The largest value is the edge case: raising the end to one past this start would overflow.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A start of t + 5 with a line at t gives t + 6, one millisecond past the start, so a
    // recording does not end before it begins. With the largest start there is nothing above it,
    // and the end stays equal to it.
    for (const Case& c : std::vector<Case>{
             {"current line", 0, timed, {}, t},
             {"last timed buffered line", 0, std::string("no time here"), lines, t},
             {"raised past the start", t + 5, timed, {}, t + 6},
             {"largest start stays", max, timed, {}, max},
         }) {
        EXPECT_EQ(seal_end_time_ms(clock, c.start, c.current, c.lines), c.expected) << c.name;
    }
    // Nothing with a time: the clock's time, past the start.
    EXPECT_EQ(seal_end_time_ms(clock, 5, std::nullopt, {}), std::max<std::int64_t>(clock.unix_ms(), 6));
}

}  // namespace
}  // namespace brindlex::watcher
