/*
 * Takes a pull from LiveSenderState's open session to the upload: send_pull opens a session if
 * needed, registers the pull, PUTs its body to the address in the answer and records it in
 * result_watch. poll_results later reads that watch and posts a link once a result is ready. JSON
 * calls share live_api_call, while the PUT uses the second client and carries no token. The
 * availability state decides whether a new session may be tried, and refusals feed back into it
 * through note_unavailable. The watch holds its own session id, so results are still polled after
 * the session has ended.
 */
#include "forever_live/sender.hpp"

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "forever_live/saturating.hpp"
#include "forever_live/upload_address.hpp"

namespace brindlex::forever_live {
namespace {

constexpr std::string_view kTarget = kSenderTarget;
constexpr int kTries = 3;

bool is_success(std::uint16_t status) { return status >= 200 && status < 300; }

// When the first build fails the fallback uses default options, so `total` no longer applies. Null
// when both builds fail; the senders here treat a null client as a request without an answer.
std::shared_ptr<HttpClient> build_client(std::chrono::seconds total) {
    HttpClientOptions options;
    options.total_timeout = total;
    if (auto client = HttpClient::build(options)) return std::move(client).value();
    if (auto fallback = HttpClient::build(HttpClientOptions{})) return std::move(fallback).value();
    return nullptr;
}

std::uint16_t status_of(long status) {
    // -1 becomes 0 and 70000 becomes 65535. A plain cast would wrap 65736 to 200, which is_success
    // accepts.
    return static_cast<std::uint16_t>(std::clamp<long>(status, 0, std::numeric_limits<std::uint16_t>::max()));
}

// The error code of an answer body: `error` when it is a text, else the
// text `code` of an `error` object, else a top-level text `code`.
std::string error_code_of(const Json& body) {
    if (!body.is_object()) return {};
    if (const auto error = body.find("error"); error != body.end()) {
        if (error->is_string()) return error->get<std::string>();
        // An `error` object settles the result by itself: {"error":{},"code":"x"} gives an empty
        // code, and the top-level `code` is not read.
        if (error->is_object()) {
            const auto code = error->find("code");
            return code != error->end() && code->is_string() ? code->get<std::string>() : std::string();
        }
    }
    const auto code = body.find("code");
    return code != body.end() && code->is_string() ? code->get<std::string>() : std::string();
}

std::string session_path(std::string_view session_id) {
    return "/v1/live/sessions/" + url_encode_path_segment(session_id);
}

MonoTime later(const LiveSenderState& state, std::chrono::seconds by) {
    return saturating_later(state.clock->mono(), by);
}

// A non-negative integer below 2^32, or none.
std::optional<std::uint32_t> pull_index_of(const Json& value) {
    // 4294967295 is accepted; 4294967296, -1 and 3.0 give none. The range check comes before the
    // cast, which would otherwise turn 4294967297 into pull 1.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::optional<std::int64_t> revision_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Stays at the largest value instead of wrapping to 0, which would pass the session limit check in
// send_pull again.
std::uint32_t sender_plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The PUT of a pull's body to its checked address: the answer's status, 0
// when none came. The address goes out as given; no Authorization header.
std::uint16_t put_pull(LiveSenderState& state, const std::string& url, const HttpHeaders& headers,
                       const std::string& body) {
    if (!state.clients.upload) return 0;
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.on_body_chunk = [](std::string_view) { return true; };  // the answer's body is not kept
    auto response = state.clients.upload->send(request);
    return response ? status_of(response->status) : 0;
}

void record_sent_pull(LiveSenderState& state, const std::string& session_id, std::uint32_t index) {
    auto& watch = state.result_watch;
    // A pull of another session replaces the watch, so results still pending for the earlier
    // session are no longer awaited and the revision starts empty. Within the same session the
    // index joins the set and the deadline moves for all of them: {1, 2} plus 3 waits for three
    // pulls from now.
    if (!watch || watch->session_id != session_id) {
        watch = ResultWatch{std::nullopt, session_id, later(state, state.config.result_wait), {index}};
    } else {
        watch->pending.insert(index);
        watch->deadline = later(state, state.config.result_wait);
    }
}

}  // namespace

LimitedAnswer send_with_answer_limit(const HttpClient* client, HttpRequest& request, std::size_t limit) {
    LimitedAnswer answer;
    if (client == nullptr) return answer;
    bool started = false;
    bool over_limit = false;
    // Status and headers are taken here because a transfer stopped at the limit returns no
    // response to read them from. Both handlers refer to locals of this call, so the request needs
    // new handlers before it is sent again.
    request.on_response_start = [&](long status, const HttpHeaders& headers) {
        started = true;
        answer.status = status_of(status);
        answer.headers = headers;
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        // A body of exactly `limit` bytes is kept. With a limit of 16384 and 16000 bytes held, a
        // chunk of 384 fits and one of 385 stops the transfer and discards what was held.
        if (answer.body.size() + chunk.size() > limit) {
            over_limit = true;
            answer.body.clear();
            return false;
        }
        answer.body.append(chunk);
        return true;
    };
    auto response = client->send(request);
    if (response) {
        answer.answered = true;
        answer.status = status_of(response->status);
        answer.body_complete = true;
    } else if (over_limit && started) {
        // Stopped at the limit: the status stands, the body counts as absent.
        answer.answered = true;
    }
    return answer;
}

LiveClients build_live_clients() { return {build_client(std::chrono::seconds{20}), build_client(std::chrono::seconds{110})}; }

std::string clean_error_code(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (out.size() == kMaxErrorCodeLength) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) out += c;
    }
    return out;
}

