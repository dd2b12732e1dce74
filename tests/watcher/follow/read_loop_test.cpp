/*
 * Checks how the read loop takes over a log it was not watching. The header search is first called
 * directly on written files, comparing the start position, the advanced-logging flag and the
 * messages. Change events then go through the handler with a context, carry target and file
 * identity that outlive each call, so a switch made by one event decides how the next is treated.
 * Finally a started watch is driven by ticks across a switch to show that lines of both logs
 * arrive once and in order.
 */
#include "watcher/follow/read_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "support/log_capture.hpp"
#include "watcher/follow/forever_feed.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::filler_lines;
using test::header_line;
using test::log_line;

// The size of the tail that is searched for a header; the boundary cases are built around it to
// the byte.
constexpr std::uint64_t kMiB10 = 10 * 1024 * 1024;
constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// --- relocation to the latest header of a newly elected log

struct RelocationCase {
    const char* name;
    // Built when the case runs: the large logs are not made for every test
    // program's start.
    std::string (*contents)();
    // The byte where reading starts, which is the file's size when no header is found, and whether
    // that header has advanced logging on.
    HeaderStart expected;
    friend void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }
};

class Relocation : public ::testing::TestWithParam<RelocationCase> {
protected:
    test::LogCapture log;
    TempDir dir{"brindlex-relocate"};
};

TEST_P(Relocation, StartsAtTheLatestHeaderOfTheLastTenMebibytes) {
    const RelocationCase& c = GetParam();
    const std::string contents = c.contents();
    const fs::path path = test::write_test_file(dir.path() / "WoWCombatLog-new.txt", contents);
    EXPECT_EQ(relocate_to_latest_header(path), c.expected);
    // A header takes up bytes, so a start below the file's size means one was found, and a start
    // equal to the size means none was.
    if (c.expected.position < contents.size()) {
        EXPECT_TRUE(log.has("INFO", kTarget,
                            "Starting from last COMBAT_LOG_VERSION at byte position " +
                                std::to_string(c.expected.position)));
    } else {
        EXPECT_TRUE(log.has("INFO", kTarget,
                            "No COMBAT_LOG_VERSION found, starting from EOF (" + std::to_string(contents.size()) + ")"));
    }
}

// These sit at namespace scope so that the case lambdas can use them without a capture; a
// capturing lambda would not convert to the plain function pointer in RelocationCase.
const std::string kAdvanced = header_line("22", "1");
const std::string kPlain = header_line("22", "0");
const std::string kEvent = log_line(1) + "\n";
// The bytes 0xff and 0xfe cannot occur in UTF-8, so this line fails to decode wherever it is
// placed.
const std::string kMalformed = "bad \xff\xfe line\n";

