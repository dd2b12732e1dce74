#include <poll.h>

#include <future>

#include <gtest/gtest.h>

#include "api/auth_commands.hpp"
#include "api/oauth_login.hpp"
#include "sign_in_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOauthLoginAuthTarget = "brindlex_lib::auth";
constexpr std::int64_t kOauthLoginNow = 1'750'000'000;

}  // namespace

// The sign-in runs on its own thread, as the commands run it; the test
// plays the browser.
class BrowserSignIn : public ::testing::Test {
protected:
    void SetUp() override { parts.auth->lock()->app_handle = shell; }

    void start(api::OAuthLoginOptions options = {}) {
        if (options.ports == api::AUTH_CALLBACK_PORTS) options.ports = {test::free_port()};
        outcome = std::async(std::launch::async, [this, options, app = shell] {
            return api::sign_in_with_browser(app, parts.auth, {}, options);
        });
    }
    // Another sign-in, with a shell of its own; its browser once the page is open.
    test::ScriptedBrowser start_afresh() {
        shell = std::make_shared<platform::HeadlessShell>();
        test::ScriptedBrowser page(*shell);
        start();
        EXPECT_TRUE(page.wait_for_page());
        return page;
    }
    Result<bool> finish() {
        if (outcome.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the sign-in did not end";
            clock.advance(std::chrono::hours{1});
        }
        return outcome.get();
    }
    // Moves the clock past any connection's read time-out, until the sign-in
    // has ended (each step is far from the 300 s deadline).
    void expire_connections_until_done() {
        for (int i = 0; i < 20 && outcome.wait_for(50ms) != std::future_status::ready; ++i) clock.advance(11s);
    }

    test::TestHome home;
    test::ScopedEnv web{"BRINDLEX_WEB_BASE_URL", std::string("https://web.example")};
    ManualClock clock{WallTime{std::chrono::seconds{kOauthLoginNow}}};
    test::LogCapture log;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    test::SignInParts parts{nullptr, &clock};
    test::ScriptedBrowser browser{*shell};
    std::future<Result<bool>> outcome;
};

TEST_F(BrowserSignIn, AScriptedBrowserCompletesTheSignIn) {
    start();
    ASSERT_TRUE(browser.wait_for_page());
    const auto params = browser.page_params();
    EXPECT_EQ(browser.url().rfind("https://web.example/authentication/desktop?device_id=", 0), 0u);
    EXPECT_EQ(params.at("device_id"), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(params.at("state").size(), 36u);
    EXPECT_EQ(params.at("state")[14], '4');
    EXPECT_TRUE(test::listening_here(browser.port()));

    const std::string answer = browser.succeed("acc-1", "ref-1", "user-42", "2030-01-01T00:00:00Z");
    EXPECT_EQ(answer, api::kAuthSuccessAnswer);
    EXPECT_EQ(answer.size(), 144u);

    auto result = finish();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_TRUE(*result);
    const api::AuthState state = parts.record();
    EXPECT_TRUE(state.is_authenticated);
    EXPECT_EQ(state.access_token, "acc-1");
    EXPECT_EQ(state.refresh_token, "ref-1");
    EXPECT_EQ(state.user_id, "user-42");
    EXPECT_EQ(state.expires_at, 1893456000);
    EXPECT_EQ(parts.memory_store().secret(), api::render_saved_record(state));
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, "Authentication successful for user: user-42"));
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, fmt::format("Waiting for OAuth callback on port {}", browser.port())));

    // The listener is gone with the sign-in.
    EXPECT_FALSE(test::listening_here(browser.port()));
}

TEST_F(BrowserSignIn, ReadsTheExpiryAsRfc3339OrGivesAnHour) {
    struct Case {
        std::string expires_at;  // as sent in the query
        std::int64_t stored;
    };
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", 1893456000},
        {"2030-01-01%2000:00:00%2B01:00", 1893456000 - 3600},
        {"2030-01-01t00:00:00.750z", 1893456000},
        {"1893456000", kOauthLoginNow + 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_at);
        test::ScriptedBrowser page = start_afresh();
        ASSERT_FALSE(page.url().empty());
        page.succeed("a", "r", "u", c.expires_at);
        ASSERT_TRUE(finish().has_value());
        EXPECT_EQ(parts.record().expires_at, c.stored);
    }
}

