/*
 * Exercises the focus file on a real file system: writing, strict reading, the text rules for its
 * fields, and the removal of staged leftovers at start. One sample document serves as input, as
 * the expected bytes, and as the base that the refusal cases alter. The write stages a file,
 * renames it over the target and flushes its folder, and the tests break that chain at different
 * points through injected flush failures, a file size limit and forced exits. Each test works in
 * its own temporary folder, while the flush failure switch outlives a single call and has to be
 * set back before the next write. Forked children carry the limits and crashes, so the test
 * process itself stays unaffected.
 */
#include "coach/focus_store.hpp"

#include "coach/exact_moment_turn_store.hpp"

#include <gtest/gtest.h>

#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "coach_test_support.hpp"
#include "core/fs.hpp"
#include "support/crash_points.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;

// The result is dereferenced without a check, so the data file has to exist. Its exact bytes
// matter, because one test compares the written file with them.
std::string focus_store_fixture_text() { return *read_file(test::data_dir() / "coach-focus-v1.json"); }

// The names beside `path` that a write stages under.
std::vector<std::string> staged_names(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so callers ask only after a write or a setup
    // step has made it.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".staged")) names.push_back(name);
    }
    return names;
}

// An empty string stands for a successful read, which lets a table state the expected outcome as
// one string.
std::string outcome_text(const Result<StoredCoachFocusState>& read) { return read ? "" : read.error().message(); }

class CoachFocusStoreTest : public ::testing::Test {
protected:
    // The order counts: folder and path are built from dir. Neither exists on disk yet; the first
    // write creates the folder.
    TempDir dir{"brindlex-focus"};
    fs::path folder = dir.path() / "Brindlex";
    fs::path path = folder / "coach-focus-v1.json";
};

TEST_F(CoachFocusStoreTest, TheFileIsWrittenAsTheFormatShowsAndReadBackAsStored) {
    // Parsed straight from the text rather than through read_coach_focus_state, so the expected
    // value does not depend on the function tested below.
    auto state = json_record::read_document<StoredCoachFocusState>(focus_store_fixture_text());
    ASSERT_TRUE(state.has_value()) << state.error().message();
    ASSERT_TRUE(state->focus.has_value());
    EXPECT_EQ(state->focus->source.fight_id, test::kSourceFight);

    ASSERT_TRUE(write_coach_focus_state(path, *state));
    // Compared byte for byte, so indentation, the order of the members and the end of the file are
    // part of the format.
    EXPECT_EQ(*read_file(path), focus_store_fixture_text());
    EXPECT_TRUE(staged_names(folder).empty());
    auto read = read_coach_focus_state(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *state);

    // Clearing writes the state without a focus; the file stays.
    ASSERT_TRUE(write_coach_focus_state(path, StoredCoachFocusState{}));
    // The cleared focus is written out as null, and no line break follows the closing brace.
    EXPECT_EQ(*read_file(path), "{\n  \"schemaVersion\": 1,\n  \"focus\": null\n}");
    EXPECT_TRUE(staged_names(folder).empty());
}

TEST_F(CoachFocusStoreTest, TheFileLiesBesideTheRecordingsFolder) {
    EXPECT_EQ(*coach_focus_state_path("/data/Brindlex/recordings"), fs::path("/data/Brindlex/coach-focus-v1.json"));
    // A bare relative name has an empty parent path, so there is no folder beside it to put the
    // file in.
    auto none = coach_focus_state_path("recordings");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "Zured Idov could not locate Brindlex's local state directory.");
}

