/*
 * Checks where the library keeps its files, how it writes them and how strictly it reads them
 * back. The path helpers are tested as plain functions; everything else works on temporary
 * folders. A durable write goes to a staged file first and is then renamed over the final name, so
 * the tests force each step to fail, or kill the writer, and then look at both names. Receipts and
 * attempt journals follow, with their limits, their parsing errors and the removal of a finished
 * journal.
 */
#include "replay/replay_library.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_listing.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;

// Only joined into expected paths: nothing is created under it.
const fs::path kFolder = "/lib/recordings";

std::string path_or_error(const Result<fs::path>& path) { return path ? path->string() : "error: " + path.error().message(); }

// The identity and path helpers at their limits.
TEST(LibraryLayout, IdentitiesAndPaths) {
    // 128 characters is the longest identity accepted, and 129 the first that is refused.
    const std::string max(128, 'a');
    const std::string over(129, 'a');
    struct Case {
        std::string id;
        bool safe;
        std::string record;   // recording_record_path, under the folder
        std::string journal;  // attempt_journal_path, or its error
        std::string tactical;
    };
    const std::string unsafe = "error: capture-attempt recording identity is unsafe";
    const std::string not_tactical = "error: recording identity is not safe for tactical replay storage";
    // The helpers treat a bad identity differently. The record path drops the characters it does
    // not allow, so "a.b" and "ab" both give ab.json, while the journal and tactical paths return
    // an error. The length limit applies to the journal but not to the tactical path, which
    // accepts 129 letters.
    const Case cases[] = {
        {"rec-1_A", true, "rec-1_A.json", "/lib/recordings/attempt-journal/rec-1_A.json",
         "/lib/recordings/tactical/rec-1_A.json"},
        {max, true, max + ".json", "/lib/recordings/attempt-journal/" + max + ".json",
         "/lib/recordings/tactical/" + max + ".json"},
        {over, false, over + ".json", unsafe, "/lib/recordings/tactical/" + over + ".json"},
        {"", false, ".json", unsafe, not_tactical},
        {"a.b", false, "ab.json", unsafe, not_tactical},
        {"ab", true, "ab.json", "/lib/recordings/attempt-journal/ab.json", "/lib/recordings/tactical/ab.json"},
        {"../x", false, "x.json", unsafe, not_tactical},
        {"./..", false, ".json", unsafe, not_tactical},
        {"caf\xC3\xA9", false, "caf.json", unsafe, not_tactical},
        {"a b", false, "ab.json", unsafe, not_tactical},
        {"a/b", false, "ab.json", unsafe, not_tactical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_safe_recording_id(c.id).has_value(), c.safe);
        EXPECT_EQ(recording_record_path(kFolder, c.id), kFolder / c.record);
        // Cuts the 5 characters of ".json" off the expected record name: "ab.json" becomes
        // "ab.failure.json", and an identity with nothing left in it gives ".failure.json".
        EXPECT_EQ(failure_receipt_path(kFolder, c.id),
                  kFolder / (c.record.substr(0, c.record.size() - 5) + ".failure.json"));
        EXPECT_EQ(path_or_error(attempt_journal_path(kFolder, c.id)), c.journal);
        EXPECT_EQ(path_or_error(tactical_cache_path(kFolder, c.id)), c.tactical);
    }
    // A negative encounter index keeps its sign, hence two hyphens: the separator and the minus.
    EXPECT_EQ(path_or_error(pending_coaching_path(kFolder, "live-8f3a", -1)),
              "/lib/recordings/coaching-pending/live-8f3a--1.json");
    EXPECT_EQ(path_or_error(deleted_coaching_marker_path(kFolder, "live-8f3a", 12)),
              "/lib/recordings/coaching-pending/live-8f3a-12.deleted");
    for (const char* session : {"", "a.b", "live 1", "../x"}) {
        EXPECT_EQ(path_or_error(deleted_coaching_marker_path(kFolder, session, 0)),
                  "error: live session identity is not safe for local coaching storage")
            << session;
    }
}

// A durable write under a folder that holds `file` with "old" in it.
class DurableWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "recordings";
        file = folder / "r.json";
        staged = folder / "r.json.pin-0123";
        test::write_text(file, "old");
    }
    // Runs a write in a child whose files may not grow past 4 bytes (so the
    // write step fails as on a full disk); true when the write reported it.
    bool write_fails_in_small_child(const std::function<bool()>& write) {
        // The limit is set in a child because it would otherwise hold for the rest of the test
        // run. Going over it raises SIGXFSZ, which ends a process by default; with the signal
        // ignored, the write returns an error instead. The child leaves through _exit, so it does
        // not run the parent's clean-up, such as removing the temporary folder.
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4, 4};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::_exit(write() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Memory is not shared with the child, so the exit status carries the answer. A child
        // ended by a signal counts as false.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TempDir dir;
    fs::path folder;
    fs::path file;
    fs::path staged;
};

