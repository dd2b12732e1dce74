/*
 * Drives one call of the line processor at a time against a real log file in a temporary folder,
 * with no poll thread or read loop running. A test appends or rewrites the log, calls process(),
 * and then compares three things: the lines the recording state machine in the harness received,
 * the stored read position, and the shared pieces such as markers, zones and buffer headers. The
 * file identity and the read position carry over from one call to the next, which is how growth is
 * told apart from truncation or replacement. Time comes from the harness clock and moves when a
 * test advances it.
 */
#include "watcher/follow/line_processor.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/logs/line_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::header_line;
using test::log_line;

class LineProcessor : public ::testing::Test {
protected:
    // No test here starts the watcher, so the fixture prepares by hand what a start would have
    // left: an existing, empty log and the watched path that names it.
    LineProcessor() {
        h.write("");
        *h.watcher->lock()->watched_path->lock() = h.log_path();
    }

    // One call of the line processor on the watched log, as the read loop makes it.
    Status process() {
        // The context is built anew for each call, so it carries the stop generation of that
        // moment. What has to survive between calls lives outside it, in the identity below and in
        // the watcher's pieces.
        WatchContext ctx = h.context();
        return process_log_lines(ctx, h.log_path(), &identity);
    }

    std::uint64_t position() { return h.read_position(); }
    // The pieces are shared handles: a value set through one result is seen by the next process()
    // call, and a later result shows what that call changed. Tests use this both to seed state and
    // to check it.
    WatcherPieces pieces() { return h.watcher->lock()->pieces(); }

    test::LogCapture log;
    test::WatchHarness h;
    // Empty before the first call, then filled by it. A later call compares the file it finds with
    // this value, so resetting it between calls would hide a replacement.
    std::optional<FileIdentity> identity;
};

struct IntakeCase {
    const char* name;
    std::vector<std::string> writes;  // appended one by one, a call after each
    std::vector<std::string> handled;
    // Needs one entry for each entry of writes, since the test indexes both with the same number.
    // The counts are running totals: {0, 1, 2} means the first write completed no line and the
    // next two completed one each.
    std::vector<std::size_t> handled_after_each;  // lines handled so far after each call
    std::string unconsumed_tail;                  // bytes at the end not yet consumed
};

class Intake : public LineProcessor, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(Intake, HandsEveryCompleteLineOverOnceInFileOrder) {
    const IntakeCase& c = GetParam();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        h.append(c.writes[i]);
        ASSERT_TRUE(process());
        EXPECT_EQ(h.lines.count(), c.handled_after_each[i]) << "after write " << i;
    }
    EXPECT_EQ(h.lines.texts(), c.handled);
    // Ignored and malformed lines count as consumed too, so the position falls short of the file's
    // end by just the unfinished tail.
    EXPECT_EQ(position(), h.file_size() - c.unconsumed_tail.size());
}

const std::string A = log_line(1);
const std::string B = log_line(2);
const std::string C = log_line(3);

