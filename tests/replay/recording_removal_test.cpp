/*
 * Runs recording deletion against a real folder tree in a temporary directory and compares what is
 * left, file by file, with an exact list. LibraryFolder puts records, sparse videos and receipts
 * in place for all three fixtures, and FakeFocus supplies the coaching focus whose source and
 * comparisons decide what is protected. A deletion does not remove a video: it leaves a ".delete"
 * marker beside it, so the expected lists hold both names. The direct tests take the library lock
 * around the deletion and clean-up calls that follow a setup, while the command and retention
 * tests call their entry points without it. Tests that loop over cases wipe the tree first,
 * because one fixture object serves the whole table.
 */
#include "replay/recording_removal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "platform/paths.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_commands.hpp"
#include "replay_test_support.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using test::write_text;

// The unsigned 64-bit type matters: sizes such as 11 * kGiB do not fit in 32 bits. Ten of these
// units are the 10737418240 bytes that the retention tests expect as the budget.
constexpr std::uint64_t kGiB = 1ull << 30;

// A library in a temporary folder: recordings/ and their videos/ beside it.
class LibraryFolder {
public:
    // folder_ is computed from root_, so root_ must stay declared first: members are initialised
    // in the order of their declaration, whatever this list says.
    explicit LibraryFolder(fs::path root) : root_(std::move(root)), folder_(root_ / "recordings") {
        fs::create_directories(folder_);
    }
    const fs::path& folder() const { return folder_; }
    // The size counts only when the file is first made. A later call with the same name returns
    // the existing file, which is how two records come to share one video.
    fs::path video(const std::string& name, std::uint64_t size = 1) {
        const fs::path path = root_ / "videos" / name;
        if (!fs::exists(path)) test::make_sparse_file(path, size);
        return path;
    }
    // A valid record of one segment per named video, each of `size` bytes.
    RecordingRecord record(const std::string& id, std::int64_t stored, const std::vector<std::string>& videos,
                           std::uint64_t size = 1) {
        std::vector<fs::path> files;
        for (const auto& name : videos) files.push_back(video(name, size));
        // The list must hold at least one name, because its first file also builds the base
        // record. Repeated names are fine: {"a.mp4", "a.mp4"} gives two segments over one file.
        return test::with_segments(test::valid_record(id, files.front(), stored), files, size);
    }
    // Under its own name, or under another file's name.
    void store(const RecordingRecord& r, const std::optional<std::string>& file_id = std::nullopt) {
        // With a file id, the name on disk and the identity inside the record disagree: storing
        // "fav" as "elsewhere" writes elsewhere.json whose contents still say "fav". The record is
        // therefore serialized and written here by hand.
        if (!file_id) {
            test::store_record(folder_, r);
            return;
        }
        std::string text;
        write_recording_record(r, text);
        write_text(folder_ / (*file_id + ".json"), text);
    }
    void store(const std::string& id, std::int64_t stored, const std::vector<std::string>& videos,
               std::uint64_t size = 1, bool pinned = false) {
        RecordingRecord r = record(id, stored, videos, size);
        r.pinned = pinned;
        store(r);
    }
    void store_receipt(const std::string& id, std::int64_t stored = 1) {
        // Takes the path from the same helper the library uses, so the name follows its rules. A
        // receipt brings no video with it and so adds nothing under videos/.
        write_text(failure_receipt_path(folder_, id),
                   to_json_pretty(capture_failure_receipt_json({id, "Pull", stored, "Stopped", std::nullopt})));
    }
    // Every file below the root, relative and sorted (folders left out).
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            // Since folders are skipped, an emptied tactical/ or coaching-pending/ does not show
            // up. A folder that blocks a step is seen through the file inside it, as in
            // "recordings/r.json.deleting/x".
            if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), root_).string());
        }
        // Directory iteration has no defined order. The expected lists are written in the byte
        // order this sort gives.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path root_;
    fs::path folder_;
};

// An empty text means success, so one string field in a case table covers both outcomes. The full
// text joins the message and its cause, as in "recording not found: No such file or directory".
std::string outcome_text(const Status& st) { return st ? "" : st.error().full(); }

