/*
 * Checks signing in, signing out and refreshing from the callers' side: the page commands, the
 * start-up pass and the periodic task. An account change is made in the sign-in manager, then
 * copied to the token slots of the uploader and the client, then shown in the tray menu, and the
 * tests watch that order and that a later change is not undone. A browser sign-in blocks until the
 * browser reports back, so it runs on a second thread while the test plays the browser. A gate in
 * the tray callback and a manual clock let a test hold the program between two steps.
 */
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "api/auth_commands.hpp"
#include "api/auth_tasks.hpp"
#include "platform/paths.hpp"
#include "sign_in_support.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLib = "brindlex_lib";
}

// The three page commands, through the dispatcher as a page calls them.
class SignInCommands : public ::testing::Test {
protected:
    SignInCommands() {
        api::register_auth_commands(app.table());
        app.state().auth_manager = parts.auth;
        app.state().api = parts.api;
        // The start-up pass would store this handle, as SignInTasks checks; it does not run here,
        // so the fixture does it.
        parts.auth->lock()->app_handle = app.shell_ptr();
    }

    // Calls authenticate and plays the browser with `browse` once the page is open.
    app::CommandResult authenticate(const std::function<void(test::ScriptedBrowser&)>& browse) {
        // The command returns only when the sign-in has ended, so it needs its own thread while
        // this one plays the browser. If no page opens, the browser part is skipped and the
        // command's own answer comes back.
        auto answer = std::async(std::launch::async, [this] { return app.call("authenticate"); });
        test::ScriptedBrowser browser(app.shell());
        if (browser.wait_for_page()) browse(browser);
        return answer.get();
    }

    test::CommandFixture app;
    test::FakeService service;
    test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    test::LogCapture log;
    test::SignInParts parts;
};

TEST_F(SignInCommands, AuthenticateSignsInHandsTheTokenOverAndShowsTheSignedInMenu) {
    auto answer = authenticate([](test::ScriptedBrowser& browser) { browser.succeed("acc-1", "ref-1"); });
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    EXPECT_EQ(*answer, Json(true));
    EXPECT_EQ(parts.uploader_token(), "acc-1");
    EXPECT_EQ(parts.api_token(), "acc-1");
    EXPECT_EQ(parts.tray(), std::vector<bool>{true});
    for (const char* line : {"Starting authentication flow", "Access token synced to file uploader after authentication",
                             "Access token synced to api_client after authentication",
                             "Tray menu updated to logged in state after overlay login"}) {
        EXPECT_TRUE(log.has("INFO", kLib, line)) << line;
    }
    EXPECT_LT(log.find("INFO", kLib, "Access token synced to file uploader after authentication"),
              log.find("INFO", kLib, "Access token synced to api_client after authentication"));
}

TEST_F(SignInCommands, AuthenticateAnswersFalseWhenNoBrowserOpens) {
    // A browser that cannot be opened is answered with false, not with an error, and leaves slots
    // and tray alone. An error answer is for a sign-in that began and failed, as in the next test.
    app.shell().fail_operation("open_url", "no opener");
    auto answer = app.call("authenticate");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(false));
    EXPECT_FALSE(parts.api_token().has_value());
    EXPECT_FALSE(parts.uploader_token().has_value());
    EXPECT_TRUE(parts.tray().empty());
}

// The plain sentence, not the service's text (which the log keeps).
TEST_F(SignInCommands, AuthenticateAnswersTheFailureAsText) {
    auto answer = authenticate([](test::ScriptedBrowser& browser) {
        // The state value from the opened page is sent back, so the answer counts as belonging to
        // this sign-in and its failure is reported. The error parameter is percent-encoded markup;
        // it must not reach the page, so the answer is a fixed sentence.
        browser.get("/?success=false&error=%3Cimg%20src%3Dx%3E&state=" + browser.state());
    });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json("The Brindlex service did not sign you in; try again in a moment."));
    EXPECT_TRUE(parts.tray().empty());
    EXPECT_FALSE(parts.api_token().has_value());
}

