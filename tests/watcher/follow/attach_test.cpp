// Attaching at the start of a watch: a key, an instance or a WoW Forever run
// already under way is joined only when the log says it still is (current
// log, young enough, not ended, the game running), and the watcher's pieces
// are seeded so that reading carries on as if it had seen the start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "watcher/follow/attach.hpp"
#include "watcher/follow/read_loop.hpp"
#include "support/combat_log_generator.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/watch_harness.hpp"
#include "support/log_capture.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
// `logged()` passes this target to the log capture together with the level INFO, so the same words
// written under another target or level do not satisfy a test.
constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// Every line made here has the same date and the same -4 offset, so lines differ in time only by
// `time`. Two spaces part the timestamp from the event. No line end is added: the code that writes
// the file appends it, which is why the byte sums below add one for each line.
std::string at(std::string_view time, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 {}-4  {},{}", time, event, params);
}
// The tests read these fields back after a join: 2290 as the zone id, 12 as the key level, and the
// quoted name as the dungeon. Changing them here means changing the expected values and the log
// messages too.
std::string key_start(std::string_view time = "21:00:00.000") {
    return at(time, "CHALLENGE_MODE_START", "\"Cinder Hall\",2290,501,12,[9]");
}
std::string key_end() { return at("21:20:00.000", "CHALLENGE_MODE_END", "2290,1,12,1200000,250.0,1500"); }
std::string zone(int id, std::string_view name, int difficulty, std::string_view time = "21:00:00.000") {
    return at(time, "ZONE_CHANGE", fmt::format("{},\"{}\",{}", id, name, difficulty));
}
std::string damage(std::string_view time = "21:01:00.000") {
    return at(time, "SPELL_DAMAGE", "Player-1-0A,\"A\",0x511,0x0,Creature-0-1,\"B\",0xa48,0x0,1,2");
}
std::string pull_start(std::string_view time = "21:02:00.000") {
    return at(time, "ENCOUNTER_START", "672,\"Ragnaros\",14,20,409");
}
std::string pull_end(std::string_view time = "21:03:00.000") {
    return at(time, "ENCOUNTER_END", "672,\"Ragnaros\",14,20,1,60000");
}

// The parsed time is dereferenced unchecked, so the line must begin with a timestamp that
// `log_line_utc_ms` can read, as the lines built by `at()` do.
std::int64_t time_of(const std::string& line, const Clock& clock) { return *log_line_utc_ms(line, clock); }

// Whether to join is decided while the watch starts, so a test sets the clock, `game_running`, the
// hooks and any held session first and calls `start()` after that. What it then checks is the
// state the start left in the watcher.
class Attach : public ::testing::Test {
protected:
    // The stop hands an attached key to the (recording) lifecycle, which
    // removes its buffer file.
    void TearDown() override { h.stop(); }

    // Writes the lines (the header first), dates the file `file_age` before
    // the clock, and starts the watch.
    void start(const std::vector<std::string>& lines, std::chrono::seconds file_age = std::chrono::seconds{0},
               AttachSettings settings = {true, true}) {
        // Each line gets its own line end, the last one too, so the log has no unfinished line. A
        // line's byte offset is therefore the sum of size() + 1 over the lines before it, the
        // header included.
        std::string text = header + "\n";
        for (const auto& line : lines) text += line + "\n";
        h.write(text);
        // This has to follow the write, which would set the modification time to the machine's
        // real time. The file's age is judged against the harness clock, which tests move to the
        // log's date. The milliseconds are cut to whole seconds.
        test::set_mtime(h.log_path(), h.clock.unix_ms() / 1000 - file_age.count());
        // The guard is handed to `start_log_watcher` and kept until `start()` returns. If the
        // assertion below fails it leaves only this helper, and the test body carries on with its
        // own checks.
        const auto control = lock_watch_control(h.watcher);
        ASSERT_TRUE(start_log_watcher(h.watcher, control, h.log_path().string(), settings).has_value());
    }
    // The clock `ms` after the line's time.
    void clock_after(const std::string& line, std::int64_t ms) {
        // With a line at 21:00:00.000 and `ms` 7'200'000 the clock stands at 23:00:00.000 in the
        // log's offset. It must be called before `start()`, which dates the file relative to this
        // clock.
        h.clock.set_now(WallTime{std::chrono::milliseconds{time_of(line, h.clock) + ms}});
    }
    // The lambda makes a new, empty slot on each call, so the client gets two separate token slots
    // and neither holds a token.
    void link_api() {
        auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
        h.watcher->lock()->api =
            make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(), api::ApiHttpClients{}, std::nullopt);
    }
    // The watcher's lock is a temporary that lasts until the end of the return statement. The
    // caller gets a value of its own and can inspect it without holding the lock.
    SessionState state() { return h.watcher->lock()->session_state->snapshot(); }
    bool logged(std::string_view message) { return log.has("INFO", kTarget, message); }

    // Declared before the harness, so it is built first and destroyed last: messages logged while
    // the harness is being taken down still find a live capture.
    test::LogCapture log;
    test::WatchHarness h;
    // Tests may replace this before `start()` writes it. Expected offsets are worked out from
    // `header.size()`, so they follow a header of another length.
    std::string header = test::header_line();
};

