/*
 * Exercises the steps by which another combat log is weighed as the continuation of the one being
 * followed: size snapshots of the log folder, the choice among files that grew, the search for a
 * candidate's latest header, the session log's last time, and the final test that joins header,
 * time and instance. Each step is called directly on small files written to a temporary folder. A
 * cache entry per path carries the header scan from one call to the next, so tests that reuse a
 * path take a new cache unless resuming is the point. Time comes from a clock set by hand.
 */
#include "watcher/follow/reelection.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::filler_lines;
using test::timed_line;
using test::write_test_file;


class Reelection : public ::testing::Test {
protected:
    fs::path logs() const { return dir_.path() / "Logs"; }
    fs::path file(std::string_view name, std::string_view contents) { return write_test_file(logs() / name, contents); }
    // Binary mode keeps line ends as given, so the sizes and scan positions the tests work out
    // match the bytes on disk.
    void append(const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Only for lines that carry a time, since the result is unwrapped at once.
    std::int64_t ms_of(std::string_view line) const { return log_line_utc_ms(line, clock_).value(); }
    // Sets the wall clock to an absolute time, which lets a test place now at an exact distance
    // from a header.
    void set_now_ms(std::int64_t ms) { clock_.set_now(WallTime{std::chrono::milliseconds{ms}}); }

    TempDir dir_{"brindlex-reelect"};
    // Declared before log_clock_, which is built from it: members are initialised in the order of
    // their declaration.
    ManualClock clock_;
    LogClock log_clock_{clock_};
};

// --- folder snapshots and the choice among growing logs

TEST_F(Reelection, SnapshotHoldsTheCombatLogsOfTheWatchedLogsFolderOnly) {
    // Five digits and a newline give the 6 bytes expected in the snapshot; the second log has 4.
    const fs::path watched = file("WoWCombatLog.txt", "12345\n");
    file("WoWCombatLog-061425_210000.txt", "123\n");
    file("WoWCombatLog.txt.bak", "1\n");
    file("notes.txt", "1\n");
    // The name match minds case, so this one is left out.
    file("wowcombatlog-lower.txt", "1\n");
    // A folder is left out even when its name fits.
    fs::create_directories(logs() / "WoWCombatLog-folder.txt");
    const fs::path outside = write_test_file(dir_.path() / "elsewhere" / "WoWCombatLog.txt", "1234567\n");
    // A link counts by where it leads. This one points out of the Logs folder and is dropped, the
    // next stays inside and is listed under its own name with its target's 4 bytes, and the
    // dangling one has no file to measure.
    fs::create_symlink(outside, logs() / "WoWCombatLog-link-out.txt");
    fs::create_symlink(logs() / "WoWCombatLog-061425_210000.txt", logs() / "WoWCombatLog-link-in.txt");
    fs::create_symlink(logs() / "gone.txt", logs() / "WoWCombatLog-dangling.txt");

    EXPECT_EQ(snapshot_log_folder(watched), (SizeSnapshot{{watched, 6},
                                                          {logs() / "WoWCombatLog-061425_210000.txt", 4},
                                                          {logs() / "WoWCombatLog-link-in.txt", 4}}));
    // A folder that does not exist gives an empty snapshot instead of an error.
    EXPECT_TRUE(snapshot_log_folder(dir_.path() / "missing" / "WoWCombatLog.txt").empty());
}

// growing_logs compares two snapshots only, so these paths need not exist on disk.
TEST_F(Reelection, GrowingLogsComeLargestGrowthFirstThenInPathOrder) {
    const fs::path w = "/l/WoWCombatLog.txt", a = "/l/WoWCombatLog-a.txt", b = "/l/WoWCombatLog-b.txt",
                   c = "/l/WoWCombatLog-c.txt", d = "/l/WoWCombatLog-d.txt";
    struct Case {
        const char* name;
        SizeSnapshot before;
        SizeSnapshot now;
        std::vector<fs::path> expected;
    };
    // Order goes by bytes gained, not by size: in the fourth case b gains 20, c gains 5 and a
    // gains 1, which gives b, c, a. In the last case all three gain 3, so the path decides,
    // although c is the largest file.
    const std::vector<Case> cases{
        {"the watched log itself never counts", {{w, 1}}, {{w, 9}}, {}},
        {"a log new since the last round does not count", {}, {{a, 9}}, {}},
        {"shrunk or unchanged logs do not count", {{a, 5}, {b, 5}}, {{a, 4}, {b, 5}}, {}},
        {"largest growth first", {{a, 10}, {b, 10}, {c, 0}}, {{a, 11}, {b, 30}, {c, 5}}, {b, c, a}},
        {"equal growths in path order", {{d, 0}, {b, 0}, {c, 7}}, {{d, 3}, {b, 3}, {c, 10}}, {b, c, d}},
    };
    for (const auto& c : cases) EXPECT_EQ(growing_logs(c.before, c.now, w), c.expected) << c.name;
}

// --- the latest header of a relog candidate

TEST_F(Reelection, LatestHeaderIsTheLastCompleteTimedHeaderLine) {
    const std::string first = timed_line("21:01:00.000", "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1");
    const std::string second = timed_line("21:05:00.000", "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0");
    // Holds the header's text but no time, so it must not displace the timed header before it.
    const std::string untimed = "garbled COMBAT_LOG_VERSION,22";
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> header;
    };
    const std::vector<Case> cases{
        {"none", timed_line("21:00:00.000", "SPELL_DAMAGE,1") + "\n", std::nullopt},
        {"one", first + "\n" + timed_line("21:01:01.000", "SPELL_DAMAGE,1") + "\n", first},
        {"the later of two", first + "\r\n" + second + "\r\n", second},
        {"an untimed header does not count", first + "\n" + untimed + "\n", first},
        {"an unfinished last line is not read yet", first + "\n" + second, first},
        {"invalid bytes are replaced", first + ",\xff\xfe\n", first},
    };
    for (const auto& c : cases) {
        // Every case writes to the same path, so a cache kept from the case before would make the
        // scan resume at a position that belongs to other contents.
        RelogScanCache cache;
        const fs::path path = file("WoWCombatLog-relog.txt", c.contents);
        const auto expected = c.header ? std::optional<std::int64_t>(ms_of(*c.header)) : std::nullopt;
        EXPECT_EQ(latest_header_ms(path, cache, log_clock_), expected) << c.name;
    }
    RelogScanCache cache;
    EXPECT_EQ(latest_header_ms(logs() / "WoWCombatLog-missing.txt", cache, log_clock_), std::nullopt);
    // A file that could not be read leaves no entry behind.
    EXPECT_TRUE(cache.empty());
}