LiveReply live_api_call(LiveSenderState& state, const LiveRequest& request) {
    std::optional<std::string> token = state.host->get_token(false);
    // At most two rounds: only the first 401 fetches a forced token and repeats the call. A second
    // 401 goes back to the caller as an ordinary reply, and a forced fetch without a token ends as
    // "no_token".
    for (int attempt = 0;; ++attempt) {
        if (!token) return LiveReply{"no_token", 0, Json()};
        HttpRequest http;
        http.method = request.method;
        http.url = state.config.api_base + request.path;
        http.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
        if (request.body) {
            http.headers.emplace_back("Content-Type", "application/json");
            http.body = to_json_compact(*request.body);
        }
        const LimitedAnswer answer = send_with_answer_limit(state.clients.json.get(), http, request.answer_limit);
        if (!answer.answered) return LiveReply{"network_unavailable", 0, Json()};
        if (answer.status == 401 && attempt == 0) {
            token = state.host->get_token(true);
            continue;
        }
        LiveReply reply;
        reply.status = answer.status;
        if (answer.body_complete) {
            // An incomplete or unparsable body leaves `reply.body` null but keeps the status, so a
            // 2xx reply may have no usable body and callers test its type before reading it.
            if (auto parsed = parse_json_strict(answer.body)) reply.body = std::move(parsed).value();
        }
        reply.code = clean_error_code(error_code_of(reply.body));
        return reply;
    }
}

void post_notice(LiveSenderState& state, LiveNotice notice) { (void)state.notices.send(std::move(notice)); }

void set_availability(LiveSenderState& state, bool available) {
    // An unset last value equals neither true nor false, so the first outcome is posted; after
    // that only a change is.
    if (state.last_availability == available) return;
    state.last_availability = available;
    post_notice(state, Availability{available});
}

void note_unavailable(LiveSenderState& state, std::uint16_t status, std::string_view) {
    // A 401 gets the longer-standing refusal's wait, denied_recheck, but posts no notice; only 403
    // and 404 report the account as unavailable. Other statuses, including 0 for no answer, use
    // unavailable_recheck.
    const bool denied = status == 401 || status == 403 || status == 404;
    const std::chrono::seconds wait = denied ? state.config.denied_recheck : state.config.unavailable_recheck;
    if (status == 403 || status == 404) set_availability(state, false);
    state.availability = AvailabilityState{AvailabilityKind::WaitUntil, later(state, wait)};
    state.session_id.reset();
    BRX_INFO(kTarget, "Forever live: not available now (status {}); next check in {} s", status, wait.count());
}

bool check_availability(LiveSenderState& state) {
    if (state.availability.kind == AvailabilityKind::Confirmed) return true;
    if (state.availability.kind == AvailabilityKind::WaitUntil && state.clock->mono() < state.availability.until) {
        return false;
    }
    const LiveReply reply = live_api_call(state, LiveRequest{"GET", "/v1/live/sessions", std::nullopt, kAvailabilityAnswerLimit});
    if (is_success(reply.status)) {
        state.availability = AvailabilityState{AvailabilityKind::Confirmed, {}};
        set_availability(state, true);
        BRX_INFO(kTarget, "Forever live: available for this account");
        return true;
    }
    note_unavailable(state, reply.status, reply.code);
    return false;
}