TEST_F(SignInCommands, WithoutATrayIconTheMenuLineIsSkipped) {
    // A missing tray is no failure: the sign-in still answers true and only the menu's log line is
    // left out.
    parts.tray_exists = false;
    auto answer = authenticate([](test::ScriptedBrowser& browser) { browser.succeed("a", "r"); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(true));
    EXPECT_FALSE(log.has("INFO", kLib, "Tray menu updated to logged in state after overlay login"));
}

TEST_F(SignInCommands, GetAuthStateAnswersFourMembersAndNoToken) {
    auto signed_out = app.call("get_auth_state");
    ASSERT_TRUE(signed_out.has_value());
    // Comparing the dumped text fixes the member names, their order and the nulls for absent
    // values, and it would show any token that slipped in.
    EXPECT_EQ(signed_out->dump(),
              R"({"is_authenticated":false,"device_id":"11111111-2222-4333-8444-555555555555","user_id":null,)"
              R"("expires_at":null})");

    parts.sign_in_in_memory("secret-a", "secret-r", 1893456000);
    auto signed_in = app.call("get_auth_state");
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->dump(),
              R"({"is_authenticated":true,"device_id":"11111111-2222-4333-8444-555555555555","user_id":"user-7",)"
              R"("expires_at":1893456000})");
}

TEST_F(SignInCommands, LogoutEmptiesBothSlotsSoNothingGoesOutWithABlankBearer) {
    // The token lives in three places, the record, the client's slot and the uploader's slot, so
    // all are filled before the logout.
    parts.sign_in_in_memory("a", "r");
    parts.api->lock()->set_access_token("a");
    *parts.uploader->lock()->token->lock() = "a";

    auto answer = app.call("logout");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_FALSE(parts.api_token().has_value());
    EXPECT_FALSE(parts.uploader_token().has_value());
    EXPECT_EQ(parts.tray(), std::vector<bool>{false});
    // The saved record is not deleted but overwritten with that of an empty state.
    EXPECT_EQ(parts.memory_store().secret(), api::render_saved_record(api::AuthState{}));
    for (const char* line : {"Logging out...", "Tray menu updated to logged out state", "Logout complete"}) {
        EXPECT_TRUE(log.has("INFO", kLib, line)) << line;
    }

    // A service call made now sends nothing at all.
    auto client = *parts.api->lock();
    // The client above is a copy, but copies share the slot, so it sees that the slot was emptied.
    // The call fails before anything is sent.
    auto sent = client.send_with_refresh(*client.clients().default_client, "GET", service.base_url() + "/api/guilds/my");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "No access token available");
    EXPECT_TRUE(service.requests().empty());

    // Signed out already: the same again.
    ASSERT_TRUE(app.call("logout").has_value());
    EXPECT_EQ(parts.tray(), (std::vector<bool>{false, false}));
}

TEST_F(SignInCommands, ALogoutThatCannotSaveLeavesTheTokensWhereTheyAre) {
    parts.sign_in_in_memory("a", "r");
    parts.api->lock()->set_access_token("a");
    // Saving comes before the slots and the tray. When the store refuses, the command returns its
    // error at that point, so the client keeps its token and the menu is not touched.
    parts.memory_store().refuse("the keyring said no");
    auto answer = app.call("logout");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json("the keyring said no"));
    EXPECT_EQ(parts.api_token(), "a");
    EXPECT_TRUE(parts.tray().empty());
}

TEST_F(SignInCommands, TheTraysSignOutGoesOnAfterAnError) {
    parts.sign_in_in_memory("a", "r");
    parts.api->lock()->set_access_token("a");
    parts.memory_store().refuse("the keyring said no");
    // The last argument makes the sign-out go on after a failed save: the error is still returned,
    // but the slot is emptied and the menu changes. The logout command in the test above stops
    // instead.
    auto outcome = api::sign_out(app.shell_ptr(), parts.auth, {}, true);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_FALSE(parts.api_token().has_value());
    EXPECT_EQ(parts.tray(), std::vector<bool>{false});
}

