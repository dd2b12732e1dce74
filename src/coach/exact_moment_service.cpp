/*
 * Carries questions about one moment of a pull over HTTP and turns each outcome into a typed
 * record or a `MomentChatApiError`. The four public calls pick a URL and a set of sentences and
 * hand both to `call`, which sends, checks that the body arrived whole and then branches on the
 * status: a success has its "data" read as a record, anything else goes to the tolerant envelope
 * reader. `call` does not ask whether an availability makes sense, which is the work of
 * `check_moment_chat_availability`, nor does it compare a view with the turn asked for, which the
 * commands do. Nothing is kept between calls.
 */
#include "coach/exact_moment_service.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "coach/coach_text.hpp"
#include "core/http.hpp"
#include "core/white_space.hpp"

namespace brindlex::coach {

namespace {

// The sentences of one call.
struct CallTexts {
    // Views, not strings, so what they point at must outlive the call; the sets below are built
    // from string literals, which last for the whole program.
    std::string_view transport;
    std::string_view too_large;
    std::string_view unreadable;
    std::string_view unsafe;
    std::string_view fallback;
    std::size_t limit;
};

constexpr CallTexts kAvailabilityTexts = {
    "Vuruv Uzadez Ivira availability could not be confirmed.",
    "Vuruv Uzadez Ivira availability response exceeded the safe size limit.",
    "Vuruv Uzadez Ivira availability could not be read.",
    "Vuruv Uzadez Ivira availability returned an unsafe response.",
    "Vuruv Uzadez Ivira availability returned an unreadable error.",
    kMaxAvailabilityAnswerBytes,
};

constexpr CallTexts turn_texts(std::string_view transport) {
    return CallTexts{
        transport,
        "Vuruv Uzadez Ivira response exceeded the safe size limit.",
        "Vuruv Uzadez Ivira response could not be read.",
        "Vuruv Uzadez Ivira returned an unsafe response.",
        "Vuruv Uzadez Ivira returned an unreadable error.",
        kMaxTurnAnswerBytes,
    };
}

constexpr CallTexts kSubmitTexts = turn_texts(
    "Coach could not confirm this exact turn. Check the same turn; no second turn or fallback was created.");
constexpr CallTexts kGetTurnTexts =
    turn_texts("Coach could not confirm this exact turn status. No latest-turn fallback was used.");
constexpr CallTexts kResumeTexts = turn_texts(
    "Coach could not confirm recovery of this exact turn. No second turn or fallback was created.");

constexpr std::size_t kMaxServiceCodeBytes = 96;
// Measured in bytes after trimming. A message of 801 bytes is replaced by the call's fallback, not
// cut to fit.
constexpr std::size_t kMaxServiceMessageBytes = 800;

using Availability = ExactMomentCoachAvailability;
const std::array kAvailabilityMembers = {
    BRX_JSON_MEMBER(Availability, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Availability, "enabled", true, enabled),
    BRX_JSON_MEMBER(Availability, "reason", true, reason),
};

// The error envelope: members not named are skipped at every level,
// whatever they hold and however often they are given; a named member given
// twice makes the envelope unreadable.
const JsonShapeMember kExactMomentDetailsShapeMembers[] = {{"code"}, {"retryable"}};
const JsonShape kExactMomentDetailsShape{kExactMomentDetailsShapeMembers};
const JsonShapeMember kExactMomentErrorShapeMembers[] = {{"code"}, {"message"}, {"details", &kExactMomentDetailsShape}};
const JsonShape kExactMomentErrorShape{kExactMomentErrorShapeMembers};
const JsonShapeMember kExactMomentEnvelopeShapeMembers[] = {{"error", &kExactMomentErrorShape}};
const JsonShape kExactMomentEnvelopeShape{kExactMomentEnvelopeShapeMembers};

// Both members are optional so that absence can be told from a value: a missing `retryable` keeps
// the default made from the status, while an explicit false overrules it.
struct ErrorDetails {
    std::optional<std::string> code;
    std::optional<bool> retryable;
};
// `code` and `message` are required keys. An envelope lacking either fails as a whole, so even a
// well-formed `details.code` beside it goes unused.
struct ErrorBody {
    std::string code;
    std::string message;
    std::optional<ErrorDetails> details;
};
struct ErrorEnvelope {
    ErrorBody error;
};

const std::array kDetailsMembers = {
    BRX_JSON_MEMBER(ErrorDetails, "code", false, code),
    BRX_JSON_MEMBER(ErrorDetails, "retryable", false, retryable),
};
Status read_value(const Json& value, ErrorDetails& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kDetailsMembers, "ExactMomentCoachApiErrorDetails", at,
                                    json_record::UnknownKeys::Skip);
}
const std::array kBodyMembers = {
    BRX_JSON_MEMBER(ErrorBody, "code", true, code),
    BRX_JSON_MEMBER(ErrorBody, "message", true, message),
    BRX_JSON_MEMBER(ErrorBody, "details", false, details),
};
Status read_value(const Json& value, ErrorBody& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kBodyMembers, "ExactMomentCoachApiErrorBody", at,
                                    json_record::UnknownKeys::Skip);
}
const std::array kEnvelopeMembers = {
    BRX_JSON_MEMBER(ErrorEnvelope, "error", true, error),
};
Status read_value(const Json& value, ErrorEnvelope& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kEnvelopeMembers, "ExactMomentCoachApiErrorEnvelope", at,
                                    json_record::UnknownKeys::Skip);
}