// The player reads one plain sentence (a declined sign-in is said as such);
// the log keeps what the callback said under it.
TEST_F(BrowserSignIn, AFailureCallbackWithTheRightStateEndsWithItsReason) {
    const std::string declined = "The request was declined in the browser; log in again and allow Brindlex there.";
    const std::string refused = "The Brindlex service did not sign you in; try again in a moment.";
    struct Case {
        std::string query;
        std::string sentence;
        std::string detail;
    };
    const Case cases[] = {
        {"success=false&error=access_denied", declined, "Authentication failed: access_denied"},
        {"", refused, "Authentication failed: Unknown error"},
        {"success=TRUE&access_token=a&refresh_token=r&user_id=u&expires_at=x", refused,
         "Authentication failed: Unknown error"},
        {"error=user+said%20no", refused, "Authentication failed: user said no"},
        {"error=%3Cb%3Ebold%3C%2Fb%3E", refused, "Authentication failed: <b>bold</b>"},
        {"success=true&refresh_token=r&user_id=u&expires_at=x", refused, "Missing access_token"},
        {"success=true&access_token=a&user_id=u&expires_at=x", refused, "Missing refresh_token"},
        {"success=true&access_token=a&refresh_token=r&expires_at=x", refused, "Missing user_id"},
        {"success=true&access_token=&refresh_token=&user_id=", refused, "Missing expires_at"},
        // A token with a line break would break every call while signed in.
        {"success=true&access_token=a%0D%0AX-Injected:%201&refresh_token=r&user_id=u&expires_at=x", refused,
         "Invalid access_token"},
        {"success=true&access_token=a&refresh_token=r%7F&user_id=u&expires_at=x", refused, "Invalid refresh_token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        test::ScriptedBrowser page = start_afresh();
        ASSERT_FALSE(page.url().empty());
        // The browser is told, and the log says why (never a token).
        EXPECT_EQ(page.get("/?" + c.query + (c.query.empty() ? "" : "&") + "state=" + page.state()),
                  api::kAuthFailureAnswer);
        auto result = finish();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.sentence);
        EXPECT_FALSE(parts.record().is_authenticated);
        EXPECT_TRUE(log.has("WARN", kOauthLoginAuthTarget, "Browser sign-in failed: " + c.sentence + ": " + c.detail));
    }
    EXPECT_EQ(log.text().find("X-Injected"), std::string::npos);  // no token in the log
    EXPECT_EQ(parts.memory_store().stores(), 0);
}

TEST_F(BrowserSignIn, ConnectionsWithoutThisSignInsStateAreIgnoredAndTheWaitGoesOn) {
    start();
    ASSERT_TRUE(browser.wait_for_page());
    // Another local program guessing: success or failure, it cannot end the sign-in.
    EXPECT_EQ(browser.get("/?success=true&state=wrong&access_token=evil&refresh_token=evil&user_id=x&expires_at=x"),
              "");
    EXPECT_EQ(browser.get("/?success=false&error=boom&state=wrong"), "");
    EXPECT_EQ(browser.get("/?success=false&error=boom"), "");
    EXPECT_EQ(browser.get("/?success=true&access_token=evil&refresh_token=evil&user_id=x&expires_at=x"), "");
    // Garbage, a single word, and a connection closed at once.
    EXPECT_EQ(test::exchange(browser.port(), "\x16\x03\x01 hello\r\n\r\n"), "");
    EXPECT_EQ(test::exchange(browser.port(), "GET\r\n\r\n"), "");
    { UniqueFd closed = test::connect_loopback(browser.port()); }
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);

    // Two state parameters: the last one counts; any path will do.
    EXPECT_EQ(browser.get("/any/path?state=wrong&success=true&access_token=a&refresh_token=r&user_id=u&expires_at="
                          "2030-01-01T00:00:00Z&state=" +
                          browser.state()),
              api::kAuthSuccessAnswer);
    auto result = finish();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_TRUE(*result);
    EXPECT_EQ(parts.record().access_token, "a");
    EXPECT_FALSE(log.text().find("evil") != std::string::npos);
}