TEST_F(SignInCommands, AuthenticateEndsWhenTheRuntimeStops) {
    auto answer = std::async(std::launch::async, [this] { return app.call("authenticate"); });
    test::ScriptedBrowser browser(app.shell());
    ASSERT_TRUE(browser.wait_for_page());
    // The sign-in listens on a local port for the browser's report. The check at the end of the
    // test needs this one: a closed port there means something only if it was open here.
    EXPECT_TRUE(test::listening_here(browser.port()));
    app.runtime().shutdown();  // asks every task to stop and waits for them
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Json("The sign-in was stopped"));
    EXPECT_FALSE(parts.record().is_authenticated);
    EXPECT_FALSE(test::listening_here(browser.port()));
}

TEST_F(SignInCommands, WhileTheBrowserIsAwaitedNothingWaitsForTheSignInAndASecondOneJoinsIt) {
    auto first = std::async(std::launch::async, [this] { return app.call("authenticate"); });
    test::ScriptedBrowser browser(app.shell());
    ASSERT_TRUE(browser.wait_for_page());
    // The account is not locked meanwhile: the sign-in state answers, and a
    // logout ends at once.
    auto others = std::async(std::launch::async, [this] {
        const bool read = app.call("get_auth_state").has_value();
        return read && app.call("logout").has_value();
    });
    ASSERT_EQ(others.wait_for(20s), std::future_status::ready) << "a call waited for the browser";
    EXPECT_TRUE(others.get());
    // A second sign-in opens no second page: it answers the first's outcome.
    auto second = std::async(std::launch::async, [this] { return app.call("authenticate"); });
    // The browser may answer only after the second sign-in has joined. Answering earlier could end
    // the first one before that, and the second would open a page of its own.
    ASSERT_TRUE(test::eventually([&] {
        return log.has("INFO", "brindlex_lib::auth", "A browser sign-in is already waiting: this one waits for it");
    }));
    browser.succeed("acc-1", "ref-1");
    for (auto* answer : {&first, &second}) {
        const auto result = answer->get();
        ASSERT_TRUE(result.has_value()) << result.error().dump();
        EXPECT_EQ(*result, Json(true));
    }
    // One page served both. The logout made while it was open did not cancel the sign-in, so its
    // token still arrives.
    EXPECT_EQ(app.shell().opened_urls().size(), 1u);
    EXPECT_EQ(parts.api_token(), "acc-1");
    EXPECT_TRUE(parts.record().is_authenticated);
    // Once it has ended, a sign-in opens its own page again.
    auto third = std::async(std::launch::async, [this] { return app.call("authenticate"); });
    // Nobody answers this page, so the shutdown below has to end the third sign-in.
    ASSERT_TRUE(test::eventually([&] { return app.shell().opened_urls().size() == 2; }));
    app.runtime().shutdown();
    EXPECT_FALSE(third.get().has_value());
}

// What the sign-in shows once it has released the manager (the tray menu,
// "auth-state-changed") follows the changes in their order, and the token
// slots never lose a later change to an earlier one.
class SignInOrder : public SignInCommands {
protected:
    SignInOrder() {
        // Replaces the tray update with one that notes the value and then waits at the gate, so a
        // test can hold a sign-in or logout at the moment it shows its outcome. The value is noted
        // before the wait, so shown keeps the order in which the calls arrived.
        parts.auth->lock()->links().update_tray_menu = [this](const platform::AppHandle&, bool signed_in) {
            std::unique_lock<std::mutex> l(gate_mutex);
            shown.push_back(signed_in);
            ++entered;
            gate_changed.notify_all();
            // Waiting releases the mutex, so other threads can still enter, count and open the
            // gate.
            gate_changed.wait(l, [&] { return gate_open; });
            return true;
        };
    }
    // A browser sign-in that the service answers with `token` at once.
    api::SignInOperations signing_in_with(std::string token) {
        // Starts from the program's own operations and replaces only the wait for the browser, so
        // the hand-over and its ordering are the real ones.
        auto operations = api::program_sign_in_operations();
        operations.wait_for_browser = [token](std::string_view, Clock&, platform::Shell&,
                                              const api::OAuthLoginOptions&) -> Result<std::optional<api::BrowserSignIn>> {
            return api::BrowserSignIn{token, token, "user-1", 1893456000};
        };
        return operations;
    }
    std::future<void> sign_in(std::string token) {
        // The operations are moved into the task and owned by it, since this function returns
        // before the sign-in is done.
        return std::async(std::launch::async, [this, operations = signing_in_with(std::move(token))] {
            EXPECT_TRUE(api::sign_in_with_browser(app.shell_ptr(), parts.auth, kAnnounced, {}, operations).has_value());
        });
    }
    std::future<void> sign_out() {
        return std::async(std::launch::async,
                          [this] { EXPECT_TRUE(api::sign_out(app.shell_ptr(), parts.auth, kAnnounced, false)); });
    }
    void wait_until_entered(int count) {
        std::unique_lock<std::mutex> l(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(l, 20s, [&] { return entered >= count; }));
    }
    void open_gate() {
        std::lock_guard<std::mutex> l(gate_mutex);
        gate_open = true;
        gate_changed.notify_all();
    }
    void close_gate() {
        std::lock_guard<std::mutex> l(gate_mutex);
        gate_open = false;
    }
    std::vector<Json> announced() {
        std::vector<Json> out;
        for (const auto& e : app.shell().events_named("auth-state-changed")) out.push_back(e.payload);
        return out;
    }
    // No texts, but the last flag is on: it asks for the auth-state-changed events that
    // announced() reads.
    static constexpr api::SignInTexts kAnnounced{{}, {}, {}, {}, true};

    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    int entered = 0;
    std::vector<bool> shown;
};

