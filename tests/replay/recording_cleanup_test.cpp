/*
 * Tests the preview and the commit of a recording cleanup by calling the registered commands on a
 * library of real files. Each test stores records, videos and failure receipts, then compares the
 * whole answer, or the error text, with the one expected. A commit names the identities it expects
 * to remove, and it goes ahead when they equal the plan worked out again at that moment, order
 * included. The fake focus stands for a recording in use, which cleanup must leave alone. Several
 * tests end by listing the library, to show that a preview or a refusal removed nothing.
 */
#include "replay/recording_cleanup.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_commands.hpp"
#include "replay_test_support.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using test::write_text;

// The two commands from the replay window, on the library of the fixture's
// home; videos lie beside the recordings folder.
class CleanupTest : public ::testing::Test {
protected:
    // The commands are given the link to focus here, so a test can change focus.source or
    // focus.unreadable later and the next call sees it.
    void SetUp() override { register_library_upkeep_commands(app.table(), focus.link()); }

    fs::path video(const std::string& name, std::uint64_t size = 1) {
        const fs::path path = folder.parent_path() / "videos" / name;
        // An existing file keeps its size, so a video shared by two records has the size of the
        // first store. After a removal, another call makes the file again.
        if (!fs::exists(path)) test::make_sparse_file(path, size);
        return path;
    }
    void store(const std::string& id, std::int64_t stored, const std::vector<std::string>& videos,
               std::uint64_t size = 1, bool pinned = false) {
        std::vector<fs::path> files;
        for (const auto& name : videos) files.push_back(video(name, size));
        // The first video is also the record's own, so the list of names must not be empty. One
        // size applies to all the files.
        RecordingRecord r = test::with_segments(test::valid_record(id, files.front(), stored), files, size);
        r.pinned = pinned;
        test::store_record(folder, r);
    }
    void store_receipt(const std::string& id, std::int64_t stored) {
        write_text(failure_receipt_path(folder, id),
                   to_json_pretty(capture_failure_receipt_json({id, "Pull", stored, "Stopped", std::nullopt})));
    }
    // 12 playable recordings "p01" (oldest) to "p12", and 3 receipts newer than all.
    void store_library() {
        // The number is also the stored time, and two digits keep the names in that order. Each
        // video is one byte, so a byte total in the answers equals a count of videos.
        for (int i = 1; i <= 12; ++i) store(fmt::format("p{:02}", i), i, {fmt::format("p{:02}.mp4", i)});
        for (int i = 1; i <= 3; ++i) store_receipt(fmt::format("f{}", i), 100 + i);
    }
    std::string call(const std::string& command, Json args, const std::string& window = "replay") {
        auto r = app.call(command, std::move(args), window);
        if (r) return to_json_compact(*r);
        // Answers and errors both become text, so one table can expect either. A plain string
        // error is returned without JSON quotes.
        return r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error());
    }
    std::string preview(const std::string& policy, const std::vector<std::string>& selected = {}) {
        // The selection is sent even when empty, because the command requires the key.
        return call("preview_recording_cleanup", Json{{"policy", policy}, {"selectedRecordingIds", selected}});
    }
    std::string commit(const std::string& policy, const std::vector<std::string>& selected,
                       const std::vector<std::string>& expected) {
        return call("cleanup_recordings",
                    Json{{"policy", policy}, {"selectedRecordingIds", selected}, {"expectedRecordingIds", expected}});
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& row : list_recording_entries(folder)) out.push_back(row.recording_id);
        return out;
    }

    ::brindlex::test::CommandFixture app;
    test::FakeFocus focus;
    // Members are built in the order declared, so app is there before the recordings folder is
    // asked for.
    fs::path folder = platform::recordings_dir();
};

