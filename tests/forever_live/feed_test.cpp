// The live log feed on real files: history and live pulls, truncation,
// replacement, deletion, switches, the idle close, long lines, split reads,
// and the gzip step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "forever_live/feed.hpp"
#include "forever_live_support.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using namespace brindlex::live_test;
namespace fs = std::filesystem;

namespace {

// As in the cutter tests, but to the full second, which is precise enough for the feed.
std::string at(int hour, int minute, int second, std::string_view payload) {
    return head_at(hour, minute, second) + std::string(payload) + "\n";
}

const std::string kFeedHeaderLine = line(kValidHeader);

// A whole pull of encounter `id` starting at `minute` past 19:00.
std::string pull_text(int id, int minute, int hits = 3) {
    std::string text = at(19, minute, 0, encounter_start(id, 20, 2450));
    // The hits are one second apart, beginning one second after the start, and the end carries
    // second 30. With 40 hits the end's time lies before the last hits, which does not matter
    // because a gap is counted from the latest time.
    for (int i = 0; i < hits; ++i) text += at(19, minute, 1 + i, damage(kHunter));
    text += at(19, minute, 30, encounter_end(id));
    return text;
}

struct FeedHarness {
    TempDir dir{"brx-feed"};
    ManualClock clock;  // the switch's "now": 2025-06-15
    ForeverFeed feed{clock, std::make_shared<FixedZone>()};
    // A turn adds to this list and does not empty it, so tests clear it before looking at a later
    // step.
    std::vector<ReadyPull> out;
    // The time handed to each turn, kept apart from the clock above. The idle test moves this one
    // alone.
    std::int64_t now_ms = clock.unix_ms();

    fs::path path(const std::string& name = "WoWCombatLog.txt") const { return dir.path() / name; }
    // Opens the file anew for each write and leaves its earlier bytes alone, so the feed sees the
    // same file grow. The fatal checks return from this helper only, not from the test that called
    // it.
    static void append(const fs::path& p, const std::string& text) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, text));
        ::close(fd);
    }
    // Empties and refills the same file, so it is not a new one under the old name. The
    // replacement case needs a rename for that.
    static void rewrite(const fs::path& p, const std::string& text) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, text));
        ::close(fd);
    }
    // Dates the file before the feed's first switch: it is history.
    void make_old(const fs::path& p) const {
        // One hour before the manual clock. A file just written carries the machine's real time
        // instead, and the feed then takes it as live.
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() - 3600;
        const timespec times[2] = {{before, 0}, {before, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    // True means that there is more to read right away; false means that the feed has caught up.
    bool turn() { return feed.feed_turn(now_ms, out); }
    std::vector<std::string> ended_by() const {
        std::vector<std::string> v;
        for (const auto& p : out) v.push_back(p.ended_by);
        return v;
    }
};

using Strings = std::vector<std::string>;

}  // namespace

// What counts is where a pull ends. The two whole pulls end inside the history and are swallowed,
// the third starts there but ends in the appended part and is handed out with its start.
TEST(ForeverFeed, HistoryIsReadButNotHandedOut) {
    FeedHarness h;
    const fs::path log = h.path();
    const std::string open_start = at(19, 20, 0, encounter_start(2425, 20, 2450));
    h.rewrite(log, kFeedHeaderLine + pull_text(2423, 0) + pull_text(2424, 10) + open_start);
    h.make_old(log);
    h.feed.follow_log(log);
    EXPECT_FALSE(h.turn());
    EXPECT_TRUE(h.out.empty());
    EXPECT_TRUE(h.feed.live());
    // The border between history and live is the file's size when it was first followed.
    EXPECT_EQ(h.feed.catch_up_size(), fs::file_size(log));

    // The pull open at the end of the history ends beyond it: handed out.
    const std::string end = at(19, 20, 30, encounter_end(2425));
    h.append(log, end);
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0].bytes.str(), kFeedHeaderLine + open_start + end);
    EXPECT_EQ(h.out[0].ended_by, "encounter-end");
    EXPECT_EQ(h.out[0].group_size, 20);

    // A pull appended later is live.
    h.out.clear();
    h.append(log, pull_text(2426, 30));
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    // The header comes from the history part, which is why that part has to be read although its
    // pulls are not handed out.
    EXPECT_EQ(h.out[0].bytes.str(), kFeedHeaderLine + pull_text(2426, 30));
}