TEST_F(SignInOrder, ALogoutDuringASignInsHandOverIsNeverUndone) {
    // The sign-in is still showing its outcome when the logout comes.
    auto signing_in = sign_in("first");
    wait_until_entered(1);
    // The menu step is reached only after the token was handed over: the gate is still shut and
    // the slot is already filled.
    EXPECT_EQ(parts.api_token(), "first");
    auto signing_out = sign_out();
    // The logout can empty the slots while the sign-in is still held at the gate, so showing an
    // outcome does not block a later change. Waiting here makes sure the logout has changed the
    // account before the gate opens.
    ASSERT_TRUE(test::eventually([&] { return !parts.api_token().has_value(); }));
    EXPECT_FALSE(parts.uploader_token().has_value());
    open_gate();
    signing_in.get();
    signing_out.get();
    // Nothing wrote the old token back; the logout showed last.
    EXPECT_FALSE(parts.api_token().has_value());
    EXPECT_FALSE(parts.uploader_token().has_value());
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
    EXPECT_EQ(announced(), (std::vector<Json>{Json(true), Json(false)}));
}

TEST_F(SignInOrder, AnOutdatedOutcomeIsNotShown) {
    // A sign-in shows; behind it wait a logout and a second sign-in. Whichever
    // of the two comes first, the logout is outdated by then and shows nothing.
    auto first = sign_in("first");
    wait_until_entered(1);
    auto signing_out = sign_out();
    ASSERT_TRUE(test::eventually([&] { return !parts.api_token().has_value(); }));
    auto second = sign_in("second");
    // The logout has emptied the slot and the second sign-in has filled it again before the gate
    // opens. The latest state is then signed in, so the waiting false is dropped and the list is
    // true, true instead of true, false, true.
    ASSERT_TRUE(test::eventually([&] { return parts.api_token() == "second"; }));
    open_gate();
    first.get();
    signing_out.get();
    second.get();
    EXPECT_EQ(shown, (std::vector<bool>{true, true}));
    EXPECT_EQ(announced(), (std::vector<Json>{Json(true), Json(true)}));
    EXPECT_EQ(parts.uploader_token(), "second");
}