// ---- the key

struct KeyCase {
    // `after_start` holds the lines that follow the key's start, and `age_ms` is how far the clock
    // stands past that start. A null `message` means the log output of a refused key is not
    // checked.
    const char* name;
    std::vector<std::string> after_start;
    std::int64_t age_ms;
    std::chrono::seconds file_age{0};
    bool attached;
    const char* message = nullptr;
};

// The fixture's `start()` and the table's parameter come from two bases because `Attach` is also
// used by plain TEST_F tests, which have no parameter.
class KeyAttach : public Attach, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyAttach, JoinsOnlyAKeyThatIsStillUnderWay) {
    const KeyCase& c = GetParam();
    // Without the game the instance attach joins nothing.
    h.game_running = false;
    const std::string start_line = key_start();
    clock_after(start_line, c.age_ms);
    link_api();
    // The damage line, a minute before the key, keeps the key's start from being the first line
    // after the header. It must count towards the byte offset but must not turn up in the key's
    // buffer.
    std::vector<std::string> lines{damage("20:59:00.000"), start_line};
    lines.insert(lines.end(), c.after_start.begin(), c.after_start.end());
    start(lines, c.file_age);

    const std::uint64_t size = h.file_size();
    // Joined or refused, reading goes on from the end of the file. For a joined key the earlier
    // lines are already in the buffer, so a position before the end would have them read a second
    // time.
    EXPECT_EQ(h.read_position(), size);
    if (!c.attached) {
        EXPECT_TRUE(is_idle(state()));
        EXPECT_TRUE(h.hooks->key_starts().empty());
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << log.text();
        }
        return;
    }
    const auto key = std::get<session::MythicPlus>(state());
    EXPECT_EQ(key.dungeon_name, "Cinder Hall");
    EXPECT_EQ(key.zone_id, 2290);
    EXPECT_EQ(key.key_level, 12);
    // `start_line` is a byte offset, not a line number: it points just past the key's start line.
    // The sum is the header, the damage line and the start line, each with one byte for its line
    // end.
    EXPECT_EQ(key.start_line, header.size() + 1 + lines[0].size() + 1 + start_line.size() + 1);
    // The id published in the watcher's text slot and the id in the key's capture session must be
    // the same one, or the two would speak of different sessions.
    EXPECT_EQ(h.watcher->lock()->session_id_text->snapshot(), *key.capture_session.client_session_id);
    // The key's buffer holds the key from its start, after the header.
    std::vector<std::string> buffered{header, start_line};
    buffered.insert(buffered.end(), c.after_start.begin(), c.after_start.end());
    EXPECT_EQ(read_buffer_lines(*h.watcher->lock()->mplus_buffer->lock()), buffered);
    EXPECT_EQ(h.watcher->lock()->pull_tracker->lock()->header_lines, std::vector<std::string>{header});
    const auto starts = h.hooks->key_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].opening, KeyOpening::MidKey);
    EXPECT_EQ(starts[0].dungeon_name, "Cinder Hall");
    EXPECT_TRUE(logged("Attached mid-key to Cinder Hall +12 \u2014 seeded the key buffer and deferred the video claim "
                       "until capture is armed"));
}

