/*
 * Checks the scans that look into a log file without going through it as a full parse: finding
 * where a line starts, collecting world markers, recovering the instance a log ends in, opening a
 * window at its end and judging whether it is still current. Tests build a log text in memory,
 * write it to a temporary directory and compare results with offsets taken from the string sizes.
 * Limits handed to the scans are byte positions in the file, not line counts. A missing file gives
 * an error from the scans and a plain false from the age check.
 */
#include "watcher/logs/log_scans.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

using test::header_line;
using test::write_test_file;
namespace fs = std::filesystem;

// Gives each test its own temporary directory and one log path inside it. Every call of file()
// writes to that same path, so a path kept from an earlier call refers to the text written last.
class LogScans : public ::testing::Test {
protected:
    // Returns the path, so the call can stand directly inside the scan under test.
    fs::path file(std::string_view contents) { return write_test_file(dir_.path() / "WoWCombatLog.txt", contents); }
    TempDir dir_{"brindlex-scans"};
};

// --- find_line_start_before

TEST_F(LogScans, LineStartBeforeFindsTheLastLineFeed) {
    // The first line takes bytes 0-10, the second 11-22, and "third" 23-27 without a line feed, so
    // the file is 28 bytes long.
    const auto path = file("first line\nsecond line\nthird");
    EXPECT_EQ(find_line_start_before(path, 0).value(), 0u);
    EXPECT_EQ(find_line_start_before(path, 5).value(), 0u);    // inside the first line
    // A position that is already a line start is returned unchanged. Going back to 0 here would
    // read a finished line a second time.
    EXPECT_EQ(find_line_start_before(path, 11).value(), 11u);  // just after a line feed
    EXPECT_EQ(find_line_start_before(path, 15).value(), 11u);
    EXPECT_EQ(find_line_start_before(path, 28).value(), 23u);  // the end, after an unfinished line
}