// A file name of 250 bytes: its ".delete" marker's name is too long to create.
const std::string kLongName = std::string(246, 'l') + ".mp4";

class DeletionTest : public ::testing::Test {
protected:
    // Must stay above lib, which is built from this folder's path and whose files lie inside it.
    TempDir dir{"brx-deletion"};
    LibraryFolder lib{dir.path()};
};

TEST_F(DeletionTest, EachCase) {
    // `left` builds the state the deletion finds, `error` is empty for a success, and `files` is
    // the complete listing afterwards, so an unexpected extra file fails a case just as a missing
    // one does.
    struct Case {
        const char* name;
        std::function<void(LibraryFolder&)> left;
        std::string id;
        std::string error;
        std::vector<std::string> files;
    };
    // The session identity and the encounter index make up the coaching file names: with "S" the
    // cases below meet S-0.json for pending coaching and S-0.deleted for the marker.
    const auto in_session = [](LibraryFolder& l, const std::string& id, std::vector<std::string> videos,
                               std::string session = "S") {
        RecordingRecord r = l.record(id, 1, videos);
        r.manifest.session_id = std::move(session);
        l.store(r);
    };
    const Case cases[] = {
        {"a receipt alone", [](LibraryFolder& l) { l.store_receipt("r"); }, "r", "", {}},
        {"neither record nor receipt", [](LibraryFolder&) {}, "r", "recording not found: No such file or directory",
         {}},
        {"no live session: no coaching marker, pending coaching untouched",
         [](LibraryFolder& l) {
             l.store("r", 1, {"a.mp4"});
             write_text(l.folder() / "coaching-pending" / "S-0.json", "{}");
         },
         "r",
         "",
         {"recordings/coaching-pending/S-0.json", "videos/a.mp4", "videos/a.mp4.delete"}},
        {"a live session: its coaching marker stays, its pending coaching and tactical cache go",
         [&](LibraryFolder& l) {
             in_session(l, "r", {"a.mp4"});
             write_text(l.folder() / "coaching-pending" / "S-0.json", "{}");
             write_text(l.folder() / "tactical" / "r.json", "{}");
             // A cache whose own write was cut short lies beside the finished one. Both must go,
             // since the expected list has nothing under tactical/.
             write_text(l.folder() / "tactical" / "r.json.storing", "{");
         },
         "r",
         "",
         {"recordings/coaching-pending/S-0.deleted", "videos/a.mp4", "videos/a.mp4.delete"}},
        {"a segment another record uses gets no marker",
         [](LibraryFolder& l) {
             l.store("r", 1, {"a.mp4", "shared.mp4"});
             l.store("other", 2, {"shared.mp4"});
         },
         "r",
         "",
         {"recordings/other.json", "videos/a.mp4", "videos/a.mp4.delete", "videos/shared.mp4"}},
        {"one file named by two segments gets one marker",
         [](LibraryFolder& l) { l.store("r", 1, {"a.mp4", "a.mp4"}); },
         "r",
         "",
         {"videos/a.mp4", "videos/a.mp4.delete"}},
        {"a path with '..', a folder and a missing file get no marker",
         [&](LibraryFolder& l) {
             // This path does lead to the existing a.mp4, so it is the ".." in it, not a missing
             // file, that keeps the marker from being made.
             const fs::path climbing = l.video("a.mp4").parent_path() / ".." / "videos" / "a.mp4";
             // Asking for "x" is a way to reach the videos folder, but it also creates that file,
             // which is why videos/x stands in the expected list.
             fs::create_directories(l.video("x").parent_path() / "folder.mp4");
             // The three b.mp4 entries only provide segments whose paths are replaced below. The
             // file itself stays on disk without a marker, because no segment names it any more.
             RecordingRecord r = l.record("r", 1, {"b.mp4", "b.mp4", "b.mp4"});
             r.manifest.segments[0].file_path = climbing.string();
             r.manifest.segments[1].file_path = (l.video("x").parent_path() / "folder.mp4").string();
             r.manifest.segments[2].file_path = (l.video("x").parent_path() / "missing.mp4").string();
             l.store(r);
         },
         "r",
         "",
         {"videos/a.mp4", "videos/b.mp4", "videos/x"}},
        {"a failed marker puts the record back and keeps the markers that were there",
         [&](LibraryFolder& l) {
             // The long name has 250 bytes, and ".delete" adds 7, which makes 257 and passes the
             // usual limit of 255 for one name. It is listed last, so markers for the earlier
             // files may already exist when it fails; the expected list has none for b.mp4.
             in_session(l, "r", {"a.mp4", "b.mp4", kLongName});
             write_text(l.folder() / "coaching-pending" / "S-0.deleted", "");
             // This marker is older than the deletion, so undoing the failed deletion must not
             // take it away. The same holds for the S-0.deleted written above.
             write_text(l.video("a.mp4").string() + ".delete", "");
         },
         "r",
         "could not schedule local video storage removal: File name too long",
         {"recordings/coaching-pending/S-0.deleted", "recordings/r.json", "videos/a.mp4", "videos/a.mp4.delete",
          "videos/b.mp4", "videos/" + kLongName}},
        {"a failed marker removes the coaching marker this deletion made",
         [&](LibraryFolder& l) { in_session(l, "r", {kLongName}); },
         "r",
         "could not schedule local video storage removal: File name too long",
         {"recordings/r.json", "videos/" + kLongName}},
        {"a staged record in the way",
         [&](LibraryFolder& l) {
             in_session(l, "r", {"a.mp4"});
             // Staging moves r.json to this name, and a file cannot be renamed over a folder. The
             // record keeps its name, and no coaching or video marker is left behind.
             write_text(l.folder() / "r.json.deleting" / "x", "");
         },
         "r",
         "could not stage the recording for removal: Is a directory",
         {"recordings/r.json", "recordings/r.json.deleting/x", "videos/a.mp4"}},
        {"the coaching folder in the way",
         [&](LibraryFolder& l) {
             in_session(l, "r", {"a.mp4"});
             // A plain file now has the name of the folder the coaching marker needs. The deletion
             // fails on that, and the record must be found under its own name again.
             write_text(l.folder() / "coaching-pending", "");
         },
         "r",
         "could not create replay coaching directory: Not a directory",
         {"recordings/coaching-pending", "recordings/r.json", "videos/a.mp4"}},
        {"a live session that cannot name a file",
         [&](LibraryFolder& l) { in_session(l, "r", {"a.mp4"}, "S.1"); },
         "r",
         "live session identity is not safe for local coaching storage",
         {"recordings/r.json", "videos/a.mp4"}},
        {"a tactical cache and pending coaching that cannot be removed do not fail the deletion",
         [&](LibraryFolder& l) {
             in_session(l, "r", {"a.mp4"});
             // A folder with something in it resists a plain remove. These two clean-ups are
             // allowed to fail: the deletion still reports success, and the markers that matter
             // are in place.
             write_text(l.folder() / "coaching-pending" / "S-0.json" / "x", "");
             write_text(l.folder() / "tactical" / "r.json" / "x", "");
         },
         "r",
         "",
         {"recordings/coaching-pending/S-0.deleted", "recordings/coaching-pending/S-0.json/x",
          "recordings/tactical/r.json/x", "videos/a.mp4", "videos/a.mp4.delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        // The constructor made this folder only once, and the line above has just removed it. The
        // videos folder needs no such step, as making the first video brings it back.
        fs::create_directories(lib.folder());
        c.left(lib);
        (void)list_recording_entries(lib.folder());  // fills the index
        // The lambda limits the library lock to the deletion itself, so it is released before the
        // checks below take the index lock.
        const Status deleted = [&] {
            const auto library = lock_replay_library();
            return delete_recording_files(lib.folder(), c.id);
        }();
        EXPECT_EQ(outcome_text(deleted), c.error);
        EXPECT_EQ(lib.files(), c.files);
        // The listing made before the deletion filled the index, so an absent row here means that
        // the deletion dropped it. A refused deletion leaves the record in the library, and the
        // index is not checked then.
        if (deleted) {
            auto index = lock_recording_index();
            EXPECT_FALSE(index->find(lib.folder() / (c.id + ".json")).has_value());
            EXPECT_FALSE(index->find(lib.folder() / (c.id + ".failure.json")).has_value());
        }
    }
}

// A relative segment path would put the marker beside whatever the working
// folder holds under that name.
TEST_F(DeletionTest, ARelativeSegmentPathGetsNoMarker) {
    // The folder lies in the working directory, outside the temporary one. The process id in its
    // name keeps test processes that run side by side from sharing it.
    const fs::path relative_dir = fs::path(fmt::format("brx-relative-{}", ::getpid()));
    fs::create_directories(relative_dir);
    test::make_sparse_file(relative_dir / "a.mp4", 1);
    RecordingRecord r = lib.record("r", 1, {"b.mp4"});
    r.manifest.segments[0].file_path = (relative_dir / "a.mp4").string();
    lib.store(r);
    {
        const auto library = lock_replay_library();
        // A plain EXPECT, so that a failure still reaches the last line of the test; nothing else
        // removes this folder.
        EXPECT_TRUE(delete_recording_files(lib.folder(), "r"));
    }
    EXPECT_FALSE(fs::exists(relative_dir / "a.mp4.delete"));
    fs::remove_all(relative_dir);
}

// A start after a killed run finishes the removals it left staged: the
// markers of the segments no listed record uses, the pull's deleted-coaching
// marker, its pending coaching and tactical cache gone, then the staged
// record; and tactical caches of recordings without a record go.
TEST_F(DeletionTest, AStartFinishesRemovalsAKilledRunLeft) {
    RecordingRecord removed = lib.record("r", 1, {"a.mp4", "shared.mp4"});
    removed.manifest.session_id = "S";
    lib.store(removed);
    // This is the state a run leaves when it is killed right after staging: the whole record,
    // under the staged name only. Its segments and session can still be read from there.
    fs::rename(lib.folder() / "r.json", lib.folder() / "r.json.deleting");
    // This record still uses shared.mp4, so of the two segments of "r" only a.mp4 may get a
    // marker.
    lib.store(lib.record("k", 2, {"shared.mp4"}));
    write_text(lib.folder() / "coaching-pending" / "S-0.json", "{}");
    // One staged file cannot be read as a record and the other has a name that is no identity. The
    // first is removed, as nothing more can be learnt from it, while the second is left alone.
    write_text(lib.folder() / "x.json.deleting", "not a record");
    write_text(lib.folder() / "a.b.json.deleting", "not an identity");
    // One cache for each outcome: "r" goes with its staged removal, "k" stays because its record
    // is listed, "gone" has no record and goes, and notes.txt stays because it is no .json file.
    for (const char* cache : {"r.json", "k.json", "gone.json", "notes.txt"}) {
        write_text(lib.folder() / "tactical" / cache, "{}");
    }

    // The 2 are the staged files of "r" and "x"; the 1 is the cache gone.json. The cache of "r"
    // belongs to that removal and is not counted a second time.
    EXPECT_EQ(finish_interrupted_removals(lib.folder()), (InterruptedRemovals{2, 1}));
    EXPECT_EQ(lib.files(), (std::vector<std::string>{"recordings/a.b.json.deleting",
                                                      "recordings/coaching-pending/S-0.deleted", "recordings/k.json",
                                                      "recordings/tactical/k.json", "recordings/tactical/notes.txt",
                                                      "videos/a.mp4", "videos/a.mp4.delete", "videos/shared.mp4"}));
    // A second start finds nothing to do, although a.b.json.deleting is still there: a staged name
    // that is no identity is not counted either.
    EXPECT_EQ(finish_interrupted_removals(lib.folder()), (InterruptedRemovals{0, 0}));
}

// --- the focus's protection

// With the shape of a comparable pull known, the scan evaluates only the
// recordings whose listed record could be one; the answer is what
// evaluating all would give.
TEST_F(DeletionTest, TheProtectionEvaluatesOnlyWhatTheListingCannotRuleOut) {
    // `change` alters one property of a record that would otherwise fit. `evaluated` says whether
    // the scan should still have to look at it once the shape is known.
    struct Row {
        const char* id;
        std::function<void(RecordingRecord&)> change;
        bool evaluated;
    };
    const auto with_result = [](const std::string& key) {
        // The key is captured by value because the returned function is kept in the table below,
        // long after the argument is gone.
        return [key](RecordingRecord& r) {
            r.coaching_review = CoachingReview{};
            r.coaching_review->exact_comparable_pull_results.emplace_back();
            r.coaching_review->exact_comparable_pull_results.back().tracking_key = key;
        };
    };
    // The shape used later is {"S", 3, 100, "k"}: session "S", encounter 3, stored at 100, key
    // "k". A record fits with the same session, another encounter, a later time and a result for
    // "k". Each row after the first breaks one of these or is not valid at all.
    const Row rows[] = {
        // The oldest, so that the scan evaluates every other one first.
        {"fits", [&](RecordingRecord& r) { with_result("k")(r); r.stored_utc_ms = 150; }, true},
        {"another-session", [&](RecordingRecord& r) { with_result("k")(r); r.manifest.session_id = "T"; }, false},
        {"no-session", [&](RecordingRecord& r) { with_result("k")(r); r.manifest.session_id.reset(); }, false},
        {"same-encounter", [&](RecordingRecord& r) { with_result("k")(r); r.manifest.encounter_idx = 3; }, false},
        {"stored-with-the-source", [&](RecordingRecord& r) { with_result("k")(r); r.stored_utc_ms = 100; }, false},
        {"another-key", with_result("other"), false},
        {"no-review", [](RecordingRecord&) {}, false},
        {"invalid", [&](RecordingRecord& r) { with_result("k")(r); r.manifest.schema_version = 2; }, false},
    };
    lib.store("src", 100, {"src.mp4"});
    for (const auto& row : rows) {
        RecordingRecord r = lib.record(row.id, 200, {"v.mp4"});
        r.manifest.session_id = "S";
        r.manifest.encounter_idx = 5;
        // Runs after the common values are set, so that a row can override them: "another-session"
        // turns "S" into "T", and "same-encounter" turns 5 into 3.
        row.change(r);
        lib.store(r);
    }
    // Filed under another name: only the evaluation can tell.
    RecordingRecord alias = lib.record("alias", 200, {"v.mp4"});
    lib.store(alias, "alias-file");
    lib.store_receipt("receipt", 300);

    test::FakeFocus focus;
    focus.source = "src";
    focus.comparisons["fits"] = {true, "src"};
    const auto all = coach_focus_protection(lib.folder(), focus.link());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (RecordingIdSet{"src", "fits"}));
    // Counted with no shape known, so nothing could be ruled out from the listing alone.
    const std::size_t every = focus.evaluated.size();

    focus.evaluated.clear();
    // The library is the same as before; only the shape is added. The answer must not change, just
    // the number of evaluations.
    focus.shape = ComparablePullShape{"S", 3, 100, "k"};
    EXPECT_EQ(*coach_focus_protection(lib.folder(), focus.link()), *all);
    // A receipt and a record filed under another name cannot be ruled out from the listing, so
    // both are evaluated beside "fits".
    std::vector<std::string> expected = {"receipt", "alias"};
    for (const auto& row : rows) {
        if (row.evaluated) expected.push_back(row.id);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> evaluated = focus.evaluated;
    std::sort(evaluated.begin(), evaluated.end());
    EXPECT_EQ(evaluated, expected);
    // Eight rows, the alias and the receipt make ten. The scan goes from newest to oldest and
    // stops at "fits", stored at 150, so the row stored at 100 is not reached: 8 + 1 = 9.
    EXPECT_EQ(every, std::size(rows) + 1) << "all but the one stored with the source, after the comparable pull";

    focus.evaluated.clear();
    focus.none_comparable = true;
    EXPECT_EQ(*coach_focus_protection(lib.folder(), focus.link()), (RecordingIdSet{"src"}));
    // Once it is known that nothing can be comparable, the source alone is protected and no
    // recording is evaluated.
    EXPECT_TRUE(focus.evaluated.empty());
}

// --- the page command

class DeleteCommandTest : public ::testing::Test {
protected:
    // The link is handed over before a test fills in the focus. The tests rely on each call seeing
    // the focus as it is at that moment, for instance after its source is cleared.
    void SetUp() override { register_library_upkeep_commands(app.table(), focus.link()); }
    // Gives one string for either outcome: a deletion that worked answers "null", a refusal its
    // message.
    std::string call(const std::string& id) {
        auto r = app.call("delete_local_recording", Json{{"recordingId", id}});
        return r ? to_json_compact(*r) : r.error().get<std::string>();
    }
    bool listed(const std::string& id) {
        const auto rows = list_recording_entries(lib.folder());
        return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.recording_id == id; });
    }

    ::brindlex::test::CommandFixture app;
    test::FakeFocus focus;
    // Declared after app, whose home folder decides where recordings_dir() points. The parent is
    // passed because LibraryFolder adds "recordings" itself.
    LibraryFolder lib{platform::recordings_dir().parent_path()};
};

