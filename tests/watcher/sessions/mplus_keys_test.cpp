/*
 * Feeds combat log lines to the session line handler and checks what a Mythic+ key leaves behind:
 * session state, buffer file, pulls, page events, activity entries and the requests recorded by
 * the hooks. Nearly all of it goes through KeyMachine, which splits a line, gives it its byte
 * range and calls the handler directly; one test sends the lines through a running watcher
 * instead. Settings are fixed when a machine is built, while live ids and capture claims are set
 * between lines and affect only the lines fed after them. Buffers, events and hook records add up
 * over the life of one machine.
 */
#include "watcher/sessions/mplus_keys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "support/log_capture.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/sessions/pull_tracker.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::RecordingSessionHooks;

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
const std::string kHeader = test::header_line();

// A line at `ms` milliseconds after 21:00:00.000 of the log's day.
std::string at(std::int64_t ms, std::string_view event, std::string_view params) {
    // Minutes roll over into hours: 97'000 gives 21:01:37.000 and 3'600'000 gives 22:00:00.000.
    // From three hours on the hour would be 24, so tests stay below that.
    const std::int64_t minutes = ms / 60'000;
    return fmt::format("6/14/2025 {}:{:02}:{:02}.{:03}-4  {},{}", 21 + minutes / 60, minutes % 60,
                       (ms / 1000) % 60, ms % 1000, event, params);
}

// The defaults describe one key, zone 812 at level 12. A test changes only the field whose effect
// it checks.
std::string key_start(std::int64_t ms, std::string_view dungeon = "Cinder Hall", int zone = 812, int level = 12,
                      std::string_view affixes = "[9,147]") {
    return at(ms, "CHALLENGE_MODE_START", fmt::format("\"{}\",{},501,{},{}", dungeon, zone, level, affixes));
}
// The fields are zone, completed or not, level and total milliseconds, passed as raw text so that
// tests can also write broken ones.
std::string key_end(std::int64_t ms, std::string_view fields) { return at(ms, "CHALLENGE_MODE_END", fields); }
// The GUID is the target's; the player is the source. The target is what the pull tracker counts
// as an enemy.
std::string damage(std::int64_t ms, std::string_view guid, std::string_view name = "Ash Hound") {
    return at(ms, "SPELL_DAMAGE",
              fmt::format("Player-1-0A,\"Mira\",0x511,0x0,{},\"{}\",0xa48,0x0,1,\"Fire\",4,900", guid, name));
}
std::string died(std::int64_t ms, std::string_view guid, std::string_view name = "Ash Hound") {
    return at(ms, "UNIT_DIED",
              fmt::format("0000000000000000,nil,0x80000000,0x80000000,{},\"{}\",0xa48,0x0,0", guid, name));
}
// The boss's name has a comma inside its quotes, so splitting the line at every comma would shift
// the fields after it.
std::string boss_start(std::int64_t ms) { return at(ms, "ENCOUNTER_START", "2001,\"Lady Ash, the Pyre\",8,5,812"); }
// The tail is the result and the fight time. Passing just "0" gives a wipe whose line carries no
// time.
std::string boss_end(std::int64_t ms, std::string_view tail = "1,95000") {
    return at(ms, "ENCOUNTER_END", fmt::format("2001,\"Lady Ash, the Pyre\",8,5,{}", tail));
}

// The pull tracker's time of a line.
std::int64_t ms_of(std::string_view line) { return parse_line_timestamp(line).value_or(-1); }

// The defaulted comparison lets whole lists of entries be checked at once, their order included.
struct Activity {
    std::string level;
    std::string message;
    friend bool operator==(const Activity&, const Activity&) = default;
};

using Options = test::SessionLinks;

// The state machine driven line by line on a watcher's pieces, with the
// session lifecycle recorded and the pages' events kept by a headless shell.
class KeyMachine {
public:
    explicit KeyMachine(Options o = {}) {
        // The capture slots are process-wide.
        (void)capture::take_capture_claim();
        // The options are linked before the context is taken, so the context sees the pieces
        // already set up.
        test::link_session(h, o);
        ctx = h.context();
        // The header is given by hand, because feed() starts behind it and no header line ever
        // reaches the handler.
        ctx.pieces.mplus_buffer->lock()->header_lines = {kHeader};
        *ctx.pieces.advanced_logging->lock() = true;
    }
    // A test may end with its claim unsealed. Taking it here keeps it from the next machine.
    ~KeyMachine() { (void)capture::take_capture_claim(); }

    void feed(std::string_view text) {
        // A line with no event gives no parts. Both views then stay empty, but the text is still
        // passed on, so a fight can keep it.
        const auto parts = event_and_params(text);
        const SessionLine line{text,     parts ? parts->event : std::string_view{},
                               parts ? parts->params : std::string_view{},
                               position, position + text.size() + 1, false, &path, GameFlavor::Retail};
        // Moves on before the handler runs and counts the line feed, so the next line begins at
        // this one's end, as it would in the file.
        position = line.end;
        (void)handle_session_line(ctx, line);
    }
    void feed(std::initializer_list<std::string> lines) {
        for (const auto& line : lines) feed(line);
    }

    SessionState state() { return ctx.pieces.session_state->snapshot(); }
    // Throws when no key is in progress, which fails the test on the spot. The result is a copy:
    // take it before the key ends to compare with it later.
    session::MythicPlus key() { return std::get<session::MythicPlus>(state()); }
    // Gives the key in progress a live session id, as its start task would.
    void set_live_id(std::string id) {
        // Writes into the live state and not into a copy, so the next line already sees the id.
        std::get<session::MythicPlus>(*ctx.pieces.session_state->lock()).session_id = std::move(id);
    }

    // Events come in the order they were sent. Several tests rely on this when they compare by
    // index.
    std::vector<Json> client_events() {
        std::vector<Json> out;
        for (const auto& e : h.shell->events_named("brindlex-event")) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (const auto& e : client_events()) out.push_back(e.at("type").get<std::string>());
        return out;
    }
    std::vector<Activity> activity() {
        std::vector<Activity> out;
        for (const auto& e : h.shell->events_named("activity-log")) {
            out.push_back({e.payload.at("level").get<std::string>(), e.payload.at("message").get<std::string>()});
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> notifications() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : h.shell->notifications()) out.emplace_back(n.title, n.body);
        return out;
    }
    Json pull_ended(std::int32_t index, std::int32_t enemies, std::int64_t duration) {
        // No test here advances the clock, so the time read now equals the one stamped on the
        // event. The duration comes from the log's own times instead.
        return Json{{"type", "pull_ended"},
                    {"timestampMs", h.clock.unix_ms()},
                    {"pullIndex", index},
                    {"enemyCount", enemies},
                    {"durationMs", duration}};
    }

    // Declared first, so it captures from before the harness exists until after it is gone.
    test::LogCapture log;
    test::WatchHarness h;
    WatchContext ctx;
    // Refers into the harness, as the path below is taken from it, so both have to stay declared
    // after it.
    RecordingSessionHooks& hooks = *h.hooks;
    fs::path path = h.log_path();
    // The first byte behind the header line and its line feed.
    std::uint64_t position = kHeader.size() + 1;
};