// The file is not dated back here, so there is no history and even the first turn hands out both
// pulls.
TEST(ForeverFeed, ALogWrittenAfterTheSwitchIsAllLive) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, kFeedHeaderLine + pull_text(2423, 0) + pull_text(2424, 10));
    h.feed.follow_log(log);
    h.turn();
    EXPECT_EQ(h.ended_by(), (Strings{"encounter-end", "encounter-end"}));
    EXPECT_EQ(h.feed.catch_up_size(), 0u);
}

TEST(ForeverFeed, TruncationReplacementAndDeletionEndThePullAtEndOfLog) {
    struct Case {
        std::string name;
        std::function<void(FeedHarness&, const fs::path&)> change;
        Strings ended_by;  // what the turn after the change hands out
        bool still_following;
    };
    // Shorter than the file it overwrites, which held 20 hits and a second start. The file has
    // shrunk below the place already read.
    const std::string again = kFeedHeaderLine + pull_text(2430, 40);
    const Case cases[] = {
        {"truncated", [&](FeedHarness& h, const fs::path& p) { h.rewrite(p, again); }, {"end-of-log", "encounter-end"}, true},
        {"replaced",
         [&](FeedHarness& h, const fs::path& p) {
             // A different header and 40 hits make this file longer than the old one, so its size
             // does not look like a truncation and the replacement has to be noticed in another
             // way.
             std::string other = line("COMBAT_LOG_VERSION,23,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.4,PROJECT_ID,18") +
                                 pull_text(2430, 40, 40);
             const fs::path staged = h.path("staged.txt");
             h.rewrite(staged, other);
             // The rename puts the finished file in place in one step; the feed cannot meet a
             // half-written one.
             fs::rename(staged, p);
         },
         {"end-of-log", "encounter-end"},
         true},
        {"deleted", [&](FeedHarness&, const fs::path& p) { fs::remove(p); }, {"end-of-log"}, false},
        {"became a folder",
         [&](FeedHarness&, const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         {"end-of-log"},
         false},
    };
    for (const auto& c : cases) {
        FeedHarness h;
        const fs::path log = h.path();
        // One whole pull and one left open. The first turn hands out the whole one; the open one
        // is what each change has to end.
        h.rewrite(log, kFeedHeaderLine + pull_text(2423, 0, 20) + at(19, 10, 0, encounter_start(2424, 20, 2450)) +
                           at(19, 10, 1, damage(kHunter)));
        h.feed.follow_log(log);
        h.turn();
        ASSERT_EQ(h.ended_by(), (Strings{"encounter-end"})) << c.name;
        h.out.clear();
        c.change(h, log);
        // A single turn does both: it closes the pull of the old file first and then reads the new
        // content from its start.
        h.turn();
        EXPECT_EQ(h.ended_by(), c.ended_by) << c.name;
        EXPECT_EQ(h.feed.current_file().has_value(), c.still_following) << c.name;
    }
}

TEST(ForeverFeed, AFileShorterThanItsHeadIsNotCheckedForReplacement) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, "short line\n");
    h.feed.follow_log(log);
    h.turn();
    h.rewrite(log, "other line\n");  // same size, other bytes: not noticed
    h.turn();
    // Ten characters and the newline. Both texts have this size, so the position gives no sign of
    // the change.
    EXPECT_EQ(h.feed.position(), 11u);
    EXPECT_FALSE(h.feed.cutter().unreadable_since_header());
}

TEST(ForeverFeed, DeletedThenFollowedAgain) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, kFeedHeaderLine + pull_text(2423, 0));
    h.feed.follow_log(log);
    h.turn();
    fs::remove(log);
    h.turn();
    EXPECT_FALSE(h.feed.current_file());
    // The feed does not wait for the path to come back. After a deletion it needs a new
    // follow_log, even for the same name.
    EXPECT_FALSE(h.turn());  // nothing to follow until told
    h.out.clear();
    h.rewrite(log, kFeedHeaderLine + pull_text(2424, 10));
    h.feed.follow_log(log);
    h.turn();
    EXPECT_EQ(h.ended_by(), (Strings{"encounter-end"}));
}

