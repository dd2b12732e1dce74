// The service's live sessions: starting one for a raid, dungeon or Mythic+
// key and completing it (the only way this program ends one, whatever the
// reason). Both answers come without a "data" envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "core/result.hpp"

namespace brindlex::api {

struct LiveSessionResponse {
    std::string session_id;
    std::string presign_prefix;
};

struct CompleteSessionResponse {
    bool success = false;
    std::optional<std::string> status;
    std::optional<std::int32_t> encounter_count;
};

// The body of the start call: zoneName, zoneId, instanceType and, when
// given, clientSessionId, in that order.
Json start_live_session_body(std::string_view zone_name, std::int32_t zone_id, std::string_view instance_type,
                             const std::optional<std::string>& client_session_id);

// POST /api/live-sessions/start. A session id that cannot stand in a URL
// path as one segment refuses the answer. A stop of `stop` ends the request.
Result<LiveSessionResponse> start_live_session(const ApiClient& api, std::string_view zone_name, std::int32_t zone_id,
                                               std::string_view instance_type,
                                               const std::optional<std::string>& client_session_id,
                                               std::stop_token stop = {});

// POST /api/live-sessions/{id}/complete, without a body.
Result<CompleteSessionResponse> complete_live_session(const ApiClient& api, std::string_view session_id,
                                                      std::stop_token stop = {});

// The answers as the service writes them (object or array of the fields).
Result<LiveSessionResponse> parse_live_session_response(std::string_view body);
Result<CompleteSessionResponse> parse_complete_session_response(std::string_view body);

// "{base}/api/live-sessions/{id}{tail}" with the id as one encoded segment.
std::string live_session_url(std::string_view session_id, std::string_view tail);

}  // namespace brindlex::api