TEST(MplusKeys, AKeyOpensFromIdleWithItsBufferBindingAndLiveSession) {
    KeyMachine m;
    m.feed(key_start(0, "Cinder Hall", 812, 12, "[]"));  // an empty affix list
    const auto k = m.key();
    EXPECT_EQ(k.dungeon_name, "Cinder Hall");
    EXPECT_EQ(k.zone_id, 812);
    EXPECT_EQ(k.key_level, 12);
    EXPECT_EQ(k.encounter_idx, 0);
    // After feed() the position is the end of the start line, so the key records where its first
    // following line begins.
    EXPECT_EQ(k.start_line, m.position);
    EXPECT_FALSE(k.session_id);
    // The id is published as text too, for readers that do not look into the session state.
    EXPECT_EQ(m.ctx.pieces.session_id_text->snapshot(), *k.capture_session.client_session_id);
    EXPECT_EQ(m.ctx.pieces.pull_tracker->lock()->header_lines, std::vector<std::string>{kHeader});
    // Only the start line counts. The header is kept beside the buffer's count.
    EXPECT_EQ(m.ctx.pieces.mplus_buffer->lock()->line_count, 1u);

    const auto starts = m.hooks.key_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].opening, KeyOpening::FromIdle);
    EXPECT_EQ(starts[0].binding, k.capture_session);
    EXPECT_EQ(starts[0].dungeon_name, "Cinder Hall");
    EXPECT_EQ(starts[0].zone_id, 812);

    EXPECT_EQ(m.client_events(), (std::vector<Json>{Json{{"type", "challenge_mode_started"},
                                                        {"timestampMs", m.h.clock.unix_ms()},
                                                        {"dungeonName", "Cinder Hall"},
                                                        {"zoneId", 812},
                                                        {"keyLevel", 12}}}));
    EXPECT_EQ(m.activity(), (std::vector<Activity>{{"event", "M+ started: Cinder Hall +12"}}));
    EXPECT_TRUE(m.log.has("INFO", kTarget, "M+ started: Cinder Hall +12"));
}

TEST(MplusKeys, TheLiveSessionGateOfAKey) {
    struct Case {
        Options options;
        bool started;
        std::optional<std::string> message;
        std::optional<RecordingSessionHooks::CardsOff> cards_off;
    };
    // Each row changes one setting. The last two log the same message and are told apart only by
    // the second card flag.
    const std::vector<Case> cases{
        {{}, true, std::nullopt, std::nullopt},
        {{.api = false}, false, std::nullopt, std::nullopt},
        {{.paused = true}, false, "Uploads paused - skipping M+ live session creation", std::nullopt},
        {{.analyze_mplus = false}, false, "M+ auto-analyze disabled - skipping live session creation",
         RecordingSessionHooks::CardsOff{true, false, true}},
        {{.live_analysis = false}, false, "Live analysis disabled - skipping M+ live session creation",
         RecordingSessionHooks::CardsOff{false, true, true}},
        {{.settings = false}, false, "Live analysis disabled - skipping M+ live session creation",
         RecordingSessionHooks::CardsOff{false, false, true}},
    };
    for (const auto& c : cases) {
        KeyMachine m(c.options);
        m.feed(key_start(0));
        const auto k = m.key();
        // A gate that is closed marks the live id as resolved straight away. Otherwise whatever
        // waits for the id would wait for a start that was never requested.
        EXPECT_EQ(m.hooks.key_starts().size(), c.started ? 1u : 0u);
        // Nothing waits for a live id that will not come.
        EXPECT_EQ(k.capture_session.state->lock()->remote_session_resolution_complete, !c.started);
        if (c.message) {
            EXPECT_TRUE(m.log.has("INFO", kTarget, *c.message)) << *c.message;
        }
        const auto cards = m.hooks.cards_off();
        ASSERT_EQ(cards.size(), c.cards_off ? 1u : 0u);
        if (c.cards_off) {
            EXPECT_EQ(cards[0], *c.cards_off);
        }
        // The gate concerns only the live session: the key itself is followed in each case.
        EXPECT_EQ(m.event_types(), std::vector<std::string>{"challenge_mode_started"});
    }
}

TEST(MplusKeys, WithoutAdvancedLoggingAKeyIsRejectedUnlessTheFileHeaderSaysItIsOn) {
    {
        KeyMachine m;
        *m.ctx.pieces.advanced_logging->lock() = false;
        // The switch in memory is off, and so is the file's header now. The handler looks at the
        // file before it gives up, so both must say off for a rejection.
        m.h.write(test::header_line("22", "0") + "\n");
        m.feed(key_start(0));
        EXPECT_TRUE(is_idle(m.state()));
        EXPECT_TRUE(m.log.has("WARN", kTarget, "M+ started but advanced logging not enabled - rejecting"));
        EXPECT_EQ(m.activity(),
                  (std::vector<Activity>{{"warn", "M+ rejected: Cinder Hall - enable advanced combat logging!"}}));
        const auto required = m.h.shell->events_named("advanced-logging-required");
        ASSERT_EQ(required.size(), 1u);
        EXPECT_EQ(required[0].payload,
                  (Json{{"message", "Advanced combat logging required"}, {"dungeonName", "Cinder Hall"}}));
        EXPECT_TRUE(m.hooks.key_starts().empty());
        // The rejection comes before a buffer is made, so no file is left to clean up.
        EXPECT_TRUE(m.h.buffer_files().empty());
    }
    {
        KeyMachine m;  // its log's header carries ADVANCED_LOG_ENABLED,1
        *m.ctx.pieces.advanced_logging->lock() = false;
        m.feed(key_start(0));
        EXPECT_TRUE(std::holds_alternative<session::MythicPlus>(m.state()));
        EXPECT_TRUE(m.log.has("INFO", kTarget, "Advanced logging confirmed from file header"));
        // The header corrects the switch in memory, so later keys no longer depend on the file.
        EXPECT_TRUE(m.ctx.pieces.advanced_logging->snapshot());
        // This entry comes before the one for the key's start, since the check runs first.
        EXPECT_EQ(m.activity().front(), (Activity{"success", "Advanced combat logging enabled"}));
    }
}

