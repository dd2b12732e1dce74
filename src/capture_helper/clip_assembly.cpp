/*
 * Cuts the ring's segments to the stretch a pull asks for and describes the result in
 * milliseconds. wanted_clip_window moves the pull's wall-clock times onto the monotonic clock;
 * assemble_clip trims the segments to that window, refuses when they miss the fight, and then
 * turns each piece into a segment reference. The first piece's start fixes video time zero, and
 * the fight offset, rolls and clock anchor are derived from it. Whatever the clip misses is
 * gathered as notes, and a single note is enough to mark the clip partial.
 */
#include "capture_helper/clip_assembly.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace brindlex::capture_helper {
namespace {

constexpr std::int64_t kClipNsPerMs = 1'000'000;

// Integer division in C++ drops the fraction towards zero, which would round negative times up;
// the second branch rounds them down. 1,500,000 ns gives 1 and -1,500,000 ns gives -2.
std::int64_t floor_div_ms(std::int64_t ns) { return ns >= 0 ? ns / kClipNsPerMs : -((-ns + kClipNsPerMs - 1) / kClipNsPerMs); }
std::int64_t ceil_div_ms(std::int64_t ns) { return -floor_div_ms(-ns); }
// Halves go up: 1,499,999 ns gives 1 and 1,500,000 ns gives 2.
std::int64_t round_div_ms(std::int64_t ns) { return floor_div_ms(ns + kClipNsPerMs / 2); }

// The least uncertainty to report for a source, in milliseconds: 15 s when the tie rests on the
// helper's wall clock, 50 ms for the others. The caller's own figure can raise it but not lower
// it.
std::int64_t baseline_uncertainty_ms(capture::CorrelationSource source) {
    return source == capture::CorrelationSource::HelperClaimWallClock ? 15'000 : 50;
}

std::string seconds_text(std::int64_t ms) { return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0); }

}  // namespace

// Subtracting the wall-minus-monotonic difference turns log time into pipeline time. With a fight
// from 10,000 to 70,000 ms, a difference of 4 s and rolls of 5 s and 3 s, the window is 1 s to 69
// s. Negative rolls count as zero, and a fight end before its start counts as the start.
ClipWindow wanted_clip_window(const ClipRequest& request) {
    const std::int64_t fight_start_ns = request.fight_start_utc_ms * kClipNsPerMs - request.wall_minus_mono_ns;
    const std::int64_t fight_end_ns =
        std::max(request.fight_end_utc_ms, request.fight_start_utc_ms) * kClipNsPerMs - request.wall_minus_mono_ns;
    ClipWindow window;
    window.start_ns = fight_start_ns - std::max<std::int64_t>(request.pre_roll_ms, 0) * kClipNsPerMs;
    window.end_ns = fight_end_ns + std::max<std::int64_t>(request.post_roll_ms, 0) * kClipNsPerMs;
    // A recording that ended before the window begins leaves end before start; assemble_clip then
    // finds no piece in it.
    if (request.recording_end_ns) window.end_ns = std::min(window.end_ns, *request.recording_end_ns);
    return window;
}

