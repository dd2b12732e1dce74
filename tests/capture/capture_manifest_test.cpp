/*
 * Pins down what validate_capture_manifest reports, one table row at a time. Each row starts from
 * a fresh manifest that passes, and the validator's list of messages must equal the row's list in
 * text, number and order. Checks read overlapping fields, so a row either moves related fields
 * together to keep the other rules quiet, or lists the further messages its edit sets off.
 * Neighbouring rows often sit on both sides of a limit, which fixes where it lies and that the
 * limit itself passes.
 */
#include "capture/capture_manifest.hpp"

#include <gtest/gtest.h>

#include "support/capture_manifest_fixture.hpp"

#include <functional>
#include <limits>

namespace brindlex::capture {
namespace {

// The smallest value has no positive counterpart in 64 bits, so a nudge of kMin catches a range
// check that simply negates its input. Both limits return in the last row, where plain sums would
// overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The valid manifest of the checks' own example: a 60 s complete clip with
// the fight 10 s in, one finalized segment of one file.
LocalCaptureManifestV1 valid() { return test::valid_capture_manifest("rec-1", "/v/a.mp4"); }

// The fight started 3 s before the clip, whose pre-roll is `pre_roll`.
void starts_after_the_fight(LocalCaptureManifestV1& m, ClipCoverage coverage, std::int64_t pre_roll) {
    // The example's video starts at 1000, so a fight 3000 ms earlier falls at 1000 - 3000 = -2000.
    // The offset and the fight start are each stored in the manifest and in its anchor; all four
    // change together, or the checks that compare them would add messages of their own.
    m.clip_coverage = coverage;
    m.fight_start_offset_ms = -3000;
    m.clock_anchor.video_fight_offset_ms = -3000;
    m.clock_anchor.fight_start_utc_ms = -2000;
    m.encounter_start_log_utc_ms = -2000;
    m.measured_pre_roll_ms = pre_roll;
}

// Two back-to-back segments of 30 s.
void two_segments(LocalCaptureManifestV1& m, std::int64_t second_offset) {
    // The second segment shrinks as its offset grows, so it still ends at 60000: offset 30250
    // gives a length of 29750, and 29000 gives 31000. That keeps the coverage check quiet and
    // leaves the hole or overlap as the one thing that varies. Its file duration of 60000 is long
    // enough for each length used here.
    m.segments = {{"/v/a.mp4", 0, 0, 30000, 30000, true, 1, std::string(64, 'f')},
                  {"/v/b.mp4", second_offset, 0, 60000 - second_offset, 60000, true, 1, std::string(64, 'f')}};
}

// One row of the table. The number that opens most names is the position of the check in the
// validator's order, so a new check in the middle shifts the later ones.
struct Case {
    const char* name;
    std::function<void(LocalCaptureManifestV1&)> change;
    // The complete expected output, in the order the checks run; an empty list means the manifest
    // must pass.
    std::vector<std::string> problems;
};

// Every check with its exact text, and several problems in check order.
TEST(CaptureManifestValidation, EveryCheckInOrder) {
    // One edit can trip several checks. A duration of 0 also leaves the 10000 + 8000 ms of
    // pre-roll and post-roll too long and the 60000 ms of segments too much, yet the two messages
    // about where the fight lies stay out. The offset may differ from the pre-roll by up to 1000
    // ms: against 10000, a pre-roll of 9000 passes and 8999 is reported.
    const Case cases[] = {
        {"the valid example", [](auto&) {}, {}},
        {"1 schema version", [](auto& m) { m.schema_version = 2; }, {"schema version 2 does not match this build's 1"}},
        {"2 blank recording id", [](auto& m) { m.recording_id = "   "; }, {"empty recordingId"}},
        {"2 recording id of Unicode white space", [](auto& m) { m.recording_id = "\u3000\u00a0"; }, {"empty recordingId"}},
        {"3 blank device", [](auto& m) { m.device_id = ""; }, {"empty deviceId"}},
        {"4 negative encounter index", [](auto& m) { m.encounter_idx = -1; }, {"negative encounterIdx -1"}},
        {"5 no capture target", [](auto& m) { m.capture_target.process_name = "\t"; }, {"no capture target recorded"}},
        {"6, 8, 9 zero duration",
         [](auto& m) { m.duration_ms = 0; },
         {"non-positive duration 0ms", "pre-roll 10000ms plus post-roll 8000ms exceeds the 0ms clip",
          "segments cover 60000ms but the clip claims 0ms"}},
        {"7 and 21 a complete clip that starts after the fight",
         [](auto& m) { starts_after_the_fight(m, ClipCoverage::Complete, 0); },
         {"fight starts 3000ms before the clip does",
          "fight offset -3000ms disagrees with the 0ms of video actually captured before it"}},
        {"a partial clip that starts after the fight without pre-roll",
         [](auto& m) { starts_after_the_fight(m, ClipCoverage::Partial, 0); },
         {}},
        {"21 a partial clip that claims pre-roll before a fight that started earlier",
         [](auto& m) { starts_after_the_fight(m, ClipCoverage::Partial, 500); },
         {"a mid-key clip claims 500ms of preroll before a fight that started 3000ms earlier"}},
        {"8 and 9 the fight at the clip's end",
         [](auto& m) {
             // The fight's end is the duration minus the post-roll, here 60000 - 0, which equals
             // its start, so it takes up no time. The next row reaches the same result from the
             // other side: 60000 - 50000 = 10000, again the start. The anchor, log time and
             // pre-roll move along so that just the two position messages appear.
             m.fight_start_offset_ms = 60000;
             m.clock_anchor.video_fight_offset_ms = 60000;
             m.clock_anchor.fight_start_utc_ms = 61000;
             m.encounter_start_log_utc_ms = 61000;
             m.measured_pre_roll_ms = 60000;
             m.post_roll_ms = 0;
         },
         {"fight starts at 60000ms in a clip only 60000ms long \u2014 the clip contains none of the pull",
          "fight starts at 60000ms and ends at 60000ms \u2014 it occupies no time in the clip"}},
        {"9 the fight in the post-roll",
         [](auto& m) { m.post_roll_ms = 50000; },
         {"fight starts at 10000ms and ends at 10000ms \u2014 it occupies no time in the clip"}},
        {"10 and 21 negative pre-roll",
         [](auto& m) { m.measured_pre_roll_ms = -1; },
         {"negative pre-roll -1ms", "fight offset 10000ms disagrees with the -1ms of video actually captured before it"}},
        {"11 negative post-roll", [](auto& m) { m.post_roll_ms = -1; }, {"negative post-roll -1ms"}},
        {"12 pre-roll and post-roll beyond the clip",
         [](auto& m) { m.post_roll_ms = 50001; },
         {"fight starts at 10000ms and ends at 9999ms \u2014 it occupies no time in the clip",
          "pre-roll 10000ms plus post-roll 50001ms exceeds the 60000ms clip"}},
        {"13 and 17 an anchor offset that is not its difference",
         [](auto& m) { m.clock_anchor.video_fight_offset_ms = 10001; },
         {"offset 10001 does not equal fightStart - videoZero (10000)",
          "manifest offset 10000ms disagrees with clock anchor 10001ms"}},
        {"14 and 15 negative uncertainty of the first damage",
         [](auto& m) {
             // A negative uncertainty is also below the baseline of its source, so both messages
             // are due. The baseline depends on the correlation source: 50 ms for the two
             // combat-log sources tested here and 15000 ms for the helper's clock.
             m.clock_anchor.uncertainty_ms = -5;
             m.clock_anchor.correlation_source = CorrelationSource::CombatLogFirstDamage;
         },
         {"negative uncertainty -5", "uncertainty -5ms is below the CombatLogFirstDamage baseline of 50ms"}},
        {"15 the helper's clock below its baseline",
         [](auto& m) {
             m.clock_anchor.correlation_source = CorrelationSource::HelperClaimWallClock;
             m.clock_anchor.uncertainty_ms = 14999;
         },
         {"uncertainty 14999ms is below the HelperClaimWallClock baseline of 15000ms"}},
        {"15 the helper's clock at its baseline",
         [](auto& m) {
             m.clock_anchor.correlation_source = CorrelationSource::HelperClaimWallClock;
             m.clock_anchor.uncertainty_ms = 15000;
         },
         {}},
        {"15 the key start below its baseline",
         [](auto& m) {
             m.clock_anchor.correlation_source = CorrelationSource::CombatLogChallengeModeStart;
             m.clock_anchor.uncertainty_ms = 49;
         },
         {"uncertainty 49ms is below the CombatLogChallengeModeStart baseline of 50ms"}},
        {"16 a nudge of 60000", [](auto& m) { m.clock_anchor.manual_nudge_ms = 60000; }, {}},
        {"16 a nudge of -60000", [](auto& m) { m.clock_anchor.manual_nudge_ms = -60000; }, {}},
        {"16 a nudge of -60001",
         [](auto& m) { m.clock_anchor.manual_nudge_ms = -60001; },
         {"manual nudge -60001ms exceeds the 60000ms limit"}},
        {"16 the smallest nudge",
         [](auto& m) { m.clock_anchor.manual_nudge_ms = kMin; },
         {"manual nudge -9223372036854775808ms exceeds the 60000ms limit"}},
        {"18 another video zero",
         [](auto& m) {
             // The video zero is stored twice, and changing the manifest's copy alone must show up
             // as a disagreement with the anchor.
             m.video_time_zero_utc_ms = 999;
         },
         {"clock anchor video-zero disagrees with manifest video-zero"}},
        {"19 another fight start",
         [](auto& m) { m.encounter_start_log_utc_ms = 11001; },
         {"clock anchor fight start disagrees with the combat-log timestamp"}},
        {"20 an encoder that started after the first frame",
         [](auto& m) { m.capture_started_utc_ms = 1001; },
         {"encoder start 1001 is after the clip's first frame 1000"}},
        {"21 an offset 1000 above the pre-roll", [](auto& m) { m.measured_pre_roll_ms = 9000; }, {}},
        {"21 an offset 1001 above the pre-roll",
         [](auto& m) { m.measured_pre_roll_ms = 8999; },
         {"fight offset 10000ms disagrees with the 8999ms of video actually captured before it"}},
        {"22 no segments",
         [](auto& m) { m.segments.clear(); },
         {"clip references no media", "segments cover 0ms but the clip claims 60000ms"}},
        {"22a-d a segment with nothing in it",
         [](auto& m) {
             // The values after the path are the clip offset, the start within the file, the
             // length, the file duration, the finalized flag, the file size and the digest. Four
             // of them are bad at once, which fixes the order of messages within a segment. The
             // upper-case digest is accepted and adds none.
             m.segments[0] = {" ", 0, -1, 0, 60000, true, 0, std::string(64, 'F')};
         },
         {"segment 0 has non-positive duration", "segment 0 starts before its file does", "segment 0 names no file",
          "segment 0 references an empty file", "segments cover 0ms but the clip claims 60000ms"}},
        {"22e an unfinalized segment, whatever its file duration",
         [](auto& m) {
             // An unfinalized file gives one message only; its zero duration is not reported as
             // well, and neither is the segment's running past it.
             m.segments[0].file_finalized = false;
             m.segments[0].file_duration_ms = 0;
         },
         {"segment 0 references a capture file that was not finalized"}},
        {"22e a finalized segment without a file duration",
         [](auto& m) { m.segments[0].file_duration_ms = 0; },
         {"segment 0 finalized without a file duration"}},
        {"22e a segment past its file",
         [](auto& m) { m.segments[0].clip_start_in_file_ms = 1; },
         {"segment 0 extends past its finalized backing file"}},
        {"22f a 63-digit digest",
         [](auto& m) { m.segments[0].sha256 = std::string(63, 'a'); },
         {"segment 0 has a malformed sha256"}},
        {"22f a digest with a g",
         [](auto& m) { m.segments[0].sha256 = std::string(63, 'a') + "g"; },
         {"segment 0 has a malformed sha256"}},
        {"22f an upper-case digest", [](auto& m) { m.segments[0].sha256 = std::string(64, 'A'); }, {}},
        {"22g a 250 ms hole in a complete clip", [](auto& m) { two_segments(m, 30250); }, {}},
        {"22g a 251 ms hole in a complete clip",
         [](auto& m) { two_segments(m, 30251); },
         {"complete clip has a 251ms hole before segment 1"}},
        {"22g a 251 ms hole in a partial clip",
         [](auto& m) {
             // Up to 250 ms between segments passes in a complete clip and 251 is reported; in a
             // partial clip the same 251 ms hole is accepted.
             m.clip_coverage = ClipCoverage::Partial;
             two_segments(m, 30251);
         },
         {}},
        {"22g overlapping segments",
         [](auto& m) {
             // The second segment starts 1000 ms before the first one ends at 30000. An overlap
             // has a message of its own, separate from the one for holes.
             two_segments(m, 29000);
         },
         {"segment 1 claims clip offset 29000ms but the previous segments end at 30000ms"}},
        {"23 segments that end early",
         [](auto& m) {
             m.segments[0].duration_ms = 59000;
         },
         {"segments cover 59000ms but the clip claims 60000ms"}},
        {"24 and 25 media of 0 by 1081",
         [](auto& m) {
             // A width of zero trips both checks, and 1081 is odd as well. The "0x1081" in the
             // message is width by height, not a hexadecimal number.
             m.media.width = 0;
             m.media.height = 1081;
         },
         {"media has zero dimensions", "media dimensions 0x1081 are not H.264-encodable"}},
        {"26 and 27 no frame rate and bitrate",
         [](auto& m) {
             m.media.fps = 0;
             m.media.bitrate_bps = 0;
         },
         {"media has zero frame rate", "media has zero bitrate"}},
        {"28 a failed clip without its reason",
         [](auto& m) { m.state = CaptureManifestState::FailedRecoverable; },
         {"failed_recoverable without a recorded reason"}},
        {"28 a failed clip with its reason",
         [](auto& m) {
             // A failed state and its reason must come together. The following row shows that
             // presence counts rather than content: an empty error string on a healthy clip is
             // still reported.
             m.state = CaptureManifestState::FailedRecoverable;
             m.recoverable_error = "encoder stalled";
         },
         {}},
        {"28 a healthy clip with an empty error",
         [](auto& m) { m.recoverable_error = ""; },
         {"a healthy clip carries an error message"}},
        {"saturating sums at the limits",
         [](auto& m) {
             // Sums must stop at the limits instead of wrapping. The anchor's difference, kMax -
             // kMin, is reported as 9223372036854775807, and the segment's end, kMax + kMax, stays
             // at kMax. That end equals the clip's duration, so no coverage message appears. The
             // pre-roll and post-roll add up to -1, which does not exceed the clip.
             m.duration_ms = kMax;
             m.post_roll_ms = kMin;
             m.measured_pre_roll_ms = kMax;
             m.clock_anchor.fight_start_utc_ms = kMax;
             m.clock_anchor.video_time_zero_utc_ms = kMin;
             m.segments[0].clip_offset_ms = kMax;
             m.segments[0].duration_ms = kMax;
         },
         {"negative post-roll -9223372036854775808ms",
          "offset 10000 does not equal fightStart - videoZero (9223372036854775807)",
          "clock anchor video-zero disagrees with manifest video-zero",
          "clock anchor fight start disagrees with the combat-log timestamp",
          "fight offset 10000ms disagrees with the 9223372036854775807ms of video actually captured before it",
          "segment 0 extends past its finalized backing file",
          "complete clip has a 9223372036854775807ms hole before segment 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so an edit cannot leak into the next one.
        LocalCaptureManifestV1 m = valid();
        c.change(m);
        // Comparing whole lists makes an extra, missing or reordered message fail the row.
        EXPECT_EQ(validate_capture_manifest(m), c.problems);
    }
}

}  // namespace
}  // namespace brindlex::capture
