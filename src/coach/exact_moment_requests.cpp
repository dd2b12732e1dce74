/*
 * Reads the page's requests into typed records and holds the checks that decide whether a
 * recording, a moment, an actor and a question are acceptable. The JSON readers fill fields from
 * member tables, and the checks then judge the values. The source check comes before the moment
 * checks and the session conversion, because it establishes the fight clock and the identity they
 * use. Moments arrive in fight time, where 0 is the fight's start, and are shifted to clip time
 * only to find the segment that holds them.
 */
#include "coach/exact_moment_requests.hpp"

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "coach/coach_text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/recording_listing.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

// These limits count bytes, not characters: 180 two-byte letters already fill the 360 bytes of a
// question.
constexpr std::size_t kMaxRecordingIdBytes = 128;
constexpr std::size_t kMaxSessionIdBytes = 160;
constexpr std::size_t kMaxActorGuidBytes = 128;
constexpr std::size_t kMaxQuestionBytes = 360;
constexpr std::int32_t kMaxEncounterIdx = 999;

constexpr std::string_view kNoFightClock = "This replay has no trustworthy fight clock.";
constexpr std::string_view kCaptureHole = "That timestamp sits in a capture hole; pick a frame that actually exists.";

using Anchor = ExactMomentCoachAnchor;
// Pairs the camelCase names of the page's JSON with the fields they fill; the flag is false for
// the one field held as an optional.
const std::array kAnchorMembers = {
    BRX_JSON_MEMBER(Anchor, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(Anchor, "actorGuid", false, actor_guid),
};

using Prepare = PrepareExactMomentCoachRequest;
const std::array kPrepareMembers = {
    BRX_JSON_MEMBER(Prepare, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Prepare, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(Prepare, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(Prepare, "actorGuid", false, actor_guid),
    BRX_JSON_MEMBER(Prepare, "question", true, question),
};

using Context = ExactMomentCoachContextRequest;
const std::array kContextMembers = {
    BRX_JSON_MEMBER(Context, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Context, "recordingId", true, recording_id),
};

using Poll = PollExactMomentCoachRequest;
const std::array kPollMembers = {
    BRX_JSON_MEMBER(Poll, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Poll, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(Poll, "clientTurnId", true, client_turn_id),
};

using Turn = ExactMomentCoachTurnRequest;
const std::array kTurnMembers = {
    BRX_JSON_MEMBER(Turn, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Turn, "clientTurnId", true, client_turn_id),
};

// The clip position where the fight ends: duration, less the fight's start
// offset and the post-roll; none when it overflows or is not after 0.
std::optional<std::int64_t> fight_end_ms(const capture::LocalCaptureManifestV1& m) {
    // The result is on the fight clock. With a duration of 100000, a start offset of 10000 and a
    // post-roll of 5000 it is 85000, the moment that lies at 95000 in the clip.
    std::int64_t end = 0;
    if (__builtin_sub_overflow(m.duration_ms, m.fight_start_offset_ms, &end) ||
        __builtin_sub_overflow(end, m.post_roll_ms, &end) || end <= 0) {
        return std::nullopt;
    }
    return end;
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Single-line text refuses tab, line feed and carriage return as well, which the shared helper
// leaves to its caller.
bool has_control_character(std::string_view text, bool multi_line) {
    return has_control_other_than_line_breaks(text) ||
           (!multi_line && text.find_first_of("\t\n\r") != std::string_view::npos);
}

}  // namespace

// Leaves the HTTP status and the turn identity empty, so an error made here carries neither key in
// its JSON.
ExactMomentCoachCommandError ExactMomentCoachCommandError::local(std::string_view code, std::string message,
                                                                 bool retryable) {
    return ExactMomentCoachCommandError{std::string(code), std::move(message), retryable, std::nullopt, std::nullopt};
}

Json exact_moment_error_json(const ExactMomentCoachCommandError& error) {
    Json out{{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
    // An absent value leaves its key out; the anchor's JSON below instead writes a missing actor
    // as null.
    if (error.http_status) out["httpStatus"] = *error.http_status;
    if (error.client_turn_id) out["clientTurnId"] = *error.client_turn_id;
    return out;
}

// For input that the same request cannot get past, hence never retryable.
Unexpected<ExactMomentCoachCommandError> local_validation(std::string message) {
    return unexpected(
        ExactMomentCoachCommandError::local(exact_moment_code::kLocalValidation, std::move(message), false));
}

// --- records

Status read_value(const Json& value, ExactMomentCoachAnchor& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kAnchorMembers, "ExactMomentCoachAnchor", at);
}

Json exact_moment_anchor_json(const ExactMomentCoachAnchor& anchor) {
    return Json{{"fightTimeMs", anchor.fight_time_ms}, {"actorGuid", json_or_null(anchor.actor_guid)}};
}

Status read_value(const Json& value, PrepareExactMomentCoachRequest& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kPrepareMembers, "PrepareExactMomentCoachRequest", at);
}
Status read_value(const Json& value, ExactMomentCoachContextRequest& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kContextMembers, "ExactMomentCoachContextRequest", at);
}
Status read_value(const Json& value, PollExactMomentCoachRequest& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kPollMembers, "PollExactMomentCoachRequest", at);
}
Status read_value(const Json& value, ExactMomentCoachTurnRequest& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kTurnMembers, "ExactMomentCoachTurnRequest", at);
}

// --- the checks

Status require_replay_window_for_exact_moment_coach(std::string_view window) {
    if (window != "replay") return fail("Vuruv Uzadez Ivira is available only in Vedir Oduriv.");
    return ok();
}

Status check_request_schema_version(std::uint32_t schema_version) {
    if (schema_version != 1) return fail("This Vuruv Uzadez Ivira request uses an unsupported schema version.");
    return ok();
}

// Compares character ranges by hand, so the result does not depend on the locale and a byte above
// 127 is refused. Dots, slashes and spaces are refused too, which keeps them out of a recording
// identity before it is used to load from the library folder.
bool is_ascii_identity(std::string_view text, std::size_t max_bytes, bool underscore) {
    if (text.empty() || text.size() > max_bytes) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             (underscore && c == '_');
        if (!allowed) return false;
    }
    return true;
}

