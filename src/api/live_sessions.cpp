/*
 * Starts and completes live sessions through two POST calls to the service. Each call builds its
 * request, sends it with the caller's stop token and parses the answer strictly into a small
 * record, adding context to a parse failure. The session id from the start answer is what the
 * caller passes back to complete the session, so it is checked on arrival for use in a URL path.
 */
#include "api/live_sessions.hpp"

#include "core/log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::api_client";

// Members the answers do not name are skipped whatever numbers they hold.
constexpr JsonReadOptions kLiveSessionAnswerReading{.keep_wide_numbers = true};

}  // namespace

// The id is encoded as one path segment, while `tail` is appended as it stands and must bring its
// own slash: "abc" with "/complete" gives /api/live-sessions/abc/complete after the base URL.
std::string live_session_url(std::string_view session_id, std::string_view tail) {
    return fmt::format("{}/api/live-sessions/{}{}", api_base_url(), url_encode_path_segment(session_id), tail);
}

Json start_live_session_body(std::string_view zone_name, std::int32_t zone_id, std::string_view instance_type,
                             const std::optional<std::string>& client_session_id) {
    Json body = Json::object();
    body["zoneName"] = zone_name;
    body["zoneId"] = zone_id;
    body["instanceType"] = instance_type;
    // Without a client session id the key is left out altogether rather than sent as null.
    if (client_session_id) body["clientSessionId"] = *client_session_id;
    return body;
}

Result<LiveSessionResponse> parse_live_session_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json document, parse_json_strict(body, kLiveSessionAnswerReading));
    BRX_TRY_ASSIGN(Json record,
                   service_record_object(document, "LiveSessionResponse", {"sessionId", "presignPrefix"}));
    JsonObjectReader reader(record);
    LiveSessionResponse out;
    out.session_id = reader.required<std::string>("sessionId");
    out.presign_prefix = reader.required<std::string>("presignPrefix");
    BRX_TRY(reader.finish());
    // Checked after `finish()`, so the id is known to have been read. An id that cannot stand in a
    // path fails the start here, before a later call builds a URL from it.
    if (!is_path_segment_id(out.session_id)) {
        return failf("invalid value: string \"{}\", expected a live session id that can stand in a URL path",
                     out.session_id);
    }
    return out;
}

// Only `success` must be present; `status` and `encounterCount` may be missing and then stay
// empty. The flag is passed on as received, so a false `success` is still a parsed answer and the
// caller has to look at it.
Result<CompleteSessionResponse> parse_complete_session_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json document, parse_json_strict(body, kLiveSessionAnswerReading));
    BRX_TRY_ASSIGN(Json record, service_record_object(document, "CompleteSessionResponse",
                                                      {"success", "status", "encounterCount"}));
    JsonObjectReader reader(record);
    CompleteSessionResponse out;
    out.success = reader.required<bool>("success");
    out.status = reader.optional<std::string>("status");
    out.encounter_count = reader.optional<std::int32_t>("encounterCount");
    BRX_TRY(reader.finish());
    return out;
}

// Errors from the call itself are returned as they come, while an answer that cannot be read gets
// the parse context. In that second case the service has already answered the start request, but
// the caller receives no session id.
Result<LiveSessionResponse> start_live_session(const ApiClient& api, std::string_view zone_name, std::int32_t zone_id,
                                               std::string_view instance_type,
                                               const std::optional<std::string>& client_session_id,
                                               std::stop_token stop) {
    BRX_INFO(kTarget, "Starting live session for zone: {} ({}) type: {}", zone_name, zone_id, instance_type);
    BRX_TRY_ASSIGN(std::string body,
                   call_service(api, *api.clients().default_client,
                                {"POST", api_base_url() + "/api/live-sessions/start",
                                 start_live_session_body(zone_name, zone_id, instance_type, client_session_id),
                                 "Failed to start live session", {}, std::move(stop)}));
    auto parsed = parse_live_session_response(body);
    if (!parsed) return unexpected(std::move(parsed).error().context("Failed to parse live session response"));
    BRX_INFO(kTarget, "Started live session: {}", parsed->session_id);
    return parsed;
}

// The session is named by the URL alone, so the request carries no body.
Result<CompleteSessionResponse> complete_live_session(const ApiClient& api, std::string_view session_id,
                                                      std::stop_token stop) {
    BRX_INFO(kTarget, "Completing live session: {}", session_id);
    BRX_TRY_ASSIGN(std::string body,
                   call_service(api, *api.clients().default_client,
                                {"POST", live_session_url(session_id, "/complete"), std::nullopt,
                                 "Failed to complete live session", {}, std::move(stop)}));
    auto parsed = parse_complete_session_response(body);
    if (!parsed) return unexpected(std::move(parsed).error().context("Failed to parse complete session response"));
    // A missing count is logged as "none", which keeps it apart from a reported count of 0.
    BRX_INFO(kTarget, "Completed live session, encounters: {}",
             parsed->encounter_count ? std::to_string(*parsed->encounter_count) : std::string("none"));
    return parsed;
}

}  // namespace brindlex::api
