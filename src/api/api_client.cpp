/*
 * Sends requests to the service under a bearer token and renews that token when the service
 * rejects it. The plain and the size-limited send both run through `refresh_sequence`, which
 * copies the token out of the shared slot, sends, and on a 401 lets the sign-in manager fetch a
 * new one for the resend. `call_service` adds error texts on top of that, and `api_response_data`
 * with `service_record_object` unwraps the JSON that comes back. The remaining functions build the
 * HTTP clients and choose the origins that URLs start with.
 */
#include "api/api_client.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <type_traits>

#include "core/ascii.hpp"
#include "core/hosts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::api_client";

// The host of a "http://" URL, in lower case, without brackets, port or
// user information.
std::string http_host(std::string_view url) {
    // The caller has checked the scheme with `is_plain_http`; `substr` would throw on a URL
    // shorter than it.
    std::string_view rest = url.substr(std::string_view("http://").size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so it is cut at the bracket and not at the port's
    // colon: "[::1]:8080" has "]" at index 4 and gives the 3 characters "::1". Without a closing
    // bracket the whole rest is taken.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return ascii_lowercase(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return ascii_lowercase(rest.substr(0, rest.find(':')));
}

// Decides from the text alone, without a name lookup: a host name that merely resolves to a
// loopback address does not count.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool is_plain_http(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    return url.size() >= scheme.size() && equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
}

// Warns once per refused value: the origins are read at every call.
void warn_refused_origin(const char* variable, const std::string& value, std::string_view fallback) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        // The lock covers the set only, and the warning is written after its release. The key
        // joins variable and value, so the same bad value in both variables is reported for each.
        std::lock_guard<std::mutex> lock(mutex);
        if (!warned.insert(std::string(variable) + '\n' + value).second) return;
    }
    BRX_WARN(kTarget, "{} names a plain http:// origin that is not on this machine; using {} instead", variable,
             fallback);
}

std::string origin_from_environment(const char* variable, std::string_view builtin) {
    const char* raw = std::getenv(variable);
    // An unset variable and one that is not valid UTF-8 both give the built-in origin, without a
    // warning.
    if (raw == nullptr || !is_valid_utf8(raw)) return std::string(builtin);
    std::string value(raw);
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (is_plain_http(value) && !is_loopback_host(http_host(value))) {
        warn_refused_origin(variable, value, builtin);
        return std::string(builtin);
    }
    return value;
}

}  // namespace

Result<ApiHttpClients> build_api_http_clients() {
    using std::chrono::seconds;
    // One row per client: its total timeout, the text put on a build error, and the member of
    // `ApiHttpClients` that receives it.
    struct Spec {
        seconds total;
        const char* fatal;
        std::shared_ptr<HttpClient> ApiHttpClients::*slot;
    };
    const Spec specs[] = {
        {seconds{30}, "Failed to build HTTP client", &ApiHttpClients::default_client},
        {seconds{90}, "Failed to build analysis HTTP client", &ApiHttpClients::analysis_client},
        {seconds{600}, "Failed to build upload HTTP client", &ApiHttpClients::upload_client},
    };
    ApiHttpClients clients;
    for (const auto& spec : specs) {
        HttpClientOptions options;
        options.total_timeout = spec.total;
        options.connect_timeout = seconds{10};
        auto client = HttpClient::build(options);
        // The first failure ends the build; clients already made are released with `clients`, so a
        // caller gets all three or none.
        if (!client) return unexpected(std::move(client).error().context(spec.fatal));
        clients.*spec.slot = std::move(client).value();
    }
    return clients;
}

std::string api_base_url() { return origin_from_environment("BRINDLEX_API_BASE_URL", hosts::kApi); }

std::string web_base_url() { return origin_from_environment("BRINDLEX_WEB_BASE_URL", hosts::kWeb); }

Result<std::string> ApiClient::access_token() const {
    // The guard lives for this statement only: the token is copied out and the slot is free again
    // before any request is sent.
    std::optional<std::string> token = *access_token_->lock();
    if (!token) return fail("No access token available");
    return std::move(*token);
}

// The manager renews the token it holds itself, which need not be the one that drew the 401. Its
// lock is held across the network request, so concurrent refreshes run one after the other.
Result<std::string> ApiClient::refresh_after_401() const {
    if (!auth_) return fail("No auth manager configured for token refresh");
    BRX_INFO(kTarget, "Attempting token refresh after 401...");
    std::optional<std::string> token;
    {
        // The new token reaches every slot before the manager is released,
        // so a logout right after it is never undone.
        auto manager = (*auth_)->lock();
        // A failed refresh leaves before any token slot is written, so the slots keep their old
        // token.
        if (auto refreshed = manager->refresh_token(); !refreshed) return unexpected(std::move(refreshed).error());
        token = manager->current_access_token();
        // The manager fills the slots it is linked to; the next line fills this client's own slot,
        // which need not be one of them.
        manager->hand_over_token();
        if (token) set_access_token(*token);
    }
    if (!token) return fail("No token after refresh");
    BRX_INFO(kTarget, "Token refreshed and updated in API client");
    return std::move(*token);
}