TEST_F(DeleteCommandTest, RefusesIdentitiesThatCannotNameARecording) {
    lib.store("r", 1, {"a.mp4"});
    // 129 letters is one more than an identity may have. The spaces show that the command does not
    // trim its argument before judging it.
    for (const std::string& id : std::vector<std::string>{"", " r", "r ", std::string(129, 'r'), "a.b", "caf\xC3\xA9", "../r"}) {
        EXPECT_EQ(call(id), "This Zured Idov recording identity is invalid.") << id;
    }
    // The identity is judged first, so a refused one does not cause even a single read of the
    // focus.
    EXPECT_EQ(focus.loads, 0);
    EXPECT_TRUE(listed("r"));
}

// The focus keeps its source, the newest exact comparable pull and that
// pull's baseline, until it is cleared; a favourite is deleted like any
// other recording.
TEST_F(DeleteCommandTest, ProtectsWhatTheFocusStandsOnUntilItIsCleared) {
    lib.store("base", 1, {"base.mp4"});
    lib.store("src", 2, {"src.mp4"});
    lib.store("older", 3, {"older.mp4"});
    lib.store("newer", 4, {"newer.mp4"});
    lib.store("latest", 5, {"latest.mp4"});
    lib.store("fav", 6, {"fav.mp4"}, 1, /*pinned=*/true);
    focus.source = "src";
    // "latest" is the newest recording but has no comparison, so the scan passes over it and
    // settles on "newer" with its baseline "base". "older" is comparable too, but only the newest
    // such pull counts, so it may be deleted.
    focus.comparisons["older"] = {true, std::nullopt};
    focus.comparisons["newer"] = {true, "base"};

    const std::string refusal = "Clear this Zured Idov focus before deleting its protected evidence replay.";
    // The refusals come first, while all six recordings still exist.
    for (const char* id : {"src", "newer", "base"}) EXPECT_EQ(call(id), refusal) << id;
    for (const char* id : {"older", "latest", "fav"}) EXPECT_EQ(call(id), "null") << id;
    EXPECT_TRUE(listed("src") && listed("newer") && listed("base"));

    // The comparisons stay as they were: without a source they protect nothing.
    focus.source.reset();
    for (const char* id : {"src", "newer", "base"}) EXPECT_EQ(call(id), "null") << id;
    EXPECT_TRUE(list_recording_entries(lib.folder()).empty());
}