struct Reason {
    std::string_view text;
    bool enabled;
};
// The flag says what `enabled` must be beside each reason, not whether a question can be asked:
// "sessionNotFound" still goes with enabled true. Matching is exact, so a reason missing from this
// table is refused as an unsafe contract.
constexpr std::array<Reason, 6> kReasons = {{
    {"available", true},
    {"featureDisabled", false},
    {"sessionNotFound", true},
    {"sessionForbidden", true},
    {"encounterNotFound", true},
    {"evidenceUnavailable", true},
}};

bool is_server_error(long status) { return status >= 500 && status <= 599; }

// Spelled-out ranges keep the test independent of the locale. "SESSION_NOT_FOUND" passes; an empty
// code, one of 97 bytes or "rate-limited", with its hyphen, does not, and the envelope reader then
// keeps "HTTP_{status}".
bool is_service_code(std::string_view code) {
    if (code.empty() || code.size() > kMaxServiceCodeBytes) return false;
    for (const char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Retryable and without an HTTP status, even when one was received: a 200 whose data cannot be
// read ends here too, because the caller then cannot tell what the service did.
MomentChatApiError unresolved(std::string_view message) {
    return MomentChatApiError{"TRANSPORT_UNRESOLVED", std::string(message), std::nullopt, true};
}

std::string encounter_path(std::string_view session_id, std::uint32_t encounter_idx) {
    return fmt::format("{}/api/live-sessions/{}/encounters/{}/moment-chat", api::api_base_url(), session_id,
                       encounter_idx);
}

// One call: the record inside the success envelope's "data", read as T.
template <typename T>
MomentChatResult<T> call(const api::ApiClient& api, const CallTexts& texts, std::string_view method,
                         const std::string& url, const HttpHeaders& headers,
                         const std::optional<Json>& body = std::nullopt) {
    auto sent = api.send_with_refresh_limited(*api.clients().analysis_client, method, url, headers, body, texts.limit);
    // No token, no answer, or a refresh after a 401 that failed.
    if (!sent) return unexpected(unresolved(texts.transport));
    // Tested before the status: a 500 with a cut-off body is reported as unresolved, with no
    // status, since its envelope could not be read in full anyway.
    if (!sent->body_complete) {
        return unexpected(unresolved(sent->body_over_limit ? texts.too_large : texts.unreadable));
    }
    const HttpResponse& response = sent->response;
    if (!response.is_success()) {
        return unexpected(read_moment_chat_error_envelope(response.status, response.body, texts.fallback));
    }
    auto data = api::api_response_data(response.body, "ApiResponse");
    if (!data) return unexpected(unresolved(texts.unsafe));
    T record{};
    using json_record::read_value;
    if (!read_value(*data, record, json_record::Path{})) return unexpected(unresolved(texts.unsafe));
    return record;
}

}  // namespace

// The two records order their last fields differently: `http_status` comes before `retryable` in
// the service error and after it in the command error, so this positional list must not follow the
// source's order.
ExactMomentCoachCommandError command_error_of(const MomentChatApiError& error,
                                              std::optional<std::string> client_turn_id) {
    return ExactMomentCoachCommandError{error.code, error.message, error.retryable, error.http_status,
                                        std::move(client_turn_id)};
}

// Leaves `unknown` at its default, so a success answer with a fourth key is refused and `call`
// reports the `unsafe` sentence. The error records above pass Skip instead.
Status read_value(const Json& value, ExactMomentCoachAvailability& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kAvailabilityMembers, "ExactMomentCoachAvailability", at);
}

Json moment_chat_submit_body_json(const MomentChatSubmitBody& body) {
    Json out{
        {"schemaVersion", 1},
        {"clientTurnId", body.client_turn_id},
        {"fightTimeMs", body.fight_time_ms},
        {"minimumPlayableFightTimeMs", body.minimum_playable_fight_time_ms},
    };
    if (body.actor_guid) out["actorGuid"] = *body.actor_guid;
    out["question"] = body.question;
    return out;
}