TEST_F(Reelection, LatestHeaderResumesFromTheCacheAndStartsOverWhenTheFileShrank) {
    const std::string first = timed_line("21:01:00.000", "COMBAT_LOG_VERSION,22");
    const std::string second = timed_line("21:09:00.000", "COMBAT_LOG_VERSION,22");
    const std::string event = timed_line("21:01:01.000", "SPELL_DAMAGE,1");
    const fs::path path = file("WoWCombatLog-relog.txt", first + "\n" + event + "\n" + "half a line");
    RelogScanCache cache;

    EXPECT_EQ(latest_header_ms(path, cache, log_clock_), ms_of(first));
    // Both finished lines with one newline each. The 11 bytes of the unfinished line stay outside,
    // so the next scan starts at its beginning.
    const std::uint64_t complete = first.size() + event.size() + 2;
    EXPECT_EQ(cache.at(path), (RelogScan{complete, true, ms_of(first)}));

    // Appended lines are read on from there; the unfinished line is read whole.
    append(path, "\n" + second + "\n");
    EXPECT_EQ(latest_header_ms(path, cache, log_clock_), ms_of(second));
    // The appended newline finished the half line and the new header ends in one too, so nothing
    // is left over and the position reaches the end of the file.
    EXPECT_EQ(cache.at(path).scanned_through, fs::file_size(path));

    // What the cache says is all that is known of the part already scanned:
    // a header written over that part is not seen.
    cache.at(path).last_header_ms = 7;
    // The file has not grown since the last call, so the planted 7 comes back; reading the file
    // again would give the second header's time.
    EXPECT_EQ(latest_header_ms(path, cache, log_clock_), 7);

    // A file cut below the scanned position is scanned anew.
    write_test_file(path, event + "\n");
    // The file now holds one event line, shorter than the cached position. Resuming would keep the
    // planted 7, so the cached header has to be dropped along with the position.
    EXPECT_EQ(latest_header_ms(path, cache, log_clock_), std::nullopt);
    // The entry is rebuilt from nothing: one line and its newline scanned, no header, and the time
    // back at 0.
    EXPECT_EQ(cache.at(path), (RelogScan{event.size() + 1, false, 0}));
}