// The strict read: every refusal makes the whole file unreadable, and the
// values that pass are answered exactly as stored.
TEST_F(CoachFocusStoreTest, TheReadIsStrict) {
    const Json base = *parse_json_strict(focus_store_fixture_text());
    const std::string unreadable = "Zured Idov state is unreadable.";
    // Builds a copy of the sample with one member replaced, or removed when no value is given. The
    // base stays intact, so the cases cannot affect each other.
    const auto set = [&](const std::string& pointer, std::optional<Json> value) {
        return to_json_pretty(replay::test::with_member(base, pointer, value));
    };
    // Each character here takes two bytes in UTF-8, so the text has 200 characters but 400 bytes.
    // It is accepted and one more letter is refused, which shows that the title limit counts
    // characters.
    const std::string multi_byte_200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
        return s;
    }();
    std::string padded = focus_store_fixture_text();
    // Spaces after the value are legal JSON, so padding changes only the size. The file passes at
    // exactly the limit and fails with one more space.
    padded.resize(kMaxCoachFocusStateBytes, ' ');
    std::string repeated = focus_store_fixture_text();
    // Puts a second title in front of the existing one. If the sample had no title, find() would
    // give npos and insert() would throw.
    repeated.insert(repeated.find("\"title\""), "\"title\": \"Twice\",\n    ");

    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no file
        std::string error;                // empty: read
    };
    // Limits come in pairs, such as a recording identity of 128 bytes that passes and one of 129
    // that fails. The split literals are needed: a hex escape takes in every hex digit after it,
    // so "\x01b" would be the single character 0x1B. A fight time may be negative, a clip time may
    // not.
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"exactly 32,768 bytes", padded, ""},
        {"32,769 bytes", padded + " ", unreadable},
        {"not JSON", "{\"schemaVersion\": 1", unreadable},
        {"text after the value", focus_store_fixture_text() + " {}", unreadable},
        {"a repeated key", repeated, unreadable},
        {"only the schema version", "{\"schemaVersion\": 1}", ""},
        {"a null focus", set("/focus", Json(nullptr)), ""},
        {"no schema version", set("/schemaVersion", std::nullopt), unreadable},
        {"schema version 2", set("/schemaVersion", Json(2)), "Zured Idov state uses an unsupported schema version."},
        {"a negative schema version", set("/schemaVersion", Json(-1)), unreadable},
        {"an unknown root key", set("/version", Json(1)), unreadable},
        {"an unknown focus key", set("/focus/note", Json("x")), unreadable},
        {"an unknown source key", set("/focus/source/zone", Json(1)), unreadable},
        {"no title", set("/focus/title", std::nullopt), unreadable},
        {"no source", set("/focus/source", std::nullopt), unreadable},
        {"no stored time in the source", set("/focus/source/storedUtcMs", std::nullopt), unreadable},
        {"optional texts missing", to_json_pretty([&] {
             Json j = base;
             // These two and the session are the members that may be absent altogether. Leaving
             // out the title or the source makes the file unreadable.
             for (const char* key : {"evidence", "success"}) j["focus"].erase(key);
             j["focus"]["source"].erase("sessionId");
             return j;
         }()),
         ""},
        {"a comparison flag that is not a boolean", set("/focus/comparisonReady", Json(1)), unreadable},
        {"a recording identity of 128 bytes", set("/focus/sourceRecordingId", Json(std::string(128, 'r'))), ""},
        {"a recording identity of 129 bytes", set("/focus/sourceRecordingId", Json(std::string(129, 'r'))), unreadable},
        {"a recording identity with a dot", set("/focus/sourceRecordingId", Json("pull.3")), unreadable},
        {"a recording identity with a slash", set("/focus/sourceRecordingId", Json("a/b")), unreadable},
        {"a recording identity with a space", set("/focus/sourceRecordingId", Json("pull 3")), unreadable},
        {"a tracking key with white space around", set("/focus/trackingKey", Json(" cast-gap")), unreadable},
        {"a tracking key of 241 bytes", set("/focus/trackingKey", Json(std::string(241, 'k'))), unreadable},
        {"a negative source fight time", set("/focus/sourceFightTimeMs", Json(-4000)), ""},
        {"a negative clip time", set("/focus/sourceClipTimeMs", Json(-1)), unreadable},
        {"a negative encounter index", set("/focus/source/encounterIdx", Json(-1)), unreadable},
        {"a title of 200 two-byte characters", set("/focus/title", Json(multi_byte_200)), ""},
        {"a title of 201 characters", set("/focus/title", Json(multi_byte_200 + "x")), unreadable},
        {"a title of spaces", set("/focus/title", Json("   ")), unreadable},
        {"a title with a tab and line breaks", set("/focus/title", Json("a\tb\r\nc")), ""},
        {"a title with a C0 control", set("/focus/title", Json("a\x01" "b")), unreadable},
        {"a title with DEL", set("/focus/title", Json("a\x7F")), unreadable},
        {"a title with a C1 control", set("/focus/title", Json("a\xC2\x85" "b")), unreadable},
        {"an action of 1,201 characters", set("/focus/action", Json(std::string(1201, 'a'))), unreadable},
        {"blank evidence", set("/focus/evidence", Json(" \n ")), ""},
        {"evidence of 2,001 characters", set("/focus/evidence", Json(std::string(2001, 'e'))), unreadable},
        {"a success criterion with a control", set("/focus/success", Json("done\x1B")), unreadable},
        {"an empty encounter", set("/focus/encounter", Json("")), unreadable},
        {"a player with white space around", set("/focus/player", Json("Aelwen ")), unreadable},
        {"a player of 161 bytes", set("/focus/player", Json(std::string(161, 'p'))), unreadable},
        {"a session with white space around", set("/focus/source/sessionId", Json(" live")), unreadable},
        {"an upper-case fight", set("/focus/source/fightId", Json("F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6")), ""},
        {"a fight that is no UUID", set("/focus/source/fightId", Json("123")), unreadable},
        {"a ready focus without a player", set("/focus/player", Json(nullptr)), unreadable},
        {"a ready focus with a blank player", set("/focus/player", Json("  ")), unreadable},
        {"a ready focus without a fight", set("/focus/source/fightId", Json(nullptr)), unreadable},
        {"a ready focus with a blank fight", set("/focus/source/fightId", Json("   ")), unreadable},
        {"a focus not ready without a fight", to_json_pretty([&] {
             Json j = base;
             // The blank fight and the null player below are refused while the focus is marked
             // ready. With the flag off, the same values are read.
             j["focus"]["comparisonReady"] = false;
             j["focus"]["source"]["fightId"] = "  ";
             j["focus"]["player"] = nullptr;
             return j;
         }()),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "no file" case could find the file of an earlier case. Removing a name
        // that does not exist is no error.
        fs::remove(path);
        if (c.text) test::write_text(path, *c.text);
        auto read = read_coach_focus_state(path);
        EXPECT_EQ(outcome_text(read), c.error);
        if (!read) continue;
        if (!c.text) {
            // A missing file is a normal start and reads as the empty state. In the first case
            // even the folder is missing.
            EXPECT_EQ(*read, StoredCoachFocusState{});
        } else if (read->focus && c.name != "optional texts missing") {
            // As stored: nothing trimmed, folded or filled in.
            EXPECT_EQ(coach_focus_state_json(*read), *parse_json_strict(*c.text)) << "read as stored";
        }
    }

    // A folder under the file's name; a file where its folder should be.
    fs::remove(path);
    fs::create_directories(path / "inside");
    // A folder in the file's place counts as unreadable content, not as a missing file, so it does
    // not pass for an empty state.
    EXPECT_EQ(outcome_text(read_coach_focus_state(path)), unreadable);
    const fs::path blocked = dir.path() / "blocked";
    test::write_text(blocked, "x");
    // Here the path runs through a plain file. The reader reports a failed read instead of
    // answering as if no focus had ever been stored.
    EXPECT_EQ(outcome_text(read_coach_focus_state(blocked / "coach-focus-v1.json")),
              "Zured Idov state could not be read.");
}