// A service call under the `api` lock meets a 401 while a sign-in holds
// `auth_manager`: the sign-in releases `auth_manager` before it hands the
// token to `api`, so both finish.
TEST_F(SignInCommands, ASignInAndARefreshUnderTheApiLockNeverWaitForEachOther) {
    service.on_sequence("GET", "/api/guilds/my",
                        {test::FakeService::status(401), test::FakeService::json(200, R"({"data":[]})")});
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"renewed","expiresIn":3600}})"));
    parts.api->lock()->set_access_token("stale");

    auto answer = std::async(std::launch::async, [this] { return app.call("authenticate"); });
    test::ScriptedBrowser browser(app.shell());
    ASSERT_TRUE(browser.wait_for_page());

    // The refresh after the 401 does not wait for the browser: nobody is
    // signed in yet, so it has no token to trade.
    auto call = std::async(std::launch::async, [this] {
        // Keeps the client locked during the refresh. A sign-in that held the manager while
        // waiting for this lock would stop both threads, each waiting for the other.
        auto client = parts.api->lock();
        return client->send_with_refresh(*client->clients().default_client, "GET",
                                         service.base_url() + "/api/guilds/my");
    });
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "the refresh waited for the browser";
    auto response = call.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().full(), "HTTP 401 and token refresh failed: No access token available");
    EXPECT_TRUE(service.requests_to("POST", "/api/desktop/refresh-token").empty());

    // The sign-in then ends as ever, and the next call carries its token.
    browser.succeed("signed-in", "signed-in");
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get().value(), Json(true));
    EXPECT_EQ(parts.api_token(), "signed-in");
    auto client = parts.api->lock();
    auto next = client->send_with_refresh(*client->clients().default_client, "GET", service.base_url() + "/api/guilds/my");
    ASSERT_TRUE(next.has_value()) << next.error().full();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(service.requests_to("GET", "/api/guilds/my").back().header("Authorization"), "Bearer signed-in");
}

// The start-up pass and the periodic refresh.
class SignInTasks : public ::testing::Test {
protected:
    void SetUp() override {
        service.on("POST", "/api/desktop/refresh-token",
                   test::FakeService::json(200, R"({"data":{"token":"renewed","expiresIn":3600}})"));
    }

