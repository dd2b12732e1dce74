// The library's removals against the real Tonight's focus: what the stored
// focus keeps, and what an unreadable focus file blocks.
#include "coach/focus_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "coach/focus_commands.hpp"
#include "coach_test_support.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"
#include "replay/replay_commands.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;

// Every test starts from a library of three stored pulls: pull-3, which the tests set as the
// focus's source, pull-5, which they expect to be compared with it, and pull-7, which stays
// deletable.
class FocusLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The removal commands get the real focus link here. Through it the delete command called
        // in remove() finds out what the focus keeps.
        replay::register_library_upkeep_commands(app.table(), coach_focus_link());
        test::store_record(folder, test::source_record(video("pull-3.mp4")));
        test::store_record(folder, test::later_record(video("pull-5.mp4")));
        // Stored one step past kLaterStored, so pull-7 is later than the source but has no
        // comparable result. Being later is not enough to be kept.
        test::store_record(folder, test::pull_record("pull-7", 7, std::nullopt, test::kLaterStored + 1,
                                                     video("pull-7.mp4"), std::nullopt));
    }
    // The video is one byte long, which is where the cleanup preview's reclaimableBytes of 1 comes
    // from. The videos folder lies beside the recordings folder.
    fs::path video(const std::string& name) {
        const fs::path path = folder.parent_path() / "videos" / name;
        replay::test::make_sparse_file(path, 1);
        return path;
    }
    // Folds both outcomes into one string: a successful delete answers JSON null and so gives
    // "null", a refusal gives its sentence. The error must be a JSON string, or get() throws.
    std::string remove(const std::string& id) {
        auto r = app.call("delete_local_recording", Json{{"recordingId", id}}, "replay");
        return r ? to_json_compact(*r) : r.error().get<std::string>();
    }

    ::brindlex::test::CommandFixture app;
    // Members are built in declaration order, so recordings_dir() is asked only once the command
    // fixture exists. Swapping the two would resolve the path before it.
    fs::path folder = platform::recordings_dir();
};

TEST_F(FocusLinkTest, TheStoredFocusKeepsItsSourceAndTheComparedPull) {
    // Without a stored focus the protection is an empty set, not an error, so nothing is held
    // back.
    EXPECT_EQ(*replay::coach_focus_protection(folder, coach_focus_link()), replay::RecordingIdSet{});
    ASSERT_TRUE(set_coach_focus_task(folder, SetCoachFocusRequest{1, test::kSourceId, test::kKey, test::kSourceMoment}));
    EXPECT_EQ(*replay::coach_focus_protection(folder, coach_focus_link()), (replay::RecordingIdSet{"pull-3", "pull-5"}));

    const std::string refusal = "Clear this Zured Idov focus before deleting its protected evidence replay.";
    EXPECT_EQ(remove("pull-3"), refusal);
    EXPECT_EQ(remove("pull-5"), refusal);
    // The refusal is per recording: pull-7 goes while the focus is still set. Once the focus is
    // cleared, pull-5 goes too.
    EXPECT_EQ(remove("pull-7"), "null");
    ASSERT_TRUE(clear_coach_focus_task(folder));
    EXPECT_EQ(remove("pull-5"), "null");
}