TEST_F(DurableWriteTest, WritesAndDropsTheIndexEntry) {
    // An entry is planted so that its absence below proves the write dropped it. The lock is a
    // temporary that ends with this statement, so it is free again before the write.
    lock_recording_index()->insert(file, RecordingIndex::Item{});
    ASSERT_TRUE(write_library_file_durable(file, staged, "{\"new\": 1}", kPinWrite, true));
    EXPECT_EQ(*read_file(file), "{\"new\": 1}");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(lock_recording_index()->find(file).has_value());
}

// Each failing step gives its message and the system's cause, and leaves
// the final file alone.
TEST_F(DurableWriteTest, EachFailingStepGivesItsMessageAndLeavesTheFinalFile) {
    // A folder where the staged file must go.
    fs::create_directory(staged);
    auto stage = write_library_file_durable(file, staged, "new", kPinWrite, true);
    ASSERT_FALSE(stage.has_value());
    EXPECT_EQ(stage.error().full(), "could not stage the replay retention choice: Is a directory");
    EXPECT_EQ(*read_file(file), "old");
    // The next write uses the same staged path, so the folder in its way has to go first.
    fs::remove(staged);

    // A folder where the final file is: the rename cannot replace it; the
    // pin rewrite removes its staged file.
    const fs::path taken = folder / "taken.json";
    // Something inside the folder makes sure that it cannot be replaced or removed like an empty
    // one.
    fs::create_directories(taken / "inside");
    auto save = write_library_file_durable(taken, staged, "new", kPinWrite, true);
    ASSERT_FALSE(save.has_value());
    EXPECT_EQ(save.error().full(), "could not save the replay retention choice: Is a directory");
    EXPECT_FALSE(fs::exists(staged));

    // The receipt deletes an old receipt first; a folder cannot be.
    const fs::path receipt = folder / "taken.failure.json";
    fs::create_directories(receipt / "inside");
    const fs::path receipt_staged = folder / "taken.failure.json.storing";
    auto replace = write_library_file_durable(receipt, receipt_staged, "new", kReceiptWrite, false);
    ASSERT_FALSE(replace.has_value());
    EXPECT_EQ(replace.error().full(), "could not replace the incomplete replay receipt: Is a directory");
    // The staged file was complete before the old receipt had to make way, so its presence also
    // shows at which step the write failed.
    EXPECT_TRUE(fs::exists(receipt_staged)) << "a failed receipt write leaves its staged file";

    // A file where the recordings folder must be made.
    const fs::path blocked = dir.path() / "blocked";
    test::write_text(blocked, "x");
    auto create = write_library_file_durable(blocked / "r.failure.json", blocked / "r.failure.json.storing", "new",
                                             kReceiptWrite, false);
    ASSERT_FALSE(create.has_value());
    EXPECT_EQ(create.error().message(), "could not create the recordings directory");
    // The message and one cause below it. The wording of that cause is not compared, unlike in the
    // steps above.
    EXPECT_EQ(create.error().chain().size(), 2u);
}

TEST_F(DurableWriteTest, AWriteThatRunsOutOfRoomLeavesTheFinalFileAndRemovesThePinStage) {
    // 4096 bytes against a limit of 4. The message is checked inside the child, the files
    // afterwards in the parent, which sees the same folder.
    EXPECT_TRUE(write_fails_in_small_child([&] {
        auto written = write_library_file_durable(file, staged, std::string(4096, 'n'), kPinWrite, true);
        return !written && written.error().full() == "could not write the replay retention choice: File too large";
    }));
    EXPECT_EQ(*read_file(file), "old");
    EXPECT_FALSE(fs::exists(staged));
}

// A writer killed at any moment leaves the old or the new document whole
// under the final name: 200 pin rewrites, each killed at a random moment.
TEST_F(DurableWriteTest, AWriterKilledAtAnyMomentLeavesAWholeDocument) {
    const fs::path video = dir.path() / "v.mp4";
    test::write_text(video, "x");
    RecordingRecord record = test::valid_record("r", video, 1);
    // A longer document takes longer to write, which gives a kill more chance to land inside a
    // rewrite.
    for (int i = 0; i < 200; ++i) record.events.push_back(record.events.front());
    test::store_record(folder, record);
    // The fixed seed repeats the same delays in each test run, though not the exact point the
    // child has reached when it is killed.
    std::mt19937 random(20240611);
    int killed_while_writing = 0;
    for (int run = 0; run < 200; ++run) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end, so the child cannot fall through into the rest of the test;
            // only the kill stops it.
            for (bool pinned = true;; pinned = !pinned) (void)set_recording_pinned(folder, "r", pinned);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the writer is really gone, so that nothing changes the files while they are
        // read below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        auto text = read_file(file);
        ASSERT_TRUE(text.has_value());
        auto read = deserialize_recording_record(*text);
        ASSERT_TRUE(read.has_value()) << "run " << run << ": " << read.error().message();
        RecordingRecord expected = record;
        // Either pin state is right, as the kill may fall before or after a rename. Taking it from
        // the file lets the comparison cover every other field.
        expected.pinned = read->pinned;
        EXPECT_EQ(*read, expected) << "run " << run;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("r.json.pin-")) {
                ++killed_while_writing;
                // Cleared after each run, so that a leftover is counted once and not again in
                // later runs.
                fs::remove(entry.path());
            }
        }
    }
    // Informational: how many runs ended inside a rewrite.
    RecordProperty("killed_while_writing", killed_while_writing);
}