// `before` bytes of lines, then the header line, then lines up to 10 MiB
// past the header's start plus `past`: the header begins `past` bytes
// before the 10 MiB window.
std::string big_log(std::size_t before, const std::string& header, std::size_t past) {
    // The total is `before` + 10 MiB + `past`, the extra 1 paying for the newline. With 500 and 0
    // the window opens at byte 500, on the header's first byte. With 500 and 1 it opens at 501,
    // inside the header, so the search falls back to the end at 10 MiB + 501.
    return filler_lines(before) + header + "\n" + filler_lines(kMiB10 - header.size() - 1 + past);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, Relocation,
    ::testing::Values(
        RelocationCase{"only_header_at_byte_0", [] { return kAdvanced + "\n" + kEvent; }, {0, true}},
        RelocationCase{"no_header", [] { return kEvent + kEvent; }, {2 * kEvent.size(), false}},
        RelocationCase{"the_later_of_two_headers", [] { return kAdvanced + "\n" + kEvent + kPlain + "\r\n" + kEvent; },
                       {kAdvanced.size() + 1 + kEvent.size(), false}},
        RelocationCase{"an_unfinished_header_line", [] { return kEvent + kAdvanced; }, {kEvent.size(), true}},
        RelocationCase{"malformed_bytes_before_the_header", [] { return kMalformed + kAdvanced + "\n"; },
                       {kMalformed.size(), true}},
        RelocationCase{"a_header_at_the_windows_start", [] { return big_log(500, kAdvanced, 0); }, {500, true}},
        RelocationCase{"a_header_just_before_the_window", [] { return big_log(500, kAdvanced, 1); },
                       {kMiB10 + 501, false}},
        RelocationCase{"an_older_header_before_the_window_is_ignored",
                       [] { return kAdvanced + "\n" + filler_lines(kMiB10) + kPlain + "\n" + kEvent; },
                       {kAdvanced.size() + 1 + kMiB10, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelocationErrors, AMissingFileStartsAtZeroAndMalformedBytesAreNamed) {
    test::LogCapture log;
    TempDir dir{"brindlex-relocate"};
    EXPECT_EQ(relocate_to_latest_header(dir.path() / "WoWCombatLog-gone.txt"), (HeaderStart{0, false}));
    EXPECT_TRUE(log.has("INFO", kTarget, "No COMBAT_LOG_VERSION found, starting from EOF (0)"));

    // The position named is the start of the malformed line, not of the bad byte, which lies four
    // bytes further on.
    relocate_to_latest_header(test::write_test_file(dir.path() / "WoWCombatLog.txt", kEvent + "bad \xff\n"));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Skipping malformed combat-log bytes while locating the latest header at byte " +
                            std::to_string(kEvent.size())));

    // Many malformed lines: the first is named, then their count.
    std::string garbage;
    for (int i = 0; i < 500; ++i) garbage += "bad \xff\n";
    relocate_to_latest_header(test::write_test_file(dir.path() / "WoWCombatLog-2.txt", kEvent + garbage));
    // The count is 2 because both files have their first bad line at the same offset and the
    // capture still holds the first file's warning. The 500 lines add just one warning of this
    // kind.
    EXPECT_EQ(log.count("WARN", kTarget,
                        "Skipping malformed combat-log bytes while locating the latest header at byte " +
                            std::to_string(kEvent.size())),
              2u);
    // The 500 includes the line that was already named.
    EXPECT_TRUE(log.has("WARN", kTarget, "Skipped 500 malformed combat-log lines while locating the latest header"));
}

// --- the other-file branch

class OtherFile : public ::testing::Test {
protected:
    OtherFile() {
        h.write(header_line() + "\n" + kEvent);
        *h.watcher->lock()->watched_path->lock() = h.log_path();
        *h.watcher->lock()->read_position->lock() = h.file_size();
        ctx = h.context();
        // An event, a header without advanced logging, then an event: reading must start at
        // kEvent.size() and skip the first event.
        fresh = test::write_test_file(h.logs_dir() / "WoWCombatLog-061425_210100.txt", kEvent + kPlain + "\n" + kEvent);
    }
    void change(std::vector<fs::path> paths, ChangeKind kind = ChangeKind::Modify) {
        handle_log_change(ctx, LogChangeEvent{kind, std::move(paths)}, carry, identity);
    }
    fs::path watched() { return ctx.pieces.watched_path->snapshot().value(); }

    test::LogCapture log;
    test::WatchHarness h;
    WatchContext ctx;
    RelogCarryTarget carry = make_shared_ranked<std::optional<fs::path>>(LockRank::WatcherPiece);
    std::optional<FileIdentity> identity;
    fs::path fresh;
};

TEST_F(OtherFile, NamesThatAreNoCombatLogChangeNothingButEmptyTheCarryTarget) {
    *carry->lock() = fresh;
    // The carry target is emptied even though no switch follows, so it cannot be applied to some
    // later, unrelated switch.
    change({h.logs_dir() / "WoWCombatLog.txt.bak", h.logs_dir() / "notes.txt"});
    EXPECT_EQ(watched(), h.log_path());
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), h.file_size());
    EXPECT_FALSE(carry->snapshot().has_value());
    EXPECT_TRUE(h.shell->events_named("log-file-switched").empty());

    // Only changes count.
    *carry->lock() = fresh;
    // Names a real combat log, so only the kind of the event can be the reason nothing happens;
    // the carry target is kept too.
    change({fresh}, ChangeKind::Create);
    EXPECT_EQ(watched(), h.log_path());
    EXPECT_EQ(carry->snapshot(), fresh);
    EXPECT_EQ(h.hooks->abandoned_pulls(), 0);
}