// The cleanup and the retention keep the focus's source and its compared
// pull just as the deletion does, also above the budget.
TEST_F(FocusLinkTest, CleanupAndRetentionPassOverWhatTheFocusKeeps) {
    ASSERT_TRUE(set_coach_focus_task(folder, SetCoachFocusRequest{1, test::kSourceId, test::kKey, test::kSourceMoment}));
    auto preview = app.call("preview_recording_cleanup",
                            Json{{"policy", "removeAllUnprotected"}, {"selectedRecordingIds", Json::array()}}, "replay");
    ASSERT_TRUE(preview) << preview.error().dump();
    // With no recordings selected, the policy finds its candidates itself. Of three pulls the
    // focus keeps two, which leaves pull-7 and its one-byte video.
    EXPECT_EQ(to_json_compact(*preview),
              R"({"policy":"removeAllUnprotected","candidateRecordingIds":["pull-7"],"removeCount":1,)"
              R"("savedVideoRemoveCount":1,"incompleteRemoveCount":0,"reclaimableBytes":1,"protectedCount":2})");

    // The ull suffix matters: 6 << 30 is 6,442,450,944 and does not fit a 32-bit int.
    constexpr std::uint64_t kSixGiB = 6ull << 30;
    for (const char* name : {"pull-3.mp4", "pull-5.mp4", "pull-7.mp4"}) {
        // The records were stored while the videos were one byte long, so the expected byte counts
        // hold only if retention takes the sizes from the files as they are now.
        fs::resize_file(folder.parent_path() / "videos" / name, kSixGiB);
    }
    const auto outcome = replay::enforce_replay_retention(folder, coach_focus_link());
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(outcome->removed, 1u);
    EXPECT_EQ(outcome->protected_bytes, 2 * kSixGiB);
    // Removing pull-7 brings 18 GiB down to 12 GiB, all of it protected. Retention stops there and
    // reports that it is still over budget instead of taking a kept pull.
    EXPECT_TRUE(outcome->over_budget);
    std::vector<std::string> left;
    for (const auto& row : replay::list_recording_entries(folder)) left.push_back(row.recording_id);
    // The listing puts the later stored pull first.
    EXPECT_EQ(left, (std::vector<std::string>{"pull-5", "pull-3"}));
}

// The refusal stays; each start names the file once and what waits for it.
TEST_F(FocusLinkTest, AnUnreadableFocusBlocksRemovals) {
    const fs::path focus_file = folder.parent_path() / "coach-focus-v1.json";
    // A lone brace is incomplete JSON. Even pull-7, which a readable focus would release, is
    // refused, because nobody can tell what the focus keeps.
    replay::test::write_text(focus_file, "{");
    EXPECT_EQ(remove("pull-7"), "Zured Idov state is unreadable.");
    const auto outcome = replay::enforce_replay_retention(folder, coach_focus_link());
    // Retention answers with an error, not with a success that removed nothing, and all three
    // recordings remain.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().full(), "Zured Idov state is unreadable.");
    EXPECT_EQ(replay::list_recording_entries(folder).size(), 3u);

    ::brindlex::test::LogCapture log;
    warn_when_coach_focus_unreadable(folder);
    EXPECT_EQ(replay::test::log_lines(log.text(), "brindlex_lib"),
              std::vector<std::string>{"WARN Tonight's focus file " + focus_file.string() +
                                       " cannot be used (Zured Idov state is unreadable.); local replay retention, "
                                       "cleanup and deletion wait until it can be read again or the focus is cleared"});
    // Clearing works without being able to read the old file, so it is the way out of the blocked
    // state.
    ASSERT_TRUE(clear_coach_focus_task(folder));
    warn_when_coach_focus_unreadable(folder);
    // The capture still holds the first warning, so a count of one means the second call added no
    // line.
    EXPECT_EQ(replay::test::log_lines(log.text(), "brindlex_lib").size(), 1u) << "a readable file: nothing";
}