TEST_F(CoachFocusStoreTest, TheTextRulesAnswerTheirSentences) {
    struct Case {
        std::string name;
        Status outcome;
        std::string error;
    };
    // The normalizers return results of different types. This drops the value and keeps the error,
    // so that one table can hold them all.
    const auto status = [](const auto& result) -> Status {
        if (result) return ok();
        return unexpected(result.error());
    };
    // The calls run while the table is being built. The field name passed in comes back in the
    // sentence: "success criterion" gives "no safe success criterion".
    const Case cases[] = {
        {"recording", validate_coach_loop_recording_id(""), "This Zured Idov recording identity is invalid."},
        {"tracking key", validate_tracking_key("key\n"), "This coaching finding has no safe tracking identity."},
        {"title", status(normalize_focus_text("\t", "title", 200)), "This Zured Idov focus has no safe title."},
        {"optional", status(normalize_optional_focus_text(std::string(1201, 's'), "success criterion", 1200)),
         "This Zured Idov focus has no safe success criterion."},
        {"player", status(normalize_optional_identity_text(std::string("a\x7F"), "player")),
         "This Zured Idov focus has an invalid player."},
        {"fight", status(normalize_optional_fight_identity(std::string(" f81d4fae-7dec-11d0-a765-00a0c91e6bf6"),
                                                           "coaching fight identity")),
         "This Zured Idov focus has an invalid coaching fight identity."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.outcome.has_value());
        EXPECT_EQ(c.outcome.error().message(), c.error);
        EXPECT_EQ(c.outcome.error().chain().size(), 1u) << "no cause reaches the page";
    }
    // Trimming covers the ideographic space U+3000 as well as ASCII spaces. These functions tidy
    // what they are given, whereas the strict read hands stored text back untouched.
    EXPECT_EQ(*normalize_focus_text("  Keep \u3000", "title", 200), "Keep");
    // The urn:uuid: prefix is dropped and the letters are folded to lower case. White space in
    // front is not forgiven, as the fight case above shows.
    EXPECT_EQ(*normalize_optional_fight_identity(std::string("urn:uuid:F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6"), "f"),
              test::kSourceFight);
    // An optional identity of nothing but white space becomes no value, not an error.
    EXPECT_EQ(*normalize_optional_identity_text(std::string(" \t"), "player"), std::nullopt);
}