TEST(MplusKeys, HowAKeyEnds) {
    const std::string start = key_start(0);
    struct Case {
        std::string name;
        Options options;
        std::string end_fields;
        std::vector<std::string> events;                // after challenge_mode_started
        std::vector<Activity> activity;                 // after "M+ started"
        std::vector<std::pair<std::string, std::string>> notifications;
        bool stored;
        bool final_upload;
        std::optional<LiveSessionClosing> closing;
        std::vector<std::string> logs;
    };
    // The summary's times are minutes and seconds: 1865000 ms are 1865 s, or 31:05, and a time of
    // 0 is left out. The 4 lines are header, start, damage and end. A notification is sent at once
    // only where no final upload follows; otherwise the choices travel with the upload. With no
    // service client the log is still stored, while paused uploads or auto-upload off store
    // nothing and only close the live session. The end "812,0,0,0" is a reset and closes the key
    // without an event or entry.
    const std::vector<Case> cases{
        {"timed",
         {},
         "812,1,12,1865000",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 complete in 31:05 (4 lines)"}},
         {},
         true,
         true,
         std::nullopt,
         {"M+ COMPLETED: Cinder Hall +12 (1865000ms)"}},
        {"untimed",
         {},
         "812,0,12,2400000",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 not completed (4 lines)"}},
         {},
         true,
         true,
         std::nullopt,
         {"M+ NOT COMPLETED: Cinder Hall +12 (2400000ms)"}},
        {"paused",
         {.paused = true},
         "812,1,12,65000",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 complete in 1:05 (4 lines)"},
          {"info", "Uploads paused - M+ log not uploaded"}},
         {{"Key complete!", "Cinder Hall +12 complete in 1:05"}},
         false,
         false,
         LiveSessionClosing::CompleteKey,
         {"Uploads paused - skipping M+ log upload"}},
        {"auto upload off",
         {.auto_upload = false},
         "812,0,12,65000",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 not completed (4 lines)"},
          {"info", "Auto-upload disabled - log not uploaded"}},
         {{"Key ended", "Cinder Hall +12 not completed"}},
         false,
         false,
         LiveSessionClosing::CompleteKey,
         {"Auto-upload disabled, skipping M+ log upload"}},
        {"auto upload off, notifications off",
         {.auto_upload = false, .notifications = false},
         "812,1,12,0",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 complete (4 lines)"},
          {"info", "Auto-upload disabled - log not uploaded"}},
         {},
         false,
         false,
         LiveSessionClosing::CompleteKey,
         {}},
        {"no service client",
         {.api = false},
         "812,1,12,65000",
         {"challenge_mode_ended"},
         {{"event", "M+ ended: Cinder Hall +12 complete in 1:05 (4 lines)"}},
         {{"Key complete!", "Cinder Hall +12 complete in 1:05"}},
         true,
         false,
         std::nullopt,
         {}},
        {"reset before it ran", {}, "812,0,0,0", {}, {}, {}, false, false, LiveSessionClosing::CompleteResetKey, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMachine m(c.options);
        m.feed({start, damage(1000, "Creature-0-1-812-1-100-01")});
        m.set_live_id("live-7");
        // Copied while the key still runs, because after the end line the state is idle and the
        // binding could no longer be read from it.
        const auto k = m.key();
        m.feed(key_end(2000, c.end_fields));

        EXPECT_TRUE(is_idle(m.state()));
        EXPECT_TRUE(m.h.buffer_files().empty()) << "the key's buffer is discarded";
        EXPECT_TRUE(m.ctx.pieces.pull_tracker->lock()->pulls.empty());
        auto events = m.event_types();
        // Drops the start's event, which is the same in each case, so the table lists only what
        // the end adds. The activity list is cut the same way.
        events.erase(events.begin());
        EXPECT_EQ(events, c.events);
        auto activity = m.activity();
        activity.erase(activity.begin());
        EXPECT_EQ(activity, c.activity);
        EXPECT_EQ(m.notifications(), c.notifications);
        for (const auto& text : c.logs) EXPECT_TRUE(m.log.has("INFO", kTarget, text)) << text;

        const auto closes = m.hooks.closes();
        // The count is asserted first, as the checks below index the first element.
        ASSERT_EQ(closes.size(), c.closing ? 1u : 0u);
        if (c.closing) {
            EXPECT_EQ(closes[0].closing, *c.closing);
            EXPECT_EQ(closes[0].session_id, "live-7");
            EXPECT_EQ(closes[0].binding, k.capture_session);
        }

        const auto stored = m.hooks.stored_keys();
        ASSERT_EQ(stored.size(), c.stored ? 1u : 0u);
        // The file begins with the header and ends with the key's own end line, so the stored log
        // can be read on its own.
        const std::vector<std::string> lines{kHeader, start, damage(1000, "Creature-0-1-812-1-100-01"),
                                             key_end(2000, c.end_fields)};
        if (c.stored) {
            // The store got the buffer's file, nothing read from it yet.
            EXPECT_EQ(m.hooks.keys_handed_as_files(), std::vector<bool>{true});
            EXPECT_EQ(stored[0].lines, lines);
            EXPECT_EQ(stored[0].dungeon_name, "Cinder Hall");
            EXPECT_EQ(stored[0].key_level, 12);
            EXPECT_EQ(stored[0].session_id, "live-7");
            EXPECT_TRUE(stored[0].sharing.auto_upload);
        }
        const auto finals = m.hooks.take_final_uploads();
        ASSERT_EQ(finals.size(), c.final_upload ? 1u : 0u);
        if (c.final_upload) {
            EXPECT_EQ(finals[0].session_id, "live-7");
            EXPECT_EQ(finals[0].binding, k.capture_session);
            ASSERT_TRUE(finals[0].pending_record);
            EXPECT_EQ(m.hooks.record_name(finals[0].pending_record), "pending-1");
            EXPECT_EQ(finals[0].log.lines, lines);
            // Two rows reach a final upload, and only the timed one was completed.
            EXPECT_EQ(finals[0].log.success, c.end_fields == "812,1,12,1865000");
            EXPECT_EQ(finals[0].notify, (KeyNotifyChoices{true, true, true}));
            // The recording hook keeps the upload without running it, so the count stays at 1. If
            // it were raised only inside the task, the session could look finished before the task
            // began.
            EXPECT_EQ(k.capture_session.state->lock()->pending_live_uploads, 1u)
                << "registered in flight before the spawn";
            // The list keeps the binding after the state has gone idle, which is how a closing app
            // can still find the upload.
            const auto finishing = m.ctx.pieces.finishing_key_uploads->snapshot();
            ASSERT_EQ(finishing.size(), 1u);
            EXPECT_TRUE(finishing[0].binding.same_binding(k.capture_session));
        } else {
            EXPECT_TRUE(m.ctx.pieces.finishing_key_uploads->lock()->empty());
        }
    }
}

