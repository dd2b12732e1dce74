// The library's removals against the real Tonight's focus: what the stored
// focus keeps, and what an unreadable focus file blocks.
#include "coach/focus_link.hpp"

#include <gtest/gtest.h>

#include "coach/focus_commands.hpp"
#include "coach_test_support.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"
#include "replay/replay_commands.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;

class FocusLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        replay::register_library_upkeep_commands(app.table(), coach_focus_link());
        test::store_record(folder, test::source_record(video("pull-3.mp4")));
        test::store_record(folder, test::later_record(video("pull-5.mp4")));
        test::store_record(folder, test::pull_record("pull-7", 7, std::nullopt, test::kLaterStored + 1,
                                                     video("pull-7.mp4"), std::nullopt));
    }
    fs::path video(const std::string& name) {
        const fs::path path = folder.parent_path() / "videos" / name;
        replay::test::make_sparse_file(path, 1);
        return path;
    }
    std::string remove(const std::string& id) {
        auto r = app.call("delete_local_recording", Json{{"recordingId", id}}, "replay");
        return r ? to_json_compact(*r) : r.error().get<std::string>();
    }

    ::brindlex::test::CommandFixture app;
    fs::path folder = platform::recordings_dir();
};

TEST_F(FocusLinkTest, TheStoredFocusKeepsItsSourceAndTheComparedPull) {
    EXPECT_EQ(*replay::coach_focus_protection(folder, coach_focus_link()), replay::RecordingIdSet{});
    ASSERT_TRUE(set_coach_focus_task(folder, SetCoachFocusRequest{1, test::kSourceId, test::kKey, test::kSourceMoment}));
    EXPECT_EQ(*replay::coach_focus_protection(folder, coach_focus_link()), (replay::RecordingIdSet{"pull-3", "pull-5"}));

    const std::string refusal = "Clear this Zured Idov focus before deleting its protected evidence replay.";
    EXPECT_EQ(remove("pull-3"), refusal);
    EXPECT_EQ(remove("pull-5"), refusal);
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
    EXPECT_EQ(to_json_compact(*preview),
              R"({"policy":"removeAllUnprotected","candidateRecordingIds":["pull-7"],"removeCount":1,)"
              R"("savedVideoRemoveCount":1,"incompleteRemoveCount":0,"reclaimableBytes":1,"protectedCount":2})");

    constexpr std::uint64_t kSixGiB = 6ull << 30;
    for (const char* name : {"pull-3.mp4", "pull-5.mp4", "pull-7.mp4"}) {
        fs::resize_file(folder.parent_path() / "videos" / name, kSixGiB);
    }
    const auto outcome = replay::enforce_replay_retention(folder, coach_focus_link());
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(outcome->removed, 1u);
    EXPECT_EQ(outcome->protected_bytes, 2 * kSixGiB);
    EXPECT_TRUE(outcome->over_budget);
    std::vector<std::string> left;
    for (const auto& row : replay::list_recording_entries(folder)) left.push_back(row.recording_id);
    EXPECT_EQ(left, (std::vector<std::string>{"pull-5", "pull-3"}));
}

TEST_F(FocusLinkTest, AnUnreadableFocusBlocksRemovals) {
    replay::test::write_text(folder.parent_path() / "coach-focus-v1.json", "{");
    EXPECT_EQ(remove("pull-7"), "Zured Idov state is unreadable.");
    const auto outcome = replay::enforce_replay_retention(folder, coach_focus_link());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().full(), "Zured Idov state is unreadable.");
    EXPECT_EQ(replay::list_recording_entries(folder).size(), 3u);
}

}  // namespace
}  // namespace brindlex::coach
