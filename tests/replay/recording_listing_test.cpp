/*
 * Checks a library of replay recordings against real files in a temporary folder: how records and
 * failure receipts become rows, how storage is summed, how pins are written, how staging files are
 * swept and how the index is saved and taken up again. The fixtures build on one another: the base
 * one stores records and lists them, one adds a single record to pin, and one adds a saved index.
 * The index is state of the whole process, keyed by file path, so a listing fills it, a save
 * writes it out, and the tests must forget its entries before a load can stand for a new start.
 * Steps that end or limit a process run in forked children, and the parent then looks at what is
 * left on disk.
 */
#include "replay/recording_listing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <csignal>
#include <thread>
#include <map>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "replay/failure_receipts.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_index_file.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"
#include "replay_test_support.hpp"
#include "support/crash_points.hpp"
#include "support/log_capture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;

// A library folder with its video files beside it.
class LibraryTest : public ::testing::Test {
protected:
    // The files lie in a sibling of the library folder, so neither the listing nor snapshot()
    // meets them. The size is the length of a sparse file, which lets the budget test hold about
    // 10 GiB of video without writing that much.
    fs::path video(const std::string& name, std::uint64_t size = 1) {
        const fs::path path = dir.path() / "videos" / name;
        test::make_sparse_file(path, size);
        return path;
    }
    fs::path store(const RecordingRecord& record) { return test::store_record(folder, record); }
    // The order of the listing is kept, so comparing with a vector checks the sorting as well as
    // which files were taken.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& row : list_recording_entries(folder)) ids.push_back(row.recording_id);
        return ids;
    }
    // Every file of the folder with its content and modification time.
    std::map<std::string, std::pair<std::string, std::int64_t>> snapshot() {
        // A map keyed by path makes two snapshots comparable whatever order the directory
        // iteration gives.
        std::map<std::string, std::pair<std::string, std::int64_t>> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // Besides folders this passes over FIFOs and devices, which could not be read to an
            // end; the reads below take it for granted that each remaining file opens.
            if (!entry.is_regular_file()) continue;
            const auto t = test::modified_time(entry.path());
            // Seconds and nanoseconds are joined into one number, so a file rewritten with the
            // same bytes still shows up as changed by its time.
            files[entry.path().string()] = {*read_file(entry.path()), t.tv_sec * 1'000'000'000LL + t.tv_nsec};
        }
        return files;
    }

    // Must stand before folder, whose initializer calls dir.path(): members are initialized in the
    // order they are declared.
    TempDir dir;
    // Only a path at first. Nothing creates the folder until a test stores something or makes it,
    // which is how the missing library can be tested.
    fs::path folder = dir.path() / "recordings";
};

// A missing folder and an empty one must give the same answer: no rows and a summary equal to a
// default one. The budget is part of that default: 10 * 1024 * 1024 * 1024 = 10737418240 bytes.
TEST_F(LibraryTest, AnEmptyOrMissingLibrary) {
    EXPECT_TRUE(list_recording_entries(folder).empty());
    EXPECT_EQ(compute_storage_summary(folder), StorageSummary{});
    EXPECT_EQ(to_json_compact(storage_summary_json(StorageSummary{})),
              R"({"usedBytes":0,"pinnedBytes":0,"reclaimableBytes":0,"playableCount":0,"pinnedCount":0,)"
              R"("budgetBytes":10737418240,"overBudget":false})");
    fs::create_directories(folder);
    EXPECT_TRUE(list_recording_entries(folder).empty());
    EXPECT_TRUE(list_recording_entries(dir.path() / "not-a-folder.json").empty());
}

TEST_F(LibraryTest, RowsOfRecordsAndReceiptsWithTheirSeventeenKeysInOrder) {
    RecordingRecord record = test::valid_record("rec-1", video("a.mp4"), 2000);
    record.manifest.session_id = "live-1";
    record.manifest.coverage_note = "note";
    record.pinned = true;
    // The copy of the first event makes two, so the expected eventCount of 2 must come from this
    // record's list.
    record.events.push_back(record.events.front());
    store(record);
    ASSERT_TRUE(write_capture_failure_receipt(folder, "rec-1", "Ulgrax", "It failed.", std::nullopt));

    const auto rows = list_recording_entries(folder);
    ASSERT_EQ(rows.size(), 2u) << "a record and a receipt of one identity are two rows";
    const Json listed = recording_entries_json(rows);
    // The receipt's stored time is not chosen by the test, so the order of the two rows is not
    // assumed. A failure reason on the first row tells that the receipt came first, and the two
    // JSON rows are picked to match.
    const Json& from_record = rows[0].failure_reason ? listed[1] : listed[0];
    const Json& from_receipt = rows[0].failure_reason ? listed[0] : listed[1];
    // Walking the items gives the keys in the order they are written out, which a comparison of
    // two JSON objects by key would not pin down.
    std::vector<std::string> keys;
    for (const auto& [key, value] : from_record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"recordingId", "encounterLabel", "sessionId", "encounterIdx", "durationMs",
                                              "fightStartOffsetMs", "storedUtcMs", "eventCount", "byteLength", "pinned",
                                              "valid", "mediaAvailable", "failureReason", "failureDetail", "clipScope",
                                              "clipCoverage", "coverageNote"}));
    EXPECT_EQ(to_json_compact(from_record),
              R"({"recordingId":"rec-1","encounterLabel":"Ulgrax the Devourer","sessionId":"live-1","encounterIdx":0,)"
              R"("durationMs":60000,"fightStartOffsetMs":10000,"storedUtcMs":2000,"eventCount":2,"byteLength":1,)"
              R"("pinned":true,"valid":true,"mediaAvailable":true,"failureReason":null,"failureDetail":null,)"
              R"("clipScope":"pull","clipCoverage":"complete","coverageNote":"note"})");
    // Read back from the row and put into the expected text below, since the time is set when the
    // receipt is written. The other sixteen values are fixed: a receipt has no session, index -1,
    // zero sizes and is neither valid nor playable.
    const std::int64_t stored = from_receipt["storedUtcMs"].get<std::int64_t>();
    EXPECT_EQ(to_json_compact(from_receipt),
              fmt::format(R"({{"recordingId":"rec-1","encounterLabel":"Ulgrax","sessionId":null,"encounterIdx":-1,)"
                          R"("durationMs":0,"fightStartOffsetMs":0,"storedUtcMs":{},"eventCount":0,"byteLength":0,)"
                          R"("pinned":false,"valid":false,"mediaAvailable":false,"failureReason":"It failed.",)"
                          R"("failureDetail":null,"clipScope":"pull","clipCoverage":"complete","coverageNote":null}})",
                          stored));
}

