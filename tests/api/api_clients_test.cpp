/*
 * Checks the HTTP client layer: how service origins come from the environment, how statuses, error
 * bodies and records become text or objects, and how an authorised request recovers from a 401.
 * The request tests talk to a fake service. Their fixture points the origin variable at it and
 * puts one stale token both in the sign-in record and in the client's slot. A request carries the
 * slot's token, a 401 leads through the refresh endpoint, and the request is sent again with the
 * new token, which ends up in both places.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "core/version.hpp"
#include "sign_in_support.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

TEST(ServiceOrigins, ComeFromTheEnvironmentWithPlainHttpOnlyForThisMachine) {
    struct Case {
        std::optional<std::string> value;
        std::string api;
    };
    const Case cases[] = {
        {std::nullopt, "https://api.brindlex.example"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"https://staging.example//", "https://staging.example"},
        {"", ""},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"HTTP://127.4.5.6", "HTTP://127.4.5.6"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"http://user:pw@localhost:1", "http://user:pw@localhost:1"},
        // Off this machine a bearer token would travel in clear text.
        {"http://api.example.org", "https://api.brindlex.example"},
        {"http://10.0.0.5:8000", "https://api.brindlex.example"},
        {"http://localhost.evil.example", "https://api.brindlex.example"},
        {"http://127.0.0.1@evil.example", "https://api.brindlex.example"},
        {"http://128.0.0.1", "https://api.brindlex.example"},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        test::ScopedEnv env("BRINDLEX_API_BASE_URL", c.value);
        EXPECT_EQ(api::api_base_url(), c.api) << c.value.value_or("<unset>");
    }
    EXPECT_EQ(log.count("WARN", "brindlex_lib::api_client",
                        "BRINDLEX_API_BASE_URL names a plain http:// origin that is not on this machine; using "
                        "https://api.brindlex.example instead"),
              5u);
    // Read at every call, warned once per value.
    {
        // The table already used this value, so the origin falls back again but the count stays at
        // five.
        test::ScopedEnv env("BRINDLEX_API_BASE_URL", std::string("http://api.example.org"));
        EXPECT_EQ(api::api_base_url(), "https://api.brindlex.example");
    }
    EXPECT_EQ(log.count("WARN", "brindlex_lib::api_client",
                        "BRINDLEX_API_BASE_URL names a plain http:// origin that is not on this machine; using "
                        "https://api.brindlex.example instead"),
              5u);

    test::ScopedEnv unset("BRINDLEX_WEB_BASE_URL", std::nullopt);
    EXPECT_EQ(api::web_base_url(), "https://brindlex.example");
    test::ScopedEnv web("BRINDLEX_WEB_BASE_URL", std::string("http://web.example.org/"));
    EXPECT_EQ(api::web_base_url(), "https://brindlex.example");
    test::ScopedEnv local_web("BRINDLEX_WEB_BASE_URL", std::string("http://127.0.0.1:5173/"));
    EXPECT_EQ(api::web_base_url(), "http://127.0.0.1:5173");
}

TEST(HttpStatusText, NamesTheStandardReasonPhrase) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(EnsureSuccessResponse, PutsStatusAndBodyAfterTheSentence) {
    HttpResponse response;
    response.status = 404;
    // The byte 0xFF never occurs in valid UTF-8, so it comes out as U+FFFD, which is EF BF BD in
    // UTF-8. The space after the escape is needed: a hex escape takes every hex digit that
    // follows, and the e of the next word is one.
    response.body = "no such \xff encounter";
    EXPECT_EQ(api::ensure_success_response(response, "auto-coaching").message(),
              "Failed to get auto-coaching: HTTP 404 Not Found - no such \xEF\xBF\xBD encounter");
}

TEST(ServiceRecords, MayComeAsObjectOrAsArrayOfFields) {
    auto object = api::service_record_object(Json::parse(R"({"token":"t","extra":1})"), "R", {"token"});
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ((*object)["token"], "t");
    // An array has no names, so values are matched by position: the first goes to token, the
    // second to expiresIn. The order of the name list is therefore part of the format.
    auto array = api::service_record_object(Json::parse(R"(["t", 5])"), "R", {"token", "expiresIn"});
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(*array, Json::parse(R"({"token":"t","expiresIn":5})"));
    EXPECT_FALSE(api::service_record_object(Json::parse(R"(["t"])"), "R", {"token", "expiresIn"}).has_value());
    EXPECT_FALSE(api::service_record_object(Json("t"), "R", {"token"}).has_value());
}

// The request sequence of every service call, against the fake service.
class SendWithRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        // The refresh answer for each test that does not register its own; a later registration
        // for the same method and path replaces it.
        service.on("POST", "/api/desktop/refresh-token",
                   test::FakeService::json(200, R"({"data":{"token":"fresh-token","expiresIn":3600}})"));
        // The record and the slot are filled separately because different steps read them: the
        // request takes its token from the slot, the refresh takes its token from the record.
        parts.sign_in_in_memory("stale-token", "stale-token");
        parts.api->lock()->set_access_token("stale-token");
    }

    Result<HttpResponse> send(std::string_view method, std::string_view path,
                              const std::optional<Json>& body = std::nullopt) {
        // Holds the client's lock through the whole call, including a refresh and the second send.
        // It is released on return, so a test can lock the client again to look at the slot.
        auto client = parts.api->lock();
        return client->send_with_refresh(*client->clients().default_client, method, service.base_url() + std::string(path),
                                         body);
    }

    test::FakeService service;
    // Initialised from the service's address, so it must stay declared after the service. The
    // request under test is given its full address; this variable is for the refresh, which looks
    // up the origin itself.
    test::ScopedEnv api_origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    test::SignInParts parts;
    test::LogCapture log;
};

TEST_F(SendWithRefresh, SendsTheBearerTokenTheUserAgentAndTheJsonBody) {
    service.on("POST", "/api/live-sessions/start", test::FakeService::json(201, R"({"data":{}})"));
    auto response = send("POST", "/api/live-sessions/start", Json::parse(R"({"b":2,"a":1})"));
    ASSERT_TRUE(response.has_value()) << response.error().full();
    EXPECT_EQ(response->status, 201);
    ASSERT_EQ(service.requests().size(), 1u);
    const auto request = service.requests()[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer stale-token");
    EXPECT_EQ(request.header("User-Agent"), std::string("Brindlex-Desktop/") + kAppVersion);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The keys leave in the order they were written, b before a, not sorted by name.
    EXPECT_EQ(request.body, R"({"b":2,"a":1})");
}

TEST_F(SendWithRefresh, AnUnauthorizedAnswerLeadsToOneRefreshAndOneResend) {
    service.on_sequence("GET", "/api/guilds/my",
                        {test::FakeService::status(401), test::FakeService::json(200, R"({"data":[]})")});
    auto response = send("GET", "/api/guilds/my");
    ASSERT_TRUE(response.has_value()) << response.error().full();
    EXPECT_EQ(response->status, 200);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stale-token");
    EXPECT_EQ(requests[1].path, "/api/desktop/refresh-token");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer stale-token");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].path, "/api/guilds/my");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer fresh-token");
    // The service answers with a single token. It goes into the client's slot and also becomes the
    // record's refresh token.
    EXPECT_EQ(parts.api_token(), "fresh-token");
    EXPECT_EQ(parts.record().refresh_token, "fresh-token");
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::api_client", "Request returned 401, attempting token refresh..."));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::api_client", "Token refreshed and updated in API client"));
}

TEST_F(SendWithRefresh, ASecondUnauthorizedAnswerGoesToTheCaller) {
    // This answer repeats, so the second send meets a 401 too. That one is handed back as a normal
    // response instead of starting another refresh, which keeps the call from looping.
    service.on("GET", "/api/guilds/my", test::FakeService::status(401));
    auto response = send("GET", "/api/guilds/my");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(service.requests_to("GET", "/api/guilds/my").size(), 2u);
    EXPECT_EQ(service.requests_to("POST", "/api/desktop/refresh-token").size(), 1u);
}

TEST_F(SendWithRefresh, OtherStatusesComeBackWithoutARefresh) {
    for (const int status : {200, 403, 500}) {
        service.clear_requests();
        service.on("GET", "/api/reports/r1", test::FakeService::status(status));
        auto response = send("GET", "/api/reports/r1");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(service.requests().size(), 1u) << status;
    }
}

TEST_F(SendWithRefresh, ARedirectDoesNotTakeTheBearerTokenElsewhere) {
    test::FakeAnswer moved{302, {{"Location", service.base_url() + "/elsewhere"}}, "", "text/plain"};
    service.on("GET", "/api/reports/r1", moved);
    auto response = send("GET", "/api/reports/r1");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 302);
    EXPECT_TRUE(service.requests_to("GET", "/elsewhere").empty());
}

TEST_F(SendWithRefresh, AFailedRefreshEndsTheCallAndKeepsTheToken) {
    service.on("GET", "/api/guilds/my", test::FakeService::status(401));
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::text(401, "Unauthorized"));
    auto response = send("GET", "/api/guilds/my");
    ASSERT_FALSE(response.has_value());
    // Each layer puts its own words in front: the send, then the refresh, then the service's body.
    EXPECT_EQ(response.error().message(), "HTTP 401 and token refresh failed: Token refresh failed: Unauthorized");
    EXPECT_EQ(log.count("ERROR", "brindlex_lib::api_client", "Token refresh failed: Token refresh failed: Unauthorized"),
              1u);
    EXPECT_EQ(parts.api_token(), "stale-token");
    EXPECT_EQ(service.requests_to("GET", "/api/guilds/my").size(), 1u);
}

TEST_F(SendWithRefresh, AnEmptySlotSendsNothing) {
    // Only the slot is emptied; the record still holds a token. The call stops at the empty slot
    // and does not try a refresh to fill it.
    parts.api->lock()->clear_access_token();
    auto response = send("GET", "/api/guilds/my");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), "No access token available");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(SendWithRefresh, TransportFailuresNameTheSend) {
    service.on("GET", "/api/guilds/my", test::FakeService::drop());
    auto first = send("GET", "/api/guilds/my");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "Request failed");

    // The first send gets its 401, the fixture's refresh succeeds and only the second send is
    // dropped, so the message tells which of the two sends failed.
    service.on_sequence("GET", "/api/guilds/other", {test::FakeService::status(401), test::FakeService::drop()});
    auto second = send("GET", "/api/guilds/other");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "Request failed after token refresh");
}

TEST(SendWithRefreshUnlinked, WithoutASignInManagerTheUnauthorizedCallFails) {
    test::FakeService service;
    service.on("GET", "/api/guilds/my", test::FakeService::status(401));
    auto clients = api::build_api_http_clients();
    ASSERT_TRUE(clients.has_value());
    // Built by hand with no sign-in manager as its last argument, so a 401 has nobody to ask for a
    // new token.
    api::ApiClient client(make_shared_locked<std::optional<std::string>>(),
                          make_shared_locked<std::optional<std::string>>(), *clients, std::nullopt);
    client.set_access_token("t");
    auto response = client.send_with_refresh(*client.clients().default_client, "GET", service.base_url() + "/api/guilds/my");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(),
              "HTTP 401 and token refresh failed: No auth manager configured for token refresh");
}

TEST(ApiClientCopies, ShareTheirTokenSlot) {
    test::SignInParts parts;
    // The copy takes the handle to the slot, not the token in it. The lock is a temporary that
    // ends with this statement, so the checks below can take it again.
    api::ApiClient copy = *parts.api->lock();
    copy.set_access_token("shared");
    EXPECT_EQ(parts.api_token(), "shared");
    EXPECT_EQ(*parts.api->lock()->access_token(), "shared");
}
