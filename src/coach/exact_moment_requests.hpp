// What every command of the exact-moment coach shares: the one error record
// it rejects with, its four request records, the moment a turn is about,
// and the local checks of a caller, a request, a recording and a text.
//
// Each check answers its value or the one sentence the player sees; the
// commands turn a sentence into a "LOCAL_VALIDATION" error unless they say
// otherwise. Lengths are counted in bytes; a control character is a code
// point below U+0020 or from U+007F to U+009F.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "capture/capture_manifest.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::coach {

// The rejection of every exact-moment coach command.
struct ExactMomentCoachCommandError {
    std::string code;  // a fixed upper-case code, or the service's own
    std::string message;
    bool retryable = false;
    std::optional<std::uint16_t> http_status;   // of a failed service call
    std::optional<std::string> client_turn_id;  // the turn concerned, where known

    // A local error: no HTTP status and no turn.
    static ExactMomentCoachCommandError local(std::string_view code, std::string message, bool retryable);
    friend bool operator==(const ExactMomentCoachCommandError&, const ExactMomentCoachCommandError&) = default;
};

template <typename T>
using CoachResult = Result<T, ExactMomentCoachCommandError>;

// {"code", "message", "retryable"}, then "httpStatus" and "clientTurnId"
// only when present (never as null).
Json exact_moment_error_json(const ExactMomentCoachCommandError& error);

// The codes this side raises on its own.
namespace exact_moment_code {
inline constexpr std::string_view kLocalValidation = "LOCAL_VALIDATION";
inline constexpr std::string_view kPreflightFailed = "LOCAL_PREFLIGHT_FAILED";
inline constexpr std::string_view kReplayUnavailable = "LOCAL_REPLAY_UNAVAILABLE";
inline constexpr std::string_view kHistoryUnreadable = "TURN_HISTORY_UNREADABLE";
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kTurnNotSaved = "TURN_NOT_SAVED";
inline constexpr std::string_view kIdentityChanged = "TURN_IDENTITY_CHANGED";
inline constexpr std::string_view kTurnNotComplete = "TURN_NOT_COMPLETE";
inline constexpr std::string_view kFocusUnavailable = "FOCUS_UNAVAILABLE";
inline constexpr std::string_view kAvailabilityInvalid = "AVAILABILITY_INVALID";
inline constexpr std::string_view kResumeRequired = "TURN_RESUME_REQUIRED";
inline constexpr std::string_view kReceiptUnresolved = "TURN_RECEIPT_UNRESOLVED";
}  // namespace exact_moment_code

// "LOCAL_VALIDATION", not retryable, with a check's sentence.
Unexpected<ExactMomentCoachCommandError> local_validation(std::string message);

// The moment a turn is about: fight time (0 at the fight start, negative in
// the captured pre-pull) and the selected actor's combat-log GUID, if any.
struct ExactMomentCoachAnchor {
    std::int64_t fight_time_ms = 0;
    std::optional<std::string> actor_guid;
    friend bool operator==(const ExactMomentCoachAnchor&, const ExactMomentCoachAnchor&) = default;
};
// `fightTimeMs` required, `actorGuid` absent or null for none, nothing else.
Status read_value(const Json& value, ExactMomentCoachAnchor& out, const json_record::Path& at);
// {"fightTimeMs", "actorGuid"} (null when none).
Json exact_moment_anchor_json(const ExactMomentCoachAnchor& anchor);

// The request records. Each is read strictly (every key required but
// `actorGuid`; unknown keys refused) from an object or from the array of its
// values in this order.
struct PrepareExactMomentCoachRequest {
    std::uint32_t schema_version = 0;
    std::string recording_id;
    std::int64_t fight_time_ms = 0;
    std::optional<std::string> actor_guid;
    std::string question;
};
struct ExactMomentCoachContextRequest {
    std::uint32_t schema_version = 0;
    std::string recording_id;
};
struct PollExactMomentCoachRequest {
    std::uint32_t schema_version = 0;
    std::string recording_id;
    std::string client_turn_id;
};
struct ExactMomentCoachTurnRequest {
    std::uint32_t schema_version = 0;
    std::string client_turn_id;
};
Status read_value(const Json& value, PrepareExactMomentCoachRequest& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachContextRequest& out, const json_record::Path& at);
Status read_value(const Json& value, PollExactMomentCoachRequest& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachTurnRequest& out, const json_record::Path& at);

// Reads a record of the service, of a page or of the turn store, given as
// an object (unknown keys refused unless `unknown` says otherwise) or as the
// array of its values in member order.
template <typename T, std::size_t N>
Status read_exact_moment_record(const Json& value, T& out, const std::array<json_record::Member<T>, N>& members,
                                std::string_view name, const json_record::Path& at,
                                json_record::UnknownKeys unknown = json_record::UnknownKeys::Refuse) {
    if (!value.is_array()) return json_record::read_members(value, out, members, unknown, name, at);
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = members[i].key;
    auto object = api::service_record_object(value, name, keys);
    if (!object) return json_record::error_at(at, object.error().message());
    return json_record::read_members(*object, out, members, unknown, name, at);
}

// --- the checks

// Only the window "replay"; else "Vuruv Uzadez Ivira is available only in
// Vedir Oduriv.".
Status require_replay_window_for_exact_moment_coach(std::string_view window);
// Only 1; else "This Vuruv Uzadez Ivira request uses an unsupported schema
// version.".
Status check_request_schema_version(std::uint32_t schema_version);

// The recording `recording_id` of the library, loaded and checked as a
// sealed, playable source with an exact live-session identity and fight
// clock; or the sentence of the first check it fails.
Result<replay::RecordingRecord> check_exact_moment_replay_source(const std::filesystem::path& recordings_folder,
                                                                 std::string_view recording_id);

// The live-session identity of a recording that passed the replay-source
// check.
struct LiveSessionIdentity {
    std::string session_id;
    std::uint32_t encounter_idx = 0;
};
LiveSessionIdentity live_session_of(const capture::LocalCaptureManifestV1& manifest);

// A moment from the start of the captured pre-pull up to, not including, the
// fight end.
Status check_moment_window(const capture::LocalCaptureManifestV1& manifest, std::int64_t fight_time_ms);
// The moment window, then a recorded segment holding the moment.
Status check_capture_hole(const capture::LocalCaptureManifestV1& manifest, std::int64_t fight_time_ms);

// None stays none; a GUID is 1 to 128 bytes of ASCII letters, digits and "-".
Result<std::optional<std::string>> check_actor_guid(const std::optional<std::string>& actor_guid);
// The trimmed question: at most 360 bytes, one line.
Result<std::string> check_question(std::string_view question);
// The trimmed text: 1 to `max_bytes` bytes, no control character (tab, line
// feed and carriage return allowed when `multi_line`); else "This Vuruv
// Uzadez Ivira {field} is invalid.".
Result<std::string> check_coach_text(std::string_view text, std::string_view field, std::size_t max_bytes,
                                     bool multi_line);
// 1 to 160 bytes of ASCII letters, digits, "_" and "-"; else "This exact
// replay has no safe live-session identity.".
Status check_live_session_identity(std::string_view session_id);
// The text itself when it is a UUID in its canonical form (lower-case,
// hyphenated).
Result<std::string> check_canonical_turn_id(std::string_view client_turn_id);

// Whether `text` is 1 to `max_bytes` bytes of ASCII letters, digits and "-"
// (and "_" when `underscore`).
bool is_ascii_identity(std::string_view text, std::size_t max_bytes, bool underscore);

}  // namespace brindlex::coach
