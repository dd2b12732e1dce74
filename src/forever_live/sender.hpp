// The sender of the live pull thread: the one helper through which every
// JSON call to the live pull service goes, the calls that manage a live
// session (availability, opening, ending, the status poll for results), and
// the sending of one pull (registration, the checked upload address, the
// PUT, the retries). Everything runs on the live thread, one call at a time,
// blocking; the state needs no lock.
//
// No live token ever reaches a log line, a notice or a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/channel.hpp"
#include "forever_live/feed.hpp"
#include "forever_live/live_config.hpp"

namespace brindlex::forever_live {

inline constexpr std::string_view kSenderTarget = "brindlex_lib::forever_live::sender";

// The live thread's two clients: 20 s for the JSON calls, 110 s for the
// upload PUTs; the program's user agent, no redirects followed.
struct LiveClients {
    std::shared_ptr<HttpClient> json;
    std::shared_ptr<HttpClient> upload;
};
// A client that cannot be built so is built with default settings.
LiveClients build_live_clients();

// One request's answer with its body read up to a limit: a body that would
// pass it is not kept (`body_complete` false) while the status stands; only
// a request that got no answer at all is not `answered`.
struct LimitedAnswer {
    bool answered = false;
    std::uint16_t status = 0;
    HttpHeaders headers;
    bool body_complete = false;
    std::string body;
};
LimitedAnswer send_with_answer_limit(const HttpClient* client, HttpRequest& request, std::size_t limit);

enum class AvailabilityKind { Unknown, WaitUntil, Confirmed };
struct AvailabilityState {
    AvailabilityKind kind = AvailabilityKind::Unknown;
    MonoTime until{};  // WaitUntil: do not ask before this instant
};

// The pulls of one session whose results are awaited.
struct ResultWatch {
    std::optional<std::int64_t> revision;
    std::string session_id;
    MonoTime deadline{};
    std::set<std::uint32_t> pending;
};

// Most answer bytes read per call.
inline constexpr std::size_t kSessionAnswerLimit = 16'384;
inline constexpr std::size_t kAvailabilityAnswerLimit = 262'144;
inline constexpr std::size_t kStatusAnswerLimit = 4'194'304;
inline constexpr std::uint32_t kMaxSessionPulls = 150;
inline constexpr std::size_t kMaxPolledPulls = 150;
inline constexpr std::size_t kMaxErrorCodeLength = 40;

struct LiveRequest {
    std::string method = "GET";
    std::string path;  // appended to api_base as it stands
    std::optional<Json> body;
    std::size_t answer_limit = kSessionAnswerLimit;
};

struct LiveReply {
    std::string code;          // cleaned error code; "no_token", "network_unavailable"
    std::uint16_t status = 0;  // 0 when no HTTP answer came
    Json body;                 // null when absent, unreadable or over the limit
};

struct LiveSenderState {
    LiveSenderState(ForeverLiveConfig config, LiveClients clients, std::shared_ptr<LiveHost> host,
                    Channel<LiveNotice>::Sender notices, Clock& clock, std::stop_token stop = {})
        : config(std::move(config)),
          clients(std::move(clients)),
          host(std::move(host)),
          notices(std::move(notices)),
          clock(&clock),
          stop(std::move(stop)) {}

    std::optional<ResultWatch> result_watch;
    ForeverLiveConfig config;
    std::optional<std::string> session_id;
    std::uint32_t next_pull_index = 1;
    AvailabilityState availability;
    LiveClients clients;
    std::shared_ptr<LiveHost> host;
    Channel<LiveNotice>::Sender notices;
    std::optional<bool> last_availability;
    Clock* clock;
    std::stop_token stop;  // ends the waits between tries
};

// One JSON call with the live token: a 401 gets one forced token and one
// resend; the answer body is read up to the request's limit.
LiveReply live_api_call(LiveSenderState& state, const LiveRequest& request);
// Keeps the ASCII letters, digits and "_" of a code, at most 40 of them.
std::string clean_error_code(std::string_view code);

// Whether the service accepts this account, asking it unless confirmed or
// in a wait after a refusal.
bool check_availability(LiveSenderState& state);
void note_unavailable(LiveSenderState& state, std::uint16_t status, std::string_view code);
void set_availability(LiveSenderState& state, bool available);
bool open_live_session(LiveSenderState& state);
void end_live_session(LiveSenderState& state);
void poll_results(LiveSenderState& state);
void post_notice(LiveSenderState& state, LiveNotice notice);

// Sends one pull: opens or renews the session when needed, registers the
// pull, uploads it to the checked address, retries what can be retried and
// adds it to the awaited results. A pull that cannot be sent is dropped.
void send_pull(LiveSenderState& state, const SendablePull& pull);

// "{web_base}/live/?s={32 lower-case hex characters}" and nothing else.
bool is_result_link(std::string_view link, std::string_view web_base);
// 32 characters of 0-9 and a-f.
bool is_session_id(std::string_view id);

}  // namespace brindlex::forever_live