TEST_F(Reelection, LatestHeaderLooksOnlyAtTheLastTenMebibytes) {
    const std::string header = timed_line("21:01:00.000", "COMBAT_LOG_VERSION,22");
    struct Case {
        const char* name;
        std::size_t after_window;  // bytes past 10 MiB after the header's start
        bool found;
    };
    for (const Case& c : {Case{"the header begins at the window's start", 0, true},
                          Case{"the header begins one byte before it", 1, false}}) {
        RelogScanCache cache;
        // From the header's first byte to the end of the file there are exactly kRelogHeaderWindow
        // + after_window bytes: the header's own length and its newline are taken off the filler.
        // With 0 the window opens on the header's first byte; with 1 it opens on the second, and
        // the cut line no longer counts as a header.
        const fs::path path = file("WoWCombatLog-big.txt", filler_lines(1000) + header + "\n" +
                                                               filler_lines(kRelogHeaderWindow - header.size() - 1 + c.after_window));
        const auto expected = c.found ? std::optional<std::int64_t>(ms_of(header)) : std::nullopt;
        EXPECT_EQ(latest_header_ms(path, cache, log_clock_), expected) << c.name;
        // The position reaches the end even when the header was missed, so the part before the
        // window counts as scanned and a later call does not go back for it.
        EXPECT_EQ(cache.at(path).scanned_through, fs::file_size(path)) << c.name;
    }
}

// --- the session log's last time

TEST_F(Reelection, SessionTailIsTheLastTimedLineBeforeTheLastLineStart) {
    const std::string early = timed_line("21:00:00.000", "SPELL_DAMAGE,1");
    const std::string late = timed_line("21:00:10.000", "SPELL_DAMAGE,2");
    // Bears the latest time of the three, so a reader that took unfinished lines would give this
    // one.
    const std::string unfinished = timed_line("21:00:20.000", "SPELL_DAMAGE,3");
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> line;
    };
    // The last two cases mark the window's edge. A full window of filler pushes the early line out
    // entirely; taking off that line's length and its newline makes the file exactly one window
    // long, and the line at its very start still counts.
    const std::vector<Case> cases{
        {"the last complete line", early + "\n" + late + "\n", late},
        {"carriage returns are removed", early + "\r\n" + late + "\r\n", late},
        {"an unfinished last line does not count", early + "\n" + late + "\n" + unfinished, late},
        {"untimed lines are passed over", early + "\nnoise\n\n", early},
        {"nothing timed", "noise\nmore noise\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"only further back than 64 KiB", early + "\n" + filler_lines(kSessionTailWindow), std::nullopt},
        {"just within 64 KiB", early + "\n" + filler_lines(kSessionTailWindow - early.size() - 1), early},
    };
    for (const auto& c : cases) {
        const fs::path path = file("WoWCombatLog.txt", c.contents);
        const auto expected = c.line ? std::optional<std::int64_t>(ms_of(*c.line)) : std::nullopt;
        EXPECT_EQ(session_log_tail_ms(path, log_clock_), expected) << c.name;
    }
    EXPECT_EQ(session_log_tail_ms(logs() / "WoWCombatLog-missing.txt", log_clock_), std::nullopt);
}

// --- the relog test

SessionInstance raid(std::int32_t zone, std::int32_t difficulty, std::optional<std::int32_t> zone_change = {},
                     std::optional<std::int32_t> encounter_instance = {}) {
    // Without the two optional ids the identity is empty, and only the zone id is left to match a
    // candidate's zone.
    return SessionInstance{false, zone, difficulty, InstanceIdentity{zone_change, encounter_instance}};
}
// The fixed 8 is the difficulty session_instance_of gives a key, as the next test checks.
SessionInstance key(std::int32_t zone) { return SessionInstance{true, zone, 8, {}}; }

TEST_F(Reelection, SessionInstanceOfTheState) {
    // An idle state has no instance a candidate could be compared with.
    EXPECT_FALSE(session_instance_of(session::Idle{}).has_value());
    session::MythicPlus mplus;
    mplus.zone_id = 2652;
    mplus.key_level = 12;
    const auto k = session_instance_of(mplus);
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->mythic_plus);
    EXPECT_EQ(k->zone_id, 2652);
    // The key state was given no difficulty; session_instance_of supplies the 8.
    EXPECT_EQ(k->difficulty_id, 8);
    session::Raid r;
    r.zone_id = 2657;
    r.difficulty_id = 16;
    r.instance_identity = InstanceIdentity{2657, 2700};
    const auto s = session_instance_of(r);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->mythic_plus);
    EXPECT_EQ(s->difficulty_id, 16);
    EXPECT_EQ(s->identity, (InstanceIdentity{2657, 2700}));
}