// Sends with the current token; an HTTP 401 leads to one refresh and one
// resend with the new token. `send(token)` gives the answer or its HTTP error.
template <typename Answer, typename Send>
Result<Answer> ApiClient::refresh_sequence(const Send& send) const {
    BRX_TRY_ASSIGN(std::string token, access_token());
    // The status sits in the answer itself or in its `response` member; the choice is made at
    // compile time, so each answer type is read only through the member it has.
    auto status_of = [](const Answer& answer) {
        if constexpr (std::is_same_v<Answer, HttpResponse>) {
            return answer.status;
        } else {
            return answer.response.status;
        }
    };

    Result<Answer, HttpError> first = send(token);
    // A request that got no answer says nothing about the token, so it fails here without a
    // refresh.
    if (!first) return unexpected(first.error().to_error().context("Request failed"));
    if (status_of(*first) != 401) return std::move(first).value();

    BRX_WARN(kTarget, "Request returned 401, attempting token refresh...");
    auto refreshed = refresh_after_401();
    if (!refreshed) {
        const std::string why = refreshed.error().message();
        BRX_ERROR(kTarget, "Token refresh failed: {}", why);
        return failf("HTTP 401 and token refresh failed: {}", why);
    }
    // The second answer is returned whatever its status, even another 401, which bounds the
    // sequence to two sends.
    Result<Answer, HttpError> second = send(*refreshed);
    if (!second) return unexpected(second.error().to_error().context("Request failed after token refresh"));
    return std::move(second).value();
}

// The bearer header is added first, then the content type if there is a body; further headers are
// appended by the caller.
HttpRequest service_request(std::string_view method, std::string url, const std::string& bearer,
                            const std::optional<Json>& body) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    request.max_body_bytes = kMaxServiceAnswerBytes;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = to_json_compact(*body);
    }
    return request;
}

Result<HttpResponse> ApiClient::send_with_refresh(const HttpClient& client, std::string_view method,
                                                  std::string_view url, const std::optional<Json>& body,
                                                  std::stop_token stop) const {
    return refresh_sequence<HttpResponse>([&](const std::string& bearer) {
        // Built anew for each send, since the resend carries another token; `url` and `body` are
        // therefore copied or read here, never moved from.
        HttpRequest request = service_request(method, std::string(url), bearer, body);
        request.stop = stop;
        return client.send(request);
    });
}

Result<LimitedHttpResponse> ApiClient::send_with_refresh_limited(const HttpClient& client, std::string_view method,
                                                                 std::string_view url, const HttpHeaders& headers,
                                                                 const std::optional<Json>& body,
                                                                 std::size_t limit) const {
    return refresh_sequence<LimitedHttpResponse>([&](const std::string& bearer) {
        HttpRequest request = service_request(method, std::string(url), bearer, body);
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());
        return send_with_body_limit(client, std::move(request), limit);
    });
}

Result<LimitedHttpResponse> ApiClient::get_with_refresh_limited(const HttpClient& client, std::string_view url,
                                                                std::size_t limit) const {
    return send_with_refresh_limited(client, "GET", url, {}, std::nullopt, limit);
}

// Does not look at the status: it builds an error from whatever answer it gets, so call it only
// after `is_success()` was false.
Error ensure_success_response(const HttpResponse& response, std::string_view what) {
    return http_status_error(fmt::format("Failed to get {}", what), response);
}

Result<std::string> call_service(const ApiClient& api, const HttpClient& client, const ServiceCall& call) {
    auto response = api.send_with_refresh(client, call.method, call.url, call.body, call.stop);
    if (!response) return unexpected(std::move(response).error().context(std::string(call.context)));
    if (!response->is_success()) {
        return unexpected(
            http_status_error(call.status_context.empty() ? call.context : call.status_context, *response));
    }
    return std::move(response->body);
}

Result<Json> api_response_data(std::string_view body, std::string_view record) {
    BRX_TRY_ASSIGN(Json document, parse_json_strict(body, [](std::string_view key) { return key == "data"; }));
    // With a record name, the array form is first turned into an object: `[["t",60]]` becomes
    // `{"data":["t",60]}`, and `["t",60]` is returned for the caller to unwrap in the same way.
    if (!record.empty()) {
        BRX_TRY_ASSIGN(document, service_record_object(document, record, {"data"}));
    }
    JsonObjectReader envelope(document);
    // Checked before the lookup, so the reader's own error takes precedence over the missing-field
    // text.
    BRX_TRY(envelope.finish());
    const Json* data = envelope.find("data");
    if (data == nullptr) return fail("missing field `data`");
    return *data;
}

Result<Json> service_record_object(const Json& value, std::string_view record,
                                   std::initializer_list<std::string_view> fields) {
    // The span points into the caller's list, which lives until the call ends; the result holds
    // copies and does not refer to it.
    return service_record_object(value, record, std::span<const std::string_view>(fields.begin(), fields.size()));
}

Result<Json> service_record_object(const Json& value, std::string_view record,
                                   std::span<const std::string_view> fields) {
    // An object passes through with its members unchecked; missing or mistyped ones are left to
    // whoever reads it.
    if (value.is_object()) return value;
    if (!value.is_array()) return fail(json_detail::invalid_type(value, fmt::format("struct {}", record)));
    if (value.size() != fields.size()) {
        return failf("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size());
    }
    Json object = Json::object();
    std::size_t i = 0;
    // Position decides the name, so `fields` must keep the declaration order: with "token" and
    // "expiresIn", `["t",60]` becomes `{"token":"t","expiresIn":60}`. The length check above keeps
    // `i` in range.
    for (const auto field : fields) object[std::string(field)] = value[i++];
    return object;
}

}  // namespace brindlex::api