TEST(ForeverFeed, APendingSwitchWaitsForTheEndOfTheCurrentFileAndCanBeCancelled) {
    FeedHarness h;
    const fs::path first = h.path("first.txt");
    const fs::path second = h.path("second.txt");
    // More than one turn's 64 MiB: lines the cutter passes over quickly.
    std::string filler;
    // With its newline each junk line is 1,024 bytes, so 65,537 of them just pass 64 MiB. They
    // carry no time and so cannot end the open pull by a gap.
    const std::string junk(1023, 'j');
    while (filler.size() <= kMaxTurnBytes) filler += junk + "\n";
    h.rewrite(first, kFeedHeaderLine + at(19, 0, 0, encounter_start(2423, 20, 2450)) + filler);
    h.rewrite(second, kFeedHeaderLine + pull_text(2424, 10));

    h.feed.follow_log(first);
    // The first file became the current one at once because nothing was followed before. This one
    // has to wait, since leaving early would lose the unread rest.
    h.feed.follow_log(second);
    EXPECT_EQ(h.feed.pending_file(), second);
    h.feed.follow_log(first);  // the current file: the switch is cancelled
    EXPECT_FALSE(h.feed.pending_file());
    h.feed.follow_log(second);

    EXPECT_TRUE(h.turn());  // 64 MiB read, more to come
    EXPECT_GE(h.feed.position(), kMaxTurnBytes);
    EXPECT_LT(h.feed.position(), fs::file_size(first));
    EXPECT_EQ(h.feed.current_file(), first);
    EXPECT_TRUE(h.turn());  // the rest, then the switch
    EXPECT_EQ(h.feed.current_file(), second);
    // The switch ended the pull that the first file left open. The second file's pull is not here
    // yet, as it is read in the next turn.
    EXPECT_EQ(h.ended_by(), (Strings{"end-of-log"}));
    EXPECT_FALSE(h.turn());
    EXPECT_EQ(h.ended_by(), (Strings{"end-of-log", "encounter-end"}));
}

TEST(ForeverFeed, TheIdleCloseComesAfter300Seconds) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, kFeedHeaderLine + at(19, 0, 0, encounter_start(2423, 20, 2450)));
    h.feed.follow_log(log);
    h.turn();
    ASSERT_TRUE(h.feed.cutter().has_open_pull());
    // The idle time runs from the turn that read the last bytes, not from the times written in the
    // log.
    const std::int64_t read_at = h.now_ms;
    h.now_ms = read_at + kIdleCloseMs - 1;
    h.turn();
    EXPECT_TRUE(h.out.empty());
    // Unlike the gap between log lines, this limit is inclusive: one millisecond less leaves the
    // pull open, exactly 300 s closes it.
    h.now_ms = read_at + kIdleCloseMs;
    h.turn();
    EXPECT_EQ(h.ended_by(), (Strings{"idle"}));
    // No reset: the next pull still has its prefix.
    h.out.clear();
    h.append(log, pull_text(2424, 10));
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0].bytes.str(), kFeedHeaderLine + pull_text(2424, 10));
}

TEST(ForeverFeed, EndingTheSessionClosesTheOpenPullAndForgetsTheFile) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, kFeedHeaderLine + at(19, 0, 0, encounter_start(2423, 20, 2450)));
    h.feed.follow_log(log);
    h.turn();
    // Ending the session hands out the open pull and resets everything: file, position and the
    // cutter's header.
    h.feed.end_feed_session(h.out);
    EXPECT_EQ(h.ended_by(), (Strings{"end-of-log"}));
    EXPECT_FALSE(h.feed.current_file());
    EXPECT_EQ(h.feed.position(), 0u);
    EXPECT_FALSE(h.feed.cutter().header());
    // Following again reads the file from its start; its old pulls are history now.
    h.out.clear();
    // Dated back, because otherwise the file would count as live again.
    h.make_old(log);
    h.feed.follow_log(log);
    h.turn();
    EXPECT_TRUE(h.out.empty());
}

