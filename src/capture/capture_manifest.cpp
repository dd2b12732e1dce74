/*
 * Turns a capture manifest into JSON, reads it back and judges its content, three separate steps
 * that share nothing but constant tables. The text tables pair enumerators with their JSON texts
 * by position and serve both reading and writing. Member tables drive the reading: the manifest's
 * table leads to the nested records, whose read_value overloads use tables of their own. Writing
 * is spelled out by hand, so a new member has to go into the struct, its table and the writer
 * together. A manifest that has been read is only well-formed; its times, segments and state are
 * judged when the caller passes it to the validator.
 */
#include "capture/capture_manifest.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace brindlex::capture {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// Indexed by the enumerator's value, like the tables below: ClipScope::Run is 1 and gives "run".
// Reordering an enum or its table alone would change the meaning of manifests already stored.
constexpr std::array<std::string_view, 2> kClipScopes = {"pull", "run"};
constexpr std::array<std::string_view, 2> kClipCoverages = {"complete", "partial"};
constexpr std::array<std::string_view, 2> kProtections = {"unprotected", "protected"};
constexpr std::array<std::string_view, 2> kStates = {"ready_local", "failed_recoverable"};
constexpr std::array<std::string_view, 4> kCorrelationSources = {
    "combat_log_encounter_start", "combat_log_first_damage", "combat_log_challenge_mode_start",
    "helper_claim_wall_clock"};
// Runs parallel to kCorrelationSources, entry for entry, but serves the validator's messages;
// reading and writing use the texts above.
constexpr std::array<std::string_view, 4> kCorrelationSourceNames = {
    "CombatLogEncounterStart", "CombatLogFirstDamage", "CombatLogChallengeModeStart", "HelperClaimWallClock"};

// The flag after the key says whether the member is required. All four must be present, yet of
// this record the validator judges only the process name.
const std::array kTargetMembers = {
    BRX_JSON_MEMBER(CaptureTarget, "processName", true, process_name),
    BRX_JSON_MEMBER(CaptureTarget, "processId", true, process_id),
    BRX_JSON_MEMBER(CaptureTarget, "width", true, width),
    BRX_JSON_MEMBER(CaptureTarget, "height", true, height),
};

// Only the nudge may be left out; it then stays 0, which is within the validator's limit.
const std::array kAnchorMembers = {
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "videoTimeZeroUtcMs", true, video_time_zero_utc_ms),
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "fightStartUtcMs", true, fight_start_utc_ms),
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "videoFightOffsetMs", true, video_fight_offset_ms),
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "correlationSource", true, correlation_source),
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "uncertaintyMs", true, uncertainty_ms),
    BRX_JSON_MEMBER(ReplayClockAnchorV1, "manualNudgeMs", false, manual_nudge_ms),
};

const std::array kMediaMembers = {
    BRX_JSON_MEMBER(MediaProfile, "codec", true, codec),
    BRX_JSON_MEMBER(MediaProfile, "container", true, container),
    BRX_JSON_MEMBER(MediaProfile, "width", true, width),
    BRX_JSON_MEMBER(MediaProfile, "height", true, height),
    BRX_JSON_MEMBER(MediaProfile, "fps", true, fps),
    BRX_JSON_MEMBER(MediaProfile, "bitrateBps", true, bitrate_bps),
    BRX_JSON_MEMBER(MediaProfile, "encoderName", true, encoder_name),
    BRX_JSON_MEMBER(MediaProfile, "hardwareAccelerated", true, hardware_accelerated),
};

// An entry without fileDurationMs and fileFinalized can still be read, but the defaults 0 and
// false make the validator report the segment as not finalized. Their absence is a content
// problem, not a reading error.
const std::array kSegmentMembers = {
    BRX_JSON_MEMBER(ClipSegmentRef, "filePath", true, file_path),
    BRX_JSON_MEMBER(ClipSegmentRef, "clipOffsetMs", true, clip_offset_ms),
    BRX_JSON_MEMBER(ClipSegmentRef, "clipStartInFileMs", true, clip_start_in_file_ms),
    BRX_JSON_MEMBER(ClipSegmentRef, "durationMs", true, duration_ms),
    BRX_JSON_MEMBER(ClipSegmentRef, "fileDurationMs", false, file_duration_ms),
    BRX_JSON_MEMBER(ClipSegmentRef, "fileFinalized", false, file_finalized),
    BRX_JSON_MEMBER(ClipSegmentRef, "byteLength", true, byte_length),
    BRX_JSON_MEMBER(ClipSegmentRef, "sha256", true, sha256),
};

