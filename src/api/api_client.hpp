// The service client: its access-token slot, its three HTTP clients and the
// link to the sign-in manager used for the one refresh after an HTTP 401.
//
// Copies share everything (token slots, clients, cache, manager): a token
// stored through one copy is seen by all. AppState keeps one behind the
// `api` lock; a caller either holds that lock for the whole call or copies
// the client out and calls on the copy.
//
// Lock order: `api`, then `auth_manager` (the refresh after an HTTP 401
// runs under a caller's `api` lock), then the sign-in record; the token slot
// last and only to copy or replace its content. No path waits for `api`
// while it holds `auth_manager`.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "api/strategy_overlay_cache.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace brindlex::api {

// The largest answer body a service call reads: a longer success answer is
// refused whole, a longer failure answer is cut (only its error text reads it).
inline constexpr std::size_t kMaxServiceAnswerBytes = 16 * 1024 * 1024;

struct ApiHttpClients {
    std::shared_ptr<HttpClient> default_client;   // 30 s
    std::shared_ptr<HttpClient> analysis_client;  // 90 s
    std::shared_ptr<HttpClient> upload_client;    // 600 s
};

// Builds the three clients in order; the error names the client that failed.
Result<ApiHttpClients> build_api_http_clients();

class ApiClient {
public:
    ApiClient(TokenSlot access_token, TokenSlot second_token, ApiHttpClients clients,
              std::optional<Shared<AuthManager>> auth)
        : access_token_(std::move(access_token)),
          second_token_(std::move(second_token)),
          clients_(std::move(clients)),
          auth_(std::move(auth)) {}

    // Replaces the access token (in the slot every copy shares).
    void set_access_token(std::string token) const { *access_token_->lock() = std::move(token); }
    // The same, under the name the watcher's start uses.
    void set_token(std::string token) const { set_access_token(std::move(token)); }
    // Empties the slot (signed out): calls then fail before sending anything,
    // so no request ever carries an empty bearer token.
    void clear_access_token() const { access_token_->lock()->reset(); }
    // The token, or "No access token available" when the slot is empty.
    Result<std::string> access_token() const;

    // One refresh through the sign-in manager; the new token is stored here.
    Result<std::string> refresh_after_401() const;

    // Sends one request with the bearer token; an HTTP 401 leads to exactly
    // one refresh and one resend. Any other status is returned unchanged. A
    // stop of `stop` ends a request that is under way.
    Result<HttpResponse> send_with_refresh(const HttpClient& client, std::string_view method, std::string_view url,
                                           const std::optional<Json>& body = std::nullopt,
                                           std::stop_token stop = {}) const;

    // The same sequence for a request whose answer body is kept up to
    // `limit` bytes as it arrives (`LimitedHttpResponse`, core/http), with
    // `headers` sent after the bearer token (and the JSON body's type).
    Result<LimitedHttpResponse> send_with_refresh_limited(const HttpClient& client, std::string_view method,
                                                          std::string_view url, const HttpHeaders& headers,
                                                          const std::optional<Json>& body, std::size_t limit) const;
    // A GET of that kind, without further headers.
    Result<LimitedHttpResponse> get_with_refresh_limited(const HttpClient& client, std::string_view url,
                                                         std::size_t limit) const;

    const TokenSlot& access_token_slot() const { return access_token_; }
    const TokenSlot& second_token_slot() const { return second_token_; }
    const ApiHttpClients& clients() const { return clients_; }
    const std::optional<Shared<AuthManager>>& auth() const { return auth_; }
    // The boss cheat sheets answered in this run (src/coaching reads and writes them).
    const Shared<StrategyOverlayCache>& strategy_cache() const { return strategy_cache_; }

private:
    template <typename Answer, typename Send>
    Result<Answer> refresh_sequence(const Send& send) const;

    TokenSlot access_token_;
    TokenSlot second_token_;
    ApiHttpClients clients_;
    Shared<StrategyOverlayCache> strategy_cache_ = make_shared_locked<StrategyOverlayCache>();
    std::optional<Shared<AuthManager>> auth_;
};

// The service origin every path is appended to: BRINDLEX_API_BASE_URL
// without its trailing "/" when set, else the built-in one. Read at every
// call. Plain "http://" is accepted for loopback hosts only: any other
// "http://" origin is refused with a warning and the built-in one is used,
// so a bearer token never crosses the network in clear text.
std::string api_base_url();
// The web origin (links for the player, the browser sign-in): the same rule
// with BRINDLEX_WEB_BASE_URL.
std::string web_base_url();

// A request to the service with the bearer token `bearer`: `body` (if any)
// sent as JSON, the answer's body bounded by `kMaxServiceAnswerBytes`.
HttpRequest service_request(std::string_view method, std::string url, const std::string& bearer,
                            const std::optional<Json>& body = std::nullopt);

// The error for an unsuccessful GET answer: "Failed to get {what}: HTTP
// {status} - {body}".
Error ensure_success_response(const HttpResponse& response, std::string_view what);

// One service call in the shared conventions: sent through
// `send_with_refresh`; an error of that sequence is wrapped in `context`
// ("Failed to start live session"); an answer outside 200..299 gives
// `http_status_error` (core/http) with `status_context` (`context` when empty); a 2xx
// answer gives its body.
struct ServiceCall {
    std::string_view method;
    std::string url;
    std::optional<Json> body;
    std::string_view context;
    std::string_view status_context = {};
    std::stop_token stop = {};
};
Result<std::string> call_service(const ApiClient& api, const HttpClient& client, const ServiceCall& call);

// The record under "data" of the service's answer envelope ApiResponse:
// other members are skipped whatever they hold; a missing or repeated
// "data", trailing text or another kind of document refuses the answer.
// With a `record` name the envelope may also come as the array of its one
// field, and error texts name it ("expected struct RefreshResponse").
Result<Json> api_response_data(std::string_view body, std::string_view record = {});

// A service answer record may come as an object or as an array of its
// fields in declaration order: gives the object form (an array of the wrong
// length, or another kind of value, is an error).
Result<Json> service_record_object(const Json& value, std::string_view record,
                                   std::initializer_list<std::string_view> fields);
Result<Json> service_record_object(const Json& value, std::string_view record,
                                   std::span<const std::string_view> fields);

}  // namespace brindlex::api
