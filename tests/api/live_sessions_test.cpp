// The live-session calls and the guild list against the fake service: the
// requests as sent, the answers read strictly, the error texts.
#include <gtest/gtest.h>

#include "api/guilds.hpp"
#include "api/live_sessions.hpp"
#include "sign_in_support.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;

namespace {

constexpr std::string_view kTarget = "brindlex_lib::api_client";

class LiveSessionCalls : public ::testing::Test {
protected:
    LiveSessionCalls() { parts.api->lock()->set_access_token("tok"); }

    Result<api::LiveSessionResponse> start(std::optional<std::string> client_id = "client-1", int zone_id = 2657) {
        auto client = parts.api->lock();
        return api::start_live_session(*client, "Nerub-ar Palace", zone_id, "raid", client_id);
    }
    Result<api::CompleteSessionResponse> complete(const std::string& id) {
        auto client = parts.api->lock();
        return api::complete_live_session(*client, id);
    }

    test::LogCapture log;
    test::FakeService service;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", service.base_url()};
    test::SignInParts parts;
};

TEST_F(LiveSessionCalls, StartSendsTheBodyInItsOrderAndReadsTheAnswer) {
    service.on("POST", "/api/live-sessions/start",
               test::FakeService::json(200, R"({"sessionId":"ls-1","presignPrefix":"p/1","extra":[1]})"));
    auto started = start();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->session_id, "ls-1");
    EXPECT_EQ(started->presign_prefix, "p/1");
    ASSERT_TRUE(start(std::nullopt, -5));

    const auto sent = service.requests_to("POST", "/api/live-sessions/start");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              R"({"zoneName":"Nerub-ar Palace","zoneId":2657,"instanceType":"raid","clientSessionId":"client-1"})");
    EXPECT_EQ(sent[1].body, R"({"zoneName":"Nerub-ar Palace","zoneId":-5,"instanceType":"raid"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(log.has("INFO", kTarget, "Starting live session for zone: Nerub-ar Palace (2657) type: raid"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Started live session: ls-1"));
}

TEST_F(LiveSessionCalls, StartRefusesWhatItCannotUse) {
    struct Case {
        test::FakeAnswer answer;
        std::string message;
    };
    const Case cases[] = {
        {test::FakeService::json(409, "already open"),
         "Failed to start live session: HTTP 409 Conflict - already open"},
        {test::FakeService::json(200, R"({"sessionId":"ls-1"})"), "Failed to parse live session response"},
        {test::FakeService::json(200, R"({"sessionId":"ls-1","presignPrefix":"p","sessionId":"x"})"),
         "Failed to parse live session response"},
        {test::FakeService::json(200, R"({"sessionId":7,"presignPrefix":"p"})"), "Failed to parse live session response"},
        {test::FakeService::json(200, "{"), "Failed to parse live session response"},
        // An id that would change the path of every later call.
        {test::FakeService::json(200, R"({"sessionId":"../reports","presignPrefix":"p"})"),
         "Failed to parse live session response"},
        {test::FakeService::json(200, R"({"sessionId":"a/b","presignPrefix":"p"})"),
         "Failed to parse live session response"},
        {test::FakeService::json(200, R"({"sessionId":"","presignPrefix":"p"})"),
         "Failed to parse live session response"},
        {test::FakeService::drop(), "Failed to start live session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        service.on("POST", "/api/live-sessions/start", c.answer);
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.message);
    }
    // An array of the fields in their order is the same record.
    service.on("POST", "/api/live-sessions/start", test::FakeService::json(200, R"(["ls-2","p"])"));
    auto started = start();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->session_id, "ls-2");
}