// Times 9, 5, 5, 5 and -1 sort from newest to oldest, a negative time being simply older. The
// three ties go by bytes: "B" (0x42) comes before "a" (0x61), and "B" before "Ba" because a prefix
// sorts first.
TEST_F(LibraryTest, NewestFirstTiesInByteOrderAndOnlyJsonFilesListed) {
    const fs::path v = video("a.mp4");
    store(test::valid_record("a", v, 5));
    store(test::valid_record("B", v, 5));
    store(test::valid_record("Ba", v, 5));
    store(test::valid_record("old", v, -1));
    store(test::valid_record("new", v, 9));
    // Transient and other names are never listed.
    const std::string text = *read_file(folder / "new.json");
    // Each of these files gets the text of a whole valid record, so nothing but its name can keep
    // it out of the listing. The name must end in exactly ".json", in lower case and with
    // something before it.
    for (const char* name : {"new.json.pin-0123456789abcdef0123456789abcdef", "new.json.storing", "new.json.identity",
                             "new.json.coaching", "new.json.deleting", "new.json.interrupted-0123",
                             "new.failure.json.storing", ".json", "new.JSON", "new.json~"}) {
        test::write_text(folder / name, text);
    }
    // Records one level down and a folder with a fitting name test two more limits: the listing
    // does not descend, and it takes files only.
    test::write_text(folder / "tactical" / "new.json", text);
    test::write_text(folder / "attempt-journal" / "x.json", text);
    fs::create_directories(folder / "folder.json");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"new", "B", "Ba", "a", "old"}));

    std::vector<RecordingEntry> rows = list_recording_entries(folder);
    // Oldest first is not the listing reversed. The ties at time 5 stay in rising byte order, so
    // the result is old, B, Ba, a, new, where a plain reversal would give old, a, Ba, B, new.
    sort_recording_entries_oldest_first(rows);
    std::vector<std::string> oldest;
    for (const auto& row : rows) oldest.push_back(row.recording_id);
    EXPECT_EQ(oldest, (std::vector<std::string>{"old", "B", "Ba", "a", "new"}));
}

// mediaAvailable is checked again at each listing, from the index while the
// record file is unchanged: a rewrite of the record with the same size and
// time is not read again.
TEST_F(LibraryTest, MediaAvailabilityFollowsTheSegmentFilesWithoutReadingTheRecordAgain) {
    const fs::path segment = video("a.mp4", 100);
    RecordingRecord record = test::valid_record("rec", segment, 1, 100);
    const fs::path path = store(record);
    // This listing also puts the record into the index. Without it the blanked file below would
    // have to be read, and the row would be lost.
    ASSERT_TRUE(list_recording_entries(folder).at(0).media_available);

    // The same size and time with other content: served from the index.
    const auto mtime = test::modified_time(path);
    std::string text = *read_file(path);
    // Spaces of the same length keep the size but are no record at all, so a row that still
    // appears can only have come from the index.
    std::string garbage(text.size(), ' ');
    test::write_text(path, garbage);
    // utimensat takes the access time first and the modification time second; both get the old
    // modification time, which takes back the change the write made.
    const struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    fs::remove(segment);
    auto rows = list_recording_entries(folder);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].valid);
    EXPECT_FALSE(rows[0].media_available) << "deleted";
    // The record names 100 bytes for this segment. At 99 the file exists but counts as
    // unavailable, and at 100 it is available again, all while the record file itself holds only
    // spaces.
    test::make_sparse_file(segment, 99);
    EXPECT_FALSE(list_recording_entries(folder).at(0).media_available) << "shorter than recorded";
    test::make_sparse_file(segment, 100);
    EXPECT_TRUE(list_recording_entries(folder).at(0).media_available) << "restored";
    fs::remove(segment);
    // A folder at the segment's path exists, so a bare test for existence would wrongly pass here.
    fs::create_directories(segment);
    EXPECT_FALSE(list_recording_entries(folder).at(0).media_available) << "not a regular file";

    // A changed time: the file is read again (and is now unreadable).
    test::write_text(path, garbage + " ");
    // The added space also makes the file one byte longer than the indexed one, so the entry no
    // longer fits. Reading now finds no record, and the row is gone.
    EXPECT_TRUE(list_recording_entries(folder).empty());
}

// Validity and media are judged apart. A frame rate of 0 makes "bad" invalid though its video is
// there, while "none" has no segment to play and is invalid as well. "bad" has the later time and
// so comes first.
TEST_F(LibraryTest, ARecordWithoutSegmentsHasNoMediaAndAnInvalidOneIsNotValid) {
    RecordingRecord record = test::valid_record("none", video("a.mp4"), 1);
    record.manifest.segments.clear();
    store(record);
    RecordingRecord invalid = test::valid_record("bad", video("b.mp4"), 2);
    invalid.manifest.media.fps = 0;
    store(invalid);
    const auto rows = list_recording_entries(folder);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].recording_id, "bad");
    EXPECT_FALSE(rows[0].valid);
    EXPECT_TRUE(rows[0].media_available);
    EXPECT_FALSE(rows[1].valid);
    EXPECT_FALSE(rows[1].media_available);
}