// A line is complete at its line feed and not before. In SplitAcrossWrites the first 10 bytes of A
// give no line, the second write finishes A, and the third finishes B. In UnfinishedLastLineWaits
// a carriage return alone does not finish B, so the position stays at A.size() + 1 and B is read
// again from its first byte later. A lone line feed in a write of its own completes the A already
// waiting in the file.
INSTANTIATE_TEST_SUITE_P(
    Lines, Intake,
    ::testing::Values(
        IntakeCase{"Appended", {A + "\n" + B + "\n", C + "\n"}, {A, B, C}, {2, 3}, ""},
        IntakeCase{"SplitAcrossWrites",
                   {A.substr(0, 10), A.substr(10) + "\n" + B.substr(0, 30), B.substr(30) + "\n"},
                   {A, B},
                   {0, 1, 2},
                   ""},
        IntakeCase{"CrLf", {A + "\r\n" + B + "\r\n"}, {A, B}, {2}, ""},
        IntakeCase{"UnfinishedLastLineWaits", {A + "\n" + B + "\r"}, {A}, {1}, B + "\r"},
        IntakeCase{"LineFeedAloneFinishesALine", {A, "\n"}, {A}, {0, 1}, ""},
        IntakeCase{"WhiteSpaceTrimmed", {"  \t" + A + " \u00a0\n"}, {A}, {1}, ""},
        IntakeCase{"InvalidUtf8Skipped", {A + "\n6/14/2025 21:07:33.512-4  \xff\xfe,1\n" + B + "\n"}, {A, B}, {2}, ""},
        IntakeCase{"ShortOrForeignLinesIgnored",
                   {"6/14 1:2:3.4  X,1,2\n"           // 19 bytes
                    "6/14 1:2:3.45  X,1,2\n"          // 20 bytes: accepted
                    "COMBATANT lines start with a date\n"
                    "6/14/2025 21:07:33.512-4 SINGLE,space\n"
                    "\n"},
                   {"6/14 1:2:3.45  X,1,2"},
                   {1},
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The offset names the start of the bad line: A takes A.size() bytes and its line feed one more.
// Index 26 counts inside the line: the date, time and two spaces fill bytes 0 to 25. Byte 0xc3
// opens a two-byte sequence, but "(" cannot continue it, so one byte is invalid.
TEST_F(LineProcessor, MalformedLineIsLoggedWithItsOffset) {
    h.append(A + "\n6/14/2025 21:07:33.512-4  \xc3(,1\n");
    ASSERT_TRUE(process());
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::log_watcher",
                        fmt::format("Skipping malformed combat-log line at byte {}: invalid utf-8 sequence of 1 bytes "
                                    "from index 26",
                                    A.size() + 1)));
    // The bad line is passed over, not retried; otherwise every later call would stop at it and
    // warn again.
    EXPECT_EQ(position(), h.file_size());
}

TEST_F(LineProcessor, HeaderAfterAReloadReplacesTheBufferHeadersAndNeverReachesTheStateMachine) {
    const std::string first = header_line("22", "1");
    // The second header has its advanced flag at 0 where the first has 1, and differs in its text,
    // so the checks below can tell which of the two the buffers kept.
    const std::string second = header_line("22", "0", "11.1.7", "1");
    *pieces().raid_content_evidence->lock() = RaidContentEvidence{931};
    pieces().relog_state->lock()->player_guid = "Player-1-0A";
    h.append(first + "\n" + A + "\n" + second + "\n" + B + "\n");
    ASSERT_TRUE(process());

    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B}));
    for (const auto& buffer : {pieces().mplus_buffer, pieces().encounter_buffer, pieces().raid_buffer}) {
        EXPECT_EQ(buffer->lock()->header_lines, std::vector<std::string>{second});
    }
    // A header without advanced logging never turns it off.
    EXPECT_TRUE(pieces().advanced_logging->snapshot());
    // Both values were seeded before the call, so finding them empty shows that a header in the
    // stream clears what earlier lines had taught the watcher. B, which follows the header,
    // teaches neither.
    EXPECT_EQ(pieces().raid_content_evidence->snapshot(), RaidContentEvidence{});
    EXPECT_FALSE(pieces().relog_state->lock()->player_guid.has_value());
    // Two headers give two messages, although each header is stored in three buffers: the message
    // belongs to the header, not to the buffer.
    EXPECT_EQ(log.count("INFO", "brindlex_lib::log_watcher", "Updated buffer headers from COMBAT_LOG_VERSION in stream"),
              2u);
}

TEST_F(LineProcessor, TruncatedFileIsReadAgainFromItsStart) {
    h.append(A + "\n" + B + "\n" + C + "\n");
    ASSERT_TRUE(process());
    // Taken before the rewrite, because the next call moves the position back and the message must
    // quote the old value. Three lines had been read and one is left, so the size is below the
    // position.
    const std::uint64_t old_position = position();
    h.write(C + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B, C, C}));
    // The position counts from the new start, one line and its line feed, and is not added to the
    // old one.
    EXPECT_EQ(position(), C.size() + 1);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        fmt::format("File was truncated (size {} < position {}), resetting to start", C.size() + 1,
                                    old_position)));
}