TEST(FailureReceipts, WrittenDurablyTrimmedAndCut) {
    TempDir dir;
    const fs::path folder = dir.path() / "new" / "recordings";
    ManualClock clock;
    // After trimming, 1999 + 2 = 2001 characters remain, one too many, so the second "é" is cut.
    // What is kept has 2,000 characters but 2,001 bytes, which a limit in bytes would have cut
    // differently.
    const std::string long_detail = "  " + std::string(1999, 'x') + "\xC3\xA9\xC3\xA9" + "\n";
    auto path = write_capture_failure_receipt(folder, "a.b", "Ulgrax", kIncompleteReplayReason, long_detail, clock);
    ASSERT_TRUE(path.has_value()) << path.error().full();
    // The file name loses the dot, but the receipt keeps the identity as given. The next write,
    // for "ab", therefore lands on this same file and replaces it.
    EXPECT_EQ(*path, folder / "ab.failure.json");
    auto receipt = deserialize_capture_failure_receipt(*read_file(*path));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->recording_id, "a.b");
    EXPECT_EQ(receipt->stored_utc_ms, clock.unix_ms());
    EXPECT_EQ(receipt->reason, kIncompleteReplayReason);
    EXPECT_EQ(receipt->technical_detail, std::string(1999, 'x') + "\xC3\xA9") << "2,000 scalar values, not bytes";
    EXPECT_FALSE(fs::exists(folder / "ab.failure.json.storing"));

    // A detail of white space only is none; an existing receipt is replaced.
    ASSERT_TRUE(write_capture_failure_receipt(folder, "ab", "Ulgrax", kInterruptedAttemptReason, " \t\u3000", clock));
    const std::string text = *read_file(*path);
    EXPECT_EQ(text.find("technicalDetail"), std::string::npos);
    EXPECT_EQ(deserialize_capture_failure_receipt(text)->reason, kInterruptedAttemptReason);
    ASSERT_TRUE(write_capture_failure_receipt(folder, "ab", "Ulgrax", kInterruptedAttemptReason, std::nullopt, clock));
}

TEST(FailureReceipts, ReadingIgnoresUnknownKeysAndRefusesRepeatsAndGaps) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Unknown keys and a null detail are accepted, while a missing or repeated key is refused. In
    // the last text the object ends at column 69 and a space follows, so the first extra character
    // is at column 71.
    const Case cases[] = {
        {R"({"recordingId":"r","encounterLabel":"L","storedUtcMs":1,"reason":"x","extra":[1]})", ""},
        {R"({"recordingId":"r","encounterLabel":"L","storedUtcMs":1,"reason":"x","technicalDetail":null})", ""},
        {R"({"recordingId":"r","encounterLabel":"L","storedUtcMs":1})", "missing field `reason`"},
        {R"({"recordingId":"r","recordingId":"r","encounterLabel":"L","storedUtcMs":1,"reason":"x"})",
         "duplicate field `recordingId`"},
        {R"({"recordingId":"r","encounterLabel":"L","storedUtcMs":1,"reason":"x"} {})",
         "trailing characters at line 1 column 71"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::expect_outcome(deserialize_capture_failure_receipt(c.text), c.error);
    }
}

