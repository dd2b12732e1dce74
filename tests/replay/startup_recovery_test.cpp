/*
 * Checks what recover_interrupted_attempts makes of capture attempts that a previous run left
 * open. The fixture writes journals, receipts and records into a recordings folder, runs the
 * recovery under a captured log and a clock that ticks at each reading, and lists the files that
 * remain. An outcome is judged by the files, the summary or warning line, and the contents of the
 * failure receipt. Preparing, recovering and listing must come in this order, because each step
 * looks at what the one before left on disk.
 */
#include "replay/startup_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

#include "replay/failure_receipts.hpp"
#include "replay/replay_library.hpp"
#include "replay_test_support.hpp"
#include "support/log_capture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using test::write_text;

// Each reading of the time is one millisecond after the one before, so the
// receipts' times show the order in which they were written.
class TickingClock final : public Clock {
public:
    // now() is const, so the counter has to be mutable. The first reading is the base of
    // 1'750'000'000'000 ms, the next is one more.
    WallTime now() const override { return WallTime{std::chrono::milliseconds{1'750'000'000'000 + ticks_++}}; }
    MonoTime mono() const override { return MonoTime{}; }
    bool sleep_for(std::stop_token, std::chrono::nanoseconds) override { return true; }

private:
    mutable std::atomic<std::int64_t> ticks_{0};
};

// The label is pasted in without escaping, so a JSON escape in it reaches the parser as written.
// The extra text goes directly before the closing brace and must bring its own leading comma.
std::string journal_text(const std::string& id, std::int64_t created = 100, const std::string& label = "Ulgrax",
                         const std::string& extra = "") {
    return fmt::format(
        R"({{"schemaVersion":1,"recordingId":"{}","encounterLabel":"{}","fightStartUtcMs":50,"createdUtcMs":{}{}}})", id,
        label, created, extra);
}

const std::string kCounts = "INFO Capture-attempt recovery: {} incomplete, {} already playable, {} already incomplete, "
                            "{} invalid journals discarded, {} staging files removed";
std::string counts(int incomplete, int playable, int already_incomplete, int invalid, int staging) {
    return fmt::format(fmt::runtime(kCounts), incomplete, playable, already_incomplete, invalid, staging);
}