TEST_F(LogScans, LineStartBeforeReadsBackwardsAcrossBlocks) {
    std::string contents(10'000, 'x');
    // The line feed is the last byte of the first 8 KiB, so the answer, 8192, lies exactly on a
    // block edge, where a search that is off by one would miss it.
    contents[8191] = '\n';
    const auto path = file(contents);
    EXPECT_EQ(find_line_start_before(path, 10'000).value(), 8192u);

    // Here the line feed lies nearly 30,000 bytes before the position, so one step back is not
    // enough. The search has to go on until it finds a line feed or reaches the start of the file,
    // which counts as a line start too.
    std::string long_tail(30'000, 'y');
    long_tail[100] = '\n';
    EXPECT_EQ(find_line_start_before(file(long_tail), 30'000).value(), 101u);
    EXPECT_EQ(find_line_start_before(file(std::string(20'000, 'z')), 20'000).value(), 0u);
}

TEST_F(LogScans, LineStartBeforeReportsErrors) {
    EXPECT_FALSE(find_line_start_before(dir_.path() / "missing.txt", 10).has_value());
    // The error keeps the system's reason, so a caller can tell a missing file from a failed read.
    EXPECT_EQ(find_line_start_before(dir_.path() / "missing.txt", 10).error().message(), "No such file or directory");
    // A position past the end cannot be read in full.
    EXPECT_FALSE(find_line_start_before(file("short\n"), 100).has_value());
}

// --- count_world_markers

constexpr const char* kPlaced3 = "6/14/2025 21:00:00.000-4  WORLD_MARKER_PLACED,812,3,-123.50,567.25";
constexpr const char* kPlaced5 = "6/14/2025 21:00:01.000-4  WORLD_MARKER_PLACED,812,5,1.0,2.0";
constexpr const char* kPlaced3Again = "6/14/2025 21:00:02.000-4  WORLD_MARKER_PLACED,812,3,9.0,9.0";
constexpr const char* kRemoved5 = "6/14/2025 21:00:03.000-4  WORLD_MARKER_REMOVED,5";
constexpr const char* kLfrZone = "6/14/2025 21:00:04.000-4  ZONE_CHANGE,931,\"Gloomspire\",17";
constexpr const char* kNormalZone = "6/14/2025 21:00:05.000-4  ZONE_CHANGE,932,\"Cinder Hall\",14";

TEST_F(LogScans, WorldMarkersLeftPlaced) {
    // Marker 5 is placed and removed again, and marker 3 is placed twice. The last line contains
    // the removal word but has no two-space separator before it, so it must not take marker 3
    // away.
    const std::string log = std::string(kPlaced3) + "\n" + kPlaced5 + "\n" + kPlaced3Again + "\r\n" + kRemoved5 +
                            "\nbad \xff WORLD_MARKER_REMOVED,3\n";
    const auto scan = count_world_markers(file(log), log.size()).value();
    // The later placement replaces the earlier one, and the stored line has lost its CRLF. A kept
    // carriage return would make this comparison fail.
    EXPECT_EQ(scan.markers, (WorldMarkerMap{{3, kPlaced3Again}}));
    EXPECT_EQ(scan.evidence, RaidContentEvidence{});
}

TEST_F(LogScans, WorldMarkersStopAtTheLimitAndAZoneChangeClearsThem) {
    // The length of the two placements doubles as the limit: stopping there leaves the zone change
    // unread, so both markers survive.
    const std::string before = std::string(kPlaced3) + "\n" + kPlaced5 + "\n";
    const std::string log = before + kLfrZone + "\n";
    const auto path = file(log);
    EXPECT_EQ(count_world_markers(path, before.size()).value().markers,
              (WorldMarkerMap{{3, kPlaced3}, {5, kPlaced5}}));
    // A limit inside a line cuts it: the cut line is still read.
    EXPECT_EQ(count_world_markers(path, std::string(kPlaced3).size() - 8).value().markers.size(), 1u);

    // With the zone change inside the limit the markers are gone, but its difficulty 17 leaves
    // zone 931 as evidence. The two parts of the result therefore change independently.
    const auto all = count_world_markers(path, log.size()).value();
    EXPECT_TRUE(all.markers.empty());
    EXPECT_EQ(all.evidence.lfr_zone_id, 931);
    // A limit far beyond the end means "read what is there" for this scan, unlike
    // find_line_start_before, which reports an error for such a position.
    EXPECT_EQ(count_world_markers(path, 1'000'000).value().evidence.lfr_zone_id, 931);
}

TEST_F(LogScans, WorldMarkerEvidenceResetsAtAHeader) {
    // The header comes after the zone change and wipes the evidence. In the opposite order zone
    // 931 would be kept, so lines have to be handled in file order.
    const auto lfr = count_world_markers(file(std::string(kLfrZone) + "\n" + header_line() + "\n"), 10'000).value();
    EXPECT_EQ(lfr.evidence.lfr_zone_id, std::nullopt);
    // A zone with difficulty 14 also wipes the earlier evidence, so the result describes the
    // latest zone and not any zone seen before.
    const auto other = count_world_markers(file(std::string(kLfrZone) + "\n" + kNormalZone + "\n"), 10'000).value();
    EXPECT_EQ(other.evidence.lfr_zone_id, std::nullopt);
    EXPECT_FALSE(count_world_markers(dir_.path() / "missing.txt", 10).has_value());
}

// --- scan_back_for_instance_state

std::string at(const char* time, const std::string& event) { return std::string("6/14/2025 ") + time + "  " + event + "\n"; }

TEST_F(LogScans, InstanceScanFindsTheInstanceTheLogEndsIn) {
    // The texts are kept as separate strings so that their sizes give the expected offsets below.
    // Each one made by at() already ends in a line feed, which counts as a byte of its line.
    const std::string head = at("21:00:00.000", "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1");
    const std::string outdoors = at("21:00:01.000", "ZONE_CHANGE,2552,\"Khaz Algar\",0");
    const std::string enter = at("21:00:02.000-4", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
    const std::string again_unknown = at("21:00:03.000-4", "ZONE_CHANGE,2657,\"UNKNOWN AREA\",16");
    const std::string log = head + outdoors + enter + again_unknown + at("21:00:04.000", "SPELL_DAMAGE,x");
    const auto path = file(log);

    const auto scan = scan_back_for_instance_state(path, log.size(), GameFlavor::Retail).value();
    EXPECT_TRUE(scan.in_instance);
    // The damage line after the entry does not count as activity. An ENCOUNTER_START does, as the
    // next test shows.
    EXPECT_TRUE(scan.quiet_since_entry);
    // The position is that of the first ZONE_CHANGE of the unbroken stay, not of the repeated one.
    // Position and time can therefore come from two different lines.
    EXPECT_EQ(scan.entry_position, head.size() + outdoors.size());
    // The latest ZONE_CHANGE of the instance gives the time; its name is
    // "UNKNOWN AREA", so the named zone stays the entry's.
    EXPECT_EQ(scan.entry_time_ms, log_line_utc_ms(again_unknown));
    // The time has to be present and not merely equal, since two empty optionals would compare
    // equal as well.
    ASSERT_TRUE(scan.entry_time_ms.has_value());
    EXPECT_EQ(scan.named_zone, (ZoneChange{"Nerub-ar Palace", 2657, 16}));
    // The header lies before the entry, so the scan has to look further back than the instance
    // itself. The last byte is cut off because the line is reported without its line feed.
    EXPECT_EQ(scan.header_line, head.substr(0, head.size() - 1));
    EXPECT_EQ(scan.zone_id, 2657);
    EXPECT_EQ(scan.difficulty_id, 16);

    // Up to the end of the outdoor line, the player is not inside.
    EXPECT_EQ(scan_back_for_instance_state(path, head.size() + outdoors.size(), GameFlavor::Retail).value(),
              InstanceScan{});
}

TEST_F(LogScans, InstanceScanNotesActivityAndLeaving) {
    const std::string enter = at("21:00:02.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
    const std::string start = at("21:00:03.000", "ENCOUNTER_START,2902,\"Ulgrax\",16,20,2657");
    const std::string other = at("21:00:04.000", "ZONE_CHANGE,2769,\"Undermine\",15");
    const std::string leave = at("21:00:05.000", "ZONE_CHANGE,2552,\"Khaz Algar\",0");

    // The encounter start after the entry ends the quiet. The limit of 10,000 lies past the end of
    // this short file, and the scan simply stops at the end.
    auto scan = scan_back_for_instance_state(file(enter + start), 10'000, GameFlavor::Retail).value();
    EXPECT_TRUE(scan.in_instance);
    EXPECT_FALSE(scan.quiet_since_entry);

    // Entering the same instance again keeps the activity and the entry.
    const std::string same = enter + start + enter;
    scan = scan_back_for_instance_state(file(same), same.size(), GameFlavor::Retail).value();
    EXPECT_FALSE(scan.quiet_since_entry);
    // The stay began with the first line, so the entry is at 0 although the same ZONE_CHANGE
    // stands again at the end.
    EXPECT_EQ(scan.entry_position, 0u);

    // Another instance starts afresh.
    const std::string moved = enter + start + other;
    // The encounter belongs to the instance left behind, so the new one counts as quiet. Its entry
    // begins right after the first two lines, at enter.size() + start.size().
    scan = scan_back_for_instance_state(file(moved), moved.size(), GameFlavor::Retail).value();
    EXPECT_TRUE(scan.quiet_since_entry);
    EXPECT_EQ(scan.entry_position, enter.size() + start.size());
    EXPECT_EQ(scan.named_zone, (ZoneChange{"Undermine", 2769, 15}));

    // An untracked difficulty leaves the instance.
    const std::string left = enter + leave;
    // Leaving gives back a wholly default result: no position, zone or time of the earlier stay
    // may leak through.
    EXPECT_EQ(scan_back_for_instance_state(file(left), left.size(), GameFlavor::Retail).value(), InstanceScan{});
    // Difficulty 3 is not tracked on retail, and is on classic.
    const std::string classic = at("21:00:02.000", "ZONE_CHANGE,409,\"Molten Core\",3");
    EXPECT_FALSE(scan_back_for_instance_state(file(classic), classic.size(), GameFlavor::Retail)->in_instance);
    EXPECT_TRUE(scan_back_for_instance_state(file(classic), classic.size(), GameFlavor::Classic)->in_instance);
}

TEST_F(LogScans, InstanceScanHeaderEndsTheInstanceAndUnfinishedLinesDoNotCount) {
    const std::string enter = at("21:00:02.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
    const std::string header = header_line() + "\n";
    // A header after the entry ends the stay, and the result is again the default one. Even the
    // header line is not reported when the player is not inside an instance.
    const std::string after_header = enter + header;
    EXPECT_EQ(scan_back_for_instance_state(file(after_header), after_header.size(), GameFlavor::Retail).value(),
              InstanceScan{});

    // An entry written without its line feed yet is not seen.
    const std::string unfinished = enter.substr(0, enter.size() - 1);
    // The line is complete but for its line feed. More bytes could still follow, so it has to wait
    // for a later scan.
    EXPECT_FALSE(scan_back_for_instance_state(file(unfinished), unfinished.size(), GameFlavor::Retail)->in_instance);
    // CRLF lines and lines that are not UTF-8 are read.
    const std::string crlf = "bad \xff\n" + enter.substr(0, enter.size() - 1) + "\r\n";
    const auto scan = scan_back_for_instance_state(file(crlf), crlf.size(), GameFlavor::Retail).value();
    EXPECT_TRUE(scan.in_instance);
    // The line before the entry has six bytes: "bad", a space, the byte 0xFF and the line feed.
    // The offset counts raw bytes, so the invalid one must be neither dropped nor replaced by a
    // longer sequence.
    EXPECT_EQ(scan.entry_position, 6u);
    EXPECT_EQ(scan.named_zone->zone_name, "Nerub-ar Palace");
    EXPECT_FALSE(scan_back_for_instance_state(dir_.path() / "missing.txt", 10, GameFlavor::Retail).has_value());
}

TEST_F(LogScans, InstanceScanReadsAtMostTenMebibytes) {
    // A ZONE_CHANGE at offset 0, then filler lines: the window from exactly
    // 10 MiB before the end still holds the entry; one byte more and the
    // partial first line (the entry) is dropped.
    const std::string enter = at("21:00:02.000", "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16");
    std::string log = enter;
    const std::string filler = at("21:00:03.000", "SPELL_DAMAGE,Player-1,\"Someone\",0x511,0x0,Creature-0,\"Boss\"");
    while (log.size() + filler.size() < kInstanceScanWindow) log += filler;
    // The loop stops with between one and filler.size() bytes still to fill. This line takes up
    // exactly that rest: with 40 bytes left it is 39 letters and a line feed, and with one byte
    // left just the line feed.
    log += std::string(kInstanceScanWindow - log.size() - 1, 'x') + "\n";
    ASSERT_EQ(log.size(), kInstanceScanWindow);
    // One more line makes the file longer than the window, so that the end position can be moved
    // one byte further below.
    log += filler;
    const auto path = file(log);

    auto scan = scan_back_for_instance_state(path, kInstanceScanWindow, GameFlavor::Retail).value();
    EXPECT_TRUE(scan.in_instance);
    EXPECT_EQ(scan.entry_position, 0u);

    // Starting at byte 1: the rest of the entry line is discarded as partial.
    scan = scan_back_for_instance_state(path, kInstanceScanWindow + 1, GameFlavor::Retail).value();
    // No other ZONE_CHANGE stands in the window, so losing the entry line means that no instance
    // is found.
    EXPECT_FALSE(scan.in_instance);

    // A second entry after the window start is seen with its true offset.
    const std::string with_second = log + enter;
    scan = scan_back_for_instance_state(file(with_second), with_second.size(), GameFlavor::Retail).value();
    EXPECT_TRUE(scan.in_instance);
    // The window now starts well inside the filler. The position must still count from the start
    // of the file, not from the start of the window.
    EXPECT_EQ(scan.entry_position, log.size());
}

// --- the window at a log's end

TEST_F(LogScans, TailWindowDropsOnlyTheLineItsStartCuts) {
    // Offsets: "aaaa\n" 0-4, "bbbb\n" 5-9, "cccc\n" 10-14, "dd" 15-16.
    const auto path = file("aaaa\nbbbb\ncccc\ndd");
    // One window to open: it ends at byte `end` and reaches back at most `window` bytes. `start`
    // is where reading begins once a cut line has been dropped.
    struct Case {
        const char* name;
        std::uint64_t end;
        std::uint64_t window;
        std::uint64_t start;
        // True when the line cut by the window's start has no line feed before `end`, so that
        // nothing whole is left to read.
        bool unfinished;
        std::string first;  // the first line read, its line feed included
    };
    // For end 15 and window 8 the raw start is byte 7, inside "bbbb", so reading begins at 10.
    // Window 10 gives byte 5, which follows a line feed, so nothing is dropped. Window 11 gives
    // byte 4, the line feed itself, and only that byte is skipped. For end 17 and window 1 the raw
    // start is 16, and no line feed follows before the end.
    const std::vector<Case> cases{
        {"a window reaching the file's start", 15, 15, 0, false, "aaaa\n"},
        {"a window starting inside a line", 15, 8, 10, false, "cccc\n"},
        {"a window starting exactly at a line", 15, 10, 5, false, "bbbb\n"},
        {"a window starting at the line feed before a line", 15, 11, 5, false, "bbbb\n"},
        {"nothing is read at or past the end", 12, 5, 10, false, "cc"},
        {"a cut line that does not end in the window", 17, 1, 17, true, ""},
    };
    for (const auto& c : cases) {
        auto window = open_tail_window(path, c.end, c.window);
        ASSERT_TRUE(window) << c.name;
        EXPECT_EQ(window->start, c.start) << c.name;
        EXPECT_EQ(window->cut_line_unfinished, c.unfinished) << c.name;
        std::string first;
        // Reading succeeds in the last case too and yields an empty string, so running out of
        // bytes is not an error.
        ASSERT_TRUE(window->reader.read_line_bytes(first)) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
    }
    EXPECT_FALSE(open_tail_window(dir_.path() / "missing.txt", 10, 5));
}

// --- is_log_current

TEST_F(LogScans, LogIsCurrentForFifteenMinutes) {
    const auto path = file("x\n");
    // The modification time is set in seconds while the clock below counts milliseconds, so
    // `written` is the same moment times 1000.
    test::set_mtime(path, 1'750'000'000);
    const auto clock_at = [](std::int64_t ms) { return ManualClock(WallTime{std::chrono::milliseconds{ms}}); };
    const std::int64_t written = 1'750'000'000'000;
    // 900,000 ms are exactly 15 minutes and still count as current; one millisecond more does not.
    EXPECT_TRUE(is_log_current(path, clock_at(written + 900'000)));
    EXPECT_FALSE(is_log_current(path, clock_at(written + 900'001)));
    // A clock behind the file's time gives a negative age, which has to count as fresh. In
    // unsigned arithmetic it would turn into a huge age instead.
    EXPECT_TRUE(is_log_current(path, clock_at(written - 60'000)));  // written "in the future"
    EXPECT_FALSE(is_log_current(dir_.path() / "missing.txt", clock_at(written)));
    EXPECT_TRUE(is_log_current(path, clock_at(written)));
}

}  // namespace
}  // namespace brindlex::watcher