// Six files go into the sum. a and b share one video of 1000 bytes, counted once, and a's pin
// makes all of it pinned, leaving 1000 - 1000 = 0 to reclaim. c has no video on disk. d is
// invalid, e.json holds another identity and f is a receipt; none of these three counts.
TEST_F(LibraryTest, StorageCountsEachSharedFileOnceAndPinnedWhenAnyUserIsPinned) {
    const fs::path shared = video("shared.mp4", 1000);
    RecordingRecord a = test::valid_record("a", shared, 1, 1000);
    a.pinned = true;
    store(a);
    store(test::valid_record("b", shared, 2, 1000));
    RecordingRecord missing = test::valid_record("c", dir.path() / "videos" / "gone.mp4", 3);
    store(missing);
    // The sizes 5000 here and 7000 for the foreign record differ from the shared 1000, so a total
    // that took in one of them by mistake would show which it was.
    RecordingRecord invalid = test::valid_record("d", video("d.mp4", 5000), 4);
    invalid.manifest.duration_ms = 0;
    store(invalid);
    // A valid record that names another identity: loading by that identity fails.
    RecordingRecord foreign = test::valid_record("elsewhere", video("e.mp4", 7000), 5);
    // Written by hand because the file name must differ from the identity inside: e.json holds a
    // record that calls itself "elsewhere".
    test::write_text(folder / "e.json", [&] {
        std::string text;
        write_recording_record(foreign, text);
        return text;
    }());
    ASSERT_TRUE(write_capture_failure_receipt(folder, "f", "L", "x", std::nullopt));

    const StorageSummary s = compute_storage_summary(folder);
    EXPECT_EQ(s.used_bytes, 1000u);
    EXPECT_EQ(s.pinned_bytes, 1000u);
    EXPECT_EQ(s.reclaimable_bytes, 0u);
    EXPECT_EQ(s.playable_count, 3u) << "a, b and c (whose missing file counts 0 bytes)";
    EXPECT_EQ(s.pinned_count, 1u);
    EXPECT_FALSE(s.over_budget);
}