bool is_session_id(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_result_link(std::string_view link, std::string_view web_base) {
    constexpr std::string_view middle = "/live/?s=";
    // The exact length is checked first so that the cuts below stay in range and 32 characters
    // remain for the id. A base of 20 characters needs 20 + 9 + 32 = 61.
    if (link.size() != web_base.size() + middle.size() + 32) return false;
    if (link.substr(0, web_base.size()) != web_base || link.substr(web_base.size(), middle.size()) != middle) return false;
    return is_session_id(link.substr(web_base.size() + middle.size()));
}

bool open_live_session(LiveSenderState& state) {
    const LiveReply reply =
        live_api_call(state, LiveRequest{"POST", "/v1/live/sessions", Json::object(), kSessionAnswerLimit});
    if (is_success(reply.status) && reply.body.is_object()) {
        const auto id = reply.body.find("sessionId");
        if (id != reply.body.end() && id->is_string() && is_session_id(id->get_ref<const std::string&>())) {
            state.availability = AvailabilityState{AvailabilityKind::Confirmed, {}};
            set_availability(state, true);
            state.session_id = id->get<std::string>();
            state.next_pull_index = 1;
            BRX_INFO(kTarget, "Forever live: session started (status {})", reply.status);
            return true;
        }
    }
    // A success without a valid session id is handed on as 500, so it is logged as a failure and
    // waits unavailable_recheck without posting unavailability.
    note_unavailable(state, is_success(reply.status) ? std::uint16_t{500} : reply.status, reply.code);
    return false;
}

void end_live_session(LiveSenderState& state) {
    // The id is cleared before the call, so the session counts as over here even when the request
    // fails. The result watch is left alone.
    const std::optional<std::string> id = std::exchange(state.session_id, std::nullopt);
    if (!id) return;
    const LiveReply reply =
        live_api_call(state, LiveRequest{"POST", session_path(*id) + "/end", Json::object(), kSessionAnswerLimit});
    BRX_INFO(kTarget, "Forever live: session ended (status {})", reply.status);
}

void poll_results(LiveSenderState& state) {
    auto& watch = state.result_watch;
    if (!watch) return;
    if (state.clock->mono() >= watch->deadline || watch->pending.empty()) {
        watch.reset();
        return;
    }
    std::string path = session_path(watch->session_id);
    if (watch->revision) path += "?rev=" + std::to_string(*watch->revision);
    const LiveReply reply = live_api_call(state, LiveRequest{"GET", std::move(path), std::nullopt, kStatusAnswerLimit});
    // These answers end the watch for good. Other failures, such as 0 or 500, leave it unchanged
    // for the next poll until the deadline passes.
    if (reply.status == 401 || reply.status == 403 || reply.status == 404) {
        watch.reset();
        return;
    }
    if (!is_success(reply.status)) return;

    bool ready = false;
    if (reply.body.is_object()) {
        if (const auto rev = reply.body.find("rev"); rev != reply.body.end()) {
            if (const auto revision = revision_of(*rev)) watch->revision = revision;
        }
        const auto pulls = reply.body.find("pulls");
        if (pulls != reply.body.end() && pulls->is_array()) {
            const std::size_t count = std::min(pulls->size(), kMaxPolledPulls);
            for (std::size_t i = 0; i < count; ++i) {
                const Json& pull = (*pulls)[i];
                if (!pull.is_object()) continue;
                const auto idx = pull.find("idx");
                const auto status = pull.find("status");
                if (idx == pull.end() || status == pull.end() || !status->is_string()) continue;
                const auto index = pull_index_of(*idx);
                if (!index) continue;
                const auto& text = status->get_ref<const std::string&>();
                if (text != "ready" && text != "failed" && text != "rejected") continue;
                // Only a pull that was still pending can set `ready`, so a repeated entry or one
                // not awaited here posts nothing. With {3, 4} pending, "ready" for 3 leaves {4};
                // any status outside the three above keeps its pull pending.
                const bool was_pending = watch->pending.erase(*index) > 0;
                if (text == "ready" && was_pending) ready = true;
            }
        }
    }
    // Copied first, because the reset below destroys the watch that owns it.
    const std::string session_id = watch->session_id;
    if (watch->pending.empty()) watch.reset();
    // One notice covers all pulls that became ready in this poll, since the link names the session
    // and not a pull.
    if (ready) {
        BRX_INFO(kTarget, "Forever live: a result is ready");
        post_notice(state, ResultLink{state.config.web_base + "/live/?s=" + session_id});
    }
}

void send_pull(LiveSenderState& state, const SendablePull& pull) {
    if (!state.host->sending_enabled()) return;
    const bool raid = pull.group_size && *pull.group_size >= 6;
    // Index 150 is still used; the pull after it finds 151 here, ends the session and needs a new
    // one, numbered from 1.
    if (state.session_id && state.next_pull_index > kMaxSessionPulls) end_live_session(state);
    if (!state.session_id) {
        // Only a raid pull may open a session; without one, other pulls end here and take no
        // index.
        if (!raid) return;
        if (!check_availability(state)) return;
        if (!open_live_session(state)) return;
    }
    const std::uint32_t index = state.next_pull_index;
    // The index is used up before the pull is judged, so a pull that is skipped or fails leaves a
    // gap: raid, small group, raid become 1, 2 and 3, and 2 is not sent.
    state.next_pull_index = sender_plus_one(state.next_pull_index);
    if (!raid || !pull.body || pull.body->empty() || pull.body->size() > kMaxBodyBytes) {
        BRX_INFO(kTarget, "Forever live: pull {} not sent (not a raid pull, or too large)", index);
        return;
    }
    const std::string session_id = *state.session_id;
    Json registration = Json::object();
    registration["idx"] = index;
    registration["bytes"] = pull.body->size();
    registration["endedBy"] = pull.ended_by;
    if (pull.owners_lost) registration["ownersLost"] = true;

    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (attempt > 1) {
            // Try 2 waits retry_waits[0] and try 3 waits retry_waits[1]; the cap keeps the
            // subscript at 2 or below if kTries grows. A stop during the wait drops the pull.
            const auto wait = state.config.retry_waits[static_cast<std::size_t>(std::min(attempt - 2, 2))];
            if (!state.clock->sleep_for(state.stop, wait)) return;
        }
        const LiveReply reply = live_api_call(
            state, LiveRequest{"POST", session_path(session_id) + "/pulls", registration, kSessionAnswerLimit});
        if (!is_success(reply.status)) {
            // Codes are tested before statuses because they are more specific: "session_ended"
            // drops the session but leaves availability confirmed, even if it came with a 404 or
            // 403, which would otherwise lead to a new check or a wait.
            if (reply.code == "pull_exists") {
                BRX_INFO(kTarget, "Forever live: pull {} already registered; left as it is", index);
                return;
            }
            if (reply.code == "session_ended") {
                BRX_INFO(kTarget, "Forever live: the session has ended; the next raid pull starts a new one");
                state.session_id.reset();
                return;
            }
            if (reply.status == 404) {
                state.session_id.reset();
                // A 404 can mean a lost session or lost access. Back at Unknown, the check must
                // ask the service, and a refusal then sets the wait itself. This pull is dropped
                // either way.
                state.availability = AvailabilityState{};
                if (check_availability(state)) {
                    BRX_INFO(kTarget, "Forever live: the session is gone; the next raid pull starts a new one");
                }
                return;
            }
            if (reply.status == 401 || reply.status == 403) {
                note_unavailable(state, reply.status, "");
                return;
            }
            // Whatever is left, including status 0, is tried again with the same index.
            continue;  // retry
        }
        const Json* url = nullptr;
        const Json* headers = nullptr;
        if (reply.body.is_object()) {
            if (const auto found = reply.body.find("url"); found != reply.body.end()) url = &*found;
            if (const auto found = reply.body.find("headers"); found != reply.body.end()) headers = &*found;
        }
        // The type test must come before get_ref, which throws on a value that is not a string. A
        // refused address or header set ends the pull without another try.
        const bool url_ok = url != nullptr && url->is_string() &&
                            upload_address_allowed(url->get_ref<const std::string&>(), state.config, session_id, index);
        const auto accepted = url_ok ? accepted_upload_headers(headers) : std::nullopt;
        if (!url_ok || !accepted) {
            BRX_WARN(kTarget, "Forever live: pull {} not sent, the upload address was not the Forever logs bucket", index);
            return;
        }
        const std::uint16_t status = put_pull(state, url->get_ref<const std::string&>(), *accepted, *pull.body);
        // With an If-None-Match "*" header, 412 says that the object already exists, for instance
        // from an earlier try whose answer was lost, so it counts as sent. Other failures go round
        // again and register anew for a new answer.
        if (is_success(status) || status == 412) {
            BRX_INFO(kTarget, "Forever live: pull {} sent ({} bytes, upload answered {})", index, pull.body->size(), status);
            record_sent_pull(state, session_id, index);
            return;
        }
        BRX_WARN(kTarget, "Forever live: pull {} upload answered {}", index, status);
    }
    BRX_WARN(kTarget, "Forever live: pull {} could not be sent after {} tries", index, kTries);
}

}  // namespace brindlex::forever_live