TEST(MplusKeys, TheExitFlushListsOnlyTheKeyUploadsStillRunning) {
    KeyMachine m;
    // Uploads stay unfinished until released one at a time, so each step below decides how many
    // are running.
    m.hooks.hold_final_uploads();
    std::vector<BindingHandle> keys;
    // Plays one key of one second and keeps its binding, which can be read only between the start
    // and the end.
    auto play_key = [&](std::int64_t ms) {
        m.feed(key_start(ms));
        keys.push_back(m.key().capture_session);
        m.feed(key_end(ms + 1000, "812,1,12,65000"));
    };
    auto listed = [&] {
        std::vector<BindingHandle> out;
        for (const auto& u : m.ctx.pieces.finishing_key_uploads->snapshot()) out.push_back(u.binding);
        return out;
    };
    play_key(0);
    play_key(10'000);
    EXPECT_EQ(listed(), (std::vector<BindingHandle>{keys[0], keys[1]}));
    // The first upload ends: the next key's end drops it from the list.
    m.hooks.finish_held_final_upload();
    // A finished upload is not removed when it ends but when the next key's end adds its own. The
    // list goes from keys 0 and 1 to 1 and 2.
    play_key(20'000);
    EXPECT_EQ(listed(), (std::vector<BindingHandle>{keys[1], keys[2]}));
    // Lets the two remaining uploads end before the machine is destroyed.
    m.hooks.finish_held_final_upload();
    m.hooks.finish_held_final_upload();
}

// A key's buffer carries the note of what its upload needs (dungeon, live
// id, kind, level, completed bosses) until its end hands the file to the
// store.
TEST(MplusKeys, AKeysBufferCarriesTheNoteOfItsUploadUntilTheStoreTakesIt) {
    KeyMachine m;
    auto note = [&]() -> SessionLogNote {
        const auto files = m.h.note_files();
        // The lambda returns a value, so an ASSERT cannot be used. It reports the failure and
        // gives an empty note, which then fails the comparison too.
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " notes";
            return {};
        }
        // The note's path follows from the buffer's path, so a log found later leads to its own
        // note.
        EXPECT_EQ(files[0], session_log_note_path(*m.ctx.pieces.mplus_buffer->lock()->path));
        return read_session_log_note(files[0]).value().note;
    };
    m.feed(key_start(0));
    // Written at the key's start, before a live id exists, so a log left behind at this point
    // still names its dungeon and level.
    EXPECT_EQ(note(), (SessionLogNote{"Cinder Hall", std::nullopt, "mplus", true, 0, 12, std::nullopt}));
    m.set_live_id("live-7");
    m.feed({boss_start(1000), boss_end(60'000)});
    // By the boss's end the note has the live id and one completed boss. Were it written only at
    // the start, both would be lost.
    EXPECT_EQ(note(), (SessionLogNote{"Cinder Hall", "live-7", "mplus", true, 1, 12, std::nullopt}));
    m.feed(key_end(90'000, "812,1,12,90000"));
    // The note goes together with the buffer, so no note is left for a log that has already been
    // handed over.
    EXPECT_TRUE(m.h.note_files().empty());
    EXPECT_TRUE(m.h.buffer_files().empty());
}

TEST(MplusKeys, TheEndEventCarriesTheKeysResult) {
    KeyMachine m;
    // No damage line here, so the end's event is the second one, right behind the start's.
    m.feed({key_start(0), key_end(5000, "812,1,12,1865000")});
    EXPECT_EQ(m.client_events().at(1), (Json{{"type", "challenge_mode_ended"},
                                             {"timestampMs", m.h.clock.unix_ms()},
                                             {"dungeonName", "Cinder Hall"},
                                             {"keyLevel", 12},
                                             {"success", true},
                                             {"durationMs", 1865000}}));
    // A durable copy that could not be made still leaves the upload to run.
    KeyMachine failing;
    // With the store failing, the upload still gets its lines but no record. Code that handles a
    // final upload must accept an empty one.
    failing.hooks.set_store_succeeds(false);
    failing.feed({key_start(0), key_end(5000, "812,1,12,1865000")});
    const auto finals = failing.hooks.take_final_uploads();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_FALSE(finals[0].pending_record);
}

// Each end is wrong in one way: another zone, another level, level 0 on a completed key, a result
// other than 0 or 1, no time, or zone 0. An end that matched too loosely would cut a running key
// in two.
TEST(MplusKeys, AStaleOrMalformedEndLeavesTheKeyRunning) {
    for (const std::string fields : {"900,1,12,65000", "812,1,11,65000", "812,1,0,65000", "812,2,12,65000",
                                     "812,1,12", "0,0,0,0"}) {
        KeyMachine m;
        m.feed({key_start(0), key_end(1000, fields)});
        EXPECT_TRUE(std::holds_alternative<session::MythicPlus>(m.state())) << fields;
        EXPECT_EQ(m.event_types(), std::vector<std::string>{"challenge_mode_started"}) << fields;
        // The start and the refused end make 2. The line is written before it is judged, so
        // nothing disappears from the key's log.
        EXPECT_EQ(m.ctx.pieces.mplus_buffer->lock()->line_count, 2u) << "the end line is kept";
    }
    KeyMachine m;
    // A readable end that belongs to another key and one that cannot be read get different
    // warnings; the second quotes the whole line.
    m.feed({key_start(0), key_end(1000, "812,1,11,65000"), key_end(1100, "812,1,12")});
    EXPECT_TRUE(m.log.has("WARN", kTarget,
                          "Ignoring stale CHALLENGE_MODE_END for instance 812 +11 while tracking instance 812 +12"));
    EXPECT_TRUE(m.log.has("WARN", kTarget, "Ignoring malformed CHALLENGE_MODE_END line: " + key_end(1100, "812,1,12")));

    // Malformed starts and bosses are warned about and change nothing.
    KeyMachine bad;
    // Stops after three fields, so the level and the affixes are not there. From idle this must
    // open neither a key nor a buffer.
    const std::string start_without_level = at(0, "CHALLENGE_MODE_START", "\"Cinder Hall\",812,501");
    bad.feed(start_without_level);
    EXPECT_TRUE(is_idle(bad.state()));
    EXPECT_TRUE(bad.log.has("WARN", kTarget, "Ignoring malformed CHALLENGE_MODE_START line: " + start_without_level));
    bad.feed({key_start(100), start_without_level, at(200, "ENCOUNTER_START", "2001")});
    EXPECT_EQ(bad.key().key_level, 12);
    EXPECT_FALSE(bad.key().current_boss_encounter);
    // The valid start, the start without a level and the short encounter line make 3.
    EXPECT_EQ(bad.ctx.pieces.mplus_buffer->lock()->line_count, 3u) << "the lines stay in the key's log";
}

TEST(MplusKeys, AResetEndWrittenRightBeforeAStartOpensTheNextKeyFromIdle) {
    KeyMachine m;
    // The reset and the next start are half a second apart. The reset has to bring the state back
    // to idle at once, or the start would count as replacing a running key.
    m.feed({key_start(0), key_end(1000, "812,0,0,0"), key_start(1500, "Cinder Hall", 812, 13)});
    EXPECT_EQ(m.key().key_level, 13);
    // Two starts and no end: a reset key is closed without telling the pages that it ended.
    EXPECT_EQ(m.event_types(), (std::vector<std::string>{"challenge_mode_started", "challenge_mode_started"}));
    EXPECT_EQ(m.activity(), (std::vector<Activity>{{"event", "M+ started: Cinder Hall +12"},
                                                   {"event", "M+ started: Cinder Hall +13"}}));
    // A live session is closed only when there is an id to close it with.
    EXPECT_TRUE(m.hooks.closes().empty()) << "the reset key had no live session";
    EXPECT_TRUE(m.hooks.stored_keys().empty());
    ASSERT_EQ(m.hooks.key_starts().size(), 2u);
    EXPECT_EQ(m.hooks.key_starts()[1].opening, KeyOpening::FromIdle);
}

TEST(MplusKeys, ANewKeyReplacesTheKeyInProgressWithoutUploadingIt) {
    KeyMachine m;
    m.feed(key_start(0));
    m.set_live_id("live-1");
    const auto old = m.key();
    // The damage opens a pull in the old key, so the empty tracker checked below proves that it
    // was cleared.
    m.feed({damage(500, "Creature-0-1-812-1-100-01"), key_start(1000, "Spire of Ash", 901, 15)});
    const auto k = m.key();
    EXPECT_EQ(k.dungeon_name, "Spire of Ash");
    EXPECT_FALSE(k.capture_session.same_binding(old.capture_session));
    EXPECT_EQ(m.ctx.pieces.mplus_buffer->lock()->line_count, 1u) << "a fresh buffer for the new key";
    // The old key's file is removed as well, not just replaced as the current one.
    EXPECT_EQ(m.h.buffer_files().size(), 1u);
    EXPECT_TRUE(m.ctx.pieces.pull_tracker->lock()->pulls.empty());
    EXPECT_TRUE(m.log.has("INFO", kTarget, "New M+ key detected: Spire of Ash +15, ending previous session"));

    const auto closes = m.hooks.closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].closing, LiveSessionClosing::CompletePreviousKey);
    EXPECT_EQ(closes[0].session_id, "live-1");
    ASSERT_EQ(m.hooks.key_starts().size(), 2u);
    EXPECT_EQ(m.hooks.key_starts()[1].opening, KeyOpening::NewKey);
    // A key that is replaced has no end line and no result, so nothing of it is stored.
    EXPECT_TRUE(m.hooks.stored_keys().empty());
    EXPECT_EQ(m.event_types(), (std::vector<std::string>{"challenge_mode_started", "challenge_mode_started"}));
    EXPECT_EQ(m.activity().size(), 1u) << "the new key starts without an activity entry";

    KeyMachine paused({.paused = true});
    // While paused, the second start logs two lines, one for following the key locally and one for
    // the live session it does not create.
    paused.feed({key_start(0), key_start(1000, "Spire of Ash", 901, 15)});
    EXPECT_TRUE(paused.log.has("INFO", kTarget, "Uploads paused - tracking new M+ key locally without upload"));
    EXPECT_TRUE(paused.log.has("INFO", kTarget, "Uploads paused - skipping new M+ live session creation"));
}

TEST(MplusKeys, TheStartRepeatedAfterARelogContinuesTheResumedKeyOnce) {
    KeyMachine m;
    m.feed(key_start(0));
    const auto resumed = m.key();
    // The values are whether a repeat is expected, the zone and the level. A start that matches
    // all three is taken as the old key going on.
    m.ctx.pieces.relog_state->lock()->resumed_key = {true, 812, 12};
    m.feed(key_start(60'000));
    EXPECT_TRUE(m.key().capture_session.same_binding(resumed.capture_session));
    // The repeated start goes into the same buffer, so the log holds both start lines.
    EXPECT_EQ(m.ctx.pieces.mplus_buffer->lock()->line_count, 2u);
    // Used up by the first match, which is why the start at 70'000 opens a new key although zone
    // and level are the same.
    EXPECT_FALSE(m.ctx.pieces.relog_state->lock()->resumed_key.expected);
    EXPECT_TRUE(m.log.has("INFO", kTarget,
                          "CHALLENGE_MODE_START re-emitted after the relog - continuing the resumed key"));
    EXPECT_EQ(m.event_types().size(), 1u);

    m.feed(key_start(70'000));  // a second repetition is a new key
    EXPECT_FALSE(m.key().capture_session.same_binding(resumed.capture_session));
    EXPECT_EQ(m.event_types().size(), 2u);

    // Another zone or level is a new key from the start.
    KeyMachine other;
    other.feed(key_start(0));
    other.ctx.pieces.relog_state->lock()->resumed_key = {true, 812, 12};
    other.feed(key_start(1000, "Cinder Hall", 812, 13));
    EXPECT_EQ(other.key().key_level, 13);
    // A start at level 13 does not match the expected 12, so it replaces the key and leaves the
    // expectation in place.
    EXPECT_TRUE(other.ctx.pieces.relog_state->lock()->resumed_key.expected);
}

TEST(MplusKeys, ADungeonSessionTurnsIntoAKey) {
    KeyMachine m;
    {
        session::Raid dungeon;
        dungeon.zone_name = "Cinder Hall";
        dungeon.zone_id = 812;
        dungeon.difficulty_id = 23;
        // This flag decides the path: a dungeon session is dropped in favour of the key, a raid
        // session is ended and uploaded.
        dungeon.is_dungeon = true;
        dungeon.session_id = "live-dungeon";
        *m.ctx.pieces.session_state->lock() = dungeon;
        // The inner block releases the buffer's lock before the line is fed. The handler locks the
        // same buffer, so holding it here would block.
        auto raid = m.ctx.pieces.raid_buffer->lock();
        create_buffer_file(*raid, "raid");
        write_buffer_line(*raid, at(0, "ZONE_CHANGE", "812,\"Cinder Hall\",23"));
    }
    // Taken before the key starts, because the state then holds the key and the old binding would
    // be gone.
    const auto dungeon = std::get<session::Raid>(m.state());
    m.feed(key_start(1000));
    const auto k = m.key();
    EXPECT_FALSE(k.capture_session.same_binding(dungeon.capture_session));
    EXPECT_FALSE(m.ctx.pieces.raid_buffer->lock()->path) << "the dungeon session is not uploaded";
    // The dungeon's own file has been deleted, since the key's log replaces it.
    EXPECT_EQ(m.h.buffer_files().size(), 1u) << "only the key's buffer";
    EXPECT_TRUE(m.log.has("INFO", kTarget, "M+ started while in Raid state - transitioning to M+: Cinder Hall +12"));

    const auto closes = m.hooks.closes();
    ASSERT_EQ(closes.size(), 1u);
    // Cancelled and not completed: the dungeon session was only the way into the key.
    EXPECT_EQ(closes[0].closing, LiveSessionClosing::CancelDungeon);
    EXPECT_EQ(closes[0].session_id, "live-dungeon");
    EXPECT_EQ(closes[0].binding, dungeon.capture_session);
    ASSERT_EQ(m.hooks.key_starts().size(), 1u);
    EXPECT_EQ(m.hooks.key_starts()[0].opening, KeyOpening::FromDungeon);
    EXPECT_EQ(m.activity(), (std::vector<Activity>{{"event", "M+ started: Cinder Hall +12"}}));
}

TEST(MplusKeys, AKeyStartedDuringARaidSessionEndsTheRaidThroughItsNormalEnd) {
    KeyMachine m;
    const std::string entered = at(0, "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",16");
    {
        session::Raid raid;
        raid.zone_name = "Nerub-ar Palace";
        raid.zone_id = 2657;
        // The dungeon flag keeps its default here, which alone sends the same key start down the
        // raid's path.
        raid.difficulty_id = 16;
        raid.encounter_idx = 2;
        raid.session_id = "live-raid";
        *m.ctx.pieces.session_state->lock() = raid;
        auto buffer = m.ctx.pieces.raid_buffer->lock();
        create_buffer_file(*buffer, "raid");
        write_buffer_line(*buffer, entered);
    }
    const auto raid = std::get<session::Raid>(m.state());
    m.feed(key_start(1000));

    // The raid's log went to the upload whole; the key opened from idle.
    const auto uploads = m.hooks.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].buffer, "raid");
    EXPECT_EQ(uploads[0].session.name, "Nerub-ar Palace");
    EXPECT_EQ(uploads[0].session.session_id, "live-raid");
    EXPECT_EQ(uploads[0].session.encounter_idx, 2);
    EXPECT_FALSE(uploads[0].session.is_dungeon);
    EXPECT_EQ(uploads[0].session.binding, raid.capture_session);
    // The raid is ended before the start line is written anywhere, so the line goes only into the
    // key's buffer.
    EXPECT_EQ(uploads[0].buffer_lines, (std::vector<std::string>{entered})) << "the key's start is not the raid's";
    EXPECT_TRUE(m.hooks.closes().empty()) << "the raid's live session is completed by its end, not cancelled";

    const auto k = m.key();
    EXPECT_EQ(k.dungeon_name, "Cinder Hall");
    ASSERT_EQ(m.hooks.key_starts().size(), 1u);
    // The raid's end has already made the state idle. The key then opens like any other and not as
    // one that replaced a session.
    EXPECT_EQ(m.hooks.key_starts()[0].opening, KeyOpening::FromIdle);
    EXPECT_EQ(m.activity(), (std::vector<Activity>{{"info", "Raid ended: Nerub-ar Palace"},
                                                   {"event", "M+ started: Cinder Hall +12"}}));
    EXPECT_TRUE(m.log.has("INFO", kTarget,
                          "M+ started during the raid session Nerub-ar Palace - ending the raid session before "
                          "Cinder Hall +12"));
}

TEST(MplusKeys, TrashPullsOfAKeyEndWithTheirEvents) {
    // The two GUIDs differ, so the tracker counts them as two enemies of one pull.
    const std::string hound = "Creature-0-1-812-1-100-01";
    const std::string imp = "Creature-0-1-812-1-101-02";
    KeyMachine m;
    m.feed({key_start(0), damage(1000, hound), damage(2000, "Pet-0-1-9", "Wolf"), damage(3000, imp, "Imp"),
            died(4000, hound), died(9000, imp, "Imp")});
    // The pull runs from the first damage at 1000 to the last death at 9000, hence 8000. The death
    // at 4000 leaves the imp alive and the pull open, and the pet is not counted, so there are 2
    // enemies.
    EXPECT_EQ(m.client_events().back(), m.pull_ended(1, 2, 8000));
    EXPECT_TRUE(m.log.has("INFO", "brindlex_lib::pull_tracker",
                          fmt::format("Started new pull with Ash Hound at time {}", ms_of(damage(1000, hound)))));

    // A pull that goes idle closes at the next damage, announced only once
    // the key has a live session.
    for (const bool live : {false, true}) {
        KeyMachine idle;
        idle.feed(key_start(0));
        if (live) idle.set_live_id("live-1");
        // 39 seconds lie between the two hits. The second hit closes the old pull and opens its
        // own, so the tracker holds one pull either way.
        idle.feed({damage(1000, hound), damage(40'000, imp, "Imp")});
        EXPECT_EQ(idle.ctx.pieces.pull_tracker->lock()->pulls.size(), 1u);
        EXPECT_EQ(idle.event_types().size(), live ? 2u : 1u);
        if (live) {
            // The duration is 0 because the closed pull's only activity was at 1000; the idle time
            // is not counted.
            EXPECT_EQ(idle.client_events().back(), idle.pull_ended(1, 1, 0));
        }
    }
}

TEST(MplusKeys, ABossOfAKeyIsOnePullHandedToTheBossUpload) {
    const std::string hound = "Creature-0-1-812-1-100-01";
    KeyMachine m;
    const std::string marker = at(500, "WORLD_MARKER_PLACED", "1,4,1.0,2.0");
    // Markers placed earlier are kept by slot and put right behind the boss's start, so the boss's
    // own log shows them too.
    m.ctx.pieces.world_markers->lock()->insert_or_assign(1, marker);
    m.feed({key_start(0), damage(1000, hound)});
    m.set_live_id("live-5");
    // A line without an event name is part of the fight as well.
    const std::string no_event = at(3200, "EMOTE_WITHOUT_FIELDS", "").substr(0, 40);
    // The text is cut at 40 characters, before its comma, so feed() finds no event in it. The
    // boss's end is 95 seconds after its start, like the 95000 in its fields.
    m.feed({boss_start(2000), damage(3000, hound), no_event, died(3500, hound), boss_end(97'000)});

    const auto k = m.key();
    // Counts finished bosses, so it is 1 now, while the upload below carries 0, the index the boss
    // had during its fight.
    EXPECT_EQ(k.encounter_idx, 1);
    EXPECT_FALSE(k.current_boss_encounter);
    EXPECT_FALSE(m.ctx.pieces.pull_tracker->lock()->has_boss_pull());
    EXPECT_EQ(m.ctx.pieces.pull_tracker->lock()->finished_bosses, 1u);

    const auto bosses = m.hooks.take_boss_uploads();
    ASSERT_EQ(bosses.size(), 1u);
    // The fight's log starts with the header and then the boss's start, leaving out the trash
    // before it. With the marker and the line without an event it has the 7 lines named in the log
    // message.
    EXPECT_EQ(bosses[0].lines, (std::vector<std::string>{kHeader, boss_start(2000), marker, damage(3000, hound),
                                                         no_event, died(3500, hound), boss_end(97'000)}));
    EXPECT_EQ(bosses[0].session_id, "live-5");
    EXPECT_EQ(bosses[0].boss_index, 0);
    // Built from the start line's time, so two bosses of one key get different ids.
    EXPECT_EQ(bosses[0].enemy_guid, fmt::format("Boss-Encounter-{}", ms_of(boss_start(2000))));
    EXPECT_EQ(bosses[0].binding, k.capture_session);
    EXPECT_EQ(k.capture_session.state->lock()->pending_live_uploads, 1u) << "registered in flight before the spawn";

    const auto events = m.client_events();
    ASSERT_EQ(events.size(), 4u);
    // The pull had a single hit at 1000, so its duration is 0 and not the 1000 ms until the boss.
    EXPECT_EQ(events[1], m.pull_ended(1, 1, 0)) << "the trash pull closes at the boss";
    EXPECT_EQ(events[2], (Json{{"type", "encounter_started"},
                               {"timestampMs", m.h.clock.unix_ms()},
                               {"encounterName", "Lady Ash, the Pyre"},
                               {"encounterId", 2001},
                               {"difficulty", "Mythic+"},
                               {"groupSize", 5}}));
    EXPECT_EQ(events[3], (Json{{"type", "encounter_ended"},
                               {"timestampMs", m.h.clock.unix_ms()},
                               {"encounterName", "Lady Ash, the Pyre"},
                               {"encounterId", 2001},
                               {"success", true},
                               {"durationMs", 95000}}));
    EXPECT_TRUE(m.log.has("INFO", kTarget,
                          "M+ boss encounter started: Lady Ash, the Pyre (session_id: live-5) - closing active trash pulls"));
    EXPECT_TRUE(m.log.has("INFO", kTarget, "M+ boss encounter KILLED: 95000ms (session_id: live-5)"));
    EXPECT_TRUE(m.log.has("INFO", kTarget, "Boss pull closed with 7 lines"));
}

TEST(MplusKeys, WhenABossIsNotUploaded) {
    struct Case {
        Options options;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases{
        {{.analyze_mplus = false}, {"Analyze M+ disabled - skipping boss upload"}},
        {{.live_analysis = false}, {"Live analysis disabled - skipping boss upload"}},
        {{.paused = true}, {"Uploads paused - skipping boss upload"}},
        {{.api = false}, {}},
    };
    for (const auto& c : cases) {
        KeyMachine m(c.options);
        // The end has no time field and is read as 0 ms, not refused. The machine has no live id,
        // which is why the message says none.
        m.feed({key_start(0), boss_start(1000), boss_end(2000, "0")});  // a wipe without a fight time
        EXPECT_TRUE(m.hooks.take_boss_uploads().empty());
        // The count moves on without an upload, so the next boss keeps its right index.
        EXPECT_EQ(m.key().encounter_idx, 1) << "the boss counts all the same";
        EXPECT_TRUE(m.log.has("INFO", kTarget, "M+ boss encounter WIPED: 0ms (session_id: none)"));
        for (const auto& text : c.logs) EXPECT_TRUE(m.log.has("INFO", kTarget, text)) << text;
    }
}

TEST(MplusKeys, BossEndsThatDoNotMatchAreIgnored) {
    KeyMachine m;
    // With no boss open the end is only warned about. It sends no event and does not raise the
    // count.
    m.feed({key_start(0), boss_end(1000)});
    EXPECT_TRUE(m.log.has("WARN", kTarget, "Ignoring ENCOUNTER_END with no active M+ boss: 2001"));
    // The difficulty and the group size match and only the id differs, which is enough to keep the
    // current boss open.
    m.feed({boss_start(2000), at(3000, "ENCOUNTER_END", "2002,\"Other\",8,5,1,1000")});
    EXPECT_TRUE(m.log.has(
        "WARN", kTarget,
        "Ignoring stale M+ ENCOUNTER_END 2002 difficulty 8 group 5 while tracking 2001 difficulty 8 group 5"));
    EXPECT_TRUE(m.key().current_boss_encounter);
    EXPECT_EQ(m.event_types(), (std::vector<std::string>{"challenge_mode_started", "encounter_started"}));

    // A boss record without a boss pull (the pull was cut away) still ends.
    m.ctx.pieces.pull_tracker->lock()->reset();
    m.feed(boss_end(4000));
    // The key's record of the boss is cleared even without a pull. If it stayed, the next boss's
    // end would be compared with this one.
    EXPECT_FALSE(m.key().current_boss_encounter);
    EXPECT_TRUE(m.log.has("WARN", kTarget,
                          "ENCOUNTER_END received but no boss pull was active - was ENCOUNTER_START missed?"));
    EXPECT_TRUE(m.hooks.take_boss_uploads().empty());
}

// A pending capture claim of the capture arm state.
void put_claim(std::int64_t start_ms, bool whole_run) {
    // The flag at the end decides when the claim is sealed: at the boss's end if false, at the
    // key's end if true.
    capture::lock_capture_arm_state()->claim =
        capture::CaptureClaim{"rec-1", "label", capture::PullIdentity{"client", 2001, 8, 1}, start_ms, whole_run};
}

TEST(MplusKeys, RecordingsOfAKeyAreSealedAtItsBossesAndItsEnd) {
    const std::string hound = "Creature-0-1-812-1-100-01";
    // A per-pull claim is sealed at the boss's end with the boss pull's lines.
    {
        KeyMachine m;
        m.feed({key_start(0), boss_start(1000), damage(2000, hound)});
        // Placed after the boss's start and before its end, so the end line is the first chance to
        // seal it.
        put_claim(5, false);
        m.feed(boss_end(3000));
        const auto seals = m.hooks.seals();
        ASSERT_EQ(seals.size(), 1u);
        EXPECT_EQ(seals[0].kind, ClipKind::Pull);
        EXPECT_EQ(seals[0].recording_id, "rec-1");
        EXPECT_EQ(seals[0].start_ms, 5);
        // The clip starts where the claim says, here 5, and ends at the time of the line that
        // closed the boss, read from the log and not from the clock.
        EXPECT_EQ(seals[0].end_ms, *log_line_utc_ms(boss_end(3000)));
        EXPECT_EQ(seals[0].lines, (std::vector<std::string>{kHeader, boss_start(1000), damage(2000, hound),
                                                            boss_end(3000)}));
        EXPECT_EQ(seals[0].capture_session, m.key().capture_session);
    }
    // A whole-run claim outlives the bosses and is sealed with the key's lines at its end.
    {
        KeyMachine m;
        put_claim(5, true);
        m.feed({key_start(0), boss_start(1000), boss_end(3000)});
        // The boss's end looks at the claim and passes it by, so the claim is still there for the
        // key's end.
        EXPECT_TRUE(m.hooks.seals().empty());
        m.feed(key_end(4000, "812,1,12,4000"));
        const auto seals = m.hooks.seals();
        ASSERT_EQ(seals.size(), 1u);
        EXPECT_EQ(seals[0].kind, ClipKind::Run);
        EXPECT_EQ(seals[0].end_ms, *log_line_utc_ms(key_end(4000, "812,1,12,4000")));
        // A run clip gets the key's whole buffer from its start line on, where a pull clip gets
        // only the boss pull's lines.
        EXPECT_EQ(seals[0].lines, (std::vector<std::string>{kHeader, key_start(0), boss_start(1000), boss_end(3000),
                                                            key_end(4000, "812,1,12,4000")}));
    }
    // A key's end leaves a per-pull claim in place.
    {
        KeyMachine m;
        m.feed(key_start(0));
        put_claim(5, false);
        m.feed(key_end(4000, "812,1,12,4000"));
        EXPECT_TRUE(m.hooks.seals().empty());
        // Taking the claim proves it was left there and also clears it for the tests that follow.
        EXPECT_TRUE(capture::take_capture_claim());
    }
}

// With recording wanted a key claims its recording: one clip of the whole
// key with `recordMythicPlusFullRun`, else one clip per boss pull.
TEST(MplusKeys, AKeyClaimsOneClipOrOneClipPerBoss) {
    const std::string hound = "Creature-0-1-812-1-100-01";
    {
        // Tells the capture side that pulls are wanted for as long as it lives, so it has to exist
        // before the key starts.
        test::PullRecordingWanted wanted;
        KeyMachine m(Options{.record_pulls = true, .record_full_run = true});
        m.feed({key_start(0), boss_start(1000), boss_end(3000)});
        const auto claims = m.hooks.claims();
        ASSERT_EQ(claims.size(), 1u);
        const capture::CaptureClaim& claim = claims[0].claim;
        EXPECT_EQ(claim.encounter_label, "Cinder Hall +12");
        EXPECT_TRUE(claim.armed);
        EXPECT_EQ(claim.start_ms, *log_line_utc_ms(key_start(0)));
        // The whole run has no encounter of its own and is not one of the pulls, so both of these
        // numbers are 0.
        EXPECT_EQ(claim.pull_identity, (capture::PullIdentity{*m.key().capture_session.client_session_id, 0, 8, 0}));
        EXPECT_TRUE(m.hooks.seals().empty()) << "the bosses stay inside the key's clip";
        m.feed(key_end(4000, "812,1,12,4000"));
        const auto seals = m.hooks.seals();
        ASSERT_EQ(seals.size(), 1u);
        // The id ties the sealed lines to the recording that was claimed at the key's start.
        EXPECT_EQ(seals[0].recording_id, claim.recording_id);
        EXPECT_EQ(seals[0].kind, ClipKind::Run);
    }
    {
        test::PullRecordingWanted wanted;
        KeyMachine m(Options{.record_pulls = true, .record_full_run = false});
        // The second boss starts but never ends here. It makes a second claim, while only the
        // first one is sealed.
        m.feed({key_start(0), boss_start(1000), damage(2000, hound), boss_end(3000), boss_start(5000)});
        const auto claims = m.hooks.claims();
        ASSERT_EQ(claims.size(), 2u);
        const std::string& client = *m.key().capture_session.client_session_id;
        EXPECT_EQ(claims[0].claim.encounter_label, "Lady Ash, the Pyre");
        EXPECT_FALSE(claims[0].claim.armed);
        EXPECT_EQ(claims[0].claim.pull_identity, (capture::PullIdentity{client, 2001, 8, 0}));
        // The last number is the count of bosses finished before, 0 and then 1, so two pulls of
        // the same boss stay apart.
        EXPECT_EQ(claims[1].claim.pull_identity, (capture::PullIdentity{client, 2001, 8, 1}));
        const auto seals = m.hooks.seals();
        ASSERT_EQ(seals.size(), 1u);
        EXPECT_EQ(seals[0].recording_id, claims[0].claim.recording_id);
        EXPECT_EQ(seals[0].kind, ClipKind::Pull);
        // The header, the boss's start, one hit and the boss's end.
        EXPECT_EQ(seals[0].lines.size(), 4u);
    }
    {
        // Both settings are on but nothing declares that pulls are wanted. The settings alone must
        // not claim a recording.
        KeyMachine m(Options{.record_pulls = true, .record_full_run = true});
        m.feed({key_start(0), boss_start(1000)});
        EXPECT_TRUE(m.hooks.claims().empty()) << "the capture side does not want pulls";
    }
}

TEST(MplusKeys, KeyEndLineAndTexts) {
    struct Case {
        std::string params;
        std::optional<ChallengeModeEnd> parsed;
    };
    for (const auto& c : std::vector<Case>{
             {"2290,1,12,65000", ChallengeModeEnd{2290, true, 12, 65000}},
             {"2290,0,0,0", ChallengeModeEnd{2290, false, 0, 0}},
             {"+2290,1,+12,+65000,extra", ChallengeModeEnd{2290, true, 12, 65000}},
             {"0,0,0,0", std::nullopt},
             {"2290,2,12,1", std::nullopt},
             {"2290,10,12,1", std::nullopt},
             {"2290,1,-1,1", std::nullopt},
             {"2290,1,12,-1", std::nullopt},
             {"2290,1,12,", std::nullopt},
             {"2290,1,+,1", std::nullopt},
             {"2290,1,99999999999,1", std::nullopt},
             {"2290,1,12", std::nullopt},
         }) {
        // A leading plus and extra fields are accepted. The result must be exactly 0 or 1, so 10
        // is refused rather than cut to 1. Zone 0, negative numbers, a lone plus, an empty or
        // absent time and a level of 99999999999, which does not fit, give no value at all and not
        // a half-filled one.
        EXPECT_EQ(parse_challenge_mode_end(c.params), c.parsed) << c.params;
    }
    // 65'000 ms become 1:05. A time of 0 or a key that was not completed leaves the time out.
    EXPECT_EQ(mplus_result_label("Halls of Valor", 12, true, 65'000), "Halls of Valor +12 complete in 1:05");
    EXPECT_EQ(mplus_result_label("Halls of Valor", 12, true, 0), "Halls of Valor +12 complete");
    EXPECT_EQ(mplus_result_label("Halls of Valor", 12, false, 65'000), "Halls of Valor +12 not completed");
    // Minutes do not roll over into hours: 3'600'000 ms print as 60:00.
    EXPECT_EQ(mplus_end_summary("Halls of Valor", 2, true, 3'600'000, 7),
              "M+ ended: Halls of Valor +2 complete in 60:00 (7 lines)");
}

TEST(MplusKeys, AKeyThroughTheWatcher) {
    test::WatchHarness h;
    // Set before start(), so the first line read already reaches the handler.
    h.lines.on_line(handle_session_line);
    test::link_session(h, {});  // the log holds its header line
    const std::vector<std::string> lines{key_start(0), damage(1000, "Creature-0-1-812-1-100-01"),
                                         died(2000, "Creature-0-1-812-1-100-01"), boss_start(3000),
                                         boss_end(60'000), key_end(90'000, "812,1,12,90000")};
    ASSERT_TRUE(h.start());
    // One append per line lets the watcher meet the file at any stage in between. The result must
    // not depend on how the lines are grouped into reads.
    for (const auto& line : lines) h.append(line + "\n");
    // Waits until all lines have been handled. The final upload is awaited separately below,
    // because it may arrive after that.
    ASSERT_TRUE(h.catch_up(lines.size()));

    std::vector<FinalKeyUpload> finals;
    ASSERT_TRUE(test::eventually([&] {
        // Taking empties the hook's list, so what each attempt finds is collected outside the
        // lambda.
        auto taken = h.hooks->take_final_uploads();
        for (auto& upload : taken) finals.push_back(std::move(upload));
        return finals.size() == 1;
    }));
    const auto& final_upload = finals[0];
    std::vector<std::string> expected{kHeader};
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(final_upload.log.lines, expected);
    // The time comes from the key's end line, whose last field is 90000, and not from the
    // watcher's clock.
    EXPECT_EQ(final_upload.log.total_ms, 90'000);
    EXPECT_TRUE(is_idle(h.watcher->lock()->session_state->snapshot()));
    std::vector<std::string> types;
    for (const auto& e : h.shell->events_named("brindlex-event")) types.push_back(e.payload.at("type"));
    // The trash pull ends with its only enemy's death at 2000, so its event comes before the boss
    // starts at 3000.
    EXPECT_EQ(types, (std::vector<std::string>{"challenge_mode_started", "pull_ended", "encounter_started",
                                               "encounter_ended", "challenge_mode_ended"}));
    // The watcher is stopped first, so nothing can still be creating or removing buffer files
    // during the last check.
    h.stop();
    EXPECT_TRUE(h.buffer_files().empty());
}

}  // namespace
}  // namespace brindlex::watcher