TEST(AttemptJournals, ParsedStrictlyAndValidatedInOrder) {
    TempDir dir;
    const fs::path path = dir.path() / "j.json";
    // Takes raw JSON pieces, so a string must bring its own quotes and a case can pass a value of
    // the wrong type. `extra` goes in just before the closing brace and so starts with a comma.
    const auto journal = [](std::string schema, std::string id, std::string label, std::string fight,
                            std::string created, std::string extra = "") {
        return fmt::format(R"({{"schemaVersion":{},"recordingId":{},"encounterLabel":{},"fightStartUtcMs":{},"createdUtcMs":{}{}}})",
                           schema, id, label, fight, created, extra);
    };
    const auto repeated = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // 200 characters is the most a label may have, counted after trimming: the padded label below
    // has 204 between its quotes and still passes.
    const std::string label200 = "\"" + std::string(200, 'L') + "\"";
    const std::string label201 = "\"" + std::string(201, 'L') + "\"";
    struct Case {
        std::string text;
        std::string error;  // the full text; empty: valid
    };
    // The text with version 2 also has a bad identity, an empty label and zero times, yet only the
    // version is reported, so that check comes before the others. A malformed text is refused with
    // its position, before any value is judged.
    const Case cases[] = {
        {journal("1", "\"rec-1\"", "\"Ulgrax\"", "1", "2"), ""},
        {journal("1", "\"rec-1\"", label200, "1", "2"), ""},
        {journal("1", "\"rec-1\"", "\"  " + std::string(200, 'L') + "  \"", "1", "2"), ""},
        {journal("1", "\"rec-1\"", label201, "1", "2"), "capture-attempt encounter label is invalid"},
        // Characters are Unicode scalar values, whatever their UTF-8 length.
        {journal("1", "\"rec-1\"", "\"" + repeated("\u00e9", 101) + "\"", "1", "2"), ""},
        {journal("1", "\"rec-1\"", "\"" + repeated("\xc3\xa9", 200) + "\"", "1", "2"), ""},
        {journal("1", "\"rec-1\"", "\"" + repeated("\xf0\x9f\x90\x89", 200) + "\"", "1", "2"), ""},
        {journal("1", "\"rec-1\"", "\"" + repeated("\xc3\xa9", 201) + "\"", "1", "2"),
         "capture-attempt encounter label is invalid"},
        {journal("1", "\"rec-1\"", "\"   \"", "1", "2"), "capture-attempt encounter label is invalid"},
        {journal("2", "\"a.b\"", "\"\"", "0", "0"), "unsupported capture-attempt journal version"},
        {journal("1", "\"a.b\"", "\"L\"", "1", "2"), "capture-attempt recording identity is unsafe"},
        {journal("1", "\"rec-1\"", "\"L\"", "0", "2"), "capture-attempt timestamps are invalid"},
        {journal("1", "\"rec-1\"", "\"L\"", "1", "-5"), "capture-attempt timestamps are invalid"},
        {journal("1", "\"rec-1\"", "\"L\"", "1", "2", ",\"note\":1"),
         "capture-attempt journal is malformed: unknown field `note`, expected one of `schemaVersion`, `recordingId`, "
         "`encounterLabel`, `fightStartUtcMs`, `createdUtcMs` at line 1 column 100"},
        {journal("1", "\"rec-1\"", "\"L\"", "1", "\"2\""),
         "capture-attempt journal is malformed: invalid type: string \"2\", expected i64 at createdUtcMs, line 1 column 98"},
        {journal("1", "\"rec-1\"", "\"L\"", "1", "2") + " {}",
         "capture-attempt journal is malformed: trailing characters at line 1 column 101"},
        {R"({"schemaVersion":1})", "capture-attempt journal is malformed: missing field `recordingId` at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_text(path, c.text);
        auto parsed = parse_attempt_journal(path);
        // An empty expectation means the journal must be accepted; otherwise the whole text has to
        // match, including the cause and its position.
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error().full();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().full(), c.error);
        }
    }
    // A file that cannot be read gets a different message from one that can be read but not
    // parsed.
    EXPECT_EQ(parse_attempt_journal(dir.path() / "missing.json").error().full(),
              "capture-attempt journal is unreadable: No such file or directory");
}

TEST(AttemptJournals, CompletingRemovesTheJournalOfTheIdentityOnly) {
    TempDir dir;
    const fs::path journals = dir.path() / "attempt-journal";
    test::write_text(journals / "rec-1.json", "{}");
    EXPECT_TRUE(complete_attempt_journal(dir.path(), "rec-1"));
    EXPECT_FALSE(fs::exists(journals / "rec-1.json"));
    // Completing is repeatable: a missing journal, or a missing folder in the next line, counts as
    // done.
    EXPECT_TRUE(complete_attempt_journal(dir.path(), "rec-1")) << "a journal already gone";
    EXPECT_TRUE(complete_attempt_journal(dir.path() / "nowhere", "rec-2"));

    // The file exists under exactly this name, so its survival shows that the identity is refused
    // before anything is removed.
    test::write_text(journals / "a.b.json", "{}");
    EXPECT_EQ(complete_attempt_journal(dir.path(), "a.b").error().full(), "capture-attempt recording identity is unsafe");
    EXPECT_TRUE(fs::exists(journals / "a.b.json"));

    // A folder in the journal's place cannot be removed as a file, and unlike an absent journal
    // this is reported as an error.
    fs::create_directories(journals / "busy.json" / "x");
    auto busy = complete_attempt_journal(dir.path(), "busy");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().full(), "could not complete the capture-attempt journal: Is a directory");
}

}  // namespace
}  // namespace brindlex::replay