TEST_F(LineProcessor, FileReplacedByANewOneIsReadFromItsStart) {
    h.append(A + "\n");
    ASSERT_TRUE(process());
    // The game writes a new file and moves it over the old name; it is
    // already longer than the old one, so only its identity shows the change.
    const fs::path fresh = h.logs_dir() / "fresh.txt";
    test::write_test_file(fresh, B + "\n" + C + "\n");
    // A rename within one folder swaps the file under the name in a single step and brings a
    // different inode, which is what the identity check has to notice.
    fs::rename(fresh, h.log_path());
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B, C}));
    EXPECT_EQ(position(), h.file_size());

    // Growth of the same file goes on from the position.
    h.append(A + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B, C, A}));
}

TEST_F(LineProcessor, ALogCopiedOverTheNameInPlaceIsReadFromItsStart) {
    h.append(A + "\n");
    ASSERT_TRUE(process());
    const auto inode = file_identity(h.log_path()).value().inode;
    // Another log copied over the name: the same inode, truncated and
    // written anew, longer than the old one already.
    h.write(B + "\n" + C + "\n");
    // Guards the premise: if the rewrite had produced another inode, this test would merely repeat
    // the one above, and the comparison of the first bytes would go untested.
    ASSERT_EQ(file_identity(h.log_path())->inode, inode);
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B, C}));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        fmt::format("File was replaced by a new file (position {}), resetting to start", A.size() + 1)));

    // The same log growing past the first bytes the identity keeps is no replacement.
    h.append(A + "\n");
    ASSERT_TRUE(process());
    h.append(C + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B, C, A, C}));
    // The kept head now holds the new log's first bytes, not the A that opened the old log, and is
    // cut at kIdentityHeadBytes. It may fill up as a short file grows, so a longer head with the
    // same beginning must not count as a replacement.
    EXPECT_EQ(identity->head, (B + "\n" + C + "\n" + A).substr(0, kIdentityHeadBytes));
}

TEST_F(LineProcessor, RepeatedWarningsAreLimitedAndTheirCountToldLater) {
    const std::string bad = "6/14/2025 21:07:33.512-4  \xc3(,1\n";
    std::string many;
    for (int i = 0; i < 1000; ++i) many += bad;
    h.append(many + A + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), std::vector<std::string>{A});
    // Each warning carries a different byte offset, so the messages are counted by the text they
    // share instead of being compared whole.
    const std::string text = log.text();
    auto occurrences = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("Skipping malformed combat-log line"), 3u);

    // A minute later the next one is written, with the count held back.
    h.clock.advance(std::chrono::seconds{60});
    h.append(bad);
    ASSERT_TRUE(process());
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::log_watcher",
                        fmt::format("Skipping malformed combat-log line at byte {}: invalid utf-8 sequence of 1 bytes "
                                    "from index 26 (997 more like this were not logged)",
                                    many.size() + A.size() + 1)));
}

TEST_F(LineProcessor, AFifoUnderTheLogsNameIsReportedAFewTimesNotEveryRound) {
    fs::remove(h.log_path());
    // Opening a FIFO for reading normally blocks until a writer comes. No writer ever comes here,
    // so the call has to fail with an error instead of waiting.
    ASSERT_EQ(::mkfifo(h.log_path().c_str(), 0600), 0);
    WatchContext ctx = h.context();
    RelogCarryTarget carry = make_shared_ranked<std::optional<fs::path>>(LockRank::WatcherPiece);
    // Goes through handle_log_change, since that is where a failed call turns into a log message.
    // Twenty rounds of two seconds cover 40 seconds, less than the minute after which the limit
    // would let another message out.
    for (int round = 0; round < 20; ++round) {
        handle_log_change(ctx, LogChangeEvent{ChangeKind::Modify, {h.log_path()}}, carry, identity);
        h.clock.advance(std::chrono::seconds{2});
    }
    EXPECT_EQ(log.count("ERROR", "brindlex_lib::log_watcher", "Failed to process lines: not a regular file"), 3u);
}