using M = LocalCaptureManifestV1;
// The order counts: when several required members are missing, the first one listed here is
// reported. A manifest without clipCoverage counts as complete, so the stricter checks for
// complete clips apply to it.
const std::array kManifestMembers = {
    BRX_JSON_MEMBER(M, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(M, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(M, "deviceId", true, device_id),
    BRX_JSON_MEMBER(M, "sessionId", false, session_id),
    BRX_JSON_MEMBER(M, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(M, "fightId", false, fight_id),
    BRX_JSON_MEMBER(M, "encounterLabel", true, encounter_label),
    BRX_JSON_MEMBER(M, "clipScope", false, clip_scope),
    BRX_JSON_MEMBER(M, "clipCoverage", false, clip_coverage),
    BRX_JSON_MEMBER(M, "captureTarget", true, capture_target),
    BRX_JSON_MEMBER(M, "captureStartedUtcMs", true, capture_started_utc_ms),
    BRX_JSON_MEMBER(M, "videoTimeZeroUtcMs", true, video_time_zero_utc_ms),
    BRX_JSON_MEMBER(M, "encounterStartLogUtcMs", true, encounter_start_log_utc_ms),
    BRX_JSON_MEMBER(M, "fightStartOffsetMs", true, fight_start_offset_ms),
    BRX_JSON_MEMBER(M, "durationMs", true, duration_ms),
    BRX_JSON_MEMBER(M, "measuredPreRollMs", true, measured_pre_roll_ms),
    BRX_JSON_MEMBER(M, "postRollMs", true, post_roll_ms),
    BRX_JSON_MEMBER(M, "clockAnchor", true, clock_anchor),
    BRX_JSON_MEMBER(M, "media", true, media),
    BRX_JSON_MEMBER(M, "segments", true, segments),
    BRX_JSON_MEMBER(M, "byteLength", true, byte_length),
    BRX_JSON_MEMBER(M, "systemAudioCaptured", true, system_audio_captured),
    BRX_JSON_MEMBER(M, "microphoneCaptured", true, microphone_captured),
    BRX_JSON_MEMBER(M, "protection", true, protection),
    BRX_JSON_MEMBER(M, "state", true, state),
    BRX_JSON_MEMBER(M, "recoverableError", false, recoverable_error),
    BRX_JSON_MEMBER(M, "coverageNote", false, coverage_note),
};

// --- checked arithmetic of the validator

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Clamps at the limits instead of overflowing. A sum can overflow only when both operands have the
// same sign, so the sign of b tells the direction: kMax + 1 gives kMax, kMin + (-1) gives kMin.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

// A difference overflows only when the signs differ, so the test on b is the reverse of the one in
// sat_add: 0 - kMin has a negative b, is too large, and gives kMax.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

// |v| without overflow (the magnitude of the smallest value fits unsigned).
std::uint64_t magnitude(std::int64_t v) {
    // Negates in unsigned arithmetic, where wrapping is defined: -5 converts to 2^64 - 5, and 0
    // minus that is 5. Negating kMin as a signed value would overflow; here it gives 2^63.
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Checks the form only: 64 hex digits, the length of a 32-byte digest, in either letter case.
// Nothing is compared with the file, and code that compares two digests must allow for the case.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The smallest uncertainty the validator accepts for a source, in milliseconds: 15000 for the
// helper's wall clock, 50 for the three combat-log sources. A new enumerator would fall under 50
// unless it gets its own case.
std::int64_t uncertainty_baseline(CorrelationSource source) {
    return source == CorrelationSource::HelperClaimWallClock ? 15000 : 50;
}

// Applies in both directions, and the limit itself is allowed: -60000 passes, -60001 does not.
constexpr std::int64_t kNudgeLimit = 60000;

}  // namespace

// The value indexes the table without a range check, here and in the functions below, so it must
// be a declared enumerator and not a cast from an unchecked number. The views point at string
// literals and stay valid for the whole program.
std::string_view to_text(ClipScope value) { return kClipScopes[static_cast<std::size_t>(value)]; }
std::string_view to_text(ClipCoverage value) { return kClipCoverages[static_cast<std::size_t>(value)]; }
std::string_view to_text(CaptureProtection value) { return kProtections[static_cast<std::size_t>(value)]; }
std::string_view to_text(CaptureManifestState value) { return kStates[static_cast<std::size_t>(value)]; }
std::string_view to_text(CorrelationSource value) { return kCorrelationSources[static_cast<std::size_t>(value)]; }
std::string_view correlation_source_name(CorrelationSource value) {
    return kCorrelationSourceNames[static_cast<std::size_t>(value)];
}

// Uses the same table as to_text, so the texts accepted here are the ones the writer produces. The
// other enum readers are built the same way.
Status read_value(const Json& value, ClipScope& out, const Path& at) {
    return json_record::read_enum(value, out, kClipScopes, at);
}
Status read_value(const Json& value, ClipCoverage& out, const Path& at) {
    return json_record::read_enum(value, out, kClipCoverages, at);
}
Status read_value(const Json& value, CaptureProtection& out, const Path& at) {
    return json_record::read_enum(value, out, kProtections, at);
}
Status read_value(const Json& value, CaptureManifestState& out, const Path& at) {
    return json_record::read_enum(value, out, kStates, at);
}
Status read_value(const Json& value, CorrelationSource& out, const Path& at) {
    return json_record::read_enum(value, out, kCorrelationSources, at);
}

// Unknown keys are skipped in this and the other record readers, so a manifest with additional
// members remains readable; those members are lost when it is written again.
Status read_value(const Json& value, CaptureTarget& out, const Path& at) {
    return json_record::read_members(value, out, kTargetMembers, UnknownKeys::Skip, "CaptureTarget", at);
}
Status read_value(const Json& value, ReplayClockAnchorV1& out, const Path& at) {
    return json_record::read_members(value, out, kAnchorMembers, UnknownKeys::Skip, "ReplayClockAnchorV1", at);
}
Status read_value(const Json& value, MediaProfile& out, const Path& at) {
    return json_record::read_members(value, out, kMediaMembers, UnknownKeys::Skip, "MediaProfile", at);
}
Status read_value(const Json& value, ClipSegmentRef& out, const Path& at) {
    return json_record::read_members(value, out, kSegmentMembers, UnknownKeys::Skip, "ClipSegmentRef", at);
}
Status read_value(const Json& value, LocalCaptureManifestV1& out, const Path& at) {
    return json_record::read_members(value, out, kManifestMembers, UnknownKeys::Skip, "LocalCaptureManifestV1", at);
}

// Starts from an empty path because the value is the whole document. Success says nothing about
// the content: a manifest with a negative duration is returned like any other, so run the
// validator before relying on it.
Result<LocalCaptureManifestV1> read_capture_manifest(const Json& value) {
    LocalCaptureManifestV1 out;
    BRX_TRY(read_value(value, out, Path{}));
    return out;
}

// Writes whatever the struct holds and does not validate it. The segments are built first because
// the literal below takes them over whole.
Json write_capture_manifest(const LocalCaptureManifestV1& m) {
    Json segments = Json::array();
    for (const auto& s : m.segments) {
        // Both file members are written even at their defaults, although the reader would accept
        // an entry without them.
        segments.push_back(Json{
            {"filePath", s.file_path},
            {"clipOffsetMs", s.clip_offset_ms},
            {"clipStartInFileMs", s.clip_start_in_file_ms},
            {"durationMs", s.duration_ms},
            {"fileDurationMs", s.file_duration_ms},
            {"fileFinalized", s.file_finalized},
            {"byteLength", s.byte_length},
            {"sha256", s.sha256},
        });
    }
    Json out = {
        {"recordingId", m.recording_id},
        {"schemaVersion", m.schema_version},
        {"deviceId", m.device_id},
        {"sessionId", json_or_null(m.session_id)},
        {"encounterIdx", m.encounter_idx},
        {"fightId", json_or_null(m.fight_id)},
        {"encounterLabel", m.encounter_label},
        {"clipScope", to_text(m.clip_scope)},
        {"clipCoverage", to_text(m.clip_coverage)},
        {"captureTarget",
         {{"processName", m.capture_target.process_name},
          {"processId", m.capture_target.process_id},
          {"width", m.capture_target.width},
          {"height", m.capture_target.height}}},
        {"captureStartedUtcMs", m.capture_started_utc_ms},
        {"videoTimeZeroUtcMs", m.video_time_zero_utc_ms},
        {"encounterStartLogUtcMs", m.encounter_start_log_utc_ms},
        {"fightStartOffsetMs", m.fight_start_offset_ms},
        {"durationMs", m.duration_ms},
        {"measuredPreRollMs", m.measured_pre_roll_ms},
        {"postRollMs", m.post_roll_ms},
        {"clockAnchor",
         {{"videoTimeZeroUtcMs", m.clock_anchor.video_time_zero_utc_ms},
          {"fightStartUtcMs", m.clock_anchor.fight_start_utc_ms},
          {"videoFightOffsetMs", m.clock_anchor.video_fight_offset_ms},
          {"correlationSource", to_text(m.clock_anchor.correlation_source)},
          {"uncertaintyMs", m.clock_anchor.uncertainty_ms},
          {"manualNudgeMs", m.clock_anchor.manual_nudge_ms}}},
        {"media",
         {{"codec", m.media.codec},
          {"container", m.media.container},
          {"width", m.media.width},
          {"height", m.media.height},
          {"fps", m.media.fps},
          {"bitrateBps", m.media.bitrate_bps},
          {"encoderName", m.media.encoder_name},
          {"hardwareAccelerated", m.media.hardware_accelerated}}},
        {"segments", std::move(segments)},
        {"byteLength", m.byte_length},
        {"systemAudioCaptured", m.system_audio_captured},
        {"microphoneCaptured", m.microphone_captured},
        {"protection", to_text(m.protection)},
        {"state", to_text(m.state)},
        {"recoverableError", json_or_null(m.recoverable_error)},
    };
    // An entry of the literal cannot be left out on a condition, so this key is added afterwards.
    // It is also the last one in kManifestMembers.
    if (m.coverage_note) out["coverageNote"] = *m.coverage_note;
    return out;
}

// The checks run on after a failure, so one wrong value can give several messages: an offset of
// 180000 in a clip of 180000 with a post-roll of 5000 breaks both the clip-length and the
// fight-end rule. The numbers may come straight from JSON and hold any 64-bit value, which is why
// derived sums and differences saturate.
std::vector<std::string> validate_capture_manifest(const LocalCaptureManifestV1& m) {
    std::vector<std::string> problems;
    // The format string is checked against the argument types at compile time, so a message and
    // its arguments have to be changed together.
    auto add = [&problems]<typename... Args>(fmt::format_string<Args...> f, Args&&... args) {
        problems.push_back(fmt::format(f, std::forward<Args>(args)...));
    };
    const bool complete = m.clip_coverage == ClipCoverage::Complete;
    const auto& anchor = m.clock_anchor;
    const std::int64_t offset = m.fight_start_offset_ms;
    const std::int64_t duration = m.duration_ms;

    if (m.schema_version != 1) add("schema version {} does not match this build's {}", m.schema_version, 1);
    if (is_blank(m.recording_id)) add("empty recordingId");
    if (is_blank(m.device_id)) add("empty deviceId");
    if (m.encounter_idx < 0) add("negative encounterIdx {}", m.encounter_idx);
    if (is_blank(m.capture_target.process_name)) add("no capture target recorded");
    if (duration <= 0) add("non-positive duration {}ms", duration);
    // A negative offset means the fight began before the clip's first frame. That is accepted for
    // a partial clip but contradicts a complete one. The message prints the magnitude: -5000 reads
    // as 5000ms before.
    if (offset < 0 && complete) add("fight starts {}ms before the clip does", magnitude(offset));
    // The offset is also the fight's position in the clip, so it must be below the duration. A
    // duration of zero or less has its own message above and is left out here.
    if (duration > 0 && offset >= duration) {
        add("fight starts at {}ms in a clip only {}ms long \u2014 the clip contains none of the pull", offset,
            duration);
    }
    // The fight ends where the post-roll begins. With a duration of 180000 and a post-roll of 5000
    // it ends at 175000, so an offset of 174999 passes and 175000 leaves no fight time.
    if (const std::int64_t fight_end = sat_sub(duration, m.post_roll_ms); duration > 0 && offset >= fight_end) {
        add("fight starts at {}ms and ends at {}ms \u2014 it occupies no time in the clip", offset, fight_end);
    }
    if (m.measured_pre_roll_ms < 0) add("negative pre-roll {}ms", m.measured_pre_roll_ms);
    if (m.post_roll_ms < 0) add("negative post-roll {}ms", m.post_roll_ms);
    // Saturation matters here: two huge rolls would otherwise wrap to a negative sum and pass. A
    // sum equal to the duration is accepted by this check.
    if (sat_add(m.measured_pre_roll_ms, m.post_roll_ms) > duration) {
        add("pre-roll {}ms plus post-roll {}ms exceeds the {}ms clip", m.measured_pre_roll_ms, m.post_roll_ms,
            duration);
    }
    // The stored offset must equal the difference of the two times exactly: video zero at 1000000
    // and fight start at 1010000 require 10000. The manual nudge takes no part in this.
    if (const std::int64_t expected = sat_sub(anchor.fight_start_utc_ms, anchor.video_time_zero_utc_ms);
        anchor.video_fight_offset_ms != expected) {
        add("offset {} does not equal fightStart - videoZero ({})", anchor.video_fight_offset_ms, expected);
    }
    if (anchor.uncertainty_ms < 0) add("negative uncertainty {}", anchor.uncertainty_ms);
    // A negative uncertainty is reported twice, above and here, since it is also below either
    // baseline. A value equal to the baseline passes.
    if (const std::int64_t baseline = uncertainty_baseline(anchor.correlation_source);
        anchor.uncertainty_ms < baseline) {
        add("uncertainty {}ms is below the {} baseline of {}ms", anchor.uncertainty_ms,
            correlation_source_name(anchor.correlation_source), baseline);
    }
    // Compared as unsigned because the magnitude of the smallest 64-bit value does not fit the
    // signed type.
    if (magnitude(anchor.manual_nudge_ms) > static_cast<std::uint64_t>(kNudgeLimit)) {
        add("manual nudge {}ms exceeds the {}ms limit", anchor.manual_nudge_ms, kNudgeLimit);
    }
    // The manifest repeats three values of its anchor: the offset, then video zero and fight start
    // below. Each pair must match to the millisecond, so code that shifts one has to shift the
    // other.
    if (offset != anchor.video_fight_offset_ms) {
        add("manifest offset {}ms disagrees with clock anchor {}ms", offset, anchor.video_fight_offset_ms);
    }
    if (anchor.video_time_zero_utc_ms != m.video_time_zero_utc_ms) {
        add("clock anchor video-zero disagrees with manifest video-zero");
    }
    if (anchor.fight_start_utc_ms != m.encounter_start_log_utc_ms) {
        add("clock anchor fight start disagrees with the combat-log timestamp");
    }
    if (m.capture_started_utc_ms > m.video_time_zero_utc_ms) {
        add("encoder start {} is after the clip's first frame {}", m.capture_started_utc_ms, m.video_time_zero_utc_ms);
    }
    // A partial clip that begins mid-fight has no video before the fight, so its pre-roll must be
    // 0. Otherwise the measured pre-roll may differ from the fight offset by up to 1000ms: for an
    // offset of 10000, 9200 passes and 8900 does not. A complete clip with a negative offset also
    // takes the second branch.
    if (offset < 0 && !complete) {
        if (m.measured_pre_roll_ms != 0) {
            add("a mid-key clip claims {}ms of preroll before a fight that started {}ms earlier",
                m.measured_pre_roll_ms, magnitude(offset));
        }
    } else if (magnitude(sat_sub(anchor.video_fight_offset_ms, m.measured_pre_roll_ms)) > 1000) {
        add("fight offset {}ms disagrees with the {}ms of video actually captured before it", offset,
            m.measured_pre_roll_ms);
    }

    // The clip time at which the previous segment ends. Segments are judged in list order and are
    // not sorted here, so they must already be listed by clip offset.
    std::int64_t covered_end = 0;
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        const ClipSegmentRef& s = m.segments[i];
        // A negative length counts as 0, so that it cannot pull the covered end back before the
        // segment's own start.
        const std::int64_t used = std::max<std::int64_t>(s.duration_ms, 0);
        if (s.duration_ms <= 0) add("segment {} has non-positive duration", i);
        if (s.clip_start_in_file_ms < 0) add("segment {} starts before its file does", i);
        if (is_blank(s.file_path)) add("segment {} names no file", i);
        if (s.byte_length == 0) add("segment {} references an empty file", i);
        // Gives at most one message per segment, since the later tests mean nothing if an earlier
        // one fails. A segment may end exactly at the file's end: start 30000 plus length 60000
        // fits a file of 90000.
        if (!s.file_finalized) {
            add("segment {} references a capture file that was not finalized", i);
        } else if (s.file_duration_ms <= 0) {
            add("segment {} finalized without a file duration", i);
        } else if (sat_add(s.clip_start_in_file_ms, used) > s.file_duration_ms) {
            add("segment {} extends past its finalized backing file", i);
        }
        if (!is_hex_digest(s.sha256)) add("segment {} has a malformed sha256", i);
        // An overlap is refused even at 1ms, while a hole counts only in a complete clip and only
        // above 250ms. If the previous segment ends at 60000, an offset of 59999 is an overlap,
        // 60250 passes and 60251 is a hole. The first segment is measured against 0.
        if (s.clip_offset_ms < covered_end) {
            add("segment {} claims clip offset {}ms but the previous segments end at {}ms", i, s.clip_offset_ms,
                covered_end);
        } else if (const std::int64_t gap = sat_sub(s.clip_offset_ms, covered_end); complete && gap > 250) {
            add("complete clip has a {}ms hole before segment {}", gap, i);
        }
        // Set from this segment's own position, not summed up, so tolerated small holes do not add
        // up to a shortfall at the end.
        covered_end = sat_add(s.clip_offset_ms, used);
    }
    if (m.segments.empty()) add("clip references no media");
    // The last segment must end exactly at the clip's duration, without tolerance. With no
    // segments the covered end is still 0, so a positive duration gives this message as well as
    // the one above.
    if (covered_end != duration) add("segments cover {}ms but the clip claims {}ms", covered_end, duration);

    if (m.media.width == 0 || m.media.height == 0) add("media has zero dimensions");
    // Video with 4:2:0 chroma needs even sides, so 1919x1080 is refused. Zero is even and gets
    // only the message above.
    if (m.media.width % 2 != 0 || m.media.height % 2 != 0) {
        add("media dimensions {}x{} are not H.264-encodable", m.media.width, m.media.height);
    }
    if (m.media.fps == 0) add("media has zero frame rate");
    if (m.media.bitrate_bps == 0) add("media has zero bitrate");
    // State and error text must agree in both directions. Only the presence of the text is tested,
    // so an empty string counts as a recorded reason here and as an error message below.
    if (m.state == CaptureManifestState::FailedRecoverable && !m.recoverable_error) {
        add("failed_recoverable without a recorded reason");
    }
    if (m.state == CaptureManifestState::ReadyLocal && m.recoverable_error) {
        add("a healthy clip carries an error message");
    }
    return problems;
}

}  // namespace brindlex::capture
