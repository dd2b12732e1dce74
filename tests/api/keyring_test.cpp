// The saved sign-in in a real Secret Service. The Keyring* tests run on the
// private session bus of tests/support/with-keyring (a gnome-keyring-daemon
// with an unlocked keyring); CTest runs them in one process that way.
#include <future>

#include <gtest/gtest.h>

#include "api/auth_commands.hpp"
#include "api/auth_tasks.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "sign_in_support.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

namespace {

// The clear-text file that is read while the keyring has no item; the name has to match the one
// the manager looks for.
std::filesystem::path keyring_legacy_path() { return platform::app_data_dir() / "brindlex-config.json"; }

// Every regular file below `root` that holds `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& root, std::string_view needle) {
    std::vector<std::string> found;
    // With an error code the walk does not throw. A root that cannot be opened gives an empty
    // list, and a folder that fails on the way ends the walk.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Folders, sockets and pipes are passed over; opening a pipe to read it could block the
        // test.
        if (!it->is_regular_file(ec)) continue;
        // A file that cannot be read is skipped and does not count as a match.
        if (auto text = read_file(it->path()); text && text->find(needle) != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

}  // namespace

// Works on the one real keyring item, which outlives a test. It is therefore removed before and
// after each test, or a record left by one would be loaded by the next.
class KeyringSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the exact value "1" lets the tests run, so that a plain run does not touch the
        // keyring of the person at the machine.
        const char* flag = std::getenv("BRINDLEX_TEST_KEYRING");
        if (flag == nullptr || std::string_view(flag) != "1") {
            GTEST_SKIP() << "needs the private keyring: run under tests/support/with-keyring";
        }
        store = platform::sign_in_credential_store();
        // Must also succeed when there is no item, as on a fresh keyring.
        ASSERT_TRUE(store->remove().has_value());
    }
    void TearDown() override {
        // Runs after a skipped SetUp too, when there is no store yet. The result is ignored here,
        // since the next SetUp removes the item again and checks it.
        if (store) (void)store->remove();
    }

    std::shared_ptr<platform::CredentialStore> store;
};

TEST_F(KeyringSignIn, TheRecordIsTheSecretOfOneItem) {
    test::TestHome home;
    test::LogCapture log;
    test::SignInParts parts(store);
    auto shell = std::make_shared<platform::HeadlessShell>();
    parts.auth->lock()->app_handle = shell;

    ASSERT_TRUE(parts.auth->lock()->sign_in("keyring-access", "keyring-refresh", "user-1", 1893456000));
    // There are two layers: the outer one says whether the keyring answered, the inner one whether
    // it has an item.
    auto saved = store->load();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(**saved,
              "{\n  \"access_token\": \"keyring-access\",\n  \"environment\": \"prod\",\n  \"expires_at\": 1893456000,\n"
              "  \"refresh_token\": \"keyring-refresh\",\n  \"user_id\": \"user-1\"\n}");
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::auth",
                        "Saved auth state to " + store->item_name()));

    // The next launch reads it back.
    test::SignInParts next(store);
    next.auth->lock()->app_handle = shell;
    auto loaded = next.auth->lock()->load_saved_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded);
    EXPECT_EQ(next.record().access_token, "keyring-access");
    EXPECT_EQ(next.record().expires_at, 1893456000);
}

TEST_F(KeyringSignIn, ALegacyFileIsReadOnceAndRemovedAtTheNextSave) {
    test::TestHome home;
    test::LogCapture log;
    auto shell = std::make_shared<platform::HeadlessShell>();
    // The extra key "x" must not keep the old file from loading.
    ASSERT_TRUE(write_file_durable(keyring_legacy_path(),
                                   R"({"access_token":"legacy-a","refresh_token":"legacy-r","user_id":"u","x":1})"));

    test::SignInParts first(store);
    first.auth->lock()->app_handle = shell;
    ASSERT_TRUE(first.auth->lock()->load_saved_state().value());
    EXPECT_EQ(first.record().access_token, "legacy-a");
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::auth", "Config file found, loading..."));
    ASSERT_TRUE(first.auth->lock()->save_state());
    EXPECT_FALSE(std::filesystem::exists(keyring_legacy_path()));

    // The file is gone by now, so this manager can only find the record in the keyring.
    test::SignInParts second(store);
    second.auth->lock()->app_handle = shell;
    // A fresh capture, because the first one already holds the line that must be absent here.
    test::LogCapture again;
    ASSERT_TRUE(second.auth->lock()->load_saved_state().value());
    EXPECT_EQ(second.record().access_token, "legacy-a");
    EXPECT_FALSE(again.has("INFO", "brindlex_lib::auth", "Config file found, loading..."));
}