// The first two rows fix the limit: 7'200'000 ms (120 minutes) still joins, one millisecond more
// does not, and the message still says 120 because the minutes are rounded down. In the stale row
// the key is only a minute old, so the file's age of 16 minutes alone refuses it. The last two
// rows are young in both ways and are refused because of the line after the start.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyAttach,
    ::testing::Values(
        KeyCase{"ExactlyTwoHoursOld", {damage("21:05:00.000")}, 7'200'000, std::chrono::seconds{0}, true},
        KeyCase{"ALittleOlder", {damage("21:05:00.000")}, 7'200'001, std::chrono::seconds{0}, false,
                "ignoring stale unfinished key Cinder Hall +12 (started 120 min ago); watching from EOF instead"},
        KeyCase{"AStaleLog", {}, 60'000, std::chrono::seconds{16 * 60}, false,
                "ignoring stale unfinished key Cinder Hall +12 (started 1 min ago); watching from EOF instead"},
        KeyCase{"AnEndedKey", {key_end()}, 60'000, std::chrono::seconds{0}, false},
        KeyCase{"RaidContentAfterIt", {zone(2657, "Nerub-ar Palace", 16, "21:10:00.000")}, 60'000,
                std::chrono::seconds{0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The start reads the log once for its world markers and the key: on a
// log with CR LF line ends, bytes that are not UTF-8, lines longer than the
// reader's block and an unfinished last line, what it seeds is what each
// scan finds on its own, and the key's buffer holds the key's lines as the
// scan read them (a bad line with its bad bytes replaced, an oversized one
// empty).
TEST_F(Attach, OneReadSeedsWhatEachScanFindsOnItsOwn) {
    h.game_running = false;
    const std::string start_line = key_start();
    clock_after(start_line, 60'000);
    const std::string placed3 = at("20:58:00.000", "WORLD_MARKER_PLACED", "2290,3,1.0,2.0");
    const std::string placed5 = at("21:04:00.000", "WORLD_MARKER_PLACED", "2290,5,1.0,2.0");
    // The params alone exceed the reader's buffer by 100 bytes, so this line cannot fit in one
    // block and has to be put together from several reads.
    const std::string long_line = at("21:05:00.000", "SPELL_DAMAGE", std::string(LineReader::kBufferSize + 100, 'x'));
    const std::string bad = at("21:06:00.000", "SPELL_DAMAGE", "\"bad \xff\xfe name\",1");
    const std::string oversized(kMaxLogLineBytes + 10, 'o');
    // The line ends are mixed on purpose: some lines have none of the carriage returns, some have
    // one, and one has two. The buffer checked below holds them without any, so all trailing ones
    // are dropped, not just the first.
    const std::vector<std::string> lines{damage("20:57:00.000") + "\r", placed3, bad, long_line, start_line + "\r",
                                         placed5, bad + "\r\r", long_line + "\r", oversized, damage("21:07:00.000")};
    std::string text = header + "\n";
    for (const auto& line : lines) text += line + "\n";
    // Taken before the unfinished line is added. The read position must stop here, so that the
    // last line is read from its first byte once the rest of it has been written.
    const std::uint64_t complete = text.size();
    text += damage("21:08:00.000");  // not finished yet
    h.write(text);
    test::set_mtime(h.log_path(), h.clock.unix_ms() / 1000);
    {
        const auto control = lock_watch_control(h.watcher);
        ASSERT_TRUE(start_log_watcher(h.watcher, control, h.log_path().string(), {true, true}).has_value());
    }

    EXPECT_EQ(h.read_position(), complete);
    const auto markers = count_world_markers(h.log_path(), complete).value();
    // Marker 3 was placed before the key's start and marker 5 after it, and both are expected:
    // markers are gathered over the log, not just over the key. Each number maps to the full line
    // that placed it.
    EXPECT_EQ(markers.markers, (WorldMarkerMap{{3, placed3}, {5, placed5}}));
    EXPECT_EQ(h.watcher->lock()->world_markers->snapshot(), markers.markers);
    EXPECT_EQ(h.watcher->lock()->raid_content_evidence->snapshot(), markers.evidence);

    const auto scanned = scan_for_unfinished_key(h.log_path(), complete, h.clock);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->start_line_number, 6u);
    const auto key = std::get<session::MythicPlus>(state());
    EXPECT_EQ(key.dungeon_name, scanned->dungeon_name);
    EXPECT_EQ(key.raid_content_evidence, scanned->raid_content_evidence);
    const std::string before_key = header + "\n" + lines[0] + "\n" + placed3 + "\n" + bad + "\n" + long_line + "\n";
    // The start line was written with a carriage return and a newline, so two bytes are added here
    // where a log with plain line ends would need one.
    EXPECT_EQ(key.start_line, before_key.size() + start_line.size() + 2);
    // The scan keeps a line that is not UTF-8 in the key's buffer, with its bad bytes replaced.
    // The oversized line stays as an empty string, so the buffer has an entry for each line since
    // the start.
    const std::string bad_replaced = to_utf8_lossy(bad);
    EXPECT_EQ(read_buffer_lines(*h.watcher->lock()->mplus_buffer->lock()),
              (std::vector<std::string>{header, start_line, placed5, bad_replaced, long_line, "",
                                        damage("21:07:00.000")}));
}

// The start's read hands its scans only the lines that hold one of their
// words: what they find is what they find when every line is handed to
// them, on a log whose words also stand inside fields, in lines that are
// not UTF-8, across the reader's blocks and in a last line not finished.
TEST(StartScans, SeeTheSameAsWhenEveryLineIsHandedToThem) {
    TempDir dir("brindlex-start-scans");
    // The fixed seeds here and below give the same log on every run, so a difference between the
    // two ways of scanning can be reproduced.
    testsupport::CombatLogGenerator generator({.seed = 3});
    // Besides real events, the mix has decoys: event words inside quoted fields, where a plain
    // search finds them though the line is another event, and a word at the end of a line that is
    // over the size limit. Others have bad bytes or a carriage return.
    const std::vector<std::string> frames = {
        test::header_line(),
        zone(2290, "Cinder Hall", 8),
        zone(931, "Gloomspire", 17),
        zone(409, "Molten Core", 14),
        zone(1519, "Stormwind City", 0),
        key_start(),
        key_start("21:01:00.000") + "\r",
        "6/14/2025 21:01:00.000-4  CHALLENGE_MODE_START,\"Cinder \xff Hall\",2290,501,12,[9]",
        key_end(),
        pull_start(),
        pull_end(),
        at("21:02:00.000", "WORLD_MARKER_PLACED", "2290,3,1.0,2.0"),
        at("21:02:00.000", "WORLD_MARKER_PLACED", "2290,4,1.0,2.0") + "\r",
        at("21:02:00.000", "WORLD_MARKER_REMOVED", "3"),
        at("21:02:00.000", "SPELL_DAMAGE", "Player-1-0A,\"ZONE_CHANGE\",0x511,0x0,1"),
        at("21:02:00.000", "SPELL_DAMAGE", "Player-1-0A,\"COMBAT_LOG_VERSION\",0x511,0x0,1"),
        at("21:02:00.000", "SPELL_DAMAGE", "Player-1-0A,\"WORLD_MARKER_REMOVED,4\",0x511,0x0,1"),
        at("21:02:00.000", "SPELL_CAST_SUCCESS", "\"ENCOUNTER_END\",\"CHALLENGE_MODE_END\"\xfe"),
        std::string(kMaxLogLineBytes + 5, 'Z') + "ZONE_CHANGE",
    };
    std::uint32_t seed = 5;
    const auto next = [&] {
        // Unsigned arithmetic wraps at 32 bits, which is well defined. The low bits of such a
        // generator repeat after very few steps, so they are shifted out before callers take a
        // small remainder such as `% 8`.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::string log;
    // With at least three buffers of text, lines are cut at block borders. About one draw in eight
    // adds a frame; of the others, about one in fifty adds up to 2999 empty lines, and the rest
    // add a generated line.
    while (log.size() < 3 * LineReader::kBufferSize) {
        if (next() % 8 == 0) {
            log += frames[next() % frames.size()] + "\n";
        } else if (next() % 50 == 0) {
            log += std::string(next() % 3000, '\n');  // runs of empty lines
        } else {
            generator.append_line(log);
        }
    }
    // The log ends inside an instance with a pull, then inside a key.
    for (const auto& line : {zone(409, "Molten Core", 14), pull_start(), pull_end(), key_start(), damage()}) {
        log += line + "\n";
    }
    log += zone(409, "Molten Core", 14);  // not finished
    const fs::path path = test::write_test_file(dir.path() / "log.txt", log);

    WorldMarkerScanner markers;
    UnfinishedKeyScanner key;
    ForeverRunScanner forever;
    // The limit is the full size, unfinished last line included, so the scan itself has to tell
    // where the complete lines end.
    const ScanReach reach = scan_log_from_start(path, log.size(), markers, key, forever).value();

    WorldMarkerScanner every_markers;
    UnfinishedKeyScanner every_key;
    ForeverRunScanner every_forever;
    auto reader = LineReader::open(path).value();
    // The reference reading: the same file line by line, each one handed to a second set of
    // scanners without any filter. The positions are kept by hand, so they also check the offsets
    // the scan reports.
    std::uint64_t position = 0;
    std::uint64_t complete_lines = 0;
    std::uint64_t complete_end = 0;
    for (;;) {
        auto read = reader.next_line().value();
        if (!read) break;
        const LineView& line = *read;
        // Counted before the line is handed on, so a complete line carries its own number,
        // starting at one. The unfinished last line does not raise the count and is passed the
        // number of the line before it.
        if (line.complete) ++complete_lines;
        ScannedLine scanned{line, position, position + line.bytes_read, log_line_text(line), std::nullopt, {},
                            complete_lines};
        // A line without text is still handed to the scanners, with no event and no words, since
        // its bytes and its line number count for what follows.
        if (scanned.text) {
            scanned.event = event_name(*scanned.text);
            scanned.words = find_line_words(*scanned.text);
        }
        position = scanned.end;
        // Only a complete line moves this end. After the loop `position` also covers the
        // unfinished zone change, while `complete_end` stops in front of it.
        if (line.complete) complete_end = position;
        every_markers.on_line(scanned);
        every_key.on_line(scanned);
        every_forever.on_line(scanned);
    }

    EXPECT_EQ(reach.complete_end, complete_end);
    EXPECT_FALSE(reach.read_error);
    EXPECT_EQ(markers.result().markers, every_markers.result().markers);
    EXPECT_EQ(markers.result().evidence, every_markers.result().evidence);
    EXPECT_EQ(key.result(), every_key.result());
    // Two empty results would be equal as well. This check and the next make sure that the
    // reference found a key and pull ends, so the comparisons mean something.
    EXPECT_TRUE(every_key.result().has_value());
    EXPECT_FALSE(every_forever.encounter_ends.empty());
    EXPECT_EQ(forever.in_instance, every_forever.in_instance);
    EXPECT_EQ(forever.header, every_forever.header);
    EXPECT_EQ(forever.instance, every_forever.instance);
    EXPECT_EQ(forever.encounter_ends, every_forever.encounter_ends);
}

TEST_F(Attach, AKeyWithLiveCardsOffTellsThePlayerAndResolvesTheBinding) {
    const std::string start_line = key_start();
    clock_after(start_line, 60'000);
    // The second setting is off, so the key is joined in the session state but no key start
    // reaches the hooks. They get one cards-off call instead, and the session's binding is marked
    // as resolved.
    start({start_line}, std::chrono::seconds{0}, AttachSettings{true, false});
    const auto key = std::get<session::MythicPlus>(state());
    EXPECT_TRUE(key.capture_session.state->lock()->remote_session_resolution_complete);
    EXPECT_TRUE(h.hooks->key_starts().empty());
    EXPECT_EQ(h.hooks->cards_off(), (std::vector<test::RecordingSessionHooks::CardsOff>{{true, false, true}}));
}

// A key joined midway is noted as the deferred claim, to be recorded from
// the join once capture is armed, when the whole key is recorded.
TEST_F(Attach, AKeyJoinedMidwayIsNotedForItsRecording) {
    const std::string start_line = key_start();
    clock_after(start_line, 60'000);
    // The last two values are the ones the trace prints as record pulls and full run. A claim is
    // expected only when both are on; either one alone leaves none.
    const std::pair<AttachSettings, bool> cases[] = {
        {AttachSettings{true, true, true, true}, true},
        {AttachSettings{true, true, true, false}, false},
        {AttachSettings{true, true, false, true}, false},
    };
    for (const auto& [settings, noted] : cases) {
        SCOPED_TRACE(fmt::format("record pulls {}, full run {}", settings.record_pulls, settings.record_full_run));
        // The claim is reached through free functions, not through the watcher, so it outlives a
        // round. Without the drop, the claim noted in the first round would still be there in the
        // second, which expects none.
        capture::drop_deferred_capture_claim();
        // The same harness is started again in each round, so the watch of the round before has to
        // end first. Otherwise its key would still be in the state.
        h.stop();
        start({start_line}, std::chrono::seconds{0}, settings);
        const auto deferred = capture::lock_deferred_capture_claim()->claim;
        ASSERT_EQ(deferred.has_value(), noted);
        if (!noted) continue;
        EXPECT_EQ(deferred->dungeon_name, "Cinder Hall");
        EXPECT_EQ(deferred->key_number, 12u);
        EXPECT_EQ(deferred->time_ms, time_of(start_line, h.clock));
        // The claim must carry the binding of the very session now in the state, so that a
        // recording armed later belongs to this key.
        EXPECT_EQ(deferred->binding, std::get<session::MythicPlus>(state()).capture_session);
    }
    capture::drop_deferred_capture_claim();
}

TEST_F(Attach, AHeldSessionSkipsTheKey) {
    const std::string start_line = key_start();
    clock_after(start_line, 60'000);
    h.watcher->lock()->relog_state->lock()->held_session = HeldSession{};
    // The hooks decline the held session, so it is still held when the start looks at the log. The
    // key is a minute old in a fresh file and would be joined otherwise, as the first test's table
    // shows.
    h.hooks->set_take_held_session(false);
    start({start_line});
    EXPECT_TRUE(is_idle(state()));
}

// ---- the instance

struct InstanceCase {
    // `attached` means that reading begins at the zone change; otherwise it begins at the end of
    // the file. `says_not_current` is whether the message about a log that is not current must
    // appear; when false, it must be absent.
    const char* name;
    std::vector<std::string> lines;
    bool game_running;
    bool held;  // a session was held before the log's latest header
    bool attached;
    bool says_not_current;
};

class InstanceAttach : public Attach, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(InstanceAttach, ReplaysTheInstancesZoneChange) {
    const InstanceCase& c = GetParam();
    h.game_running = c.game_running;
    clock_after(c.lines.back(), 60'000);
    h.hooks->set_take_held_session(false);
    if (c.held) {
        // The session was held just before the client wrote the log's header.
        header = at("20:59:00.000", "COMBAT_LOG_VERSION", "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1");
        HeldSession held;
        // One millisecond before the header: the header is at 20:59:00.000, the hold at
        // 20:58:59.999. That is the smallest gap that makes the header newer than the hold.
        held.held_at_ms = time_of(header, h.clock) - 1;
        h.watcher->lock()->relog_state->lock()->held_session = held;
    }
    // The held case dates the file an hour back, and its row has the game closed. Neither of these
    // speaks for joining, so the header written after the hold is what does.
    start(c.lines, c.held ? std::chrono::seconds{3600} : std::chrono::seconds{0});
    // Sums up the bytes in front of the first zone change. When the instance is joined, the read
    // position is set to that line itself, so the normal reading goes through the entry again
    // instead of the start seeding its result.
    std::uint64_t entry = header.size() + 1;
    for (const auto& line : c.lines) {
        if (line.find("ZONE_CHANGE") != std::string::npos) break;
        entry += line.size() + 1;
    }
    EXPECT_EQ(h.read_position(), c.attached ? entry : h.file_size());
    EXPECT_EQ(logged("Log ends inside an instance, but it is not current (WoW closed or the log is stale); watching "
                     "from EOF"),
              c.says_not_current);
    if (c.attached) {
        EXPECT_EQ(h.watcher->lock()->raid_buffer->lock()->header_lines, std::vector<std::string>{header});
    }
}

// The first two rows differ in the game running, which decides between a join and a refusal with
// the message. In the third the game runs, but a pull began after the entry: reading starts at the
// end and nothing is said.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceAttach,
    ::testing::Values(
        InstanceCase{"QuietWithTheGame", {damage("20:59:30.000"), zone(2657, "Nerub-ar Palace", 16), damage()}, true,
                     false, true, false},
        InstanceCase{"QuietWithoutTheGame", {zone(2657, "Nerub-ar Palace", 16), damage()}, false, false, false, true},
        InstanceCase{"AnEncounterStartAfterTheEntry",
                     {zone(2657, "Nerub-ar Palace", 16), pull_start(), damage("21:02:30.000")}, true, false, false,
                     false},
        InstanceCase{"ANewerHeaderAfterAHold", {zone(2657, "Nerub-ar Palace", 16), damage()}, false, true, true,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- WoW Forever

class ForeverAttach : public Attach {
protected:
    // Runs after the base has set its usual header and replaces it, so `start()` writes a WoW
    // Forever log and `offset_of()` counts with the right header length.
    ForeverAttach() { header = test::header_line("22", "1", "1.60.1", "18"); }
    ForeverLogState entry() { return h.watcher->lock()->forever_runs->snapshot()[h.log_path()]; }
    // Gives the byte at which `lines[index]` begins. `offset_of(lines, 1)`, for instance, is the
    // header and the Stormwind line with their line ends, which is where the Molten Core line
    // starts.
    std::uint64_t offset_of(const std::vector<std::string>& lines, std::size_t index) const {
        std::uint64_t at = header.size() + 1;
        for (std::size_t i = 0; i < index; ++i) at += lines[i].size() + 1;
        return at;
    }
    // Index 0 is a city, index 1 the instance entry, and 2 to 7 are three pulls as pairs of start
    // and end. The tests name lines by these indexes, so a line put in between shifts their
    // expected offsets.
    const std::vector<std::string> lines{zone(1519, "Stormwind City", 0), zone(409, "Molten Core", 14), pull_start(),
                                         pull_end(), pull_start(), pull_end(), pull_start(), pull_end(), damage()};
};

TEST_F(ForeverAttach, ResumesTheRunWithItsPulls) {
    start(lines);
    const ForeverLogState state = entry();
    EXPECT_TRUE(h.watcher->lock()->forever_capture->in_instance.load());
    EXPECT_EQ(state.header, header);
    EXPECT_EQ(state.read_through, h.file_size());
    ASSERT_TRUE(state.run);
    // The run begins at the instance's own zone change, not at the top of the log or at the city
    // before it, and the three finished pulls after it are already counted.
    EXPECT_EQ(state.run->start, offset_of(lines, 1));
    EXPECT_EQ(state.run->pulls, 3u);
    EXPECT_TRUE(state.run->opened_at_zone_change);
    EXPECT_EQ(state.run->name, "Molten Core");
    EXPECT_EQ(state.run->zone, (std::pair{409, 14}));
    EXPECT_EQ(state.last_zone, (std::pair{lines[1], std::string("Molten Core")}));
    EXPECT_TRUE(logged(fmt::format("WoW Forever: attached inside Molten Core - tracking its run from byte {}",
                                   offset_of(lines, 1))));
}

TEST_F(ForeverAttach, ResumesAfterWhatWasAlreadyTaken) {
    *h.watcher->lock()->pending_upload_dir->lock() = h.dir.path() / "data";
    // Runs were taken up to just after the second pull.
    h.hooks->set_forever_resume_point(offset_of(lines, 6));
    start(lines);
    const ForeverLogState state = entry();
    ASSERT_TRUE(state.run);
    EXPECT_EQ(state.run->start, offset_of(lines, 6));
    EXPECT_EQ(state.run->pulls, 1u);
    EXPECT_FALSE(state.run->opened_at_zone_change);
}

TEST_F(ForeverAttach, WithoutTheGameNoRunIsResumed) {
    h.game_running = false;
    start(lines);
    const ForeverLogState state = entry();
    EXPECT_FALSE(state.run);
    EXPECT_EQ(state.read_through, h.file_size());
    // The flag follows where the log ends, not whether a run was resumed: it is set although the
    // game is closed and there is no run.
    EXPECT_TRUE(h.watcher->lock()->forever_capture->in_instance.load());
}

// The attach seeds the run the WoW Forever pass would hold after reading
// the same lines: a return into the same zone and difficulty keeps the run
// going (its earlier pulls stay in it), and lines that are not UTF-8 are
// not read at all.
struct AgreeCase {
    const char* name;
    std::vector<std::string> lines;
};

class ForeverAttachAgrees : public ForeverAttach, public ::testing::WithParamInterface<AgreeCase> {};

TEST_P(ForeverAttachAgrees, WithTheRunThePassTracks) {
    start(GetParam().lines);
    const ForeverLogState attached = entry();

    // A second harness, with a log and state of its own, reads the same text through the normal
    // pass. Nothing the attach seeded can leak into the result it is compared with.
    test::WatchHarness pass;
    std::string text = header + "\n";
    for (const auto& line : GetParam().lines) text += line + "\n";
    pass.write(text);
    auto ctx = pass.context();
    ASSERT_TRUE(process_forever_lines(ctx, pass.log_path()).has_value());
    const ForeverLogState read = pass.watcher->lock()->forever_runs->snapshot()[pass.log_path()];

    // Both runs must exist before their fields are read. It also keeps two missing runs from
    // passing as agreement.
    ASSERT_TRUE(read.run);
    ASSERT_TRUE(attached.run);
    EXPECT_EQ(attached.run->start, read.run->start);
    EXPECT_EQ(attached.run->pulls, read.run->pulls);
    EXPECT_EQ(attached.run->name, read.run->name);
    EXPECT_EQ(attached.run->zone, read.run->zone);
    EXPECT_EQ(attached.run->zone_line, read.run->zone_line);
    EXPECT_EQ(attached.run->opened_at_zone_change, read.run->opened_at_zone_change);
    EXPECT_EQ(attached.last_zone, read.last_zone);
}

// In the second row only the difficulty changes, from 14 to 9, in the same zone. The last two hide
// a byte that is not UTF-8 in a zone change and in a pull's end, lines that must count for neither
// side.
INSTANTIATE_TEST_SUITE_P(
    Table, ForeverAttachAgrees,
    ::testing::Values(
        AgreeCase{"TheSameInstanceAgain",
                  {zone(409, "Molten Core", 14), pull_start(), pull_end(), zone(409, "Molten Core", 14), pull_start(),
                   pull_end(), damage()}},
        AgreeCase{"AnotherDifficulty",
                  {zone(409, "Molten Core", 14), pull_start(), pull_end(), zone(409, "Molten Core", 9), pull_start(),
                   pull_end()}},
        AgreeCase{"AZoneChangeThatIsNotUtf8",
                  {zone(409, "Molten Core", 14), pull_start(), pull_end(), zone(249, "Onyxia\xffs Lair", 14),
                   pull_start(), pull_end()}},
        AgreeCase{"APullEndThatIsNotUtf8",
                  {zone(409, "Molten Core", 14), pull_start(), pull_end(), pull_start(),
                   at("21:04:00.000", "ENCOUNTER_END", "672,\"Ragnaros\xff\",14,20,1,60000")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForeverAttach, ASecondStartKeepsTheEntryAndRecomputesTheFlag) {
    start(lines);
    const ForeverLogState first = entry();
    // The log now ends in the city, behind what the first start had read. The second start works
    // out the flag afresh from this end, but leaves the run and `read_through` alone, so the added
    // line still lies ahead for the pass.
    h.append(zone(1519, "Stormwind City", 0) + "\n");
    const auto control = lock_watch_control(h.watcher);
    ASSERT_TRUE(start_log_watcher(h.watcher, control, h.log_path().string(), {}).has_value());
    EXPECT_FALSE(h.watcher->lock()->forever_capture->in_instance.load());
    const ForeverLogState second = entry();
    ASSERT_TRUE(second.run);
    EXPECT_EQ(second.run->start, first.run->start);
    EXPECT_EQ(second.read_through, first.read_through);
}

// ---- bad input

// Binary bytes before the activity (NULs, bytes that are no UTF-8, a line of
// 1.5 MiB): the scans go through them, and the key or run after them is
// joined at its true byte offset.
TEST(AttachBadInput, BinaryBytesBeforeTheActivityLoseNothing) {
    std::string garbage;
    std::uint32_t seed = 7;
    // Makes 2 MiB of fixed pseudo-random bytes, taking the top eight bits of each step, so that
    // any byte value can turn up, newlines included.
    for (int i = 0; i < (2 << 20); ++i) {
        seed = seed * 1664525u + 1013904223u;
        garbage.push_back(static_cast<char>(seed >> 24));
    }
    // Newlines from 256 KiB up to 1792 KiB become NULs, which leaves one line of at least 1.5 MiB.
    // Bytes are replaced and not removed, so the size stays the same.
    std::replace(garbage.begin() + (256 << 10), garbage.begin() + (1792 << 10), '\n', '\0');
    // Ends the garbage, so that the activity starts on a line of its own and `activity_at` is the
    // offset of a real line start.
    garbage += "\n";
    for (const bool forever : {false, true}) {
        SCOPED_TRACE(forever ? "WoW Forever" : "retail");
        test::WatchHarness h;
        const std::string head = forever ? test::header_line("22", "1", "1.60.1", "18") : test::header_line();
        const std::vector<std::string> activity =
            forever ? std::vector<std::string>{zone(409, "Molten Core", 14), pull_start(), pull_end(), damage()}
                    : std::vector<std::string>{key_start(), damage("21:05:00.000")};
        std::string text = head + "\n" + garbage;
        const std::uint64_t activity_at = text.size();
        for (const auto& line : activity) text += line + "\n";
        h.write(text);
        // The key start and the zone change both default to 21:00:00.000, so the clock is a minute
        // past the activity in either round.
        h.clock.set_now(WallTime{std::chrono::milliseconds{time_of(key_start(), h.clock) + 60'000}});
        test::set_mtime(h.log_path(), h.clock.unix_ms() / 1000);
        {
            const auto control = lock_watch_control(h.watcher);
            ASSERT_TRUE(start_log_watcher(h.watcher, control, h.log_path().string(), {true, true}).has_value());
        }
        EXPECT_EQ(h.read_position(), text.size());
        if (forever) {
            const auto run = h.watcher->lock()->forever_runs->snapshot()[h.log_path()].run;
            ASSERT_TRUE(run);
            EXPECT_EQ(run->start, activity_at);
            EXPECT_EQ(run->pulls, 1u);
        } else {
            const SessionState state = h.watcher->lock()->session_state->snapshot();
            ASSERT_TRUE(std::holds_alternative<session::MythicPlus>(state));
            // A key's offset points past its start line, while a run's `start` above is the zone
            // change's first byte. That is why only this sum adds the first activity line and its
            // line end.
            EXPECT_EQ(std::get<session::MythicPlus>(state).start_line, activity_at + activity[0].size() + 1);
            EXPECT_EQ(read_buffer_lines(*h.watcher->lock()->mplus_buffer->lock()),
                      (std::vector<std::string>{head, activity[0], activity[1]}));
        }
        // There is no fixture here to stop the watch, so it is done by hand in each round, before
        // the harness goes away.
        h.stop();
    }
}

}  // namespace
}  // namespace brindlex::watcher