// Each step of the write fails with its own sentence; before the rename the
// old file stays, and no staged file is left either way.
TEST_F(CoachFocusStoreTest, EachWriteStepFailsWithItsOwnSentence) {
    // Not const, because the last step of this test inflates the title.
    auto state = *json_record::read_document<StoredCoachFocusState>(focus_store_fixture_text());
    ASSERT_TRUE(write_coach_focus_state(path, StoredCoachFocusState{}));
    const std::string old_text = *read_file(path);
    const auto error_of = [](const Status& s) { return s ? std::string() : s.error().message(); };

    // The flushes, in the order the write makes them: the staged file, the
    // file under its name, its folder.
    const struct {
        // Counts from 1 and picks the flush that fails. The value 0 turns the failure off.
        std::uint64_t flush;
        std::string error;
        // Flushes 2 and 3 come after the rename, so the write reports an error although the new
        // document is already in place. A caller cannot take an error to mean that the old file is
        // still there.
        bool replaced;
    } flushes[] = {
        {1, "Zured Idov state could not be flushed.", false},
        {2, "Zured Idov state could not be flushed.", true},
        {3, "Zured Idov state directory could not be flushed.", true},
    };
    for (const auto& f : flushes) {
        SCOPED_TRACE(f.flush);
        // Puts the empty state back, since an earlier round may have left the new document.
        // Otherwise the check on the file's text could not tell old from new.
        ASSERT_TRUE(write_coach_focus_state(path, StoredCoachFocusState{}));
        ::brindlex::test::fail_file_flush(f.flush);
        // The outcome is kept in a variable so that the failure is switched off before any check
        // runs and the next write is not hit by it.
        const Status written = write_coach_focus_state(path, state);
        ::brindlex::test::fail_file_flush(0);
        EXPECT_EQ(error_of(written), f.error);
        EXPECT_EQ(*read_file(path), f.replaced ? focus_store_fixture_text() : old_text);
        EXPECT_TRUE(staged_names(folder).empty());
    }

    // A full disk: the staged file cannot take the document.
    ASSERT_TRUE(write_coach_focus_state(path, StoredCoachFocusState{}));
    // The size limit applies to a whole process, so it is set in a child and the test's own writes
    // stay unrestricted.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child.
    // _exit skips the destructors, so the child does not delete the temporary folder the parent
    // still uses, and the exit code carries the verdict.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes are fewer than even the empty state needs, so the staged file cannot be
        // completed.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(error_of(write_coach_focus_state(path, state)) == "Zured Idov state could not be staged." ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    EXPECT_EQ(*read_file(path), old_text);
    EXPECT_TRUE(staged_names(folder).empty());

    // A folder under the file's name: the rename cannot replace it.
    const fs::path taken = folder / "taken" / "coach-focus-v1.json";
    // A file cannot be renamed over a directory, so staging succeeds and only the last step fails.
    // The staged file must be gone afterwards.
    fs::create_directories(taken / "inside");
    EXPECT_EQ(error_of(write_coach_focus_state(taken, state)), "Zured Idov state could not be saved atomically.");
    EXPECT_TRUE(staged_names(taken.parent_path()).empty());

    // A file where the folder must be made.
    const fs::path blocked = dir.path() / "blocked";
    test::write_text(blocked, "x");
    // A plain file stands where a parent folder is needed, so creating the directories fails
    // before anything can be staged.
    EXPECT_EQ(error_of(write_coach_focus_state(blocked / "Brindlex" / "coach-focus-v1.json", state)),
              "Zured Idov state directory could not be created.");
    // The bare file name has no parent path. That is refused with its own sentence and does not
    // fall back to the working directory.
    EXPECT_EQ(error_of(write_coach_focus_state("coach-focus-v1.json", state)),
              "Zured Idov state has no local parent directory.");

    // A state too large for the file is refused before anything is touched.
    state.focus->title = std::string(kMaxCoachFocusStateBytes, 't');
    const fs::path fresh = dir.path() / "fresh" / "coach-focus-v1.json";
    EXPECT_EQ(error_of(write_coach_focus_state(fresh, state)), "Zured Idov state exceeds its safe size limit.");
    // The missing folder proves the order: the size is checked before any directory is created.
    EXPECT_FALSE(fs::exists(fresh.parent_path()));
}