TEST_F(Reelection, RelogTestNeedsALaterMinuteOldHeaderInTheSessionsInstance) {
    const std::string session_last = timed_line("21:00:50.000", "SPELL_DAMAGE,1");
    // The session's last line is at 21:00:50, ten seconds before the default candidate header, so
    // the default is later than the session log.
    const fs::path session_log = file("WoWCombatLog.txt", timed_line("21:00:00.000", "SPELL_DAMAGE,0") + "\n" +
                                                              session_last + "\n");
    const std::string relog_header = timed_line("21:01:00.000", "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1");
    const std::int64_t header_ms = ms_of(relog_header);
    // Builds a candidate log: a header, the zone line one second later, then an event. An empty
    // header argument means the default one.
    auto relog = [&](std::string_view zone_line, std::string_view header = {}) {
        const std::string h = header.empty() ? relog_header : std::string(header);
        return h + "\n" + timed_line("21:01:01.000", zone_line) + "\n" +
               timed_line("21:01:02.000", "SPELL_DAMAGE,7") + "\n";
    };
    const std::string palace = "ZONE_CHANGE,2657,\"Nerub-ar Palace\",16";
    const std::string dawnbreaker = "ZONE_CHANGE,2662,\"The Dawnbreaker\",8";

    struct Case {
        const char* name;
        std::string relog;
        SessionInstance session;
        // How far now lies past the default header; a negative value puts that header in the
        // future.
        std::int64_t age_ms;
        bool passes;
    };
    // The refused cases mostly change one thing from a passing one. At 60,000 ms the age is just
    // enough and at 59,999 it is not. Zone 2600 differs from the candidate's 2657, yet passes when
    // either id of the session's identity is 2657. Difficulty 0 is refused even though zone and
    // difficulty both agree.
    const std::vector<Case> cases{
        {"same raid, a minute old", relog(palace), raid(2657, 16), 60'000, true},
        {"a header only 59,999 ms old", relog(palace), raid(2657, 16), 59'999, false},
        {"a header in the future", relog(palace), raid(2657, 16), -5'000, false},
        {"another difficulty of the same zone", relog("ZONE_CHANGE,2657,\"Nerub-ar Palace\",15"), raid(2657, 16),
         60'000, false},
        {"another zone", relog(palace), raid(2600, 16), 60'000, false},
        {"the zone of the session's zone change", relog(palace), raid(2600, 16, 2657), 60'000, true},
        {"the instance of the session's encounters", relog(palace), raid(2600, 16, 2601, 2657), 60'000, true},
        {"outside any instance", relog("ZONE_CHANGE,2552,\"Khaz Algar\",0"), raid(2552, 0), 60'000, false},
        {"a key in its dungeon", relog(dawnbreaker), key(2662), 60'000, true},
        {"a key, the dungeon at another difficulty", relog("ZONE_CHANGE,2662,\"The Dawnbreaker\",23"), key(2662),
         60'000, false},
        {"a key, another dungeon", relog(dawnbreaker), key(2652), 60'000, false},
        {"a header not later than the session log's last line", relog(palace, timed_line("21:00:50.000",
                                                                                          "COMBAT_LOG_VERSION,22")),
         raid(2657, 16), 60'000, false},
        {"no header", timed_line("21:01:01.000", palace) + "\n", raid(2657, 16), 60'000, false},
    };
    for (const auto& c : cases) {
        RelogScanCache cache;
        const fs::path candidate = file("WoWCombatLog-relog.txt", c.relog);
        // Counted from the default header even for the case that brings its own. That header is
        // ten seconds earlier and so 70,000 ms old, which leaves its tie with the session log's
        // last line as the reason for refusal.
        set_now_ms(header_ms + c.age_ms);
        EXPECT_EQ(passes_relog_test(candidate, session_log, c.session, GameFlavor::Retail, cache, log_clock_), c.passes)
            << c.name;
    }

    // A session log that cannot be read has no last time.
    set_now_ms(header_ms + 60'000);
    RelogScanCache cache;
    const fs::path candidate = file("WoWCombatLog-relog.txt", relog(palace));
    // Candidate, session and age are those of the first case, which passes, so the refusal comes
    // from the session log alone.
    EXPECT_FALSE(passes_relog_test(candidate, logs() / "WoWCombatLog-gone.txt", raid(2657, 16), GameFlavor::Retail,
                                   cache, log_clock_));
}

}  // namespace
}  // namespace brindlex::watcher