TEST_F(LineProcessor, LineOverTheLimitIsSkippedWholeAndLoggedOnce) {
    // The text before the filler already takes 39 bytes, so the line is longer than the limit by
    // that much.
    const std::string huge = "6/14/2025 21:07:33.512-4  SPELL_DAMAGE," + std::string(kMaxLogLineBytes, 'x');
    // Written in two parts: the first call sees it unfinished and waits.
    h.append(A + "\n" + huge.substr(0, 600'000));
    ASSERT_TRUE(process());
    // The rest joins the part already in the file, so both calls meet the same line. It must be
    // dropped as a whole: its second half must not be taken for a line of its own, and B after it
    // must still arrive.
    h.append(huge.substr(600'000) + "\n" + B + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B}));
    EXPECT_EQ(position(), h.file_size());
    EXPECT_EQ(log.count("WARN", "brindlex_lib::log_watcher",
                        fmt::format("Skipping combat-log line at byte {}: longer than {} bytes", A.size() + 1,
                                    kMaxLogLineBytes)),
              1u);
}

TEST_F(LineProcessor, MissingFileIsAnErrorThatChangesNothing) {
    // The position is then set to 7, a value no reset would produce, so an accidental return to 0
    // would show.
    fs::remove(h.log_path());
    *pieces().read_position->lock() = 7;
    auto done = process();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "No such file or directory");
    EXPECT_EQ(position(), 7u);
}

TEST_F(LineProcessor, WorldMarkersAndZoneMemories) {
    const std::string placed3 = "6/14/2025 21:00:00.000-4  WORLD_MARKER_PLACED,812,3,-123.50,567.25";
    const std::string placed5 = "6/14/2025 21:00:01.000-4  WORLD_MARKER_PLACED,812,5,1.0,2.0";
    const std::string removed5 = "6/14/2025 21:00:02.000-4  WORLD_MARKER_REMOVED,5";
    const std::string outdoor = "6/14/2025 21:00:03.000-4  ZONE_CHANGE,1,\"Dornogal\",0";
    const std::string unknown = "6/14/2025 21:00:04.000-4  ZONE_CHANGE,2657,\"UNKNOWN AREA\",16";
    const std::string lfr = "6/14/2025 21:00:05.000-4  ZONE_CHANGE,2657,\"Nerub-ar Palace\",17";
    h.append(placed3 + "\n" + placed5 + "\n" + removed5 + "\n" + outdoor + "\n" + unknown + "\n");
    ASSERT_TRUE(process());

    // Markers are keyed by their number and hold the whole line that placed them. Marker 5 was
    // placed and then removed, so marker 3 alone is left.
    EXPECT_EQ(pieces().world_markers->snapshot(), (WorldMarkerMap{{3, placed3}}));
    EXPECT_EQ(pieces().outdoor_zone_names->snapshot(), (std::set<std::string>{"Dornogal"}));
    // "UNKNOWN AREA" is never remembered as a zone, but its ids are.
    EXPECT_FALSE(pieces().tracked_zone->snapshot().has_value());
    // The relog state keeps the ids of the latest zone change whatever the name: 2657 and 16 come
    // from the unknown area, which followed the outdoor zone.
    EXPECT_EQ(pieces().relog_state->lock()->last_zone_change, (std::pair{2657, 16}));

    h.append(lfr + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(pieces().tracked_zone->snapshot(), (ZoneChange{"Nerub-ar Palace", 2657, 17}));
    EXPECT_EQ(pieces().raid_content_evidence->snapshot(), RaidContentEvidence{2657});
    EXPECT_EQ(h.lines.count(), 6u);  // every one of them reaches the state machine too
}

TEST_F(LineProcessor, CombatantInfoTurnsAdvancedLoggingOnOnce) {
    const std::string info = "6/14/2025 21:00:00.000-4  COMBATANT_INFO,Player-1-0A,1,2,3";
    // The same line twice: the first switches the flag on and tells the player, and the second
    // finds it on already and must add no event and no message.
    h.append(info + "\n" + info + "\n");
    ASSERT_TRUE(process());
    EXPECT_TRUE(pieces().advanced_logging->snapshot());
    const auto entries = h.shell->events_named("activity-log");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload, (Json{{"level", "success"}, {"message", "Advanced combat logging enabled"}}));
    EXPECT_EQ(log.count("INFO", "brindlex_lib::log_watcher", "Advanced logging detected"), 1u);
}

// params is what follows the event name in the line: source id, quoted name, flags and one more
// field.
struct GuidCase {
    const char* params;
    bool is_player;
};

class PlayerGuid : public LineProcessor, public ::testing::WithParamInterface<GuidCase> {};

TEST_P(PlayerGuid, ComesFromTheFirstLineWhoseSourceIsThePlayer) {
    // The line is sent twice because the reveal is reported once: the second copy finds the id
    // already known, so its flag stays false.
    const std::string line = std::string("6/14/2025 21:00:00.000-4  SPELL_CAST_SUCCESS,") + GetParam().params;
    h.append(line + "\n" + line + "\n");
    ASSERT_TRUE(process());
    const auto guid = pieces().relog_state->lock()->player_guid;
    const auto seen = h.lines.seen();
    ASSERT_EQ(seen.size(), 2u);
    if (GetParam().is_player) {
        EXPECT_EQ(guid, "Player-1-0A");
        EXPECT_TRUE(seen[0].player_guid_revealed);
        EXPECT_FALSE(seen[1].player_guid_revealed);
    } else {
        EXPECT_FALSE(guid.has_value());
        EXPECT_FALSE(seen[0].player_guid_revealed);
    }
}

// The source id must be a player's and the flags must be right as well: 0x512 differs from 0x511
// in its last digit and is refused, and so is the creature with 0x511. The flags need the 0x
// prefix; a plus sign after it is accepted, a minus sign is not. A comma inside the quoted name
// must not shift the flags to another field.
INSTANTIATE_TEST_SUITE_P(Flags, PlayerGuid,
                         ::testing::Values(GuidCase{"Player-1-0A,\"Ann-Realm\",0x511,0x0", true},
                                           GuidCase{"Player-1-0A,\"Ann, of Realm\",0x511,0x0", true},
                                           GuidCase{"Player-1-0A,\"Ann\",0x+511,0x0", true},
                                           GuidCase{"Player-1-0A,\"Ann\",0x512,0x0", false},
                                           GuidCase{"Player-1-0A,\"Ann\",511,0x0", false},
                                           GuidCase{"Player-1-0A,\"Ann\",0x-511,0x0", false},
                                           GuidCase{"Creature-0-1,\"Boar\",0x511,0x0", false}));

TEST_F(LineProcessor, ExpiredGraceWindowCompletesTheHeldSessionFirst) {
    HeldSession held;
    held.kind = HeldSession::kRaid;
    held.grace_deadline = h.clock.mono() + std::chrono::seconds{900};
    pieces().relog_state->lock()->held_session = held;
    h.append(A + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.hooks->held_completions(), 0);

    // Brings the clock exactly to the deadline, which already counts as expired. The first call,
    // 900 seconds earlier, left the session held.
    h.clock.advance(std::chrono::seconds{900});
    h.append(B + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.hooks->held_completions(), 1);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "The player did not return within the grace window"));
}

TEST_F(LineProcessor, StateMachineMayEndTheCallAndRewind) {
    h.lines.on_line([&](WatchContext& ctx, const SessionLine& line) {
        if (line.text != B) return LineOutcome::Continue;
        *ctx.pieces.read_position->lock() = line.start;  // hold B back
        return LineOutcome::EndCall;
    });
    h.append(A + "\n" + B + "\n" + C + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{A, B}));
    // The position the handler wrote must survive the end of the call. Had the processor stored
    // its own position afterwards, B would be lost instead of being read again.
    EXPECT_EQ(position(), A.size() + 1);
}

TEST_F(LineProcessor, ASupersededStartStopsReadingAtALineBoundary) {
    h.lines.on_line([&](WatchContext& ctx, const SessionLine&) {
        // Raising the generation is how a stop or a newer start makes a running call obsolete. The
        // line in hand is still finished and counted, so the position ends after A and B is left
        // unread.
        ctx.pieces.stop_generation->fetch_add(1);
        return LineOutcome::Continue;
    });
    h.append(A + "\n" + B + "\n");
    ASSERT_TRUE(process());
    EXPECT_EQ(h.lines.texts(), std::vector<std::string>{A});
    EXPECT_EQ(position(), A.size() + 1);
}

}  // namespace
}  // namespace brindlex::watcher
