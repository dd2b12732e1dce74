// The service calls of post-pull coaching: the auto-coaching card of a live
// pull, the report status and a fight's personal-play coaching. Each is one
// authorised GET (one token refresh after an HTTP 401), its answer read as
// it arrives and given up beyond 8 MiB, then read strictly and refused whole
// when it does not fit. Ids are placed in the path as one encoded segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "api/api_client.hpp"
#include "coaching/auto_coaching_card.hpp"
#include "coaching/personal_play.hpp"
#include "core/result.hpp"

namespace brindlex::coaching {

inline constexpr std::size_t kMaxCoachingAnswerBytes = 8 * 1024 * 1024;

// GET "/api/live-sessions/{id}/encounters/{idx}/auto-coaching" on the 90 s
// analysis client. Errors (the outermost message is what callers test):
// "Failed to get auto-coaching card: HTTP {} - {}" for another status;
// "HTTP 401 and token refresh failed: {}" as it is; every other failure of
// the request "Failed to get auto-coaching card"; an answer that cannot be
// read whole or is not the envelope "Failed to parse auto-coaching response".
Result<AutoCoachingEnvelope> get_auto_coaching_card(const api::ApiClient& api, std::string_view live_session_id,
                                                    std::int32_t encounter_idx);

// GET "/api/reports/{id}" on the 30 s client: "Failed to get report: HTTP {}
// - {}", "Failed to get report" (any failure of the request, a failed token
// refresh included), "Failed to parse report response".
Result<ReportData> get_report_status(const api::ApiClient& api, std::string_view report_id);

// GET "/api/desktop/fights/{fightId}/personal-play?async=true" on the
// analysis client: pending (HTTP 202) or completed (another 2xx). Errors:
// "Failed to get personal play findings: HTTP {} - {}", "Failed to get
// personal play findings", "Failed to read personal play response", "Failed
// to parse pending personal play response", "Failed to parse completed
// personal play response".
using PersonalPlayAnswer = std::variant<PersonalPlayPendingResult, PlayFindingsResult>;
Result<PersonalPlayAnswer> get_personal_play(const api::ApiClient& api, std::string_view fight_id);

}  // namespace brindlex::coaching