// The protection scan reads the source once and evaluates only the later
// pulls the listing cannot rule out; its answer is what evaluating every
// recording gives, whatever the library holds.
TEST_F(FocusLinkTest, TheScanAnswersAsEvaluatingEveryRecording) {
    struct Case {
        const char* name;
        std::function<void(replay::RecordingRecord& source, replay::RecordingRecord& later)> change;
        replay::RecordingIdSet protection;
        // Cases where the listing alone rules pull-5 out leave this at false. Only the unchanged
        // pair sets it.
        bool later_evaluated = false;  // the listing could not rule pull 5 out
    };
    // The first case changes nothing and the others each break one condition of the comparison.
    // The source stays protected in all of them, even when it cannot be compared itself.
    const Case cases[] = {
        {"the comparable pull", [](auto&, auto&) {}, {"pull-3", "pull-5"}, true},
        {"it in another session", [](auto&, auto& later) { later.manifest.session_id = "live-other"; }, {"pull-3"}},
        {"its result for another key",
         [](auto&, auto& later) { later.coaching_review->exact_comparable_pull_results[0].tracking_key = "other"; },
         {"pull-3"}},
        {"it stored before the source", [](auto&, auto& later) { later.stored_utc_ms = test::kSourceStored; },
         {"pull-3"}},
        {"a source that cannot be compared", [](auto& source, auto&) { source.coaching_review->player_guid.reset(); },
         {"pull-3"}},
        {"its review of another player", [](auto&, auto& later) { later.coaching_review->player_name = "Other"; },
         {"pull-3"}},
        {"its review without a player", [](auto&, auto& later) { later.coaching_review->player_name.reset(); },
         {"pull-3"}},
        {"its progression not evaluated",
         [](auto&, auto& later) { later.coaching_review->progression_hydrated = false; }, {"pull-3"}},
        {"its review of another fight",
         [](auto&, auto& later) { later.coaching_review->fight_id = "00000000-0000-4000-8000-000000000001"; },
         {"pull-3"}},
        {"its fight the source's", [](auto& source, auto& later) {
             // Both identities move together. Changing only one would make manifest and review
             // disagree, which is the case above.
             later.manifest.fight_id = source.manifest.fight_id;
             later.coaching_review->fight_id = source.manifest.fight_id;
         }, {"pull-3"}},
        {"no review", [](auto&, auto& later) { later.coaching_review.reset(); }, {"pull-3"}},
    };
    const replay::RecordingRecord source = test::source_record(video("pull-3.mp4"));
    const replay::RecordingRecord later = test::later_record(video("pull-5.mp4"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its changed records in the folder, so the originals go back
        // first. The focus is set on those, and the change lands only afterwards.
        test::store_record(folder, source);
        test::store_record(folder, later);
        ASSERT_TRUE(
            set_coach_focus_task(folder, SetCoachFocusRequest{1, test::kSourceId, test::kKey, test::kSourceMoment}));
        replay::RecordingRecord changed_source = source;
        replay::RecordingRecord changed_later = later;
        c.change(changed_source, changed_later);
        test::store_record(folder, changed_source);
        test::store_record(folder, changed_later);

        std::vector<std::string> evaluated;
        replay::CoachFocusLink counting = coach_focus_link();
        // The capture copies the old function before the assignment replaces the member. Capturing
        // the link by reference and calling its member would make the wrapper call itself.
        counting.load_reconciled = [&, load = counting.load_reconciled](const fs::path& recordings) {
            auto focus = load(recordings);
            if (focus && *focus) {
                (*focus)->evaluate = [&evaluated, evaluate = (*focus)->evaluate](std::string_view id) {
                    evaluated.emplace_back(id);
                    return evaluate(id);
                };
            }
            return focus;
        };
        replay::CoachFocusLink every = counting;
        // Drops the hints that let the scan skip recordings, so this link gives the reference
        // answer by evaluating. It wraps the counting link and therefore fills the same list.
        every.load_reconciled = [load = counting.load_reconciled](const fs::path& recordings) {
            auto focus = load(recordings);
            if (focus && *focus) {
                (*focus)->comparable_shape.reset();
                (*focus)->none_comparable = false;
            }
            return focus;
        };
        const auto all = replay::coach_focus_protection(folder, every);
        ASSERT_TRUE(all) << all.error().full();
        EXPECT_EQ(*all, c.protection);
        // The reference run has logged its evaluations here too; without the clear they would
        // count as the scan's.
        evaluated.clear();
        const auto scanned = replay::coach_focus_protection(folder, counting);
        ASSERT_TRUE(scanned) << scanned.error().full();
        EXPECT_EQ(*scanned, c.protection);
        EXPECT_EQ(std::find(evaluated.begin(), evaluated.end(), "pull-7"), evaluated.end())
            << "a later pull without a comparable result is not read";
        // Compared in both directions: a needless evaluation of pull-5 fails the case just as a
        // missing one does.
        EXPECT_EQ(std::find(evaluated.begin(), evaluated.end(), "pull-5") != evaluated.end(), c.later_evaluated);
        ASSERT_TRUE(clear_coach_focus_task(folder));
    }
}

}  // namespace
}  // namespace brindlex::coach