TEST_F(DeleteCommandTest, AnUnreadableFocusBlocksEveryDeletion) {
    lib.store("r", 1, {"a.mp4"});
    focus.unreadable = "Zured Idov state is unreadable.";
    EXPECT_EQ(call("r"), "Zured Idov state is unreadable.");
    // The focus is consulted before the recording is looked up, so even an unknown identity gets
    // the focus's error and not "recording not found".
    EXPECT_EQ(call("missing"), "Zured Idov state is unreadable.");
    EXPECT_TRUE(listed("r"));
}

TEST_F(DeleteCommandTest, AFailedDeletionAnswersItsWholeText) {
    EXPECT_EQ(call("missing"), "recording not found: No such file or directory");
}

// --- retention

class RetentionTest : public ::testing::Test {
protected:
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        // Repeated identities are kept on purpose: one case below expects {"fav", "fav"}, two
        // files with the same identity inside.
        for (const auto& row : list_recording_entries(lib.folder())) out.push_back(row.recording_id);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir{"brx-retention"};
    LibraryFolder lib{dir.path()};
    test::FakeFocus focus;
};

// Each case: the library (sparse video files), the recordings left, the
// outcome and the setup step's lines.
TEST_F(RetentionTest, EachCase) {
    struct Case {
        const char* name;
        std::function<void(LibraryFolder&, test::FakeFocus&)> left;
        std::vector<std::string> kept;
        std::string outcome;  // removed/used/pinned/protected/over, or the error
        std::vector<std::string> lines;
    };
    const std::string budget = "10737418240";
    const Case cases[] = {
        {"exactly at the budget",
         [](LibraryFolder& l, test::FakeFocus&) {
             // 5 + 5 GiB is the budget to the byte, and that still fits: only a total above it
             // starts a removal.
             l.store("a", 1, {"a.mp4"}, 5 * kGiB);
             l.store("b", 2, {"b.mp4"}, 5 * kGiB);
         },
         {"a", "b"},
         "0/10737418240/0/0/fits",
         {}},
        {"the oldest goes until the rest fits",
         [](LibraryFolder& l, test::FakeFocus&) {
             // 4 + 4 + 4 = 12 GiB is above the budget of 10. Removing "old" leaves 8 GiB, or
             // 8589934592 bytes, and the run stops there.
             l.store("old", 1, {"old.mp4"}, 4 * kGiB);
             l.store("mid", 2, {"mid.mp4"}, 4 * kGiB);
             l.store("new", 3, {"new.mp4"}, 4 * kGiB);
         },
         {"mid", "new"},
         "1/8589934592/0/0/fits",
         {"INFO Local replay retention removed 1 old unpinned replay(s); 8589934592 bytes remain"}},
        {"equal times: the identity first in byte order goes",
         [](LibraryFolder& l, test::FakeFocus&) {
             // At equal times the identities are compared as bytes, where "B" (0x42) sorts before
             // "a" (0x61), so "B" goes although a comparison that ignored case would pick "a".
             l.store("a", 5, {"a.mp4"}, 4 * kGiB);
             l.store("B", 5, {"b.mp4"}, 4 * kGiB);
             l.store("c", 9, {"c.mp4"}, 4 * kGiB);
         },
         {"a", "c"},
         "1/8589934592/0/0/fits",
         {"INFO Local replay retention removed 1 old unpinned replay(s); 8589934592 bytes remain"}},
        {"favourites, the focus's recordings and receipts stay above the budget",
         [](LibraryFolder& l, test::FakeFocus& f) {
             // 6 GiB of favourites and 6 GiB under the focus make 12, or 12884901888 bytes. No
             // candidate is left to remove, so the run ends over the budget with a warning and not
             // with an error.
             l.store("fav", 1, {"fav.mp4"}, 6 * kGiB, /*pinned=*/true);
             l.store("src", 2, {"src.mp4"}, 6 * kGiB);
             l.store_receipt("failed");
             f.source = "src";
         },
         {"failed", "fav", "src"},
         "0/12884901888/6442450944/6442450944/over",
         {"WARN Local replay Favorites protect 6442450944 bytes and the active Zured Idov focus protects 6442450944 "
          "bytes, above the " + budget + " byte managed budget; both were preserved"}},
        {"a candidate whose video favourites keep frees nothing",
         [](LibraryFolder& l, test::FakeFocus&) {
             // Both records name one file of 11 GiB, which is counted once. Removing "copy" would
             // free nothing while the favourite needs the video, so it is kept.
             l.store("fav", 1, {"shared.mp4"}, 11 * kGiB, /*pinned=*/true);
             l.store("copy", 2, {"shared.mp4"}, 11 * kGiB);
         },
         {"copy", "fav"},
         "0/11811160064/11811160064/0/over",
         {"WARN Local replay Favorites protect 11811160064 bytes, above the " + budget +
          " byte managed budget; Favorites were preserved"}},
        {"a record under another file's name that names a favourite",
         [](LibraryFolder& l, test::FakeFocus&) {
             // The favourite's own row is not valid: only its identity keeps it.
             RecordingRecord fav = l.record("fav", 1, {"fav.mp4"}, 11 * kGiB);
             fav.pinned = true;
             fav.manifest.media.fps = 0;
             l.store(fav);
             // A removal goes by identity, so picking this unpinned row would take away fav.json,
             // the favourite itself. That is why both rows are spared.
             l.store(l.record("fav", 2, {"other.mp4"}, 1), "elsewhere");
         },
         {"fav", "fav"},
         "0/11811160064/11811160064/0/over",
         {"WARN Local replay Favorites protect 11811160064 bytes, above the " + budget +
          " byte managed budget; Favorites were preserved"}},
        {"an unreadable focus removes nothing",
         [](LibraryFolder& l, test::FakeFocus& f) {
             l.store("a", 1, {"a.mp4"}, 11 * kGiB);
             f.unreadable = "Zured Idov state is unreadable.";
         },
         {"a"},
         "Zured Idov state is unreadable.",
         {"WARN Could not safely complete local replay retention; the Zured Idov source was not deleted without its "
          "lease: Zured Idov state is unreadable."}},
        {"a failed deletion ends the run",
         [](LibraryFolder& l, test::FakeFocus&) {
             l.store("a", 1, {"a.mp4"}, 6 * kGiB);
             l.store("b", 2, {"b.mp4"}, 6 * kGiB);
             // "a" is the oldest and so the first to go, but a folder blocks its staging. The run
             // ends there and does not turn to "b", though 12 GiB are still above the budget.
             write_text(l.folder() / "a.json.deleting" / "x", "");
         },
         {"a", "b"},
         "could not stage the recording for removal: Is a directory",
         {"WARN Could not safely complete local replay retention; the Zured Idov source was not deleted without its "
          "lease: could not stage the recording for removal: Is a directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(lib.folder());
        // The focus outlives a case, so what one case sets would protect or block the next. The
        // comparisons need no reset, as no case here sets any.
        focus.source.reset();
        focus.unreadable.reset();
        c.left(lib, focus);
        ::brindlex::test::LogCapture log;
        // The log capture starts after the setup, so the expected lines come from this call and
        // the report below it.
        const auto outcome = enforce_replay_retention(lib.folder(), focus.link());
        log_startup_retention(outcome);
        EXPECT_EQ(outcome ? fmt::format("{}/{}/{}/{}/{}", outcome->removed, outcome->used_bytes, outcome->pinned_bytes,
                                        outcome->protected_bytes, outcome->over_budget ? "over" : "fits")
                          : outcome.error().full(),
                  c.outcome);
        if (outcome) {
            EXPECT_EQ(outcome->budget_bytes, 10'737'418'240u);
        }
        EXPECT_EQ(ids(), c.kept);
        EXPECT_EQ(test::log_lines(log.text(), "brindlex_lib"), c.lines);
    }
}

// The protected bytes count each distinct regular file of the focus's
// recordings once, measured before anything is removed.
TEST_F(RetentionTest, ProtectedBytesCountEachFileOnce) {
    // Protected are s1, s2 and n at 2 GiB each, so 6 GiB; adding up all five segments would give
    // 10. With the 5 GiB of "old" the library holds 11 GiB, so "old" is removed and 6 GiB remain
    // in use.
    lib.store("src", 1, {"s1.mp4", "s1.mp4", "s2.mp4"}, 2 * kGiB);
    lib.store("newer", 2, {"s2.mp4", "n.mp4"}, 2 * kGiB);
    lib.store("old", 0, {"o.mp4"}, 5 * kGiB);
    focus.source = "src";
    focus.comparisons["newer"] = {true, std::nullopt};
    const auto outcome = enforce_replay_retention(lib.folder(), focus.link());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->removed, 1u);
    EXPECT_EQ(outcome->protected_bytes, 6 * kGiB);
    EXPECT_EQ(outcome->used_bytes, 6 * kGiB);
    EXPECT_FALSE(outcome->over_budget);
}

}  // namespace
}  // namespace brindlex::replay