// A whole run: sign-in from a page, a service call that meets a 401, the
// periodic refresh, the sign-in state, logout. No token value may show in a
// file, a log line, an event or a command answer.
TEST_F(KeyringSignIn, TokensNeverAppearInTheClear) {
    test::CommandFixture app;
    test::FakeService service;
    test::ScopedEnv origin("BRINDLEX_API_BASE_URL", service.base_url());
    // Captures from the trace level up, so that a token in the most detailed lines would be found
    // as well.
    test::LogCapture log("trace");
    ManualClock clock;
    test::SignInParts parts(store, &clock);
    api::register_auth_commands(app.table());
    app.state().auth_manager = parts.auth;
    app.state().api = parts.api;

    // Four distinct values in the order in which they come into use, so a failure names the step
    // that leaked.
    const std::vector<std::string> secrets = {"sign-in-access-5f1c", "sign-in-refresh-9a2e", "after-401-77d0",
                                              "periodic-31bb"};
    // The first request meets a 401, and the one repeated after the refresh gets the list.
    service.on_sequence("GET", "/api/guilds/my",
                        {test::FakeService::status(401), test::FakeService::json(200, R"({"data":[]})")});
    service.on_sequence("POST", "/api/desktop/refresh-token",
                        {test::FakeService::json(200, R"({"data":{"token":"after-401-77d0","expiresIn":3600}})"),
                         test::FakeService::json(200, R"({"data":{"token":"periodic-31bb","expiresIn":3600}})")});

    std::vector<Json> answers;
    api::init_auth_manager_task(app.shell_ptr(), parts.auth);
    // The command waits for the browser's answer, which this thread has to give, so it runs on
    // another one.
    auto signing_in = std::async(std::launch::async, [&] { return app.call("authenticate"); });
    test::ScriptedBrowser browser(app.shell());
    ASSERT_TRUE(browser.wait_for_page());
    EXPECT_EQ(browser.succeed(secrets[0], secrets[1]), api::kAuthSuccessAnswer);
    auto signed_in = signing_in.get();
    ASSERT_TRUE(signed_in.has_value());
    answers.push_back(*signed_in);
    // Proves that the token was really saved; without this, the searches at the end could pass
    // because nothing was ever written.
    ASSERT_TRUE(store->load().value().value().find(secrets[0]) != std::string::npos);

    {
        // Takes a copy and lets go of the lock at the end of the statement, so the refresh inside
        // the call does not run under it.
        auto client = *parts.api->lock();
        auto response = client.send_with_refresh(*client.clients().default_client, "GET",
                                                 service.base_url() + "/api/guilds/my");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
    }
    {
        // Leaving the block asks the task to stop and joins it, before the objects it refers to go
        // away.
        std::jthread periodic(
            [&](std::stop_token stop) { api::token_refresh_task(app.shell_ptr(), parts.auth, clock, stop); });
        // The task has to be asleep on the clock before time moves, or the advance would come
        // before its wait began and not wake it.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(1800s);
        // The call that met the 401, its refresh, the repeated call and the periodic refresh make
        // four.
        ASSERT_TRUE(service.wait_for_requests(4));
        // The service sees the fourth request before the task has handed the new token on, so the
        // log is polled for up to 500 times 10 ms, about 5 s. If the line never comes, the token
        // check below fails.
        for (int i = 0; i < 500 && !log.has("INFO", "brindlex_lib", "Refreshed token synced to api_client and uploader");
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(parts.api_token(), secrets[3]);
    answers.push_back(app.call("get_auth_state").value());
    answers.push_back(app.call("logout").value());
    // The logout has to reach the API client too, which holds its own copy of the token.
    EXPECT_FALSE(parts.api_token().has_value());

    // Optional: when the folder is known, the keyring's own files are searched as well, and the
    // tokens may not be readable there either.
    const char* keyring_dir = std::getenv("BRINDLEX_TEST_KEYRING_DIR");
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.text().find(secret), std::string::npos);
        EXPECT_EQ(files_holding(app.home().home(), secret), std::vector<std::string>{});
        if (keyring_dir != nullptr) {
            EXPECT_EQ(files_holding(keyring_dir, secret), std::vector<std::string>{});
        }
        for (const auto& event : app.shell().events()) EXPECT_EQ(event.payload.dump().find(secret), std::string::npos);
        for (const auto& answer : answers) EXPECT_EQ(answer.dump().find(secret), std::string::npos);
    }
    // After logout the item holds the signed-out record.
    EXPECT_EQ(store->load().value().value(), api::render_saved_record(api::AuthState{}));
}

// Without any Secret Service the sign-in works for this run, and nothing is
// written where it could be read.
TEST(NoSecretService, TheSignInLivesInMemoryForThisRun) {
    // No socket exists at this path, so each attempt to reach the bus fails. It is set before the
    // store is made and put back at the end of the test.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/brindlex-no-bus"));
    test::TestHome home;
    test::LogCapture log;
    auto store = platform::sign_in_credential_store();
    ASSERT_FALSE(store->load().has_value());
    // This flag separates a missing service from one that refuses, and makes the manager carry on
    // in memory instead of failing the sign-in.
    EXPECT_TRUE(store->load().error().unavailable);

    test::SignInParts parts(store);
    auto shell = std::make_shared<platform::HeadlessShell>();
    parts.auth->lock()->app_handle = shell;
    auto outcome = std::async(std::launch::async, [&] {
        api::OAuthLoginOptions options;
        // A port that is free now, so the test does not depend on a fixed one.
        options.ports = {test::free_port()};
        return api::sign_in_with_browser(shell, parts.auth, {}, options);
    });
    // The sign-in is waiting on the other thread; the scripted browser takes the page from the
    // shell and answers it.
    test::ScriptedBrowser browser(*shell);
    ASSERT_TRUE(browser.wait_for_page());
    browser.succeed("memory-only-access", "memory-only-refresh");
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_TRUE(*result);
    // The token reached the API client although it could not be saved, so calls work for this run.
    EXPECT_EQ(parts.api_token(), "memory-only-access");
    // Searched as a part of the text because the reason after the colon comes from the system and
    // is not fixed.
    EXPECT_NE(log.text().find("WARN  brindlex_lib::auth] The sign-in is kept in memory for this run only: "),
              std::string::npos);
    // The fallback must not write the tokens to a file in the home folder or to the log.
    for (const char* secret : {"memory-only-access", "memory-only-refresh"}) {
        EXPECT_EQ(files_holding(home.home(), secret), std::vector<std::string>{});
        EXPECT_EQ(log.text().find(secret), std::string::npos);
    }
}