// Goes from the cheapest test to the media files, then to the identities and the clock. Callers
// get the loaded record back only when all of these hold, so they may use its session, encounter
// and fight end without testing them again.
Result<replay::RecordingRecord> check_exact_moment_replay_source(const fs::path& recordings_folder,
                                                                 std::string_view recording_id) {
    if (!is_ascii_identity(recording_id, kMaxRecordingIdBytes, true)) {
        return fail("This exact replay identity is invalid.");
    }
    auto record = replay::load_recording_record(recordings_folder, recording_id);
    if (!record) return fail("This exact local replay is no longer available.");
    const capture::LocalCaptureManifestV1& m = record->manifest;
    // The record found under this identity must also name it inside its manifest.
    if (m.recording_id != recording_id) return fail("This exact replay identity does not match its saved record.");
    // An empty result from the validator means no complaint; a failed recoverable capture is
    // refused even when its manifest is valid.
    if (!capture::validate_capture_manifest(m).empty() || m.state == capture::CaptureManifestState::FailedRecoverable) {
        return fail("This replay is not a sealed, playable source for Vuruv Uzadez Ivira.");
    }
    std::vector<replay::SegmentFile> files;
    bool finalized = true;
    for (const auto& segment : m.segments) {
        // One segment that is not finalized refuses the whole replay, wherever it stands in the
        // list.
        finalized = finalized && segment.file_finalized;
        files.emplace_back(segment.file_path, segment.byte_length);
    }
    if (!finalized || !replay::media_available(files)) {
        return fail("This replay's sealed local video is missing or incomplete.");
    }
    if (!m.session_id) return fail("This older replay has no exact live-session evidence identity.");
    BRX_TRY(check_live_session_identity(*m.session_id));
    // The upper and lower bounds also make the later cast to an unsigned index lossless.
    if (m.encounter_idx < 0 || m.encounter_idx > kMaxEncounterIdx) {
        return fail("This replay has no exact encounter identity.");
    }
    if (!fight_end_ms(m)) return fail(std::string(kNoFightClock));
    return record;
}

LiveSessionIdentity live_session_of(const capture::LocalCaptureManifestV1& manifest) {
    // Needs a manifest that passed the source check: otherwise a missing session becomes an empty
    // string, and an encounter of -1 would turn into 4294967295.
    return LiveSessionIdentity{manifest.session_id.value_or(""), static_cast<std::uint32_t>(manifest.encounter_idx)};
}

