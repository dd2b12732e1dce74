/*
 * Calls the library commands by name with JSON arguments, as the page does, and checks both the
 * answers and the exact error texts. The fixture registers the commands on a CommandFixture whose
 * home folder holds the library, so a call works on real files there. The first test is one
 * sequence: an empty library, then a stored record that is listed, pinned and loaded, each step
 * building on the one before.
 */
#include "replay/replay_commands.hpp"
#include "replay/startup_recovery.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay_test_support.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;

std::string error_text(const app::CommandResult& r) {
    // A success where an error is due is recorded as a failure, and an empty text is returned so
    // that no error is read from a result without one.
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? std::string() : r.error().get<std::string>();
}

// The four commands on the library of the signed-in user's data folder.
class ReplayCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_replay_library_commands(app.table());
        folder = platform::recordings_dir();
        ASSERT_EQ(folder, app.home().data_home() / "Brindlex" / "recordings");
        // The video lies outside the recordings folder; the record refers to it by its path.
        segment = app.home().home() / "videos" / "a.mp4";
        test::make_sparse_file(segment, 1);
    }
    ::brindlex::test::CommandFixture app;
    fs::path folder;
    fs::path segment;
};

TEST_F(ReplayCommandsTest, ListSummaryPinAndLoad) {
    // What a pin cut by a kill left is never listed; the start-up recovery
    // removes it.
    const fs::path staged = folder / ("old.json.pin-" + std::string(32, '0'));
    test::write_text(staged, "a pin's staged copy");
    auto empty = app.call("list_recordings");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, Json::array());
    // Called directly because it belongs to start-up: the listing above only passed over the
    // staged file and did not remove it.
    recover_interrupted_attempts(folder);
    EXPECT_FALSE(fs::exists(staged));
    auto summary = app.call("recording_storage_summary");
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(to_json_compact(*summary), to_json_compact(storage_summary_json(StorageSummary{})));

    RecordingRecord record = test::valid_record("rec-1", segment, 5);
    test::store_record(folder, record);
    // An argument the command does not know is ignored, not refused.
    auto listed = app.call("list_recordings", Json{{"ignored", 1}});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["recordingId"], "rec-1");
    EXPECT_EQ((*listed)[0].size(), 17u);

    auto pinned = app.call("set_recording_pinned", Json{{"recordingId", "rec-1"}, {"pinned", true}});
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(*pinned, nullptr);
    // Read through a second command, so the pin must have reached the stored library and not just
    // the answer.
    EXPECT_EQ((*app.call("recording_storage_summary"))["pinnedCount"], 1);

    auto loaded = app.call("load_recording", Json{{"recordingId", "rec-1"}});
    ASSERT_TRUE(loaded.has_value());
    // The pin is the only difference allowed between the record as stored and as loaded; the
    // rewrite must keep everything else.
    record.pinned = true;
    EXPECT_EQ(to_json_compact(*loaded), to_json_compact(recording_record_json(record)));
}

TEST_F(ReplayCommandsTest, ErrorsReachThePageWithTheirCauses) {
    test::write_text(folder / "broken.json", "{\"manifest\": 1}");
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"load_recording", Json{{"recordingId", "nope"}}, "recording not found: No such file or directory"},
        {"load_recording", Json{{"recordingId", "broken"}},
         "recording record is unreadable: invalid type: integer `1`, expected struct LocalCaptureManifestV1 at manifest, "
         "line 1 column 14"},
        {"load_recording", Json::object(),
         "invalid args `recordingId` for command `load_recording`: command load_recording missing required key "
         "recordingId"},
        {"set_recording_pinned", Json{{"recordingId", "nope"}, {"pinned", true}},
         "recording not found: No such file or directory"},
        {"set_recording_pinned", Json{{"recordingId", "broken"}, {"pinned", false}},
         "recording record is unreadable: invalid type: integer `1`, expected struct LocalCaptureManifestV1 at manifest, "
         "line 1 column 14"},
        {"set_recording_pinned", Json{{"recordingId", "nope"}},
         "invalid args `pinned` for command `set_recording_pinned`: command set_recording_pinned missing required key "
         "pinned"},
        {"set_recording_pinned", Json{{"recordingId", 5}, {"pinned", true}},
         "invalid args `recordingId` for command `set_recording_pinned`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so a lost cause or position fails here too.
        EXPECT_EQ(error_text(app.call(c.command, c.args)), c.error) << c.command << " " << c.args.dump();
    }
}

}  // namespace
}  // namespace brindlex::replay