Result<capture::LocalCaptureManifestV1> assemble_clip(const std::vector<ClipSource>& segments,
                                                      const ClipRequest& request) {
    const std::int64_t off = request.wall_minus_mono_ns;
    const std::int64_t fight_start_ns = request.fight_start_utc_ms * kClipNsPerMs - off;
    // A fight that ends where it starts still lasts its first millisecond.
    const std::int64_t fight_end_utc_ms = std::max(request.fight_end_utc_ms, request.fight_start_utc_ms + 1);
    const std::int64_t fight_end_ns = fight_end_utc_ms * kClipNsPerMs - off;
    const ClipWindow wanted = wanted_clip_window(request);

    // The pieces of the files that lie in the wanted stretch, in order, none
    // overlapping the one before.
    struct Piece {
        const ClipSource* source;
        std::int64_t start_ns;
        std::int64_t end_ns;
    };
    std::vector<Piece> pieces;
    std::int64_t covered_until = wanted.start_ns;
    // Relies on time order: covered_until only moves forward, so a segment that lies before it
    // adds nothing. Segments of 0 to 4 s and 3 to 7 s become pieces of 0 to 4 s and 4 to 7 s.
    for (const auto& segment : segments) {
        const std::int64_t start = std::max({segment.start_ns, wanted.start_ns, covered_until});
        const std::int64_t end = std::min(segment.end_ns, wanted.end_ns);
        if (end <= start) continue;
        pieces.push_back({&segment, start, end});
        covered_until = end;
    }
    // Pre-roll or post-roll alone is no clip, and a piece that only touches the fight's edge
    // counts as outside. The empty test must come first, since back() and front() need an element.
    if (pieces.empty() || pieces.back().end_ns <= fight_start_ns || pieces.front().start_ns >= fight_end_ns) {
        return fail("no video of the pull was recorded");
    }
    const std::int64_t clip_start_ns = pieces.front().start_ns;
    const std::int64_t clip_end_ns = pieces.back().end_ns;

    capture::LocalCaptureManifestV1 m;
    m.recording_id = request.recording_id;
    m.schema_version = 1;
    m.device_id = request.device_id;
    m.session_id = request.session_id;
    m.encounter_idx = request.encounter_idx;
    m.encounter_label = request.encounter_label;
    m.clip_scope = request.scope;
    m.capture_target = request.target;
    m.media = request.media;
    // Rounded down to a whole millisecond; the fight's offset is counted from this value, so
    // offset and time zero add up exactly to the logged start. The offset is negative when the
    // video begins after the fight.
    m.video_time_zero_utc_ms = floor_div_ms(clip_start_ns + off);
    m.capture_started_utc_ms = std::min(floor_div_ms(request.capture_started_ns + off), m.video_time_zero_utc_ms);
    m.encounter_start_log_utc_ms = request.fight_start_utc_ms;
    m.fight_start_offset_ms = request.fight_start_utc_ms - m.video_time_zero_utc_ms;

    std::set<std::string> files;
    bool audio = true;
    std::int64_t covered_ms = 0;
    std::int64_t longest_hole_ms = 0;
    // Both ends are rounded from the clip's start, not each length on its own, so neighbouring
    // pieces meet exactly and no rounding error builds up. Two pieces of 33.4 ms end at 33 and 67,
    // with lengths of 33 and 34. A piece that rounds to no length is left out.
    for (const auto& piece : pieces) {
        const std::int64_t offset_ms = round_div_ms(piece.start_ns - clip_start_ns);
        const std::int64_t end_ms = round_div_ms(piece.end_ns - clip_start_ns);
        if (end_ms <= offset_ms) continue;
        capture::ClipSegmentRef ref;
        ref.file_path = piece.source->path;
        ref.clip_offset_ms = offset_ms;
        ref.clip_start_in_file_ms = floor_div_ms(piece.start_ns - piece.source->start_ns);
        ref.duration_ms = end_ms - offset_ms;
        ref.file_duration_ms = ceil_div_ms(piece.source->end_ns - piece.source->start_ns);
        ref.file_finalized = true;
        ref.byte_length = piece.source->bytes;
        ref.sha256 = piece.source->sha256;
        // The hole is the distance from the last kept piece's end to this one's start: 300 ms when
        // one ends at 4,000 and the next begins at 4,300.
        longest_hole_ms = std::max(longest_hole_ms, offset_ms - covered_ms);
        covered_ms = end_ms;
        // One piece without sound is enough to report the whole clip as having none.
        audio = audio && piece.source->audio;
        // A file's bytes count once, however many pieces name it.
        if (files.insert(ref.file_path).second) m.byte_length += ref.byte_length;
        m.segments.push_back(std::move(ref));
    }
    // The end of the last kept piece, so holes between pieces are part of the duration.
    m.duration_ms = covered_ms;
    m.system_audio_captured = audio;
    m.microphone_captured = false;

    // Bounded to the clip, as the video may end before the fight does. In the window example
    // above, time zero is 5,000, the duration 68,000 and the fight's end 65,000 into the clip,
    // which leaves a post-roll of 3,000.
    const std::int64_t fight_end_offset_ms =
        std::clamp<std::int64_t>(fight_end_utc_ms - m.video_time_zero_utc_ms, 0, m.duration_ms);
    m.measured_pre_roll_ms = std::max<std::int64_t>(m.fight_start_offset_ms, 0);
    m.post_roll_ms = std::max<std::int64_t>(
        0, m.duration_ms - std::max(fight_end_offset_ms, m.measured_pre_roll_ms));

    m.clock_anchor.video_time_zero_utc_ms = m.video_time_zero_utc_ms;
    m.clock_anchor.fight_start_utc_ms = request.fight_start_utc_ms;
    m.clock_anchor.video_fight_offset_ms = m.fight_start_offset_ms;
    m.clock_anchor.correlation_source = request.correlation_source;
    m.clock_anchor.uncertainty_ms =
        std::max(request.uncertainty_ms, baseline_uncertainty_ms(request.correlation_source));
    m.clock_anchor.manual_nudge_ms = 0;

    // What the clip misses of the pull, in the player's words.
    std::vector<std::string> notes;
    if (m.fight_start_offset_ms < 0) {
        notes.push_back(fmt::format("Recording began {} after the pull started.", seconds_text(-m.fight_start_offset_ms)));
    }
    if (request.recording_end_ns && *request.recording_end_ns < fight_end_ns) {
        const std::string early = seconds_text(floor_div_ms(fight_end_ns - *request.recording_end_ns));
        notes.push_back(request.failure ? fmt::format("Recording stopped {} before the pull ended.", early)
                                        : fmt::format("The game window closed {} before the pull ended.", early));
    } else if (clip_end_ns < fight_end_ns) {
        // The recording went on, but what was finished in time ends early.
        notes.push_back(fmt::format("The recording ends {} before the pull did.",
                                    seconds_text(ceil_div_ms(fight_end_ns - clip_end_ns))));
    }
    std::int64_t hidden_ms = 0;
    std::int64_t longest_gap_ms = longest_hole_ms;
    // Only the part of a gap inside the clip counts.
    for (const auto& gap : request.gaps) {
        const std::int64_t start = std::max(gap.start_ns, clip_start_ns);
        const std::int64_t end = std::min(gap.end_ns, clip_end_ns);
        if (end <= start) continue;
        hidden_ms += floor_div_ms(end - start);
        longest_gap_ms = std::max(longest_gap_ms, floor_div_ms(end - start));
    }
    // The longest single gap decides, not the sum: ten gaps of 200 ms leave the clip complete, one
    // of 251 ms does not. The note then gives the larger of the hidden total and the longest hole,
    // because the same stretch may appear both as a gap and as a hole.
    if (longest_gap_ms > kLongestCompleteGapMs) {
        notes.push_back(fmt::format("The game window could not be recorded for {} of the clip.",
                                    seconds_text(std::max(hidden_ms, longest_hole_ms))));
    }
    if (!notes.empty()) {
        m.clip_coverage = capture::ClipCoverage::Partial;
        std::string note;
        for (const auto& n : notes) note += (note.empty() ? "" : " ") + n;
        m.coverage_note = std::move(note);
    }
    // Set apart from the coverage: a failed recording that still covers the whole pull keeps this
    // state without any note.
    if (request.failure) {
        m.state = capture::CaptureManifestState::FailedRecoverable;
        m.recoverable_error = request.failure;
    }
    return m;
}

}  // namespace brindlex::capture_helper