TEST_F(BrowserSignIn, SilentConnectionsKeepNoOneWaitingAndAreDroppedAfterTheirReadTimeOut) {
    start();
    ASSERT_TRUE(browser.wait_for_page());
    // One that sends nothing is closed once its read time-out has passed.
    UniqueFd first = test::connect_loopback(browser.port());
    ASSERT_TRUE(first);
    // The clock moves on until the sign-in has taken the connection and
    // dropped it (each step is far from the 300 s deadline).
    pollfd closed{first.get(), POLLIN, 0};
    for (int i = 0; i < 20 && ::poll(&closed, 1, 100) == 0; ++i) clock.advance(11s);
    ASSERT_EQ(closed.revents & POLLIN, POLLIN);
    char byte = 0;
    EXPECT_EQ(::recv(first.get(), &byte, 1, 0), 0);
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, "Ignored a connection to the sign-in callback: nothing was sent in time"));

    // Thirty silent ones at once: the browser is answered all the same,
    // without any of them timing out.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 30; ++i) silent.push_back(test::connect_loopback(browser.port()));
    EXPECT_EQ(browser.succeed("a", "r"), api::kAuthSuccessAnswer);
    auto result = finish();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_TRUE(*result);
    EXPECT_EQ(log.count("INFO", kOauthLoginAuthTarget, "Ignored a connection to the sign-in callback: nothing was sent in time"),
              1u);
}

TEST_F(BrowserSignIn, NoBrowserWithinFiveMinutesIsATimeOut) {
    start();
    ASSERT_TRUE(browser.wait_for_page());
    // A silent connection open at the deadline does not hold the sign-in past it.
    UniqueFd silent = test::connect_loopback(browser.port());
    for (int i = 0; i < 100 && outcome.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(100s);
    auto result = finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Timed out waiting for the browser login (5 minutes) \u2014 close this and try again");
}

TEST_F(BrowserSignIn, BusyPortsAreSkippedInOrder) {
    UniqueFd first = test::occupy();
    UniqueFd second = test::occupy();
    const std::uint16_t free = test::free_port();
    api::OAuthLoginOptions options;
    options.ports = {test::port_of(first), test::port_of(second), free};
    start(options);
    ASSERT_TRUE(browser.wait_for_page());
    EXPECT_EQ(browser.port(), free);
    browser.succeed("a", "r");
    ASSERT_TRUE(finish().has_value());
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, fmt::format("Port {} is in use, trying next...", test::port_of(first))));
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, fmt::format("Port {} is in use, trying next...", test::port_of(second))));
    EXPECT_TRUE(log.has("INFO", kOauthLoginAuthTarget, fmt::format("Using callback port: {}", free)));
}

TEST_F(BrowserSignIn, AllFivePortsBusyIsAnError) {
    std::vector<UniqueFd> held;
    api::OAuthLoginOptions options;
    options.ports.clear();
    for (int i = 0; i < 5; ++i) {
        held.push_back(test::occupy());
        options.ports.push_back(test::port_of(held.back()));
    }
    start(options);
    auto result = finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "No available callback ports. Please close other applications using ports 8420-8424.");
    EXPECT_TRUE(shell->opened_urls().empty());
}

TEST_F(BrowserSignIn, ABrowserThatCannotBeOpenedIsANoWithNothingListening) {
    shell->fail_operation("open_url", "xdg-open is missing");
    const std::uint16_t port = test::free_port();
    api::OAuthLoginOptions options;
    options.ports = {port};
    start(options);
    auto result = finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_TRUE(log.has("ERROR", kOauthLoginAuthTarget, "Failed to open browser: xdg-open is missing"));
    EXPECT_FALSE(test::listening_here(port));
    EXPECT_FALSE(parts.record().is_authenticated);
}

TEST(BrowserSignInPorts, AreTheFiveOfTheCallback) {
    EXPECT_EQ(api::AUTH_CALLBACK_PORTS, (std::vector<std::uint16_t>{8420, 8421, 8422, 8423, 8424}));
}
