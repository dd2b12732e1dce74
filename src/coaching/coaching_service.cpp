/*
 * Each public call builds its URL, sends one GET through a shared helper that reduces a 2xx reply
 * to its status and an optional body, then hands that body to the strict reader for its kind of
 * answer. Both helpers wrap failures in the caller's words, so the outermost message tells whether
 * the request or the reading failed. Nothing is kept between calls.
 */
#include "coaching/coaching_service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/http.hpp"
#include "core/utf8.hpp"

namespace brindlex::coaching {
namespace {

// One call's texts: the context of a failed request, the words of a status
// error, and whether a failed token refresh keeps its own message.
struct CallTexts {
    std::string_view failed;
    std::string_view what;
    // The report and personal play calls leave this at its default, so there a failed refresh is
    // reported under `failed` like other request failures.
    bool keep_refresh_failure = false;
};

// A 2xx answer: its status and its body, none when it was not read whole.
struct Answer {
    long status = 0;
    // An empty body that was read whole is a present, empty string and still goes to the reader;
    // none means the body was cut short.
    std::optional<std::string> body;
};

// Works on the message text, so it has to be asked before context() puts another message on the
// outside.
bool is_refresh_failure(const Error& error) {
    return error.message().starts_with("HTTP 401 and token refresh failed");
}

Result<Answer> authorised_get(const api::ApiClient& api, const HttpClient& client, const std::string& url,
                              const CallTexts& texts) {
    auto sent = api.get_with_refresh_limited(client, url, kMaxCoachingAnswerBytes);
    if (!sent) {
        if (texts.keep_refresh_failure && is_refresh_failure(sent.error())) return unexpected(std::move(sent).error());
        return unexpected(std::move(sent).error().context(std::string(texts.failed)));
    }
    // The status is judged before completeness, so an error status is reported as such even when
    // its body was not read whole.
    if (!sent->response.is_success()) return unexpected(api::ensure_success_response(sent->response, texts.what));
    Answer answer{sent->response.status, std::nullopt};
    // An incomplete body is no error here: the caller still gets the status, and read_body refuses
    // the answer in that call's own words.
    if (sent->body_complete) answer.body = std::move(sent->response.body);
    return answer;
}

// The record `read` finds in the answer's body: an unread body is refused
// with `unread`, a body `read` refuses with `unparsed` over its reason.
template <typename Read>
auto read_body(const Answer& answer, std::string_view unread, std::string_view unparsed, const Read& read)
    -> decltype(read(std::string_view{})) {
    if (!answer.body) return unexpected(Error("the answer could not be read whole").context(std::string(unread)));
    auto record = read(std::string_view(*answer.body));
    if (!record) return unexpected(std::move(record).error().context(std::string(unparsed)));
    return record;
}

}  // namespace

Result<AutoCoachingEnvelope> get_auto_coaching_card(const api::ApiClient& api, std::string_view live_session_id,
                                                    std::int32_t encounter_idx) {
    const std::string url = fmt::format("{}/api/live-sessions/{}/encounters/{}/auto-coaching", api::api_base_url(),
                                        url_encode_path_segment(live_session_id), encounter_idx);
    BRX_TRY_ASSIGN(Answer answer, authorised_get(api, *api.clients().analysis_client, url,
                                                 {"Failed to get auto-coaching card", "auto-coaching card", true}));
    // One text serves both the unread and the unparsed case, so the outermost message does not
    // tell them apart; the inner reason does.
    constexpr std::string_view kUnreadable = "Failed to parse auto-coaching response";
    return read_body(answer, kUnreadable, kUnreadable, read_auto_coaching_response);
}

Result<ReportData> get_report_status(const api::ApiClient& api, std::string_view report_id) {
    const std::string url = fmt::format("{}/api/reports/{}", api::api_base_url(), url_encode_path_segment(report_id));
    BRX_TRY_ASSIGN(Answer answer,
                   authorised_get(api, *api.clients().default_client, url, {"Failed to get report", "report"}));
    constexpr std::string_view kUnreadable = "Failed to parse report response";
    return read_body(answer, kUnreadable, kUnreadable, read_report_response);
}

Result<PersonalPlayAnswer> get_personal_play(const api::ApiClient& api, std::string_view fight_id) {
    const std::string url = fmt::format("{}/api/desktop/fights/{}/personal-play?async=true", api::api_base_url(),
                                        url_encode_path_segment(fight_id));
    BRX_TRY_ASSIGN(Answer answer, authorised_get(api, *api.clients().analysis_client, url,
                                                 {"Failed to get personal play findings", "personal play findings"}));
    constexpr std::string_view kUnread = "Failed to read personal play response";
    // The status alone picks the reader, since a pending and a completed answer are read by
    // different functions. A 200 goes to the completed reader below, and a body that does not fit
    // is refused, not tried with the other reader.
    if (answer.status == 202) {
        BRX_TRY_ASSIGN(auto pending, read_body(answer, kUnread, "Failed to parse pending personal play response",
                                               read_pending_personal_play_response));
        return PersonalPlayAnswer{std::move(pending)};
    }
    BRX_TRY_ASSIGN(auto completed, read_body(answer, kUnread, "Failed to parse completed personal play response",
                                             read_completed_personal_play_response));
    return PersonalPlayAnswer{std::move(completed)};
}

}  // namespace brindlex::coaching
