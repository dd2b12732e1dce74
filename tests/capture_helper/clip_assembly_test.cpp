#include "capture_helper/clip_assembly.hpp"

#include <gtest/gtest.h>

namespace brindlex::capture_helper {
namespace {

constexpr std::int64_t kMs = 1'000'000;
// The wall clock runs 1,750,000,000,000 ms ahead of the monotonic one, plus
// a fraction of a millisecond, as it does on a real machine.
constexpr std::int64_t kOffset = 1'750'000'000'000 * kMs + 400'000;

// Monotonic nanoseconds of wall-clock millisecond `wall_ms`.
constexpr std::int64_t mono(std::int64_t wall_ms) { return wall_ms * kMs - kOffset; }

ClipSource segment(int index, std::int64_t start_ns, std::int64_t end_ns) {
    return {"/videos/s" + std::to_string(index) + ".mp4", start_ns, end_ns, 1000u + static_cast<std::uint64_t>(index),
            std::string(64, 'a'), false};
}

// Segments of `length` ns back to back from `start`, `count` of them.
std::vector<ClipSource> ring(std::int64_t start, std::int64_t length, int count) {
    std::vector<ClipSource> out;
    for (int i = 0; i < count; ++i) out.push_back(segment(i, start + i * length, start + (i + 1) * length));
    return out;
}

ClipRequest pull_request() {
    ClipRequest r;
    r.recording_id = "rec-1";
    r.device_id = "device-1";
    r.encounter_idx = 1;
    r.encounter_label = "Ulgrax";
    r.fight_start_utc_ms = 1'750'000'010'000;
    r.fight_end_utc_ms = 1'750'000'040'000;
    r.pre_roll_ms = 10'000;
    r.post_roll_ms = 8'000;
    r.wall_minus_mono_ns = kOffset;
    r.uncertainty_ms = 50 + 34;
    r.capture_started_ns = mono(1'749'999'990'000);
    r.target = {"Wow.exe", 4242, 1920, 1080};
    r.media = {"h264", "mp4", 1920, 1080, 30, 3'000'000, "x264enc", false};
    return r;
}

std::string problems_of(const capture::LocalCaptureManifestV1& m) {
    std::string out;
    for (const auto& p : capture::validate_capture_manifest(m)) out += p + "; ";
    return out;
}

// A pull inside a ring that holds it whole: the clip runs from the fight's
// start minus the pre-roll to its end plus the post-roll, in pieces of the
// files that lie there, and the fight's start is its pre-roll into it.
TEST(ClipAssembly, ACompletePullIsTheRingsPiecesFromPreRollToPostRoll) {
    // Segments of 4 s (and a third of a millisecond) from 20 s before the fight.
    const auto segments = ring(mono(1'749'999'990'000) + 123'456, 4 * 1000 * kMs + 333'333, 16);
    auto m = assemble_clip(segments, pull_request());
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(problems_of(*m), "");
    EXPECT_EQ(m->clip_coverage, capture::ClipCoverage::Complete);
    EXPECT_FALSE(m->coverage_note);
    EXPECT_EQ(m->fight_start_offset_ms, 10'000);
    EXPECT_EQ(m->measured_pre_roll_ms, 10'000);
    EXPECT_EQ(m->duration_ms, 10'000 + 30'000 + 8'000);
    EXPECT_EQ(m->post_roll_ms, 8'000);
    EXPECT_EQ(m->video_time_zero_utc_ms, 1'750'000'000'000);
    EXPECT_EQ(m->clock_anchor.video_fight_offset_ms, 10'000);
    EXPECT_EQ(m->clock_anchor.uncertainty_ms, 84);
    // The first piece starts inside its file, the others at their file's start.
    ASSERT_GE(m->segments.size(), 2u);
    EXPECT_GT(m->segments[0].clip_start_in_file_ms, 0);
    for (std::size_t i = 1; i < m->segments.size(); ++i) EXPECT_EQ(m->segments[i].clip_start_in_file_ms, 0);
    std::uint64_t bytes = 0;
    for (const auto& s : m->segments) bytes += s.byte_length;
    EXPECT_EQ(m->byte_length, bytes);
}

// Whatever fractions of a millisecond the segments start and end on, the
// pieces meet exactly, none runs past its file and the clip validates.
TEST(ClipAssembly, PiecesMeetExactlyWhateverTheSegmentsFractionsOfAMillisecond) {
    for (std::int64_t fraction : {0, 1, 499'999, 500'000, 500'001, 999'999}) {
        for (std::int64_t length : {2 * 1000 * kMs + 1, 3 * 1000 * kMs + 777'777, 4 * 1000 * kMs - 1}) {
            SCOPED_TRACE(testing::Message() << fraction << " " << length);
            auto request = pull_request();
            request.wall_minus_mono_ns = kOffset + fraction;
            auto m = assemble_clip(ring(mono(1'749'999'985'000) + fraction / 3, length, 40), request);
            ASSERT_TRUE(m) << m.error().full();
            EXPECT_EQ(problems_of(*m), "");
            std::int64_t end = 0;
            for (const auto& s : m->segments) {
                EXPECT_EQ(s.clip_offset_ms, end);
                EXPECT_LE(s.clip_start_in_file_ms + s.duration_ms, s.file_duration_ms);
                end = s.clip_offset_ms + s.duration_ms;
            }
            EXPECT_EQ(end, m->duration_ms);
        }
    }
}

// What the clip misses makes it partial, with a note that says what.
TEST(ClipAssembly, WhatTheClipMissesMakesItPartialWithANote) {
    struct Case {
        const char* name;
        std::vector<ClipSource> segments;
        std::function<void(ClipRequest&)> change;
        capture::ClipCoverage coverage;
        std::string note;
    };
    const std::int64_t fight = mono(1'750'000'010'000);
    const std::int64_t fight_end = mono(1'750'000'040'000);
    const auto full = ring(fight - 20'000 * kMs, 4000 * kMs, 16);
    const Case cases[] = {
        {"recording began after the fight did", ring(fight + 2'500 * kMs, 4000 * kMs, 10), nullptr,
         capture::ClipCoverage::Partial, "Recording began 2.5 s after the pull started."},
        {"recording began between the pre-roll and the fight", ring(fight - 3'000 * kMs, 4000 * kMs, 12), nullptr,
         capture::ClipCoverage::Complete, ""},
        {"the window closed mid-fight", full,
         [&](ClipRequest& r) { r.recording_end_ns = fight_end - 12'000 * kMs; }, capture::ClipCoverage::Partial,
         "The game window closed 12.0 s before the pull ended."},
        {"the window closed in the post-roll", full, [&](ClipRequest& r) { r.recording_end_ns = fight_end + 1'000 * kMs; },
         capture::ClipCoverage::Complete, ""},
        {"what was finished in time ends before the fight", ring(fight - 20'000 * kMs, 4000 * kMs, 12), nullptr,
         capture::ClipCoverage::Partial, "The recording ends 2.0 s before the pull did."},
        {"the window was hidden for 600 ms", full,
         [&](ClipRequest& r) { r.gaps = {{fight + 5'000 * kMs, fight + 5'600 * kMs}}; }, capture::ClipCoverage::Partial,
         "The game window could not be recorded for 0.6 s of the clip."},
        {"the window was hidden for 250 ms", full,
         [&](ClipRequest& r) { r.gaps = {{fight + 5'000 * kMs, fight + 5'250 * kMs}}; },
         capture::ClipCoverage::Complete, ""},
        {"the window was hidden outside the clip", full,
         [&](ClipRequest& r) { r.gaps = {{fight - 19'000 * kMs, fight - 11'000 * kMs}}; },
         capture::ClipCoverage::Complete, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = pull_request();
        if (c.change) c.change(request);
        auto m = assemble_clip(c.segments, request);
        ASSERT_TRUE(m) << m.error().full();
        EXPECT_EQ(problems_of(*m), "");
        EXPECT_EQ(m->clip_coverage, c.coverage);
        EXPECT_EQ(m->coverage_note.value_or(""), c.note);
    }
}

TEST(ClipAssembly, AClipThatStartedLateClaimsNoPreRoll) {
    const std::int64_t fight = mono(1'750'000'010'000);
    auto m = assemble_clip(ring(fight + 2'500 * kMs, 4000 * kMs, 10), pull_request());
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->fight_start_offset_ms, -2'500);
    EXPECT_EQ(m->measured_pre_roll_ms, 0);
}

// A hole between two segments (the window was gone and came back) over
// 250 ms is a partial clip; the pieces keep their places on the clock.
TEST(ClipAssembly, AHoleBetweenSegmentsKeepsThePiecesOnTheClock) {
    const std::int64_t fight = mono(1'750'000'010'000);
    std::vector<ClipSource> segments = {segment(0, fight - 12'000 * kMs, fight + 10'000 * kMs),
                                        segment(1, fight + 11'000 * kMs, fight + 50'000 * kMs)};
    auto m = assemble_clip(segments, pull_request());
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(problems_of(*m), "");
    EXPECT_EQ(m->clip_coverage, capture::ClipCoverage::Partial);
    ASSERT_EQ(m->segments.size(), 2u);
    EXPECT_EQ(m->segments[1].clip_offset_ms, 21'000);
}

TEST(ClipAssembly, NoVideoOfTheFightIsNoClip) {
    const std::int64_t fight = mono(1'750'000'010'000);
    const std::pair<const char*, std::vector<ClipSource>> cases[] = {
        {"nothing at all", {}},
        {"only before the fight", {segment(0, fight - 8'000 * kMs, fight - 1 * kMs)}},
        {"only after the fight", {segment(0, mono(1'750'000'040'000) + 1 * kMs, mono(1'750'000'045'000))}},
    };
    for (const auto& [name, segments] : cases) {
        SCOPED_TRACE(name);
        auto m = assemble_clip(segments, pull_request());
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().full(), "no video of the pull was recorded");
    }
}

TEST(ClipAssembly, ARecordingThatFailedKeepsWhatItHasAsARecoverableFailure) {
    const std::int64_t fight = mono(1'750'000'010'000);
    auto request = pull_request();
    request.recording_end_ns = fight + 5'000 * kMs;
    request.failure = "The recording could not be written to the disk: No space left on device";
    auto m = assemble_clip(ring(fight - 20'000 * kMs, 4000 * kMs, 7), request);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(problems_of(*m), "");
    EXPECT_EQ(m->state, capture::CaptureManifestState::FailedRecoverable);
    EXPECT_EQ(m->recoverable_error, request.failure);
    EXPECT_EQ(m->clip_coverage, capture::ClipCoverage::Partial);
    EXPECT_EQ(m->post_roll_ms, 0);
}

}  // namespace
}  // namespace brindlex::capture_helper
