// The live token: its fetch with the main sign-in (against a fake main
// service), and how long the cache holds a token or waits after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/auth.hpp"
#include "core/clock.hpp"
#include "forever_live/app/forever_live_app.hpp"
#include "forever_live/token.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using test::FakeAnswer;
using test::FakeService;
using std::chrono::seconds;

namespace {

constexpr std::string_view kPath = "/api/desktop/forever-token";

struct MainSignIn {
    std::shared_ptr<Mutex<api::AuthState>> data =
        std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
    Shared<api::AuthManager> auth = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, data, nullptr);
    void set(std::optional<std::string> token) { data->lock()->access_token = std::move(token); }
};

FakeAnswer with_header(FakeAnswer answer, std::string name, std::string value) {
    answer.headers.emplace_back(std::move(name), std::move(value));
    return answer;
}

}  // namespace

TEST(ForeverToken, TheFetchAndItsWaits) {
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::optional<std::string> token;
        seconds duration;
    };
    const std::string longest(8192, 'T');
    const Case cases[] = {
        {"data record", FakeService::json(200, R"({"data":{"accessToken":"live-1","expiresIn":900}})"), "live-1", seconds{900}},
        {"top level", FakeService::json(201, R"({"accessToken":"live-1","expiresIn":0})"), "live-1", seconds{0}},
        {"no validity", FakeService::json(200, R"({"data":{"accessToken":"live-1"}})"), "live-1", seconds{600}},
        {"fractional validity", FakeService::json(200, R"({"data":{"accessToken":"live-1","expiresIn":3.5}})"), "live-1", seconds{600}},
        {"negative validity", FakeService::json(200, R"({"data":{"accessToken":"live-1","expiresIn":-5}})"), "live-1", seconds{600}},
        {"huge validity", FakeService::json(200, R"({"data":{"accessToken":"t","expiresIn":18446744073709551615}})"), "t",
         seconds{std::numeric_limits<std::int64_t>::max()}},
        {"longest token", FakeService::json(200, R"({"data":{"accessToken":")" + longest + R"("}})"), longest, seconds{600}},
        {"token too long", FakeService::json(200, R"({"data":{"accessToken":")" + longest + R"(T"}})"), std::nullopt, seconds{1800}},
        {"a blank in the token", FakeService::json(200, R"({"data":{"accessToken":"a b"}})"), std::nullopt, seconds{1800}},
        {"empty token", FakeService::json(200, R"({"data":{"accessToken":""}})"), std::nullopt, seconds{1800}},
        {"token not a text", FakeService::json(200, R"({"data":{"accessToken":5}})"), std::nullopt, seconds{1800}},
        {"data not an object", FakeService::json(200, R"({"data":"live-1"})"), std::nullopt, seconds{1800}},
        {"not JSON", FakeService::text(200, "live-1"), std::nullopt, seconds{1800}},
        {"server error", FakeService::status(500), std::nullopt, seconds{60}},
        {"unavailable", FakeService::status(503), std::nullopt, seconds{60}},
        {"forbidden", FakeService::status(403), std::nullopt, seconds{1800}},
        {"not found", FakeService::status(404), std::nullopt, seconds{1800}},
        {"429 for 5 s", with_header(FakeService::status(429), "Retry-After", "5"), std::nullopt, seconds{60}},
        {"429 for 99999 s", with_header(FakeService::status(429), "Retry-After", "99999"), std::nullopt, seconds{3600}},
        {"429 for 120 s", with_header(FakeService::status(429), "Retry-After", "+120"), std::nullopt, seconds{120}},
        {"429 for a huge number",
         with_header(FakeService::status(429), "Retry-After", "99999999999999999999999999"), std::nullopt, seconds{3600}},
        {"429 until a date", with_header(FakeService::status(429), "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
         std::nullopt, seconds{300}},
        {"429 fraction", with_header(FakeService::status(429), "Retry-After", "1.5"), std::nullopt, seconds{300}},
        {"429 without a header", FakeService::status(429), std::nullopt, seconds{300}},
        {"no answer", FakeService::drop(), std::nullopt, seconds{5}},
        {"401 with the same main token", FakeService::status(401), std::nullopt, seconds{60}},
    };
    FakeService main;
    MainSignIn sign_in;
    sign_in.set("main-1");
    for (const auto& c : cases) {
        main.clear_requests();
        main.on("POST", std::string(kPath), c.answer);
        const TokenFetch got = fetch_forever_token(sign_in.auth, main.base_url());
        EXPECT_EQ(got.token, c.token) << c.name;
        EXPECT_EQ(got.duration, c.duration) << c.name;
        const auto sent = main.requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].header("authorization"), "Bearer main-1") << c.name;
        EXPECT_EQ(sent[0].body, "") << c.name;
    }
}