// Sits exactly on the limit: (budget - 10) + 10 = 10737418240 is still within the budget, and one
// byte more is over it. The comparison must therefore be a strict greater-than.
TEST_F(LibraryTest, TheBudgetEdge) {
    const fs::path big = video("big.mp4", kStorageBudgetBytes - 10);
    store(test::valid_record("a", big, 1, kStorageBudgetBytes - 10));
    const fs::path small = video("small.mp4", 10);
    store(test::valid_record("b", small, 2, 10));
    StorageSummary s = compute_storage_summary(folder);
    EXPECT_EQ(s.used_bytes, 10'737'418'240u);
    EXPECT_EQ(s.reclaimable_bytes, 10'737'418'240u);
    EXPECT_FALSE(s.over_budget);
    // The record of b still says 10 bytes. The total rises to 10737418241 all the same, so usage
    // follows the length of the file on disk and not the number in the record.
    test::make_sparse_file(small, 11);
    s = compute_storage_summary(folder);
    EXPECT_EQ(s.used_bytes, 10'737'418'241u);
    EXPECT_TRUE(s.over_budget);
    EXPECT_EQ(to_json_compact(storage_summary_json(s)),
              R"({"usedBytes":10737418241,"pinnedBytes":0,"reclaimableBytes":10737418241,"playableCount":2,)"
              R"("pinnedCount":0,"budgetBytes":10737418240,"overBudget":true})");
}

// Files that are not whole records or receipts are left out of the listing
// and refused by loading with the reader's text; only the pin changes the
// disk, and nothing throws.
TEST_F(LibraryTest, BadFilesAreLeftOutAndNothingButThePinWrites) {
    const fs::path v = video("a.mp4");
    store(test::valid_record("good", v, 1));
    const std::string good = *read_file(folder / "good.json");
    // A lone 0xE9 put after 20 bytes begins a UTF-8 sequence that the text after it does not
    // continue, hence the expected "1 bytes from index 20".
    test::write_text(folder / "latin1.json", good.substr(0, 20) + "\xE9" + good.substr(20));
    test::write_text(folder / "truncated.json", good.substr(0, good.size() / 2));
    // Far deeper than a recursive reader's stack may bear. The limit is 128 levels, so the 129th
    // bracket is refused, at column 129. In the next file the opening {"manifest": takes 12
    // columns and one level, so the 128th bracket is the one too many, at column 12 + 128 = 140.
    test::write_text(folder / "nested.json", std::string(100000, '[') + std::string(100000, ']'));
    test::write_text(folder / "nested-object.json", "{\"manifest\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
    std::string huge = good;
    // The 16 is the length of the searched text: 13 for the quoted key, then a colon, a space and
    // the digit. The search relies on the writer's spacing and on the stored time 1 given above;
    // were the text not found, replace would throw.
    huge.replace(huge.find("\"storedUtcMs\": 1"), 16, "\"storedUtcMs\": 1e999");
    test::write_text(folder / "huge.json", huge);
    std::string big_int = good;
    big_int.replace(big_int.find("\"storedUtcMs\": 1"), 16, "\"storedUtcMs\": 123456789012345678901234567890");
    test::write_text(folder / "bigint.json", big_int);
    test::write_text(folder / "empty.json", "");
    // The length is given because a string built from the literal alone would stop at the first
    // NUL and be empty, which is the case before this one.
    test::write_text(folder / "nul.json", std::string("\0\0\0", 3));

    // Taken once the bad files are in place, so the comparison at the end shows that listing,
    // summing and loading changed no file's bytes or time.
    const auto before = snapshot();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"good"});
    (void)compute_storage_summary(folder);
    struct Case {
        const char* id;
        std::string error;
    };
    // Two stages of loading can be told apart by the text. "recording not found" covers failures
    // to get the file as text, bad UTF-8 among them, and "unreadable" covers text that is no
    // record. The errors are compared as prefixes, since the place where the truncated text ends
    // is not worth fixing here.
    const Case cases[] = {
        {"latin1", "recording not found: invalid utf-8 sequence of 1 bytes from index 20"},
        {"truncated", "recording record is unreadable: EOF while parsing "},
        // Nesting is refused by the reader before any record is read.
        {"nested", "recording record is unreadable: nested deeper than 128 levels at line 1 column 129"},
        {"nested-object", "recording record is unreadable: nested deeper than 128 levels at line 1 column 140"},
        {"huge", "recording record is unreadable: invalid type: floating point `1e999`, expected i64 at storedUtcMs"},
        {"bigint",
         "recording record is unreadable: invalid value: integer `123456789012345678901234567890`, expected i64 at "
         "storedUtcMs"},
        {"empty", "recording record is unreadable: EOF while parsing a value at line 1 column 0"},
        {"nul", "recording record is unreadable: "},
        {"missing", "recording not found: No such file or directory"},
        {"tactical", "recording not found: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto loaded = load_recording_record(folder, c.id);
        ASSERT_FALSE(loaded.has_value()) << c.id;
        EXPECT_TRUE(loaded.error().full().starts_with(c.error)) << c.id << ": " << loaded.error().full();
    }
    fs::create_directories(folder / "dir.json");
    EXPECT_EQ(load_recording_record(folder, "dir").error().full(), "recording not found: not a regular file");
    fs::remove(folder / "dir.json");
    EXPECT_EQ(snapshot(), before);
}

// What stands under a library file's name may be no file to read at all (a
// FIFO, a device or a link to one) or far larger than the writers of its
// kind make: the listing, the summary, loading, the staged coaching and the
// journal reader refuse it at once, never wait on it and never read it whole.
TEST_F(LibraryTest, FilesThatAreNotRegularOrTooLargeAreNeitherWaitedForNorRead) {
    const fs::path v = video("a.mp4");
    store(test::valid_record("good", v, 1));
    std::vector<fs::path> fifos;
    // Each FIFO is also remembered in fifos, because within_bound has to open them all to free a
    // read that waits.
    auto fifo = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        fifos.push_back(path);
    };
    fifo(folder / "fifo.json");
    fifo(folder / "fifo.failure.json");
    fifo(dir.path() / "elsewhere-fifo");
    // The target lies outside the library and is reached only through this link, so the check must
    // look at what the link leads to.
    fs::create_symlink(dir.path() / "elsewhere-fifo", folder / "linked-fifo.json");
    // Reading this device yields zeros without end, so a size check alone would not help: the kind
    // of file has to be refused.
    fs::create_symlink("/dev/zero", folder / "zero.json");
    // One byte over the limit is enough to be refused. The limits appear in the errors below:
    // 67108864 bytes is 64 MiB for a record and 1048576 is 1 MiB for a journal.
    test::make_sparse_file(folder / "oversized.json", kMaxRecordingRecordBytes + 1);
    test::make_sparse_file(folder / "oversized.failure.json", kMaxFailureReceiptBytes + 1);
    const fs::path pending = pending_coaching_path(folder, "S", 0).value();
    fifo(pending);
    const fs::path journal = attempt_journal_path(folder, "fifo").value();
    fifo(journal);
    const fs::path big_journal = attempt_journal_path(folder, "big").value();
    test::make_sparse_file(big_journal, kMaxAttemptJournalBytes + 1);

    // Run on a thread: should a read wait on a FIFO after all, its writer end
    // opened here lets it go and the test fails instead of hanging.
    auto within_bound = [&](auto&& body) {
        // The launch policy forces a real thread; a deferred call would run only inside get(), and
        // the bounded wait would mean nothing. A future from std::async also waits for its thread
        // when destroyed, so a stuck read has to be freed before this function can return.
        auto done = std::async(std::launch::async, body);
        if (done.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
            for (const fs::path& f : fifos) {
                // Opening for writing lets a reader blocked in open() go on, and closing then
                // gives it the end of the file. With O_NONBLOCK the open fails at once on a FIFO
                // that has no reader, so the loop itself cannot hang, and such a failure is passed
                // over.
                const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            ADD_FAILURE() << "a read waited on a FIFO";
        }
        return done.get();
    };
    EXPECT_EQ(within_bound([&] { return listed_ids(); }), std::vector<std::string>{"good"});
    EXPECT_EQ(within_bound([&] { return compute_storage_summary(folder).playable_count; }), 1u);
    const std::pair<const char*, const char*> loads[] = {
        {"fifo", "recording not found: not a regular file"},
        {"linked-fifo", "recording not found: not a regular file"},
        {"zero", "recording not found: not a regular file"},
        {"oversized", "recording not found: larger than 67108864 bytes"},
    };
    for (const auto& [id, error] : loads) {
        const std::string name(id);
        EXPECT_EQ(within_bound([&] { return load_recording_record(folder, name).error().full(); }), error) << name;
    }
    EXPECT_EQ(within_bound([&] { return load_pending_coaching(pending).error().full(); }),
              "pending replay coaching not found: not a regular file");
    EXPECT_EQ(within_bound([&] { return parse_attempt_journal(journal).error().full(); }),
              "capture-attempt journal is unreadable: not a regular file");
    EXPECT_EQ(within_bound([&] { return parse_attempt_journal(big_journal).error().full(); }),
              "capture-attempt journal is unreadable: larger than 1048576 bytes");
}

// Starts each test with one valid record on disk. record stays as the value to compare rewrites
// with, and path is the file the pin replaces.
class PinTest : public LibraryTest {
protected:
    void SetUp() override {
        record = test::valid_record("rec", video("a.mp4"), 7);
        path = store(record);
    }
    RecordingRecord record;
    fs::path path;
};

TEST_F(PinTest, PinsAndUnpinsThroughTheIndexAndLeavesAnUnchangedMarkAlone) {
    // Brings the unpinned entry into the index first, so that the listing after the pin would show
    // a stale mark if the entry had been kept.
    ASSERT_TRUE(list_recording_entries(folder).at(0).valid);
    ASSERT_TRUE(set_recording_pinned(folder, "rec", true));
    EXPECT_TRUE(list_recording_entries(folder).at(0).pinned) << "the index entry was dropped";
    EXPECT_TRUE(deserialize_recording_record(*read_file(path))->pinned);

    // Time and text are noted before pinning a second time. The short sleep moves the clock on, so
    // that even a rewrite with the same bytes would be seen by its time.
    const auto mtime = test::modified_time(path);
    const std::string text = *read_file(path);
    ::usleep(20'000);
    ASSERT_TRUE(set_recording_pinned(folder, "rec", true));
    EXPECT_EQ(test::modified_time(path).tv_sec, mtime.tv_sec);
    EXPECT_EQ(test::modified_time(path).tv_nsec, mtime.tv_nsec);
    EXPECT_EQ(*read_file(path), text);

    ASSERT_TRUE(set_recording_pinned(folder, "rec", false));
    EXPECT_FALSE(list_recording_entries(folder).at(0).pinned);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().string().find(".pin-") != std::string::npos) << entry.path();
    }
}

TEST_F(PinTest, ARewriteKeepsTheWritersOrderAndDropsUnknownKeys) {
    Json doc = *parse_json_strict(*read_file(path));
    // Json keeps the order of insertion, so this document has its keys in an order the writer does
    // not use, plus one unknown key at the top and one inside the manifest.
    Json shuffled = Json::object();
    shuffled["storedUtcMs"] = doc["storedUtcMs"];
    shuffled["extra"] = Json{{"kept", false}};
    shuffled["events"] = doc["events"];
    shuffled["manifest"] = doc["manifest"];
    shuffled["manifest"]["unknown"] = 1;
    test::write_text(path, to_json_compact(shuffled));
    ASSERT_TRUE(set_recording_pinned(folder, "rec", true));
    // The expected bytes are what the writer makes of the original record with only the mark
    // changed. Equality shows at once that the order is restored, the spacing is the writer's and
    // both unknown keys are gone.
    RecordingRecord expected = record;
    expected.pinned = true;
    std::string text;
    write_recording_record(expected, text);
    EXPECT_EQ(*read_file(path), text);
}

// Unpinning is refused as well, although these records carry no pin: validity is checked before
// the shortcut for an unchanged mark. "r.e.c" has no file, yet it gets the validity error and not
// "not found" as "missing" does, so the form of the identity is judged before the disk is asked.
TEST_F(PinTest, OnlyAValidLocalReplayOfThatIdentityCanBePinned) {
    RecordingRecord invalid = record;
    invalid.manifest.recording_id = "invalid";
    invalid.manifest.segments.clear();
    store(invalid);
    RecordingRecord foreign = record;
    foreign.manifest.recording_id = "other";
    test::write_text(folder / "foreign.json", [&] {
        std::string t;
        write_recording_record(foreign, t);
        return t;
    }());
    test::write_text(folder / "broken.json", "{");
    struct Case {
        const char* id;
        bool pinned;
        std::string error;
    };
    const Case cases[] = {
        {"invalid", true, "only a valid local replay can be pinned"},
        {"invalid", false, "only a valid local replay can be pinned"},
        {"foreign", true, "only a valid local replay can be pinned"},
        {"foreign", false, "only a valid local replay can be pinned"},
        {"r.e.c", true, "only a valid local replay can be pinned"},
        {"missing", true, "recording not found: No such file or directory"},
        {"broken", true, "recording record is unreadable: EOF while parsing an object at line 1 column 1"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto pinned = set_recording_pinned(folder, c.id, c.pinned);
        ASSERT_FALSE(pinned.has_value()) << c.id;
        EXPECT_EQ(pinned.error().full(), c.error) << c.id;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PinTest, AFailedStepDeletesItsStagedFile) {
    const std::string before = *read_file(path);
    // The size limit set below holds for a whole process, so it is tried in a child. The child
    // leaves through _exit, which runs no destructors; otherwise its copy of the fixture could
    // delete the folder the parent still checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are 64 bytes, less than a record takes. As SIGXFSZ is ignored, the
        // write that goes past it returns the error "File too large" instead of ending the child.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto pinned = set_recording_pinned(folder, "rec", true);
        ::_exit(!pinned && pinned.error().full() == "could not write the replay retention choice: File too large" ? 0
                                                                                                                   : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(*read_file(path), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // The child cleaned up before it left, as no sweep runs here: the old record is the only name
    // in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"rec.json"});
}

// A pin cut at any of its changes of the file system (a child that ends
// itself right before its n-th one, 200 times) leaves the record whole, old
// or new, and at most its staging file, which the start's sweep removes.
TEST_F(PinTest, PinsCutAnywhereLeaveTheRecordWholeAndTheSweepTheRest) {
    // Both possible texts of the record are kept, one for each mark, and the record is set back to
    // unpinned. After each cut the file must equal one of the two byte for byte.
    const std::string unpinned = *read_file(path);
    ASSERT_TRUE(set_recording_pinned(folder, "rec", true));
    const std::string pinned = *read_file(path);
    ASSERT_TRUE(set_recording_pinned(folder, "rec", false));
    ::brindlex::test::skip_file_flushes(true);
    std::size_t left_behind = 0;
    for (int cut = 0; cut < 200; ++cut) {
        // Goes round the points 1 to 7: cut 0 ends before the first change, cut 6 before the
        // seventh, cut 7 before the first again. A point beyond the changes of one pin falls into
        // a later pin of the child's loop.
        const std::uint64_t crash_point = 1 + static_cast<std::uint64_t>(cut % 7);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::brindlex::test::crash_before_file_change(crash_point);
            // The mark must flip each time, since repeating it writes nothing and the count of
            // file changes would stand still. The loop has no end of its own: the child leaves at
            // the crash point, or with 2 if a pin fails, which the parent tells apart by the exit
            // status.
            for (bool mark = true;; mark = !mark) {
                if (!set_recording_pinned(folder, "rec", mark)) ::_exit(2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ::brindlex::test::kCrashPointExit) << cut;
        const std::string now = *read_file(path);
        ASSERT_TRUE(now == pinned || now == unpinned) << "cut " << cut << ": a torn record";
        // Swept only after waitpid has confirmed that the child is gone, so no pin is still using
        // the staging file. The sum lets the last check prove that some cuts really did leave one
        // behind.
        left_behind += remove_library_staging_leftovers(folder);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        ASSERT_EQ(names, std::vector<std::string>{"rec.json"}) << "cut " << cut;
    }
    ::brindlex::test::skip_file_flushes(false);
    EXPECT_GT(left_behind, 0u) << "no cut fell between the staged file and its rename";
}

// The sweep takes the staging names of the library's writers and nothing else.
TEST_F(LibraryTest, TheSweepRemovesStagingLeftoversOnly) {
    store(test::valid_record("good", video("a.mp4"), 1));
    // A pin's staging name ends in 32 hexadecimal digits. The list of kept files has the same name
    // with 31 digits, which must not match.
    const std::string hex(32, 'a');
    const std::vector<fs::path> leftovers = {folder / ("good.json.pin-" + hex),
                                             folder / "gone.failure.json.storing",
                                             folder / "good.json.coaching",
                                             folder / "sealed-1.json.storing",
                                             folder / "bound_2.json.identity",
                                             folder / "coaching-pending" / "S_1-0.json.tmp",
                                             folder / "tactical" / "good.json.storing",
                                             folder / ".recording-index-v2.cache.tmp",
                                             folder / ".recording-index-v1.cache.tmp"};
    // Near misses: a suffix that is not 32 hexadecimal digits, an identity with a dot in it,
    // something after the staging suffix, the names for interrupted and deleting files, the
    // finished files themselves, and a .tmp file in a folder where the sweep takes none.
    const std::vector<fs::path> kept = {folder / "good.json",
                                        folder / "notes.json.pin-xyz",
                                        folder / ("a.b.json.pin-" + hex),
                                        folder / ("good.json.pin-" + std::string(31, 'a')),
                                        folder / "a.b.json.storing",
                                        folder / "good.json.identity.old",
                                        folder / ("good.json.interrupted-" + hex),
                                        folder / "good.json.deleting",
                                        folder / ".recording-index-v2.cache",
                                        folder / ".recording-index-v1.cache",
                                        folder / "coaching-pending" / "S_1-0.json",
                                        folder / "tactical" / "good.json",
                                        folder / "attempt-journal" / "x.json.tmp"};
    for (const auto& p : leftovers) test::write_text(p, "staged");
    for (const auto& p : kept) {
        // good.json is already there as a real record and must stay one, because the last check
        // lists it.
        if (!fs::exists(p)) test::write_text(p, "kept");
    }
    // A folder under a staging name is neither removed nor counted, so the result stays at the
    // nine files listed as leftovers.
    fs::create_directories(folder / "d.json.coaching");
    EXPECT_EQ(remove_library_staging_leftovers(folder), leftovers.size());
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(folder / "d.json.coaching"));
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"good"});
}

// --- the index saved between runs

class SavedIndexTest : public LibraryTest {
protected:
    void SetUp() override {
        // Assigning the whole vector, and not appending to it, lets a test call SetUp again for a
        // fresh library. The order is relied on later: 0 and 1 are the records a and b, 2 is the
        // receipt.
        paths = {store(test::valid_record("a", video("a.mp4"), 1)), store(test::valid_record("b", video("b.mp4"), 2))};
        ASSERT_TRUE(write_capture_failure_receipt(folder, "c", "Ulgrax", "It failed.", std::nullopt));
        paths.push_back(failure_receipt_path(folder, "c"));
        // Must come before the save. The listing fills the process's index, and that is what the
        // save writes; rows also serves as the right answer for later listings.
        rows = list_recording_entries(folder);
        save_recording_index(folder);
    }
    // As at the next start: the process's index holds nothing of the folder.
    void new_run() {
        // Only the files named in paths are forgotten, so a test that stores more has to add them
        // there, or they would still be served from memory.
        for (const auto& p : paths) forget_indexed_file(p);
    }
    std::vector<fs::path> paths;
    std::vector<RecordingEntry> rows;
    fs::path saved = folder / kRecordingIndexFileName;
};

// The saved index with `change` made to the payload of each line that
// starts with `kind` ("r" or "s"), each line given its checksum again (as a
// writer that wrote it so would have).
std::string with_changed_lines(const std::string& text, std::string_view kind,
                               const std::function<void(std::string& payload)>& change) {
    // An index line is eight hexadecimal digits of checksum, a space, and a JSON array whose first
    // element is the kind; the payload therefore starts at 9. The heading line has no checksum and
    // does not match at that place, so it passes through unchanged.
    std::string out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        // Compares kind.size() + 3 characters, the bracket and two quotes around the kind: for "r"
        // the four characters ["r". The size test comes first, as compare throws when its start
        // lies beyond the end of the line.
        if (line.size() > 9 && line.compare(9, kind.size() + 3, "[\"" + std::string(kind) + "\"") == 0) {
            std::string payload = line.substr(9);
            change(payload);
            // A new checksum over the changed payload gets the line past the damage check, so that
            // only the checks on its content can refuse it. The zero padding keeps the field eight
            // digits wide.
            line = fmt::format("{:08x} {}", crc32_z(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()),
                               payload);
        }
        out += line + '\n';
    }
    // Whatever follows the last newline is carried over as it is, so an incomplete last line stays
    // incomplete.
    return out + text.substr(at);
}

// The next run takes every unchanged file's entry from the saved index (the
// listing then reads no record) and gives the same rows.
TEST_F(SavedIndexTest, TheNextRunTakesTheUnchangedFilesFromIt) {
    ASSERT_TRUE(fs::exists(saved));
    // Without this the listing would be served from memory and would say nothing about the saved
    // file.
    new_run();
    EXPECT_EQ(load_recording_index(folder), 3u);
    // Given out once a listing has found each file to be the one saved.
    for (const auto& p : paths) EXPECT_FALSE(lock_recording_index()->find(p).has_value()) << p;
    EXPECT_EQ(list_recording_entries(folder), rows);
    for (const auto& p : paths) EXPECT_TRUE(lock_recording_index()->find(p).has_value()) << p;
    EXPECT_EQ(compute_storage_summary(folder).playable_count, 2u);

    // An unchanged index is not written again.
    const auto written = test::modified_time(saved);
    // Nothing was learnt since the last save, so the time of the file must stay the same.
    save_recording_index(folder);
    EXPECT_EQ(test::modified_time(saved).tv_nsec, written.tv_nsec);
    EXPECT_EQ(test::modified_time(saved).tv_sec, written.tv_sec);
}

// A saved entry is used only for the very file it was read from: a record
// rewritten (even to the same size and modification time), replaced or
// removed is read again; a damaged or foreign index gives nothing and is
// replaced by the next save.
TEST_F(SavedIndexTest, AChangedFileOrADamagedIndexIsReadAgain) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a record rewritten with its size and time",
         [this] {
             const auto before = test::modified_time(paths[0]);
             std::string text = *read_file(paths[0]);
             // Both strings are three characters, so the size stays, and the time is put back
             // below. Within one process such a file is served from the index, as the media test
             // shows; an entry from a saved index must be checked by more than size and time.
             text.replace(text.find("\"a\""), 3, "\"z\"");
             test::write_text(paths[0], text);
             const struct timespec times[2] = {before, before};
             ASSERT_EQ(::utimensat(AT_FDCWD, paths[0].c_str(), times, 0), 0);
         }},
        {"a record renamed over by another",
         [this] {
             // The copy is made in the same folder and then renamed over a.json, so another file
             // takes the place of the first one in a single step.
             fs::copy_file(paths[1], folder / "b.json.copy");
             fs::rename(folder / "b.json.copy", paths[0]);
         }},
        {"a receipt removed", [this] { fs::remove(paths[2]); }},
        {"an index cut short",
         [this] {
             const std::string text = *read_file(saved);
             test::write_text(saved, text.substr(0, text.size() / 2));
         }},
        {"an index of another version",
         [this] {
             std::string text = *read_file(saved);
             ASSERT_TRUE(text.starts_with(R"(["brindlex-recording-index",2])"));
             // The character after the first comma is the version, checked to be 2 just above; it
             // becomes 3 while the rest of the index stays valid.
             text[text.find(',') + 1] = '3';
             test::write_text(saved, text);
         }},
        {"an index naming a file elsewhere",
         [this] {
             test::write_text(saved, with_changed_lines(*read_file(saved), "r", [](std::string& payload) {
                                  // Puts the text just inside the string after the kind, which
                                  // turns a.json into ../recordings/a.json. That path leads back
                                  // to the very same file, so it has to be refused for its form,
                                  // not because nothing is found there.
                                  payload.insert(payload.find(",\"") + 2, "../recordings/");
                              }));
         }},
        {"an index naming a segment file it does not hold",
         [this] {
             test::write_text(saved, with_changed_lines(*read_file(saved), "r", [](std::string& payload) {
                                  const auto runs = payload.find("],[") + 3;
                                  // Puts a 7 in front of the first number of the list that opens
                                  // there: a 0 would become 70, while this library has only two
                                  // video files to name.
                                  payload.insert(runs, "7");
                              }));
         }},
        {"an index with a segment line of another form",
         [this] {
             test::write_text(saved, with_changed_lines(*read_file(saved), "s", [](std::string& payload) {
                                  // Mixes a number and a string into the list of a segment line.
                                  // The line is still valid JSON with a right checksum, so only a
                                  // check of its form can refuse it.
                                  payload.insert(payload.find(",[") + 2, "0,\"x\",");
                              }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new library and a new saved index, since the one before may have
        // damaged either. new_run() then empties the memory before the change is made.
        fs::remove_all(folder);
        SetUp();
        new_run();
        c.change();
        (void)load_recording_index(folder);
        const auto listed = list_recording_entries(folder);
        // Forgetting without loading forces the next listing to read each file, and that result is
        // the measure for what the saved index led to.
        new_run();
        // What the listing served is what reading every file gives.
        EXPECT_EQ(listed, list_recording_entries(folder));
        // Saving keeps what the next run can take, all of it.
        save_recording_index(folder);
        new_run();
        // One entry for each listed row, and not a fixed three: after the removed receipt there
        // are two.
        EXPECT_EQ(load_recording_index(folder), listed.size());
        EXPECT_EQ(list_recording_entries(folder), listed);
    }
}

// Records of thousands of segments are ordinary (a whole key's recording
// and its pulls, which name the same files): the index names each segment
// file once, in less room than the distinct paths themselves, and the next
// run takes every record from it.
TEST_F(SavedIndexTest, EachSegmentFileStandsOnceInTheIndex) {
    std::vector<fs::path> files;
    std::uint64_t path_bytes = 0;
    for (int n = 0; n < 2000; ++n) {
        files.push_back(dir.path() / "videos" / fmt::format("run-7f3a-{:05}.mp4", n));
        path_bytes += files.back().native().size();
    }
    RecordingRecord run = test::with_segments(test::valid_record("run", files[0], 10), files);
    run.manifest.clip_scope = capture::ClipScope::Run;
    paths.push_back(store(run));
    for (int pull = 0; pull < 9; ++pull) {
        // Pull n takes the 300 files from 200 * n on: pull 0 has 0 to 299 and pull 1 has 200 to
        // 499, so neighbours share 100, and pull 8 ends at 1899. With the run's 2000 that makes
        // 4700 mentions of 2000 files.
        const std::vector<fs::path> part(files.begin() + pull * 200, files.begin() + pull * 200 + 300);
        paths.push_back(store(test::with_segments(test::valid_record(fmt::format("pull-{}", pull), files[0], 20 + pull), part)));
    }
    rows = list_recording_entries(folder);
    save_recording_index(folder);
    // The index also holds the rows themselves, so it can stay below the bare sum of the path
    // lengths only if repeated files and repeated parts of paths are not written out again.
    EXPECT_LT(fs::file_size(saved), path_bytes);

    new_run();
    EXPECT_EQ(load_recording_index(folder), paths.size());
    EXPECT_EQ(list_recording_entries(folder), rows);
    std::vector<RecordingIndex::Item> loaded;
    // find() gives a loaded entry only after a listing has confirmed its file, so the listing
    // above has to come first or this would dereference nothing.
    for (const auto& p : paths) loaded.push_back(*lock_recording_index()->find(p));
    // The second listing has no loaded index to lean on and reads the records, which gives entries
    // to compare field by field with the ones taken from the saved index.
    new_run();
    ASSERT_EQ(list_recording_entries(folder), rows);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto read = lock_recording_index()->find(paths[i]);
        ASSERT_TRUE(read) << paths[i];
        EXPECT_EQ(loaded[i].segments, read->segments) << paths[i];
        // Every listing looks at the video files again; the index keeps no
        // answer of its own.
        RecordingEntry entry = read->entry;
        entry.media_available = loaded[i].entry.media_available;
        EXPECT_EQ(loaded[i].entry, entry) << paths[i];
    }
}

// Bytes changed anywhere in the index (200 at a time, at random places)
// never give a wrong row: a damaged line is dropped and what it named is
// read again; the next save writes a whole index again.
TEST_F(SavedIndexTest, ChangedBytesNeverGiveAWrongRow) {
    for (int n = 0; n < 30; ++n) {
        // The remainders make values repeat and vary: seven videos and three sessions shared by
        // thirty records, some pinned, half with a review. With six more receipts and the
        // fixture's three files the index holds 39 entries.
        RecordingRecord r = test::valid_record(fmt::format("r-{:02}", n), video(fmt::format("v{}.mp4", n % 7)), 100 + n);
        r.manifest.session_id = fmt::format("live-{}", n % 3);
        r.manifest.encounter_idx = n;
        r.pinned = n % 4 == 0;
        if (n % 2 == 0) {
            CoachingReview review;
            review.player_name = fmt::format("Player {}", n);
            review.progression_hydrated = n % 3 == 0;
            r.coaching_review = review;
        }
        paths.push_back(store(r));
        if (n % 5 == 0) {
            ASSERT_TRUE(write_capture_failure_receipt(folder, fmt::format("f-{}", n), "Boss", "Failed.", "detail"));
            paths.push_back(failure_receipt_path(folder, fmt::format("f-{}", n)));
        }
    }
    rows = list_recording_entries(folder);
    save_recording_index(folder);
    const std::string whole = *read_file(saved);
    // A fixed seed gives the same sequence of numbers in each run, so a failing trial can be met
    // again.
    std::mt19937 random(20261218);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        // Each trial damages the whole index afresh, so damage does not pile up from one trial to
        // the next.
        std::string text = whole;
        for (int n = 0; n < 200; ++n) {
            // The mask runs from 1 to 255 and is not 0, so each step really changes the byte it
            // hits.
            text[random() % text.size()] ^= static_cast<char>(1 + random() % 255);
        }
        test::write_text(saved, text);
        new_run();
        (void)load_recording_index(folder);
        EXPECT_EQ(list_recording_entries(folder), rows);
    }
    // The index on disk is still the last damaged one. The listing just before has read again what
    // was lost, so the save can write all the entries.
    save_recording_index(folder);
    new_run();
    EXPECT_EQ(load_recording_index(folder), paths.size());
    EXPECT_EQ(list_recording_entries(folder), rows);
}

// An index that cannot be used, whole or in part, is named in one line of
// the log at each load.
TEST_F(SavedIndexTest, AnIndexThatCannotBeUsedIsNamedOnce) {
    const std::string whole = *read_file(saved);
    // Keeps the heading with its newline and drops the first character of the line after it. That
    // line's checksum field is one digit short, which makes exactly one damaged line.
    const std::string first_line_cut = whole.substr(0, whole.find('\n') + 1) + whole.substr(whole.find('\n') + 2);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> logged;
    };
    const std::string cannot = "WARN The replay library's saved index " + saved.string() + " cannot be used (";
    const Case cases[] = {
        {"a whole index", [] {}, {}},
        {"no index", [this] { fs::remove(saved); }, {}},
        {"the older form",
         [this] {
             // The content is still that of the present form. The expected message shows that the
             // older name is enough for the load to treat it as the older form.
             fs::rename(saved, folder / kOlderRecordingIndexFileName);
         },
         {"INFO The replay library's index was saved in an older form; every recording is read once"}},
        {"another form", [this] { test::write_text(saved, R"(["brindlex-recording-index",1])" "\n"); },
         {cannot + "not an index of this version); every recording is read again"}},
        {"a folder", [this] {
             fs::remove(saved);
             fs::create_directories(saved);
         },
         {cannot + "not a regular file); every recording is read again"}},
        {"a damaged line", [&] { test::write_text(saved, first_line_cut); },
         {"WARN The replay library's saved index " + saved.string() +
          " held 1 damaged line(s); the recordings they named are read again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all and not remove, because one case leaves a folder in the index's place; the
        // older file is cleared too, so each case begins with the whole index alone.
        fs::remove_all(saved);
        fs::remove(folder / kOlderRecordingIndexFileName);
        test::write_text(saved, whole);
        c.change();
        new_run();
        ::brindlex::test::LogCapture log;
        (void)load_recording_index(folder);
        // The capture starts just before the load, so only the load's own lines are compared. An
        // index that is simply absent is nothing to report, like a whole one.
        EXPECT_EQ(test::log_lines(log.text(), "brindlex_lib"), c.logged);
        EXPECT_EQ(list_recording_entries(folder), rows);
    }
    // A save replaces what a start could not use, and leaves no older form.
    test::write_text(folder / kOlderRecordingIndexFileName, "old");
    fs::remove_all(saved);
    new_run();
    (void)list_recording_entries(folder);
    // The listing before it is needed: after new_run() the memory holds nothing of this folder,
    // and a save would have no entries to write.
    save_recording_index(folder);
    EXPECT_FALSE(fs::exists(folder / kOlderRecordingIndexFileName));
    new_run();
    EXPECT_EQ(load_recording_index(folder), paths.size());
}

// Readers take no library lock: while the pin is rewritten over and over,
// every listing, load and summary on other threads sees the record whole.
TEST_F(PinTest, ReadersOnOtherThreadsSeeWholeRecordsWhileThePinChanges) {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        // An even i pins and an odd one unpins, so each of the 100 calls changes the mark and
        // rewrites the file.
        for (int i = 0; i < 100; ++i) {
            if (!set_recording_pinned(folder, "rec", i % 2 == 0)) ++failures;
        }
        // Set even when some pins failed, as the readers stop only on this flag.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // r is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        readers.emplace_back([&, r] {
            // The check stands at the end, so a reader that starts after the writer has finished
            // still does one round.
            do {
                const auto rows = list_recording_entries(folder);
                if (rows.size() != 1 || !rows[0].valid) ++failures;
                if (!load_recording_record(folder, "rec")) ++failures;
                if (r == 0 && compute_storage_summary(folder).playable_count != 1) ++failures;
            } while (!done);
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
}

// Loading answers the reconciled record and leaves the file as it is.
TEST_F(LibraryTest, LoadingReconcilesWithoutWriting) {
    RecordingRecord record = test::valid_record("rec", video("a.mp4"), 1);
    CoachingMoment marked;
    marked.title = "t";
    marked.evidence_label = "l";
    marked.action = "a";
    marked.severity = "high";
    marked.guide_finding_marker = GuideFindingMarkerV1{};
    // plain differs from marked in the marker alone, so losing one and keeping the other can only
    // be due to it. The record has no coaching review, which the marked moment would need in order
    // to stay.
    CoachingMoment plain = marked;
    plain.guide_finding_marker.reset();
    record.coaching_moments = {marked, plain};
    const fs::path path = store(record);
    const std::string text = *read_file(path);
    auto loaded = load_recording_record(folder, "rec");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->coaching_moments, std::vector<CoachingMoment>{plain}) << "no review: guide evidence goes";
    EXPECT_EQ(*read_file(path), text);
}

TEST_F(LibraryTest, RetentionQueries) {
    const fs::path v = video("a.mp4");
    store(test::valid_record("a", v, 1));
    store(test::valid_record("b", v, 2));
    RecordingRecord invalid = test::valid_record("c", v, 3);
    invalid.manifest.schema_version = 2;
    store(invalid);
    const auto rows = list_recording_entries(folder);
    // Of the four wanted identities c is invalid by its schema version and z has no row, so both
    // are left out without an error. The result follows the rows, newest first, and not the order
    // in which the identities are given.
    const auto loaded = loaded_valid_recordings_in(folder, rows, {"a", "b", "c", "z"});
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].manifest.recording_id, "b");
    EXPECT_EQ(loaded[1].manifest.recording_id, "a");
    std::set<std::string, std::less<>> paths;
    collect_segment_paths(loaded[0].manifest.segments, paths);
    collect_segment_paths(loaded[1].manifest.segments, paths);
    // Both recordings name the same video, so collecting into one set leaves a single path.
    EXPECT_EQ(paths, (std::set<std::string, std::less<>>{v.string()}));
}

}  // namespace
}  // namespace brindlex::replay