// At start the staged files of killed writes of the focus and of the turn
// store go, and nothing else: not another file's staged name, not a name
// that only looks staged.
TEST_F(CoachFocusStoreTest, TheStartRemovesTheWritersStagedLeftoversOnly) {
    const fs::path recordings = folder / "recordings";
    const std::string uuid = "3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d";
    // A staged name is a dot, the target's name, a dot, a UUID and ".staged". The turn store's
    // file name already begins with a dot, so its leftover begins with two.
    const std::vector<fs::path> leftovers = {folder / (".coach-focus-v1.json." + uuid + ".staged"),
                                             folder / ".coach-focus-v1.json.00000000-0000-4000-8000-000000000001.staged",
                                             recordings / ("..exact-moment-coach-turns-v1.state." + uuid + ".staged")};
    // Apart from the two stores' own files, each name misses one condition: an extra ending, no
    // UUID, another file's name, or the focus file's staged name in the wrong folder.
    const std::vector<fs::path> kept = {folder / "coach-focus-v1.json",
                                        folder / (".coach-focus-v1.json." + uuid + ".staged.old"),
                                        folder / ".coach-focus-v1.json.not-a-uuid.staged",
                                        folder / (".other.json." + uuid + ".staged"),
                                        recordings / (".coach-focus-v1.json." + uuid + ".staged"),
                                        recordings / ".exact-moment-coach-turns-v1.state"};
    for (const auto& p : leftovers) replay::test::write_text(p, "staged");
    for (const auto& p : kept) replay::test::write_text(p, "kept");
    // This name matches in full but belongs to a directory, and only files may be removed.
    fs::create_directories(folder / (".coach-focus-v1.json.11111111-2222-4333-8444-555555555555.staged"));

    // Both functions take the recordings folder, though the focus file's leftovers lie in its
    // parent. Each counts only its own: two here, one for the turn store.
    EXPECT_EQ(remove_coach_focus_staging_leftovers(recordings), 2u);
    EXPECT_EQ(remove_turn_store_staging_leftovers(recordings), 1u);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(folder / (".coach-focus-v1.json.11111111-2222-4333-8444-555555555555.staged")));
}

