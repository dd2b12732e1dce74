// The capture manifest of one recorded pull: which capture attempt it is,
// where its video lies on the wall clock, where the fight lies inside the
// clip, how the clip was encoded, which video files hold it and the capture
// helper's verdict on it. The helper hands it over in its "sealed" reply; the
// replay library stores it as the `manifest` of a recording record and reads
// it back with the same rules.
//
// Reading checks the form only (members, JSON types, integer widths, enum
// texts); `validate_capture_manifest` judges the content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

enum class ClipScope : std::uint8_t { Pull, Run };
enum class ClipCoverage : std::uint8_t { Complete, Partial };
enum class CaptureProtection : std::uint8_t { Unprotected, Protected };
enum class CaptureManifestState : std::uint8_t { ReadyLocal, FailedRecoverable };
enum class CorrelationSource : std::uint8_t {
    CombatLogEncounterStart,
    CombatLogFirstDamage,
    CombatLogChallengeModeStart,
    HelperClaimWallClock,
};

// The wire texts ("pull", "ready_local", "combat_log_first_damage", ...).
std::string_view to_text(ClipScope value);
std::string_view to_text(ClipCoverage value);
std::string_view to_text(CaptureProtection value);
std::string_view to_text(CaptureManifestState value);
std::string_view to_text(CorrelationSource value);
// The names used in the validator's texts ("CombatLogEncounterStart", ...).
std::string_view correlation_source_name(CorrelationSource value);

// The captured game window.
struct CaptureTarget {
    std::string process_name;
    std::uint32_t process_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// How video time is tied to combat-log time.
struct ReplayClockAnchorV1 {
    std::int64_t video_time_zero_utc_ms = 0;
    std::int64_t fight_start_utc_ms = 0;
    std::int64_t video_fight_offset_ms = 0;
    CorrelationSource correlation_source = CorrelationSource::CombatLogEncounterStart;
    std::int64_t uncertainty_ms = 0;
    std::int64_t manual_nudge_ms = 0;
    friend bool operator==(const ReplayClockAnchorV1&, const ReplayClockAnchorV1&) = default;
};

// How the clip is encoded.
struct MediaProfile {
    std::string codec;
    std::string container;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_bps = 0;
    std::string encoder_name;
    bool hardware_accelerated = false;
    friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

// One piece of a video file that makes up part of the clip. Several
// segments, also of different recordings, may name one file.
struct ClipSegmentRef {
    std::string file_path;
    std::int64_t clip_offset_ms = 0;
    std::int64_t clip_start_in_file_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t file_duration_ms = 0;
    bool file_finalized = false;
    std::uint64_t byte_length = 0;
    std::string sha256;
    friend bool operator==(const ClipSegmentRef&, const ClipSegmentRef&) = default;
};

// Keys ending in UtcMs hold Unix epoch milliseconds; other keys ending in Ms
// durations or offsets in milliseconds.
struct LocalCaptureManifestV1 {
    std::string recording_id;
    std::uint32_t schema_version = 1;
    std::string device_id;
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = 0;
    std::optional<std::string> fight_id;
    std::string encounter_label;
    ClipScope clip_scope = ClipScope::Pull;
    ClipCoverage clip_coverage = ClipCoverage::Complete;
    CaptureTarget capture_target;
    std::int64_t capture_started_utc_ms = 0;
    std::int64_t video_time_zero_utc_ms = 0;
    std::int64_t encounter_start_log_utc_ms = 0;
    std::int64_t fight_start_offset_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t measured_pre_roll_ms = 0;
    std::int64_t post_roll_ms = 0;
    ReplayClockAnchorV1 clock_anchor;
    MediaProfile media;
    std::vector<ClipSegmentRef> segments;
    std::uint64_t byte_length = 0;
    bool system_audio_captured = false;
    bool microphone_captured = false;
    CaptureProtection protection = CaptureProtection::Unprotected;
    CaptureManifestState state = CaptureManifestState::ReadyLocal;
    std::optional<std::string> recoverable_error;
    std::optional<std::string> coverage_note;
    friend bool operator==(const LocalCaptureManifestV1&, const LocalCaptureManifestV1&) = default;
};

// Reads a manifest from a JSON object: unknown keys are skipped with their
// value, the first required member missing in member order is refused, the
// optional texts take null as absent, clipScope/clipCoverage/manualNudgeMs/
// fileDurationMs/fileFinalized take their defaults when absent (never null).
Result<LocalCaptureManifestV1> read_capture_manifest(const Json& value);

// The same inside a containing document (errors name where it stands).
Status read_value(const Json& value, LocalCaptureManifestV1& out, const json_record::Path& at);
Status read_value(const Json& value, CaptureTarget& out, const json_record::Path& at);
Status read_value(const Json& value, ReplayClockAnchorV1& out, const json_record::Path& at);
Status read_value(const Json& value, MediaProfile& out, const json_record::Path& at);
Status read_value(const Json& value, ClipSegmentRef& out, const json_record::Path& at);
Status read_value(const Json& value, ClipScope& out, const json_record::Path& at);
Status read_value(const Json& value, ClipCoverage& out, const json_record::Path& at);
Status read_value(const Json& value, CaptureProtection& out, const json_record::Path& at);
Status read_value(const Json& value, CaptureManifestState& out, const json_record::Path& at);
Status read_value(const Json& value, CorrelationSource& out, const json_record::Path& at);

// Every member in order, nested records whole; sessionId, fightId and
// recoverableError as null when absent, coverageNote left out when absent.
Json write_capture_manifest(const LocalCaptureManifestV1& manifest);

// Every problem of the manifest, in the fixed order of the checks, each an
// English sentence; empty when the manifest is valid. Looks at no file.
std::vector<std::string> validate_capture_manifest(const LocalCaptureManifestV1& manifest);

}  // namespace brindlex::capture