// Which entries each policy removes; favourites and the focus's recordings
// use no place of the keep count and are counted as protected.
TEST_F(CleanupTest, PreviewsPerPolicy) {
    store_library();
    store("fav", 50, {"fav.mp4"}, 1, /*pinned=*/true);
    focus.source = "p12";
    struct Case {
        std::string policy;
        std::vector<std::string> selected;
        std::string answer;
    };
    // With "fav" pinned and "p12" in focus, p01 to p11 compete for places: keeping 10 drops p01,
    // keeping 25 drops none. The receipts hold no video and go under each of the three general
    // policies. Candidates come newest first, whatever the order of the selection: p03 before f1
    // is answered as f1, p03. For "selected", protectedCount covers just the chosen entries, so it
    // is 0 for an empty selection.
    const Case cases[] = {
        {"keepNewest10", {},
         R"({"policy":"keepNewest10","candidateRecordingIds":["f3","f2","f1","p01"],"removeCount":4,)"
         R"("savedVideoRemoveCount":1,"incompleteRemoveCount":3,"reclaimableBytes":1,"protectedCount":2})"},
        {"keepNewest25", {},
         R"({"policy":"keepNewest25","candidateRecordingIds":["f3","f2","f1"],"removeCount":3,)"
         R"("savedVideoRemoveCount":0,"incompleteRemoveCount":3,"reclaimableBytes":0,"protectedCount":2})"},
        {"removeAllUnprotected", {},
         R"({"policy":"removeAllUnprotected","candidateRecordingIds":["f3","f2","f1","p11","p10","p09","p08","p07",)"
         R"("p06","p05","p04","p03","p02","p01"],"removeCount":14,"savedVideoRemoveCount":11,)"
         R"("incompleteRemoveCount":3,"reclaimableBytes":11,"protectedCount":2})"},
        {"selected", {"p03", "fav", "f1", "p12"},
         R"({"policy":"selected","candidateRecordingIds":["f1","p03"],"removeCount":2,"savedVideoRemoveCount":1,)"
         R"("incompleteRemoveCount":1,"reclaimableBytes":1,"protectedCount":2})"},
        {"selected", {},
         R"({"policy":"selected","candidateRecordingIds":[],"removeCount":0,"savedVideoRemoveCount":0,)"
         R"("incompleteRemoveCount":0,"reclaimableBytes":0,"protectedCount":0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(preview(c.policy, c.selected), c.answer) << c.policy;
    EXPECT_EQ(listed().size(), 16u);  // a preview removes nothing
}

// A recording whose video is missing is incomplete: no keep place, always a
// candidate.
TEST_F(CleanupTest, ARecordingWithoutItsVideoIsIncomplete) {
    store("old", 1, {"old.mp4"});
    store("gone", 2, {"gone.mp4"});
    // The record stays and its file goes. Two recordings fit well within ten places, so the
    // missing video alone makes "gone" a candidate, and with no file left it frees 0 bytes.
    fs::remove(video("gone.mp4"));
    EXPECT_EQ(preview("keepNewest10"),
              R"({"policy":"keepNewest10","candidateRecordingIds":["gone"],"removeCount":1,"savedVideoRemoveCount":0,)"
              R"("incompleteRemoveCount":1,"reclaimableBytes":0,"protectedCount":0})");
}

TEST_F(CleanupTest, ReclaimableBytesCountEachFreedFileOnce) {
    // Of the files named by a, b and c, the shared one counts 100 once and only-a 100. kept-too
    // adds nothing, since "kept" still uses it although it isn't selected, and the missing file
    // adds nothing either: 200 in all.
    store("a", 1, {"shared-by-candidates.mp4", "only-a.mp4"}, 100);
    store("b", 2, {"shared-by-candidates.mp4", "kept-too.mp4"}, 100);
    store("kept", 3, {"kept-too.mp4"}, 100, /*pinned=*/true);
    store("c", 4, {"missing.mp4"}, 100);
    fs::remove(video("missing.mp4"));
    const std::string answer = preview("selected", {"a", "b", "c"});
    EXPECT_NE(answer.find(R"("reclaimableBytes":200,)"), std::string::npos) << answer;
}

TEST_F(CleanupTest, RefusalsInTheirOrder) {
    store("a", 1, {"a.mp4"});
    std::vector<std::string> many;
    for (int i = 0; i < 10'000; ++i) many.push_back(fmt::format("id-{}", i));
    struct Case {
        std::string window;
        Json args;
        std::string answer;
    };
    const std::string changed = "the selected replay list changed before it could be previewed";
    // Several cases break two rules, which fixes the order. The arguments are read before the
    // window is judged, so keepNewest5 from the overlay gets the policy error. Then come the
    // number of entries, duplicates, a selection under another policy, and last unknown
    // identities. 10,000 ids pass the count and fail as unknown; 10,002 with "a" doubled are too
    // many before they are duplicates.
    const Case cases[] = {
        {"overlay", Json{{"policy", "keepNewest10"}, {"selectedRecordingIds", Json::array()}},
         "Zured Idov is available only in Vedir Oduriv."},
        {"overlay", Json{{"policy", "keepNewest5"}, {"selectedRecordingIds", Json::array()}},
         "invalid args `policy` for command `preview_recording_cleanup`: unknown variant `keepNewest5`, expected one "
         "of `keepNewest10`, `keepNewest25`, `removeAllUnprotected`, `selected`"},
        {"replay", Json{{"policy", "selected"}}, "invalid args `selectedRecordingIds` for command "
                                                 "`preview_recording_cleanup`: command preview_recording_cleanup "
                                                 "missing required key selectedRecordingIds"},
        {"replay", Json{{"policy", "selected"}, {"selectedRecordingIds", many}}, changed},
        {"replay", Json{{"policy", "keepNewest10"}, {"selectedRecordingIds", [&] {
                                                          auto more = many;
                                                          more.push_back("a");
                                                          more.push_back("a");
                                                          return more;
                                                      }()}},
         "too many replay entries were selected for one cleanup"},
        {"replay", Json{{"policy", "removeAllUnprotected"}, {"selectedRecordingIds", {"a", "b", "a"}}},
         "the selected replay list contains duplicate identities"},
        {"replay", Json{{"policy", "keepNewest25"}, {"selectedRecordingIds", {"a"}}},
         "manual replay identities require the selected cleanup policy"},
        {"replay", Json{{"policy", "selected"}, {"selectedRecordingIds", {"a", "elsewhere"}}}, changed},
    };
    for (const Case& c : cases) EXPECT_EQ(call("preview_recording_cleanup", c.args, c.window), c.answer) << c.args;
    // An unreadable focus stops both commands, since without it they can't tell which recordings
    // are protected.
    focus.unreadable = "Zured Idov state is unreadable.";
    EXPECT_EQ(preview("keepNewest10"), "Zured Idov state is unreadable.");
    EXPECT_EQ(commit("keepNewest10", {}, {}), "Zured Idov state is unreadable.");
    // The focus is still unreadable here, yet the missing key is what gets reported: arguments are
    // read first.
    EXPECT_EQ(call("cleanup_recordings", Json{{"policy", "keepNewest10"}, {"selectedRecordingIds", Json::array()}},
                   "settings"),
              "invalid args `expectedRecordingIds` for command `cleanup_recordings`: command cleanup_recordings "
              "missing required key expectedRecordingIds");
    EXPECT_EQ(listed(), std::vector<std::string>{"a"});
}

TEST_F(CleanupTest, CommitsExactlyWhatWasPreviewed) {
    store_library();
    store("fav", 50, {"fav.mp4"}, 1, /*pinned=*/true);
    // No focus is set, so p12 takes a place as well: p03 to p12 stay, p02 and p01 go with the
    // three receipts. The ten kept videos and the favourite's make 11 bytes used and 11 entries
    // remaining.
    EXPECT_EQ(commit("keepNewest10", {}, {"f3", "f2", "f1", "p02", "p01"}),
              R"({"policy":"keepNewest10","removedRecordingIds":["f3","f2","f1","p02","p01"],"failedCount":0,)"
              R"("savedVideosRemoved":2,"incompleteEntriesRemoved":3,"scheduledReclaimBytes":2,"usedBytes":11,)"
              R"("remainingCount":11})");
    // The freed bytes are called scheduled: after the commit a path with ".delete" added stands
    // beside the video's.
    EXPECT_TRUE(fs::exists(video("p01.mp4").string() + ".delete"));
    // Nothing is left to remove: an empty plan commits as such.
    EXPECT_EQ(commit("keepNewest10", {}, {}),
              R"({"policy":"keepNewest10","removedRecordingIds":[],"failedCount":0,"savedVideosRemoved":0,)"
              R"("incompleteEntriesRemoved":0,"scheduledReclaimBytes":0,"usedBytes":11,"remainingCount":11})");
}

// A plan that differs in any way from the previewed one removes nothing.
TEST_F(CleanupTest, ALibraryThatChangedSincePreviewRemovesNothing) {
    store_library();
    const std::vector<std::string> previewed = {"f3", "f2", "f1", "p02", "p01"};
    const std::string refusal = "the local replay library changed after cleanup was previewed";
    // A new recording moves one more into the candidates.
    store("p13", 13, {"p13.mp4"});
    // With p13 the ten newest are p04 to p13, so p03 joins the plan and the previewed list is one
    // short.
    EXPECT_EQ(commit("keepNewest10", {}, previewed), refusal);
    // The same identities in another order, or one too few.
    EXPECT_EQ(commit("keepNewest10", {}, {"f3", "f2", "f1", "p03", "p01", "p02"}), refusal);
    // p01 is left out: a subset of the plan is refused too, not carried out in part.
    EXPECT_EQ(commit("keepNewest10", {}, {"f3", "f2", "f1", "p03", "p02"}), refusal);
    // A new favourite, or a focus that now protects a candidate.
    fs::remove(folder / "p13.json");
    // With p13 gone the plan would match the preview again, so the refusal below has to come from
    // this change. p02 is stored again as a favourite and leaves the candidates, while p01 remains
    // the one recording past the ten.
    test::store_record(folder, [&] {
        RecordingRecord r = test::valid_record("p02", video("p02.mp4"), 2);
        r.pinned = true;
        return r;
    }());
    EXPECT_EQ(commit("keepNewest10", {}, previewed), refusal);
    // The expected list is now the plan as it was before the focus moved to p01, which leaves just
    // the receipts to remove.
    focus.source = "p01";
    EXPECT_EQ(commit("keepNewest10", {}, {"f3", "f2", "f1", "p01"}), refusal);
    // Five refusals later, the 12 recordings and 3 receipts are still there.
    EXPECT_EQ(listed().size(), 15u);
}

// A record under another file's name that names a favourite is counted
// failed: the favourite stays.
TEST_F(CleanupTest, ACandidateWhoseIdentityLoadsAFavouriteFails) {
    store("fav", 1, {"fav.mp4"}, 1, /*pinned=*/true);
    RecordingRecord foreign = test::valid_record("fav", video("other.mp4"), 2);
    std::string text;
    write_recording_record(foreign, text);
    // Written by hand to give the file a name that differs from the identity inside it.
    write_text(folder / "elsewhere.json", text);
    store("plain", 3, {"plain.mp4"});
    // "fav" is expected because the row from elsewhere.json is not pinned. On removal the identity
    // leads to fav.json, which is, so that entry fails while "plain" still goes. The two files
    // naming "fav" remain.
    EXPECT_EQ(commit("removeAllUnprotected", {}, {"plain", "fav"}),
              R"({"policy":"removeAllUnprotected","removedRecordingIds":["plain"],"failedCount":1,)"
              R"("savedVideosRemoved":1,"incompleteEntriesRemoved":0,"scheduledReclaimBytes":1,"usedBytes":1,)"
              R"("remainingCount":2})");
    EXPECT_TRUE(fs::exists(folder / "fav.json"));
}

}  // namespace
}  // namespace brindlex::replay