TEST_F(OtherFile, SwitchesToTheFirstCombatLogNamedAndReadsItFromItsHeader) {
    *ctx.pieces.advanced_logging->lock() = true;
    // The first name is passed over as no combat log, and the last is not reached.
    change({h.logs_dir() / "notes.txt", fresh, h.logs_dir() / "WoWCombatLog-z.txt"});
    EXPECT_EQ(watched(), fresh);
    EXPECT_EQ(ctx.pieces.read_position->snapshot(), kEvent.size());
    // Set to true before the switch, so false can only have come from the new log's header.
    EXPECT_FALSE(ctx.pieces.advanced_logging->snapshot());
    EXPECT_EQ(h.hooks->abandoned_pulls(), 0);
    EXPECT_EQ(h.shell->events_named("log-file-switched").at(0).payload["filename"], "WoWCombatLog-061425_210100.txt");

    // The next change of the new log hands over its lines after the header.
    change({fresh});
    // The file holds this line twice; getting it once shows that the copy before the header was
    // left out.
    EXPECT_EQ(h.lines.texts(), std::vector<std::string>{log_line(1)});
}

TEST_F(OtherFile, OnlyASwitchToTheCarriedLogAbandonsTheCutPull) {
    *carry->lock() = h.logs_dir() / "WoWCombatLog-other.txt";
    // A switch to a log other than the target uses the target up without abandoning a pull.
    change({fresh});
    EXPECT_EQ(h.hooks->abandoned_pulls(), 0);
    EXPECT_FALSE(carry->snapshot().has_value());

    *carry->lock() = h.log_path();
    change({h.log_path()});  // now another file than the watched one
    EXPECT_EQ(h.hooks->abandoned_pulls(), 1);
    EXPECT_EQ(watched(), h.log_path());
}

TEST_F(OtherFile, TheWowForeverFeedFollowsTheSwitch) {
    test::ForeverFollowRecorder sender;
    // Puts the feed on the old log, since the switch redirects a feed that is running. Once it has
    // ended, the switch back must not start it again, which is why nothing follows the empty
    // entry.
    forever_live_feed_bytes(h.log_path());
    change({fresh});
    forever_live_feed_end();
    change({h.log_path()});
    EXPECT_EQ(sender.followed(), (std::vector<std::optional<fs::path>>{h.log_path(), fresh, std::nullopt}));
}

// --- a running watch across a switch

// The game stops writing the watched log and writes a new one: every line
// written into the old log before it stalled and into the new log after its
// header is handed over once, in file order.
TEST(LogSwitch, NoLineOfEitherLogIsLostOrReadTwice) {
    test::LogCapture log;
    test::WatchHarness h;
    h.write(header_line() + "\n" + log_line(0) + "\n");
    ASSERT_TRUE(h.start());
    auto watched = [&] { return h.watcher->lock()->watched_path->snapshot().value(); };

    std::vector<std::string> expected;
    for (int n = 1; n <= 5; ++n) {
        h.append(log_line(n) + "\n");
        expected.push_back(log_line(n));
    }
    ASSERT_TRUE(h.catch_up(expected.size()));

    // The new log: lines of an earlier play before its latest header are not
    // part of this play.
    const fs::path fresh = h.logs_dir() / "WoWCombatLog-061425_210100.txt";
    test::write_test_file(fresh, log_line(50) + "\n" + header_line() + "\n");
    auto append_fresh = [&](int n) {
        std::ofstream out(fresh, std::ios::binary | std::ios::app);
        out << log_line(n) << "\n";
        // Recorded as expected even while the old log is still watched, because the switch goes
        // back to the header and must pick these lines up.
        expected.push_back(log_line(n));
    };
    int next = 100;
    bool switched = false;
    for (int round = 0; round < 100 && !switched; ++round) {
        // The new log has to keep growing while the old one stalls, or the poll would have nothing
        // to elect. The number of rounds is left open, with 100 as the limit.
        append_fresh(next++);
        h.tick();
        switched = test::eventually([&] { return watched() == fresh; }, std::chrono::milliseconds{20});
    }
    ASSERT_TRUE(switched);
    for (int n = 0; n < 3; ++n) append_fresh(next++);
    // Waits for at least the expected number of lines, so a line read twice also ends the loop and
    // is then caught by the exact comparison.
    for (int round = 0; round < 100 && h.lines.count() < expected.size(); ++round) {
        h.tick();
        test::eventually([&] { return h.lines.count() >= expected.size(); }, std::chrono::milliseconds{20});
    }
    EXPECT_EQ(h.lines.texts(), expected);
    EXPECT_EQ(h.shell->events_named("log-file-switched").size(), 1u);
}

}  // namespace
}  // namespace brindlex::watcher