// A writer killed at any step leaves the old or the new file whole under its
// name: 200 writes, each cut before one of its changes of the file system.
TEST_F(CoachFocusStoreTest, AKilledWriterLeavesTheOldOrTheNewFile) {
    const auto focus_state = *json_record::read_document<StoredCoachFocusState>(focus_store_fixture_text());
    const StoredCoachFocusState states[] = {StoredCoachFocusState{}, focus_state};
    ASSERT_TRUE(write_coach_focus_state(path, states[0]));
    // A fixed seed gives the same series of crash points each time, so a failing run number can be
    // reproduced.
    std::mt19937 random(4141);
    int cut = 0;
    int leftovers = 0;
    for (int run = 0; run < 200; ++run) {
        // The two states take turns: run 0 goes from the empty state to the focus, run 1 back
        // again. The two always differ, so the read below can tell which one survived.
        const StoredCoachFocusState& before = states[run % 2];
        const StoredCoachFocusState& after = states[(run + 1) % 2];
        // Picks a change from 1 to 5. If the write makes fewer changes than that, the child
        // finishes normally and exits with 0.
        const std::uint64_t crash_point = 1 + random() % 5;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Flushes can be skipped here because a process that dies does not lose what it has
        // already handed to the system. This covers killed writers, not power loss.
        if (child == 0) {
            ::brindlex::test::skip_file_flushes(true);
            ::brindlex::test::crash_before_file_change(crash_point);
            ::_exit(write_coach_focus_state(path, after) ? 0 : 1);
        }
        int wait_status = 0;
        ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
        ASSERT_TRUE(WIFEXITED(wait_status)) << "run " << run;
        const int code = WEXITSTATUS(wait_status);
        // A write that returns an error exits with 1 and fails here, so an ordinary failure is not
        // mistaken for a cut.
        ASSERT_TRUE(code == 0 || code == ::brindlex::test::kCrashPointExit) << "run " << run;
        if (code != 0) ++cut;
        // The strict reader does the checking, so a half-written document would show up as an
        // error.
        auto read = read_coach_focus_state(path);
        ASSERT_TRUE(read.has_value()) << "run " << run << ": " << read.error().message();
        ASSERT_TRUE(*read == before || *read == after) << "run " << run;
        if (code == 0) {
            EXPECT_EQ(*read, after) << "run " << run;
            EXPECT_TRUE(staged_names(folder).empty()) << "run " << run;
        }
        // The next run starts from what this one left.
        if (*read != after) {
            // After a cut before the rename the old state is still stored. Completing the write
            // keeps the alternation, since the next run expects this run's target as its starting
            // point.
            ASSERT_TRUE(write_coach_focus_state(path, after));
        }
        // A killed writer cannot tidy up after itself. Its staged files go now, or a later run
        // that completes would fail its check for an empty list.
        for (const auto& name : staged_names(folder)) {
            ++leftovers;
            fs::remove(folder / name);
        }
    }
    // Without at least one cut the loop would have proved nothing about killed writers. The number
    // of leftovers is only recorded, since it depends on where the cuts fell.
    EXPECT_GT(cut, 0);
    RecordProperty("staged_leftovers", leftovers);
}

}  // namespace
}  // namespace brindlex::coach
