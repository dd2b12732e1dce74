// Turning a pull's stretch of the ring into its capture manifest. Pure: the
// segments, the pull's times and what the recording knew are given; nothing
// is read or written. Sealing copies and re-encodes nothing: the manifest
// names the segment files and the piece of each that belongs to the clip.
//
// Times: segments and recording events are monotonic nanoseconds (the
// pipeline's clock); the pull's times are the combat log's wall-clock
// milliseconds, tied to the monotonic clock by `wall_minus_mono_ns`, measured
// when the pull began. The clip is [fight start - pre-roll, fight end +
// post-roll], as much of it as the ring holds; its video time 0 is the wall
// clock's millisecond of its first instant, so the fight's start lies
// `fightStartOffsetMs` into it, as the clock anchor says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_manifest.hpp"
#include "core/result.hpp"

namespace brindlex::capture_helper {

// One finished segment file of the ring.
struct ClipSource {
    std::string path;
    std::int64_t start_ns = 0;  // its first frame
    std::int64_t end_ns = 0;    // the end of its last frame
    std::uint64_t bytes = 0;
    std::string sha256;
    bool audio = false;         // it holds the system's sound
};

// A stretch without frames of the game's window (minimised, hidden, the
// capture held up), monotonic nanoseconds.
struct ClipGap {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
};

struct ClipRequest {
    // What the pull is.
    std::string recording_id;
    std::string device_id;
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = 0;
    std::string encounter_label;
    capture::ClipScope scope = capture::ClipScope::Pull;
    capture::CorrelationSource correlation_source = capture::CorrelationSource::CombatLogEncounterStart;
    // Its times.
    std::int64_t fight_start_utc_ms = 0;
    std::int64_t fight_end_utc_ms = 0;
    std::int64_t pre_roll_ms = 0;
    std::int64_t post_roll_ms = 0;
    std::int64_t wall_minus_mono_ns = 0;
    // How far the tie may be off: what the program gave, plus one frame
    // interval and the longest read of the window.
    std::int64_t uncertainty_ms = 0;
    // What the recording knew.
    std::int64_t capture_started_ns = 0;         // the encoder's start
    std::optional<std::int64_t> recording_end_ns;  // the window closed or the recording stopped here
    std::vector<ClipGap> gaps;
    capture::CaptureTarget target;
    capture::MediaProfile media;
    std::optional<std::string> failure;  // the recording failed: a "failed_recoverable" clip
};

// Gaps longer than this make a clip partial.
inline constexpr std::int64_t kLongestCompleteGapMs = 250;

// The manifest of the pull over `segments` (finished, in time order). Fails
// with "no video of the pull was recorded" when the segments hold nothing
// of the fight.
Result<capture::LocalCaptureManifestV1> assemble_clip(const std::vector<ClipSource>& segments,
                                                      const ClipRequest& request);

// The monotonic stretch [start, end] of the clip a pull asks for.
struct ClipWindow {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
};
ClipWindow wanted_clip_window(const ClipRequest& request);

}  // namespace brindlex::capture_helper