TEST(ForeverToken, SignedOutAndATokenChangedAfterA401) {
    FakeService main;
    MainSignIn sign_in;
    main.on("POST", std::string(kPath), FakeService::json(200, R"({"data":{"accessToken":"live-1"}})"));
    TokenFetch got = fetch_forever_token(sign_in.auth, main.base_url());
    EXPECT_FALSE(got.token);
    EXPECT_EQ(got.duration, seconds{15});
    EXPECT_TRUE(main.requests().empty());

    // Another part of the program renews the main token after the first 401.
    sign_in.set("main-1");
    int calls = 0;
    std::vector<FakeAnswer> answers = {FakeService::status(401), FakeService::json(200, R"({"data":{"accessToken":"live-2"}})")};
    main.on("POST", std::string(kPath), [&](const test::RecordedRequest&) {
        if (calls == 0) sign_in.set("main-2");
        return answers[static_cast<std::size_t>(std::min(calls++, 1))];
    });
    got = fetch_forever_token(sign_in.auth, main.base_url());
    EXPECT_EQ(got.token, "live-2");
    auto sent = main.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer main-1");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer main-2");

    // Two 401 answers in a row, each for another main token: 300 s.
    main.clear_requests();
    calls = 0;
    answers = {FakeService::status(401), FakeService::status(401)};
    sign_in.set("main-3");
    main.on("POST", std::string(kPath), [&](const test::RecordedRequest&) {
        sign_in.set("main-" + std::to_string(4 + calls));
        return answers[static_cast<std::size_t>(std::min(calls++, 1))];
    });
    got = fetch_forever_token(sign_in.auth, main.base_url());
    EXPECT_FALSE(got.token);
    EXPECT_EQ(got.duration, seconds{300});
    EXPECT_EQ(main.requests().size(), 2u);
}

TEST(ForeverToken, NoTokenReachesTheLog) {
    test::LogCapture log("trace");
    FakeService main;
    MainSignIn sign_in;
    sign_in.set("main-secret-1");
    main.on("POST", std::string(kPath), FakeService::json(200, R"({"data":{"accessToken":"live-secret-1"}})"));
    EXPECT_EQ(fetch_forever_token(sign_in.auth, main.base_url()).token, "live-secret-1");
    main.on("POST", std::string(kPath), FakeService::status(403));
    EXPECT_FALSE(fetch_forever_token(sign_in.auth, main.base_url()).token);
    const std::string text = log.text();
    EXPECT_NE(text.find("Forever live: got a Forever token (status 200, valid 600 s)"), std::string::npos);
    EXPECT_NE(text.find("Forever live: no Forever token for this sign-in (status 403)"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

namespace {

class ScriptedProvider final : public ForeverTokenProvider {
public:
    explicit ScriptedProvider(std::vector<TokenFetch> answers) : answers_(std::move(answers)) {}
    TokenFetch fetch() override {
        const int n = calls++;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        return answers_[std::min<std::size_t>(static_cast<std::size_t>(n), answers_.size() - 1)];
    }
    std::atomic<int> calls{0};
    std::chrono::milliseconds pause{0};

private:
    std::vector<TokenFetch> answers_;
};

}  // namespace

TEST(ForeverTokenCache, HoldsATokenForItsValidityLess120SecondsAndAtLeast30) {
    struct Case {
        seconds validity;
        seconds held;
    };
    const Case cases[] = {{seconds{600}, seconds{480}}, {seconds{150}, seconds{30}}, {seconds{100}, seconds{30}},
                          {seconds{0}, seconds{30}}, {seconds{151}, seconds{31}}};
    for (const auto& c : cases) {
        ManualClock clock;
        auto provider = std::make_shared<ScriptedProvider>(std::vector<TokenFetch>{{"t1", c.validity}, {"t2", c.validity}});
        ForeverTokenCache cache(provider, MonotonicClock(clock));
        EXPECT_EQ(cache.get(false), "t1");
        clock.advance(c.held - std::chrono::nanoseconds{1});
        EXPECT_EQ(cache.get(false), "t1") << c.validity.count();
        EXPECT_EQ(provider->calls, 1);
        clock.advance(std::chrono::nanoseconds{1});
        EXPECT_EQ(cache.get(false), "t2") << c.validity.count();
        EXPECT_EQ(provider->calls, 2);
        // Force renews a held token.
        EXPECT_EQ(cache.get(true), "t2");
        EXPECT_EQ(provider->calls, 3);
    }
}

TEST(ForeverTokenCache, AFailedFetchWaitsAndForceDoesNotShortenTheWait) {
    ManualClock clock;
    auto provider = std::make_shared<ScriptedProvider>(
        std::vector<TokenFetch>{{std::nullopt, seconds{60}}, {"t1", seconds{std::numeric_limits<std::int64_t>::max()}}});
    ForeverTokenCache cache(provider, MonotonicClock(clock));
    EXPECT_FALSE(cache.get(false));
    clock.advance(seconds{59});
    EXPECT_FALSE(cache.get(true));
    EXPECT_FALSE(cache.get(false));
    EXPECT_EQ(provider->calls, 1);
    clock.advance(seconds{1});
    EXPECT_EQ(cache.get(false), "t1");
    // A validity past what the clock can hold keeps the token.
    clock.advance(seconds{100LL * 365 * 86400});
    EXPECT_EQ(cache.get(false), "t1");
    EXPECT_EQ(provider->calls, 2);
}

TEST(ForeverTokenCache, CallersWaitForARunningFetch) {
    auto provider = std::make_shared<ScriptedProvider>(std::vector<TokenFetch>{{"t1", seconds{600}}});
    provider->pause = std::chrono::milliseconds{50};
    ForeverTokenCache cache(provider, MonotonicClock(system_clock()));
    std::vector<std::jthread> callers;
    std::atomic<int> got{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (cache.get(false) == "t1") ++got;
        });
    }
    callers.clear();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(provider->calls, 1);
}