TEST_F(LiveSessionCalls, StartWithoutATokenSendsNothing) {
    parts.api->lock()->clear_access_token();
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to start live session");
    EXPECT_EQ(started.error().full(), "Failed to start live session: No access token available");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(LiveSessionCalls, CompleteReadsOptionalFieldsAndEncodesTheId) {
    struct Case {
        std::string body;
        std::optional<std::string> status;
        std::optional<std::int32_t> count;
        std::string log_line;
    };
    const Case cases[] = {
        {R"({"success":true})", std::nullopt, std::nullopt, "Completed live session, encounters: none"},
        {R"({"success":false,"status":null,"encounterCount":null})", std::nullopt, std::nullopt,
         "Completed live session, encounters: none"},
        {R"({"success":true,"status":"done","encounterCount":4,"more":{}})", "done", 4,
         "Completed live session, encounters: 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.on("POST", "/api/live-sessions/ls%201/complete", test::FakeService::json(200, c.body));
        auto done = complete("ls 1");
        ASSERT_TRUE(done) << done.error().full();
        EXPECT_EQ(done->status, c.status);
        EXPECT_EQ(done->encounter_count, c.count);
        EXPECT_TRUE(log.has("INFO", kTarget, c.log_line));
    }
    const auto sent = service.requests_to("POST", "/api/live-sessions/ls%201/complete");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(log.has("INFO", kTarget, "Completing live session: ls 1"));
}

TEST_F(LiveSessionCalls, CompleteFailures) {
    struct Case {
        test::FakeAnswer answer;
        std::string message;
    };
    const Case cases[] = {
        {test::FakeService::text(404, "no such session"),
         "Failed to complete live session: HTTP 404 Not Found - no such session"},
        {test::FakeService::json(200, R"({"status":"done"})"), "Failed to parse complete session response"},
        {test::FakeService::json(200, R"({"success":true,"encounterCount":3000000000})"),
         "Failed to parse complete session response"},
        {test::FakeService::drop(), "Failed to complete live session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        service.on("POST", "/api/live-sessions/ls-9/complete", c.answer);
        auto done = complete("ls-9");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
    }
}

// A 401 leads to one refresh and one resend with the new token.
TEST_F(LiveSessionCalls, CompleteAfterARefresh) {
    parts.sign_in_in_memory("old", "refresh");
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"fresh","expiresIn":3600}})"));
    service.on_sequence("POST", "/api/live-sessions/ls-3/complete",
                        {test::FakeService::status(401), test::FakeService::json(200, R"({"success":true})")});
    ASSERT_TRUE(complete("ls-3"));
    const auto sent = service.requests_to("POST", "/api/live-sessions/ls-3/complete");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh");
}

// --- the guild list through the page command

class GuildList : public LiveSessionCalls {
protected:
    GuildList() {
        api::register_guild_commands(app.table());
        app.state().api = parts.api;
    }
    test::CommandFixture app;
};

TEST_F(GuildList, AnswersTheGuildsInTheirShapeAndOrder) {
    service.on("GET", "/api/guilds/my", test::FakeService::json(200, R"({"meta":{"x":1},"data":[
        {"guildId":"g1","region":"eu","realmSlug":"silvermoon","guildName":"Stay Focused","characterCount":2,
         "characterNames":["Ayla","Brin"],"rank":"officer"},
        ["g2","us","area-52","Second",1,["Cor"]]]})"));
    auto answer = app.call("get_my_guilds");
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(answer->dump(),
              R"([{"guildId":"g1","region":"eu","realmSlug":"silvermoon","guildName":"Stay Focused",)"
              R"("characterCount":2,"characterNames":["Ayla","Brin"]},)"
              R"({"guildId":"g2","region":"us","realmSlug":"area-52","guildName":"Second","characterCount":1,)"
              R"("characterNames":["Cor"]}])");
    const auto sent = service.requests_to("GET", "/api/guilds/my");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

    service.on("GET", "/api/guilds/my", test::FakeService::json(200, R"({"data":[]})"));
    auto empty = app.call("get_my_guilds");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
}

TEST_F(GuildList, RefusesWithTheOutermostMessage) {
    struct Case {
        test::FakeAnswer answer;
        std::string message;
    };
    const std::string guild = R"("guildId":"g1","region":"eu","realmSlug":"s","guildName":"G")";
    const Case cases[] = {
        {test::FakeService::json(200, R"({"guilds":[]})"), "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":[{)" + guild + R"(,"characterCount":1}]})"),
         "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":[{)" + guild + R"(,"characterCount":2147483648,"characterNames":[]}]})"),
         "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":[{)" + guild + R"(,"characterCount":1.5,"characterNames":[]}]})"),
         "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":{}})"), "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":[],"data":[]})"), "Failed to parse guilds response"},
        {test::FakeService::json(200, R"({"data":[]} trailing)"), "Failed to parse guilds response"},
        {test::FakeService::text(500, "down"), "Failed to get guilds: HTTP 500 Internal Server Error - down"},
        {test::FakeService::drop(), "Failed to get user guilds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + c.answer.body);
        service.on("GET", "/api/guilds/my", c.answer);
        auto answer = app.call("get_my_guilds");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().get<std::string>(), c.message);
    }
}

// Signed out: the service's 401 leads to one refresh, which fails.
TEST_F(GuildList, SignedOutAnswersTheContextSentence) {
    parts.api->lock()->set_access_token("");
    service.on("GET", "/api/guilds/my", test::FakeService::status(401));
    auto answer = app.call("get_my_guilds");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().get<std::string>(), "Failed to get user guilds");
    EXPECT_EQ(service.requests_to("GET", "/api/guilds/my").size(), 1u);
}

}  // namespace
