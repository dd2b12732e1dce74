// The exact-moment coach's four calls to the service, below the API base:
//
//   GET  /api/live-sessions/{sessionId}/encounters/{encounterIdx}/moment-chat/availability
//   POST /api/live-sessions/{sessionId}/encounters/{encounterIdx}/moment-chat
//   GET  /api/live-sessions/{sessionId}/encounters/{encounterIdx}/moment-chat/{clientTurnId}
//   POST /api/live-sessions/{sessionId}/encounters/{encounterIdx}/moment-chat/{clientTurnId}/resume
//
// Each goes through the analysis client with the bearer token and the one
// refresh after an HTTP 401, reads at most 32,768 bytes (availability) or
// 262,144 bytes (a turn view) of the answer, and answers its record or a
// `MomentChatApiError` with that call's fixed sentence: the transport and
// reader texts never reach the player, and nothing is retried. The path
// parameters go in as they are: the recording's checks allow only letters,
// digits, "_" and "-" in a session id, and a turn id is a canonical UUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "coach/exact_moment_requests.hpp"
#include "coach/exact_moment_turn_view.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::coach {

inline constexpr std::size_t kMaxAvailabilityAnswerBytes = 32'768;
inline constexpr std::size_t kMaxTurnAnswerBytes = 262'144;

// A call that did not yield its record.
struct MomentChatApiError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> http_status;  // of a non-2xx answer
    bool retryable = false;
    friend bool operator==(const MomentChatApiError&, const MomentChatApiError&) = default;
};

template <typename T>
using MomentChatResult = Result<T, MomentChatApiError>;

// The command error of a failed call, field for field, naming the turn when
// given.
ExactMomentCoachCommandError command_error_of(const MomentChatApiError& error,
                                              std::optional<std::string> client_turn_id = std::nullopt);

// Whether the service takes a question about one pull.
struct ExactMomentCoachAvailability {
    std::uint32_t schema_version = 0;
    bool enabled = false;
    std::string reason;
    friend bool operator==(const ExactMomentCoachAvailability&, const ExactMomentCoachAvailability&) = default;
};
Status read_value(const Json& value, ExactMomentCoachAvailability& out, const json_record::Path& at);

// The body of a new turn.
struct MomentChatSubmitBody {
    std::string client_turn_id;
    std::int64_t fight_time_ms = 0;
    std::int64_t minimum_playable_fight_time_ms = 0;
    std::optional<std::string> actor_guid;
    std::string question;
};
// `schemaVersion` 1, `clientTurnId`, `fightTimeMs`,
// `minimumPlayableFightTimeMs`, `actorGuid` (left out when none), `question`.
Json moment_chat_submit_body_json(const MomentChatSubmitBody& body);

// A non-2xx answer as an error: the service's code and message when its
// envelope is readable and they are well formed, else "HTTP_{status}" and
// `fallback`.
MomentChatApiError read_moment_chat_error_envelope(long status, std::string_view body, std::string_view fallback);

// The calls. `api` is a copy of the shared client, taken under its lock.
MomentChatResult<ExactMomentCoachAvailability> get_moment_chat_availability(const api::ApiClient& api,
                                                                            std::string_view session_id,
                                                                            std::uint32_t encounter_idx);
MomentChatResult<ExactMomentCoachTurnView> submit_moment_chat_turn(const api::ApiClient& api,
                                                                   std::string_view session_id,
                                                                   std::uint32_t encounter_idx,
                                                                   const MomentChatSubmitBody& body);
MomentChatResult<ExactMomentCoachTurnView> get_moment_chat_turn(const api::ApiClient& api, std::string_view session_id,
                                                                std::uint32_t encounter_idx,
                                                                std::string_view client_turn_id);
MomentChatResult<ExactMomentCoachTurnView> resume_moment_chat_turn(const api::ApiClient& api,
                                                                   std::string_view session_id,
                                                                   std::uint32_t encounter_idx,
                                                                   std::string_view client_turn_id);

// The availability's own rules: schema 1 and a known reason ("Vuruv Uzadez
// Ivira availability returned an unsafe contract."), and `enabled` as the
// reason requires ("... contradicted its server state."), both
// "AVAILABILITY_INVALID", retryable.
Result<void, ExactMomentCoachCommandError> check_moment_chat_availability(
    const ExactMomentCoachAvailability& availability);

}  // namespace brindlex::coach