// The members are public because the rows of the case table are lambdas that take a RecoveryTest&
// and could not reach protected members through it.
class RecoveryTest : public ::testing::Test {
public:
    fs::path journal(const std::string& name) { return folder / "attempt-journal" / name; }
    // The video lies beside the recordings folder and not in it. So files() does not list it, and
    // it outlives the clearing of the folder between cases, which is why it is made only when
    // absent.
    fs::path segment() {
        const fs::path path = dir.path() / "video" / "a.mp4";
        if (!fs::exists(path)) test::make_sparse_file(path, 1);
        return path;
    }
    void store_valid(const std::string& id) { test::store_record(folder, test::valid_record(id, segment(), 1)); }
    // The first id names the file, the second goes into the receipt; with different ids the file
    // is there but belongs to another attempt.
    void store_receipt(const std::string& id, const std::string& recording_id) {
        CaptureFailureReceipt r{recording_id, "Earlier", 5, "Earlier reason", std::nullopt};
        write_text(failure_receipt_path(folder, id), to_json_pretty(capture_failure_receipt_json(r)));
    }
    CaptureFailureReceipt receipt(const std::string& id) {
        auto text = read_file(failure_receipt_path(folder, id));
        EXPECT_TRUE(text.has_value()) << id;
        auto r = deserialize_capture_failure_receipt(text.value_or(""));
        return r ? *r : CaptureFailureReceipt{};
    }
    // The folder's files below the recordings folder, sorted, the random part
    // of a moved-aside record as "{hex}" (it must be 32 lower-case digits).
    std::vector<std::string> files() {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        const std::regex moved(R"((.*\.json\.interrupted-)[0-9a-f]{32})");
        // Directories are skipped, so an emptied journal folder leaves no trace in the list. The
        // sort below is needed because the order of directory entries is not specified.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_directory()) continue;
            out.push_back(std::regex_replace(fs::relative(entry.path(), folder).string(), moved, "$1{hex}"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> recover() {
        ::brindlex::test::LogCapture log;
        recover_interrupted_attempts(folder, clock);
        return test::log_lines(log.text(), "brindlex_lib");
    }

    TempDir dir{"brx-recovery"};
    fs::path folder = dir.path() / "recordings";
    TickingClock clock;
};

// Each case: what the previous run left, what the recovery leaves, and the
// lines it logs.
TEST_F(RecoveryTest, SettlesEachInterruptedAttempt) {
    struct Case {
        const char* name;
        std::function<void(RecoveryTest&)> left;
        std::vector<std::string> files;
        std::vector<std::string> lines;
    };
    const std::string invalid_record = R"({"manifest":{"recordingId":"r"}})";
    const Case cases[] = {
        {"no journal folder", [](RecoveryTest&) {}, {}, {}},
        {"an empty journal folder", [](RecoveryTest& t) { fs::create_directories(t.folder / "attempt-journal"); }, {}, {}},
        {"a journal folder that cannot be read",
         [](RecoveryTest& t) { write_text(t.folder / "attempt-journal", "a file in the way"); },
         {"attempt-journal"},
         {"WARN Could not scan interrupted capture attempts; recovery will retry next launch: could not read the "
          "capture-attempt journal: Not a directory"}}, 
        {"only a staged journal",
         [](RecoveryTest& t) { write_text(t.journal("r.json.storing"), "{"); },
         {},
         {counts(0, 0, 0, 0, 1)}},
        {"invalid journals, and files of other kinds left alone",
         [](RecoveryTest& t) {
             // Five journals are refused here: another schema version, an unknown member, a label
             // of 201 characters, a creation time of 0, and an id with a dot. They are removed and
             // counted; notes.txt is not a journal, so it stays and is not in the count.
             write_text(t.journal("v2.json"), R"({"schemaVersion":2,"recordingId":"v2"})");
             write_text(t.journal("unknown.json"), journal_text("unknown", 100, "Ulgrax", R"(,"extra":1)"));
             write_text(t.journal("label.json"), journal_text("label", 100, std::string(201, 'x')));
             write_text(t.journal("time.json"), journal_text("time", 0));
             write_text(t.journal("dot.json"), journal_text("a.b"));
             write_text(t.journal("notes.txt"), "kept");
         },
         {"attempt-journal/notes.txt"},
         {counts(0, 0, 0, 5, 0)}},
        {"an attempt that was sealed",
         [](RecoveryTest& t) {
             t.store_valid("r");
             write_text(t.journal("r.json"), journal_text("r"));
         },
         {"r.json"},
         {counts(0, 1, 0, 0, 0)}},
        {"an attempt that already has its receipt",
         [](RecoveryTest& t) {
             t.store_receipt("r", "r");
             write_text(t.journal("r.json"), journal_text("r"));
         },
         {"r.failure.json"},
         {counts(0, 0, 1, 0, 0)}},
        {"a receipt of another identity, and one that does not read, are replaced",
         [](RecoveryTest& t) {
             // The file name fits r, but the receipt inside names other. The identity inside
             // decides, so r still counts as incomplete.
             t.store_receipt("r", "other");
             write_text(t.folder / "s.failure.json", "{");
             write_text(t.journal("r.json"), journal_text("r"));
             write_text(t.journal("s.json"), journal_text("s"));
         },
         {"r.failure.json", "s.failure.json"},
         {counts(2, 0, 0, 0, 0)}},
        {"an attempt without anything gets its receipt",
         [](RecoveryTest& t) { write_text(t.journal("r.json"), journal_text("r", 100, "  Ulgrax  ")); },
         {"r.failure.json"},
         {counts(1, 0, 0, 0, 0)}},
        {"a half-written record is moved aside",
         [&](RecoveryTest& t) {
             write_text(t.folder / "r.json", invalid_record);
             write_text(t.journal("r.json"), journal_text("r"));
         },
         {"r.failure.json", "r.json.interrupted-{hex}"},
         {counts(1, 0, 0, 0, 0)}},
        {"a record of another identity is not this attempt's",
         [](RecoveryTest& t) {
             t.store_valid("other");
             fs::rename(t.folder / "other.json", t.folder / "r.json");
             write_text(t.journal("r.json"), journal_text("r"));
         },
         {"r.failure.json", "r.json.interrupted-{hex}"},
         {counts(1, 0, 0, 0, 0)}},
        {"a receipt that cannot be written leaves the journal for the next start",
         [](RecoveryTest& t) {
             // A directory that is not empty sits where the receipt is staged, so the write fails.
             // The journal must then stay, as it is the only trace left of the attempt. files()
             // leaves directories out, so the obstacle itself is not in the expected list.
             fs::create_directories(t.folder / "r.failure.json.storing" / "in the way");
             write_text(t.journal("r.json"), journal_text("r"));
         },
         {"attempt-journal/r.json"},
         {"WARN Capture-attempt recovery deferred 1 attempt(s); they will be retried next launch"}},
        {"a misnamed journal is settled, but stays",
         [](RecoveryTest& t) { write_text(t.journal("misnamed.json"), journal_text("r")); },
         {"attempt-journal/misnamed.json", "r.failure.json"},
         {counts(1, 0, 0, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the folder of the previous one has to go first.
        fs::remove_all(folder);
        c.left(*this);
        EXPECT_EQ(recover(), c.lines);
        EXPECT_EQ(files(), c.files);
    }
}

TEST_F(RecoveryTest, TheRecoveryReceiptNamesTheJournalsAttempt) {
    // The doubled backslash puts the six characters of a JSON escape into the file; reading turns
    // them into the dash, which is three bytes in UTF-8.
    write_text(journal("r.json"), journal_text("r", 100, "  Ulgrax \\u2014 Mythic  "));
    recover();
    const CaptureFailureReceipt r = receipt("r");
    EXPECT_EQ(r.recording_id, "r");
    EXPECT_EQ(r.encounter_label, "  Ulgrax \xE2\x80\x94 Mythic  ");  // as stored, untrimmed
    EXPECT_EQ(r.reason, kInterruptedAttemptReason);
    EXPECT_EQ(r.technical_detail, std::nullopt);
}

// Oldest `createdUtcMs` first, equal times by identity: the receipts' times
// show the order, and of two journals of one attempt the older one's label
// stands (the later one finds the receipt there).
TEST_F(RecoveryTest, SettlesOldestFirstThenByIdentity) {
    // Settled as a and b at 100, x at 200, x at 300. The first three get receipts and the last
    // finds one, hence 3 incomplete and 1 already incomplete. The files are written in another
    // order, so creation order cannot produce this result.
    write_text(journal("late.json"), journal_text("x", 300, "Late"));
    write_text(journal("early.json"), journal_text("x", 200, "Early"));
    write_text(journal("b.json"), journal_text("b", 100));
    write_text(journal("a.json"), journal_text("a", 100));
    EXPECT_EQ(recover(), std::vector<std::string>{counts(3, 0, 1, 0, 0)});
    EXPECT_LT(receipt("a").stored_utc_ms, receipt("b").stored_utc_ms);
    EXPECT_LT(receipt("b").stored_utc_ms, receipt("x").stored_utc_ms);
    EXPECT_EQ(receipt("x").encounter_label, "Early");
}

TEST_F(RecoveryTest, AMovedAsideRecordLeavesTheIndex) {
    write_text(folder / "r.json", R"({"manifest":{"recordingId":"r"}})");
    // An empty item will do, since only its presence under this path matters. The lock is a
    // temporary that ends with the statement, so it is not held while recover() runs.
    lock_recording_index()->insert(folder / "r.json", RecordingIndex::Item{});
    write_text(journal("r.json"), journal_text("r"));
    recover();
    EXPECT_FALSE(lock_recording_index()->find(folder / "r.json").has_value());
}

}  // namespace
}  // namespace brindlex::replay