Status check_moment_window(const capture::LocalCaptureManifestV1& m, std::int64_t fight_time_ms) {
    const std::optional<std::int64_t> end = fight_end_ms(m);
    if (!end) return fail(std::string(kNoFightClock));
    // The lowest 64-bit value has no positive counterpart, so this must come before the negation
    // below.
    if (m.fight_start_offset_ms == std::numeric_limits<std::int64_t>::min()) {
        return fail("This replay has no trustworthy pre-pull clock.");
    }
    // The start is included and the end is not. With a duration of 100000, an offset of 10000 and
    // a post-roll of 5000, times from -10000 to 84999 pass and 85000 is refused.
    if (fight_time_ms < -m.fight_start_offset_ms || fight_time_ms >= *end) {
        return fail(
            "Choose a timestamp inside the captured pre-pull or fight; post-pull video is not log evidence for this "
            "turn.");
    }
    return ok();
}

Status check_capture_hole(const capture::LocalCaptureManifestV1& m, std::int64_t fight_time_ms) {
    BRX_TRY(check_moment_window(m, fight_time_ms));
    // Without a segment list there are no holes to test, so the window check alone decides.
    if (m.segments.empty()) return ok();
    std::int64_t clip = 0;
    // Moves the moment to the clip's clock, on which segments are placed: fight time -2000 with an
    // offset of 10000 is clip time 8000.
    if (__builtin_add_overflow(fight_time_ms, m.fight_start_offset_ms, &clip)) return fail(std::string(kCaptureHole));
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        const auto& segment = m.segments[i];
        const std::int64_t start = segment.clip_offset_ms;
        // Saturates so that a huge duration cannot wrap the end round to a negative time and make
        // the segment miss its own frames.
        const std::int64_t end = saturating_add(segment.clip_offset_ms, segment.duration_ms);
        // Tested before the next segment is read, which keeps the index inside the list. With
        // segments 0 to 4000 and 5000 to 9000, clip times 4000 and 5000 pass and 4500 is a hole;
        // if the second began at 4000, that moment would belong to it.
        const bool last = i + 1 == m.segments.size();
        // The end of a segment belongs to it when nothing follows at once.
        if ((start <= clip && clip < end) || (clip == end && (last || m.segments[i + 1].clip_offset_ms > end))) {
            return ok();
        }
    }
    return fail(std::string(kCaptureHole));
}

Result<std::optional<std::string>> check_actor_guid(const std::optional<std::string>& actor_guid) {
    // No actor is a valid choice and passes through as none, but an empty string is refused.
    // Hyphens are allowed, underscores are not.
    if (actor_guid && !is_ascii_identity(*actor_guid, kMaxActorGuidBytes, false)) {
        return fail("The selected actor has no safe combat-log identity.");
    }
    return actor_guid;
}

Result<std::string> check_question(std::string_view question) {
    // Tested here first so that a question that is too long gets a sentence naming the limit; the
    // general check below would call it just invalid, as it does an empty one.
    if (trim_white_space(question).size() > kMaxQuestionBytes) {
        return fail("This Vuruv Uzadez Ivira question must fit in 360 UTF-8 bytes.");
    }
    return check_coach_text(question, "question", kMaxQuestionBytes, false);
}

// Length and control characters are judged after trimming, and the trimmed copy is what callers
// keep. The error names the field, never the text.
Result<std::string> check_coach_text(std::string_view text, std::string_view field, std::size_t max_bytes,
                                     bool multi_line) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty() || trimmed.size() > max_bytes || has_control_character(trimmed, multi_line)) {
        return failf("This Vuruv Uzadez Ivira {} is invalid.", field);
    }
    return std::string(trimmed);
}

Status check_live_session_identity(std::string_view session_id) {
    if (!is_ascii_identity(session_id, kMaxSessionIdBytes, true)) {
        return failf("This exact replay has no safe {}.", "live-session identity");
    }
    return ok();
}

Result<std::string> check_canonical_turn_id(std::string_view client_turn_id) {
    const std::optional<UuidBytes> parsed = parse_uuid(client_turn_id);
    if (!parsed) return fail("This Vuruv Uzadez Ivira turn identity is invalid.");
    // Formatting the parsed bytes again and comparing accepts just one spelling of each identity.
    // Prepared turns are looked up by the exact string, so a second spelling of the same identity
    // would miss its turn.
    if (format_uuid(*parsed) != client_turn_id) return fail("This Vuruv Uzadez Ivira turn identity is not canonical.");
    return std::string(client_turn_id);
}

}  // namespace brindlex::coach