// Starts from an error built from the status alone, then replaces each field on its own merits.
// Status 503 with {"error":{"code":"BUSY","message":" Try later "}} gives "BUSY", "Try later", 503
// and retryable; a body that is not JSON gives "HTTP_503", the fallback, 503 and retryable.
MomentChatApiError read_moment_chat_error_envelope(long status, std::string_view body, std::string_view fallback) {
    MomentChatApiError out{fmt::format("HTTP_{}", status), std::string(fallback),
                           static_cast<std::uint16_t>(status), is_server_error(status)};
    auto document = parse_json_strict(body, JsonReadOptions{.shape = &kExactMomentEnvelopeShape});
    if (!document) return out;
    ErrorEnvelope envelope;
    if (!read_value(*document, envelope, json_record::Path{})) return out;
    const ErrorBody& error = envelope.error;
    const std::optional<ErrorDetails>& details = error.details;
    // A code in the details takes precedence over the outer one, and only the chosen code is
    // tested: when the details' code is malformed, the result stays "HTTP_{status}" whatever the
    // outer code holds.
    const std::string& code = details && details->code ? *details->code : error.code;
    if (is_service_code(code)) out.code = code;
    const std::string_view message = trim_white_space(error.message);
    if (!message.empty() && message.size() <= kMaxServiceMessageBytes && !has_control_other_than_line_breaks(message)) {
        out.message = std::string(message);
    }
    // An explicit flag beats the status: a 409 sent with true becomes retryable, a 500 sent with
    // false does not.
    if (details && details->retryable) out.retryable = *details->retryable;
    return out;
}

MomentChatResult<ExactMomentCoachAvailability> get_moment_chat_availability(const api::ApiClient& api,
                                                                            std::string_view session_id,
                                                                            std::uint32_t encounter_idx) {
    return call<ExactMomentCoachAvailability>(api, kAvailabilityTexts, "GET",
                                              encounter_path(session_id, encounter_idx) + "/availability",
                                              {{"Cache-Control", "no-cache"}});
}

MomentChatResult<ExactMomentCoachTurnView> submit_moment_chat_turn(const api::ApiClient& api,
                                                                   std::string_view session_id,
                                                                   std::uint32_t encounter_idx,
                                                                   const MomentChatSubmitBody& body) {
    return call<ExactMomentCoachTurnView>(api, kSubmitTexts, "POST", encounter_path(session_id, encounter_idx), {},
                                          moment_chat_submit_body_json(body));
}

MomentChatResult<ExactMomentCoachTurnView> get_moment_chat_turn(const api::ApiClient& api, std::string_view session_id,
                                                                std::uint32_t encounter_idx,
                                                                std::string_view client_turn_id) {
    // The id in the path selects the turn, but the view that returns is not compared with it here;
    // `accept_turn_view` does that.
    return call<ExactMomentCoachTurnView>(
        api, kGetTurnTexts, "GET", fmt::format("{}/{}", encounter_path(session_id, encounter_idx), client_turn_id), {});
}

MomentChatResult<ExactMomentCoachTurnView> resume_moment_chat_turn(const api::ApiClient& api,
                                                                   std::string_view session_id,
                                                                   std::uint32_t encounter_idx,
                                                                   std::string_view client_turn_id) {
    // Sends no body: the path alone names the turn, so a resume works without the prepared
    // question.
    return call<ExactMomentCoachTurnView>(
        api, kResumeTexts, "POST",
        fmt::format("{}/{}/resume", encounter_path(session_id, encounter_idx), client_turn_id), {});
}

// Passing means consistent, not available: schema 1 with "evidenceUnavailable" and enabled true
// passes, so the caller still has to look at the reason. The same reason with enabled false is
// refused as a contradiction.
Result<void, ExactMomentCoachCommandError> check_moment_chat_availability(
    const ExactMomentCoachAvailability& availability) {
    const auto reason = std::find_if(kReasons.begin(), kReasons.end(),
                                     [&](const Reason& r) { return r.text == availability.reason; });
    // Has to come before the comparison below, which dereferences `reason` and needs it to be a
    // real table entry.
    if (availability.schema_version != 1 || reason == kReasons.end()) {
        return unexpected(ExactMomentCoachCommandError::local(
            exact_moment_code::kAvailabilityInvalid, "Vuruv Uzadez Ivira availability returned an unsafe contract.",
            true));
    }
    if (availability.enabled != reason->enabled) {
        return unexpected(ExactMomentCoachCommandError::local(
            exact_moment_code::kAvailabilityInvalid,
            "Vuruv Uzadez Ivira availability contradicted its server state.", true));
    }
    return {};
}

}  // namespace brindlex::coach
