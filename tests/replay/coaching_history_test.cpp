/*
 * Stores recordings of pulls on disk and checks which of them are listed, key by key, as the
 * history of one current recording. The tests build a record with pull, change single fields and
 * then save it, because the listing is made from the folder and not from objects in memory. The
 * result is read in two ways: summary calls the task directly and shortens its entries, while
 * history goes through the registered command and sees the JSON or the error text. One test leaves
 * the stored records aside and asks about manifests alone.
 */
#include "replay/coaching_history.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "replay/replay_commands.hpp"
#include "replay_test_support.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using test::write_text;

constexpr char kFight[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

CoachingReviewFinding finding(std::optional<std::string> key, std::optional<std::string> delta = std::nullopt,
                              std::vector<CoachingReviewEvidenceMoment> moments = {}) {
    CoachingReviewFinding f;
    f.severity = "medium";
    f.title = "Keep Judgment rolling";
    f.action = "Cast it";
    f.evidence = "at " + key.value_or("-");
    f.tracking_key = std::move(key);
    f.delta = std::move(delta);
    if (f.delta) f.delta_note = "note of " + *f.delta;
    f.evidence_moments = std::move(moments);
    return f;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override { register_replay_window_commands(app.table()); }

    fs::path video(const std::string& name) {
        const fs::path path = folder.parent_path() / "videos" / name;
        // The file is one byte long, and a later call for the same name leaves it as it is.
        // Building a pull again after its video was removed would bring the video back.
        if (!fs::exists(path)) test::make_sparse_file(path, 1);
        return path;
    }
    // A pull of `session` coached for `player` with `findings`: 60 s of
    // video, the fight 10 s in, 8 s of post-roll, so 42 s of fight.
    RecordingRecord pull(const std::string& id, std::int64_t stored, std::vector<CoachingReviewFinding> findings,
                         std::string player = "Aelwen", std::string session = "live-1") {
        RecordingRecord r = test::valid_record(id, video(id + ".mp4"), stored);
        r.manifest.session_id = std::move(session);
        // The stored time fills the first eight digits, so pulls stored at different times get
        // different fights: 10 gives 00000010-7dec-11d0-a765-00a0c91e6bf6.
        r.manifest.fight_id = std::string(kFight).replace(0, 8, fmt::format("{:08}", stored));
        CoachingReview review;
        review.player_name = std::move(player);
        review.findings = std::move(findings);
        r.coaching_review = std::move(review);
        return r;
    }
    void save(const RecordingRecord& r) { test::store_record(folder, r); }
    std::string history(const std::string& id) {
        auto r = app.call("load_recording_coaching_history", Json{{"recordingId", id}}, "settings");
        // Success and failure both come back as text, so one string comparison serves for either.
        return r ? to_json_compact(*r) : r.error().get<std::string>();
    }
    // "key: id(time)/id(time)" per entry, the current one marked with "*".
    std::string summary(const std::string& id) {
        auto entries = coaching_history_task(folder, id);
        if (!entries) return "error: " + entries.error().message();
        std::string out;
        for (const auto& e : *entries) {
            out += (out.empty() ? "" : "; ") + e.tracking_key + ":";
            for (const auto& o : e.occurrences) {
                out += " " + o.recording_id + (o.is_current ? "*" : "") +
                       (o.fight_time_ms ? "@" + std::to_string(*o.fight_time_ms) : "");
            }
        }
        return out;
    }

    ::brindlex::test::CommandFixture app;
    // The command is given only a recording id, so records have to be saved in this folder for it
    // to find them.
    fs::path folder = platform::recordings_dir();
};

// Which recordings and findings take part.
TEST_F(HistoryTest, FollowsEachSingleKeyAcrossTheSessionsPulls) {
    // Only k1 and alone survive from this list. A key used twice in one recording is ambiguous and
    // drops out, as do a blank and an absent key. Both alone and solo occur in no other pull, but
    // alone has a delta and is still listed.
    save(pull("cur", 50,
              {finding("k1"), finding("twice"), finding("twice"), finding("   "), finding(std::nullopt),
               finding("alone", "StillOpen"), finding("solo"), finding("k2")}));
    // Here k2 is the repeated key, so this pull adds nothing to it. That leaves k2 with the
    // current recording alone and no delta, and it is not listed.
    save(pull("p1", 10, {finding("k1"), finding("twice"), finding("k2"), finding("k2")}));
    save(pull("p2", 20, {finding("k1")}));
    // Saved before tie-a with the same stored time, yet expected after it: equal times are ordered
    // by recording id.
    save(pull("tie-b", 30, {finding("k1")}));
    save(pull("tie-a", 30, {finding("k1")}));
    save(pull("other-player", 15, {finding("k1")}, "Someone"));
    save(pull("other-session", 16, {finding("k1")}, "Aelwen", "live-2"));
    RecordingRecord no_media = pull("no-media", 17, {finding("k1")});
    save(no_media);
    // The video goes after the record is saved, so the record itself is intact and only its media
    // is missing.
    fs::remove(video("no-media.mp4"));
    RecordingRecord invalid = pull("invalid", 18, {finding("k1")});
    invalid.manifest.media.fps = 0;
    save(invalid);
    RecordingRecord no_player = pull("no-player", 19, {finding("k1")});
    no_player.coaching_review->player_name.reset();
    save(no_player);

    EXPECT_EQ(summary("cur"), "k1: p1 p2 tie-a tie-b cur*; alone: cur*");
}

TEST_F(HistoryTest, TheAnswerInFull) {
    // The later moment comes first in the list, so the expected 5000 shows that the earliest one
    // is chosen, not the first.
    RecordingRecord cur = pull("cur", 50, {finding("k1", "Improved", {{30'000, std::nullopt, "late"}, {5'000, 6'000, "early"}})});
    // This is the fight of the pull stored at 10, in upper case and braces. It must still match
    // the lower-case id in that pull's manifest.
    cur.coaching_review->baseline_fight_id = "{00000010-7DEC-11D0-A765-00A0C91E6BF6}";
    save(cur);
    // The last moment that fits: it starts below 42000 and may end exactly there.
    save(pull("base", 10, {finding("k1", std::nullopt, {{41'999, 42'000, "end"}})}));
    // A start at 42000 already lies in the post-roll. The pull stays in the history, but without a
    // time to jump to.
    save(pull("mid", 20, {finding("k1", "New", {{42'000, std::nullopt, "after"}})}));
    EXPECT_EQ(history("cur"),
              R"([{"trackingKey":"k1","occurrences":[)"
              R"({"recordingId":"base","encounterLabel":"Ulgrax the Devourer","storedUtcMs":10,"evidence":"at k1",)"
              R"("fightTimeMs":41999,"isCurrent":false,"isComparisonBaseline":true,"delta":null,"deltaNote":null},)"
              R"({"recordingId":"mid","encounterLabel":"Ulgrax the Devourer","storedUtcMs":20,"evidence":"at k1",)"
              R"("fightTimeMs":null,"isCurrent":false,"isComparisonBaseline":false,"delta":"New","deltaNote":"note of New"},)"
              R"({"recordingId":"cur","encounterLabel":"Ulgrax the Devourer","storedUtcMs":50,"evidence":"at k1",)"
              R"("fightTimeMs":5000,"isCurrent":true,"isComparisonBaseline":false,"delta":"Improved",)"
              R"("deltaNote":"note of Improved"}]}])");
    // A baseline identity with spaces around it names no fight.
    cur.coaching_review->baseline_fight_id = " 00000010-7dec-11d0-a765-00a0c91e6bf6";
    save(cur);
    EXPECT_EQ(history("cur").find(R"("isComparisonBaseline":true)"), std::string::npos);
}

// The earliest evidence moment that the video on disk can show.
TEST_F(HistoryTest, TheEarliestPlayableEvidenceMoment) {
    const RecordingRecord r = test::with_segments(pull("r", 1, {}), {video("r-1.mp4"), video("r-2.mp4")});
    struct Case {
        std::vector<CoachingReviewEvidenceMoment> moments;
        std::function<void(LocalCaptureManifestV1&)> change;
        std::optional<std::int64_t> expected;
    };
    const auto as_is = [](LocalCaptureManifestV1&) {};
    // A start must lie from 0 up to, but not including, 42000, and an end may neither precede it
    // nor pass 42000. So -1 fails although the video has ten seconds before the fight. A post-roll
    // of 50000 leaves 60000 - 10000 - 50000 = 0 ms of fight, and then even time 0 fails. With the
    // first file's length wrong, 5000 is passed over and 25000, which lies in the second file, is
    // taken.
    const Case cases[] = {
        {{{0, std::nullopt, ""}}, as_is, 0},
        {{{-1, std::nullopt, ""}}, as_is, std::nullopt},
        {{{42'000, std::nullopt, ""}}, as_is, std::nullopt},
        {{{41'999, 42'001, ""}}, as_is, std::nullopt},
        {{{100, 99, ""}}, as_is, std::nullopt},
        {{{30'000, std::nullopt, ""}, {25'000, 26'000, ""}, {40'000, std::nullopt, ""}}, as_is, 25'000},
        {{{5'000, std::nullopt, ""}}, [](LocalCaptureManifestV1& m) { m.segments[0].file_finalized = false; }, 5'000},
        {{{5'000, std::nullopt, ""}, {25'000, std::nullopt, ""}},
         [](LocalCaptureManifestV1& m) { m.segments[0].byte_length = 2; }, 25'000},
        {{{0, std::nullopt, ""}}, [](LocalCaptureManifestV1& m) { m.post_roll_ms = 50'000; }, std::nullopt},
        {{{0, std::nullopt, ""}},
         [](LocalCaptureManifestV1& m) { m.fight_start_offset_ms = std::numeric_limits<std::int64_t>::min(); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so no change reaches the next case.
        LocalCaptureManifestV1 m = r.manifest;
        c.change(m);
        EXPECT_EQ(earliest_playable_evidence(m, c.moments), c.expected) << c.moments.front().fight_time_ms;
    }
}

TEST_F(HistoryTest, OnlyTheCurrentRecordingCanFailIt) {
    save(pull("ok", 1, {finding("k1")}));
    // The record calls itself named but is written as file.json, so asking for file finds a record
    // with another identity.
    RecordingRecord other_name = pull("named", 2, {finding("k1")});
    std::string text;
    write_recording_record(other_name, text);
    write_text(folder / "file.json", text);
    RecordingRecord failed = pull("failed", 3, {finding("k1")});
    failed.manifest.state = capture::CaptureManifestState::FailedRecoverable;
    failed.manifest.recoverable_error = "encoder lost";
    save(failed);
    RecordingRecord invalid = pull("invalid", 4, {finding("k1")});
    invalid.manifest.media.fps = 0;
    // Two faults at once show that the error lists both, joined by a semicolon.
    invalid.manifest.media.width = 0;
    save(invalid);
    RecordingRecord alone = pull("alone", 5, {});
    alone.manifest.session_id.reset();
    save(alone);
    RecordingRecord blank = pull("blank", 6, {finding("k1")}, "  ");
    save(blank);

    // All six records are in the folder for every question. The failed, invalid and misnamed ones
    // also hold k1 for the same player and session, yet asking for ok gives an empty list and no
    // error.
    EXPECT_EQ(history("missing"), "recording not found: No such file or directory");
    EXPECT_EQ(history("file"), "current replay identity does not match its local record");
    EXPECT_EQ(history("failed"), "current replay is not ready for local playback");
    EXPECT_EQ(history("invalid"), "current replay manifest is invalid: media has zero dimensions; media has zero frame rate");
    EXPECT_EQ(history("alone"), "[]");
    EXPECT_EQ(history("blank"), "[]");
    EXPECT_EQ(history("ok"), "[]");  // a key seen only here, without a delta
}

}  // namespace
}  // namespace brindlex::replay