TEST(ForeverFeed, LongLinesAndLinesSplitAcrossReads) {
    FeedHarness h;
    const fs::path log = h.path();
    const auto long_line = [](std::size_t total) {
        std::string text = head_at(19, 0, 1) + "SPELL_DAMAGE,";
        // The newline is part of the total: the x's fill up to total - 1 and the newline is the
        // last byte. The limit therefore counts it too, and a line of exactly kLineLimit bytes is
        // kept.
        text.append(total - text.size() - 1, 'x');
        return text + "\n";
    };
    const std::string kept = long_line(kLineLimit);
    const std::string dropped = long_line(kLineLimit + 1);
    const std::string start = at(19, 0, 0, encounter_start(2423, 20, 2450));
    const std::string end = at(19, 0, 30, encounter_end(2423));
    // Together more than one 8 MiB read: the second long line crosses it.
    h.rewrite(log, kFeedHeaderLine + start + kept + dropped + end);
    h.feed.follow_log(log);
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    // One byte more and the line is left out, but the pull goes on and still finds its end.
    EXPECT_EQ(h.out[0].bytes.str(), kFeedHeaderLine + start + kept + end);

    // A line that arrives in two writes is handed on whole, once.
    h.out.clear();
    const std::string pull = pull_text(2424, 10);
    // The cut falls somewhere inside the pull, so the unfinished piece has to be held until the
    // rest arrives. Losing it or reading it twice would show in the bytes below.
    h.append(log, pull.substr(0, pull.size() / 2));
    h.turn();
    EXPECT_TRUE(h.out.empty());
    h.append(log, pull.substr(pull.size() / 2));
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0].bytes.str(), kFeedHeaderLine + pull);

    // A line across the 8 MiB read boundary of one turn.
    FeedHarness big;
    const fs::path other = big.path();
    std::string text = kFeedHeaderLine + start;
    // The loop stops when another line would come within 20 bytes of the read size. The text is
    // then still below the boundary, and the last hit and the end together pass it, so one of them
    // is split between two reads.
    const std::string filler_line = at(19, 0, 2, damage(kHunter));
    while (text.size() + filler_line.size() < kMaxReadBytes - 20) text += filler_line;
    text += at(19, 0, 3, damage(kHunter)) + end;
    big.rewrite(other, text);
    big.feed.follow_log(other);
    big.turn();
    ASSERT_EQ(big.out.size(), 1u);
    EXPECT_EQ(big.out[0].bytes.str(), text);
}

TEST(ForeverFeed, AFifoOrAFolderAtThePathBlocksNothing) {
    FeedHarness h;
    const fs::path fifo = h.path("fifo.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, so a feed that opened it
    // would hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    h.feed.follow_log(fifo);
    EXPECT_FALSE(h.turn());  // returns: the FIFO counts as gone and was never opened
    EXPECT_FALSE(h.feed.current_file());
    const fs::path folder = h.path("folder");
    fs::create_directory(folder);
    // The FIFO was given up, so nothing is current and this path is taken at once instead of
    // waiting as a pending switch.
    h.feed.follow_log(folder);
    EXPECT_FALSE(h.turn());
    EXPECT_FALSE(h.feed.current_file());
    h.feed.follow_log(h.path("missing.txt"));
    EXPECT_FALSE(h.turn());
    EXPECT_FALSE(h.feed.current_file());
}

TEST(ForeverFeed, GzipReadyPull) {
    FeedHarness h;
    const fs::path log = h.path();
    h.rewrite(log, kFeedHeaderLine + pull_text(2423, 0, 200));
    h.feed.follow_log(log);
    h.turn();
    ASSERT_EQ(h.out.size(), 1u);
    const SendablePull sendable = gzip_ready_pull(h.out[0]);
    ASSERT_TRUE(sendable.body);
    // Unpacking has to give back the exact bytes, prefix included.
    EXPECT_EQ(gzip_decompress(*sendable.body).value(), h.out[0].bytes.str());
    EXPECT_EQ(sendable.ended_by, "encounter-end");
    EXPECT_EQ(sendable.group_size, 20);

    ReadyPull empty;
    EXPECT_FALSE(gzip_ready_pull(empty).body);
    ReadyPull overflowed = std::move(h.out[0]);
    // The flag alone is enough to refuse the body; the bytes are still the ones that were packed a
    // moment ago.
    overflowed.overflowed = true;
    EXPECT_FALSE(gzip_ready_pull(overflowed).body);

    // Random bytes do not compress: over 16 MiB after gzip.
    ReadyPull noise;
    std::mt19937_64 random(42);
    // The limit applies to the packed size. Random bytes do not shrink, so 1 MiB above the limit
    // stays above it after gzip.
    std::string bytes(kMaxBodyBytes + (1 << 20), '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(bytes.data() + i, &r, 8);
    }
    noise.bytes.append(bytes);
    EXPECT_FALSE(gzip_ready_pull(noise).body);
    ReadyPull small_noise;
    // 1 MiB below the limit leaves room for the few bytes that gzip adds to data it cannot shrink.
    small_noise.bytes.append(std::string_view(bytes).substr(0, kMaxBodyBytes - (1 << 20)));
    ASSERT_TRUE(gzip_ready_pull(small_noise).body);
}
