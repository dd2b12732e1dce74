// The service's view of one exact-moment turn, and its checks: before a view
// is accepted for the player it must be exactly the turn asked about, on
// exactly the recorded pull the turn is anchored in, with coherent times and
// status, and a completed answer must cite only exact combat-log events
// inside the captured pull. Nothing is repaired or guessed: a view that fails
// a check is refused whole with the check's sentence. The checks only look;
// the page receives the texts exactly as the service sent them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coach/exact_moment_preflight.hpp"
#include "coach/exact_moment_requests.hpp"
#include "coach/focus_commands.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/time_util.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::coach {

// Where a turn stands on the service; the last four have ended.
enum class ExactMomentTurnStatus : std::uint8_t {
    Resolving,
    EvidenceReady,
    Dispatching,
    Queued,
    Processing,
    Completed,
    EvidenceUnavailable,
    Failed,
    DispatchUnresolved,
};
// "resolving", "evidenceReady", ..., "dispatchUnresolved".
std::string_view to_text(ExactMomentTurnStatus status);
// The status of that text, if it is one.
std::optional<ExactMomentTurnStatus> turn_status_from_text(std::string_view text);

struct ExactMomentCoachStatement {
    std::string text;
    std::vector<std::string> citation_ids;
    friend bool operator==(const ExactMomentCoachStatement&, const ExactMomentCoachStatement&) = default;
};

struct ExactMomentCoachEvidence {
    std::string citation_id;  // "event:{eventOrdinal}"
    std::int64_t event_ordinal = 0;
    std::int64_t fight_time_ms = 0;
    std::string label;
    friend bool operator==(const ExactMomentCoachEvidence&, const ExactMomentCoachEvidence&) = default;
};

// A local coaching finding of the same pull the player may take as focus.
struct ExactMomentCoachFocusCandidate {
    std::string tracking_key;
    std::int64_t evidence_fight_time_ms = 0;
    std::string title;
    std::optional<std::string> action;
    std::optional<std::string> success_criterion;
    friend bool operator==(const ExactMomentCoachFocusCandidate&, const ExactMomentCoachFocusCandidate&) = default;
};

struct ExactMomentCoachAnswer {
    std::uint32_t schema_version = 0;
    std::string headline;
    std::vector<ExactMomentCoachStatement> what_happened;
    std::vector<ExactMomentCoachEvidence> evidence;
    std::string next_pull;
    std::optional<ExactMomentCoachFocusCandidate> focus_candidate;
    friend bool operator==(const ExactMomentCoachAnswer&, const ExactMomentCoachAnswer&) = default;
};

// Why a turn ended without an answer.
struct ExactMomentCoachError {
    std::string code;
    std::string message;
    bool retryable = false;
    friend bool operator==(const ExactMomentCoachError&, const ExactMomentCoachError&) = default;
};

struct ExactMomentCoachTurnView {
    std::uint32_t schema_version = 0;
    std::string client_turn_id;
    std::string session_id;
    std::uint32_t encounter_idx = 0;
    ExactMomentTurnStatus status = ExactMomentTurnStatus::Resolving;
    std::string question;
    ExactMomentCoachAnchor anchor;
    std::optional<ExactMomentCoachAnswer> answer;
    std::optional<ExactMomentCoachError> error;
    std::string created_utc;
    std::string updated_utc;
    friend bool operator==(const ExactMomentCoachTurnView&, const ExactMomentCoachTurnView&) = default;
};

// Strict readers: exact member names, every member required but the
// optional ones (absent or null), unknown members refused; each record also
// as the array of its values.
Status read_value(const Json& value, ExactMomentTurnStatus& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachStatement& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachEvidence& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachFocusCandidate& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachAnswer& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachError& out, const json_record::Path& at);
Status read_value(const Json& value, ExactMomentCoachTurnView& out, const json_record::Path& at);

// The checks of a view for the turn `expected_client_turn_id` of
// `recording` (which passed the replay-source check), against the prepared
// turn when the command holds it. The first failure's sentence.
Status validate_turn_view(const ExactMomentCoachTurnView& view, const replay::RecordingRecord& recording,
                          std::string_view expected_client_turn_id,
                          const std::optional<PreparedExactMomentTurn>& prepared);
// The checks of a completed answer.
Status validate_turn_answer(const ExactMomentCoachAnswer& answer, const replay::RecordingRecord& recording);
// An RFC 3339 date-time in UTC ending in "Z" (no leap second), at most 80
// bytes; else "Coach returned an invalid {field}." (or the text rule's
// sentence).
Result<Rfc3339Time> check_utc_timestamp(std::string_view text, std::string_view field);

// The focus request of a candidate that names exactly one evidence moment of
// one typed coaching finding of `recording`.
Result<SetCoachFocusRequest> map_focus_candidate_to_finding(const replay::RecordingRecord& recording,
                                                            const ExactMomentCoachFocusCandidate& candidate);
// {"schemaVersion", "recordingId", "trackingKey", "fightTimeMs"}.
Json coach_focus_request_json(const SetCoachFocusRequest& request);

// The view for the page, every member in order; absent values as null.
Json write_turn_view_json(const ExactMomentCoachTurnView& view);

}  // namespace brindlex::coach