    test::TestHome home;
    test::FakeService service;
    test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    // Moves only when a test advances it. Declared before the parts, which are given its address.
    ManualClock clock{WallTime{std::chrono::seconds{1'750'000'000}}};
    test::LogCapture log;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    test::SignInParts parts{nullptr, &clock};
};

TEST_F(SignInTasks, StartUpRestoresTheSavedSignInAndHandsItOver) {
    // The expiry lies after the clock's start of 1750000000, so the saved token is handed over as
    // it is, without a refresh.
    parts.memory_store().put(R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":1893456000})");
    api::init_auth_manager_task(shell, parts.auth);
    EXPECT_EQ(parts.auth->lock()->app_handle, std::optional<platform::AppHandle>(shell));
    EXPECT_EQ(parts.uploader_token(), "saved");
    EXPECT_EQ(parts.api_token(), "saved");
    EXPECT_EQ(parts.tray(), std::vector<bool>{true});
    for (const char* line :
         {"Auth initialized - is_authenticated: true", "Access token synced to file uploader",
          "Access token synced to api_client", "Tray menu updated to reflect initial auth state: true",
          "Auth initialized - overlay will show when frontend is ready (authenticated: true)"}) {
        EXPECT_TRUE(log.has("INFO", kLib, line)) << line;
    }
}

TEST_F(SignInTasks, StartUpWithoutARecordShowsTheSignedOutMenu) {
    // A missing record is a normal start: the pass ends signed out and still sets the menu. A
    // record that cannot be read, in the next test, stops it before the menu.
    api::init_auth_manager_task(shell, parts.auth);
    EXPECT_FALSE(parts.api_token().has_value());
    EXPECT_FALSE(parts.uploader_token().has_value());
    EXPECT_EQ(parts.tray(), std::vector<bool>{false});
    EXPECT_TRUE(log.has("INFO", kLib, "Auth initialized - is_authenticated: false"));
}

TEST_F(SignInTasks, StartUpStopsWhenTheRecordCannotBeRead) {
    // A directory in the file's place makes the read fail, which differs from a file that is
    // missing.
    std::filesystem::create_directories(platform::app_data_dir() / "brindlex-config.json");
    api::init_auth_manager_task(shell, parts.auth);
    EXPECT_TRUE(parts.tray().empty());
    EXPECT_NE(log.text().find("ERROR brindlex_lib] Failed to initialize auth: "), std::string::npos);
}

TEST_F(SignInTasks, ThePeriodicRefreshRunsEvery1800SecondsWhileSignedIn) {
    // On leaving the test the jthread asks the task to stop and joins it, so the task cannot
    // outlive the clock and parts it uses.
    std::jthread task([&](std::stop_token stop) { api::token_refresh_task(shell, parts.auth, clock, stop); });
    // Waits until the task has made its n-th check and is asleep again.
    auto after_check = [&](std::size_t n) {
        for (int i = 0; i < 1000 && log.count("INFO", kLib, "Periodic token refresh check...") < n; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(log.count("INFO", kLib, "Periodic token refresh check..."), n);
        // Advancing the clock before the task sleeps again would start its next wait from the
        // later time, and the expected check would not come.
        EXPECT_TRUE(clock.wait_for_sleepers(1));
    };
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    // Signed out: only the check line.
    clock.advance(1800s);
    after_check(1);
    EXPECT_TRUE(service.requests().empty());

    // Signed in with a token valid for days: refreshed all the same.
    parts.sign_in_in_memory("day-token", "day-token", 1'750'000'000 + 5 * 86400);
    clock.advance(1799s);
    // A task that woke too early gets 20 ms of real time to write its line, so the count below
    // would show it. One more second then completes 1799 + 1 = 1800.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count("INFO", kLib, "Periodic token refresh check..."), 1u);
    clock.advance(1s);
    after_check(2);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer day-token");
    EXPECT_EQ(parts.api_token(), "renewed");
    EXPECT_EQ(parts.uploader_token(), "renewed");
    EXPECT_TRUE(log.has("INFO", kLib, "Token refreshed successfully"));
    EXPECT_TRUE(log.has("INFO", kLib, "Refreshed token synced to api_client and uploader"));

    // A failure keeps the sign-in; the next check tries again.
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::text(401, "nope"));
    clock.advance(1800s);
    after_check(3);
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_TRUE(log.has("ERROR", kLib, "Periodic token refresh failed: Token refresh failed: nope"));
    EXPECT_TRUE(parts.record().is_authenticated);
    EXPECT_EQ(parts.record().access_token, "renewed");
}

TEST_F(SignInTasks, APeriodicLookRetriesAStartUpRefreshThatFoundNoService) {
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::drop());
    // The expiry 1749999000 is 1000 seconds before the clock's start, so the start-up pass has to
    // refresh first, and the service drops that request. The account counts as signed out, but the
    // saved sign-in can still be retried.
    parts.memory_store().put(R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":1749999000})");
    api::init_auth_manager_task(shell, parts.auth);
    ASSERT_FALSE(parts.record().is_authenticated);
    EXPECT_EQ(parts.tray(), std::vector<bool>{false});

    std::jthread task([&](std::stop_token stop) { api::token_refresh_task(shell, parts.auth, clock, stop); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Still no service at the first retry, 30 s after the failure.
    clock.advance(30s);
    ASSERT_TRUE(test::eventually([&] { return service.requests().size() == 2; }));
    // The 60 second wait must have begun before the clock moves again.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_FALSE(parts.record().is_authenticated);

    // The next one comes 60 s later and finds the service.
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"renewed","expiresIn":3600}})"));
    // Half of the 60 seconds: no third request yet. The next 30 complete the wait.
    clock.advance(30s);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(service.requests().size(), 2u);
    clock.advance(30s);
    ASSERT_TRUE(test::eventually([&] { return log.has("INFO", kLib, "Signed in again with the saved sign-in"); }));
    EXPECT_TRUE(parts.record().is_authenticated);
    EXPECT_EQ(parts.api_token(), "renewed");
    EXPECT_EQ(parts.uploader_token(), "renewed");
    // The menu and the event may still be on their way when the log line is there, so both are
    // waited for.
    ASSERT_TRUE(test::eventually([&] { return parts.tray().size() == 2; }));
    EXPECT_EQ(parts.tray(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(test::eventually([&] { return !shell->events_named("auth-state-changed").empty(); }));
    EXPECT_EQ(shell->events_named("auth-state-changed")[0].payload, Json(true));
    // The regular check goes on as before.
    EXPECT_EQ(log.count("INFO", kLib, "Periodic token refresh check..."), 0u);
}
