/*
 * Runs the sign-in manager against a store held in memory and a local fake HTTP service, and
 * checks the saved record, the token refresh and the start-up pass. The SavedSignIn tests put a
 * record into the store or the legacy file, load it, and compare the in-memory record, the store
 * and the log. The TokenRefresh tests start signed in with an expired token, script the answer to
 * the refresh route and check what reached the record. Time comes from a manual clock there, so
 * expiries and waits are exact. The manager needs its application handle before it loads or saves,
 * which is why both fixtures set it first.
 */
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "core/fs.hpp"
#include "platform/paths.hpp"
#include "sign_in_support.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

namespace {

// The log target that the captured lines are matched against, together with their level and text.
constexpr std::string_view kAuthTarget = "brindlex_lib::auth";
// 2025-06-15T12:26:40Z, the manual clock's start.
constexpr std::int64_t kNow = 1'750'000'000;

// A function and not a constant, so the folder is asked for at each call, when the fixture's test
// home is already in place.
std::filesystem::path legacy_path() { return platform::app_data_dir() / "brindlex-config.json"; }

}  // namespace

// The sign-in flag and the device id are set but do not reach the text. An absent value is written
// as null and not left out, so a signed-out record has the same five keys. Other tests compare the
// store with this function's output, so a change of layout shows here first.
TEST(SavedRecord, HasFiveMembersInKeyOrderPrettyPrinted) {
    api::AuthState state;
    state.is_authenticated = true;
    state.device_id = "d";
    state.user_id = "u1";
    state.access_token = "a";
    state.refresh_token = "r";
    state.expires_at = 1700000000;
    EXPECT_EQ(api::render_saved_record(state),
              "{\n  \"access_token\": \"a\",\n  \"environment\": \"prod\",\n  \"expires_at\": 1700000000,\n"
              "  \"refresh_token\": \"r\",\n  \"user_id\": \"u1\"\n}");
    EXPECT_EQ(api::render_saved_record(api::AuthState{}),
              "{\n  \"access_token\": null,\n  \"environment\": \"prod\",\n  \"expires_at\": null,\n"
              "  \"refresh_token\": null,\n  \"user_id\": null\n}");
}

// Loading and saving without a service. The members are built from top to bottom and destroyed in
// reverse, so the test home is there before the manager and outlives it.
class SavedSignIn : public ::testing::Test {
protected:
    // Without the handle, load and save return success but do nothing, and the tests below would
    // check an idle manager.
    void SetUp() override { parts.auth->lock()->app_handle = shell; }

    // The lock lasts for this one statement. A test that still holds the manager's guard must not
    // call this, as it takes the same lock again.
    Result<bool> load() { return parts.auth->lock()->load_saved_state(); }

    test::TestHome home;
    test::LogCapture log;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    test::SignInParts parts;
};

// A record loads when its three strings are present and fit for use and its environment does not
// contradict the current one. The expiry never decides: if it cannot be used it is dropped and the
// rest still loads.
TEST_F(SavedSignIn, ReadsWhatTheRecordHoldsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool loads;
        // Empty both for a refused record and for one that loads without a usable expiry; the flag
        // above tells them apart.
        std::optional<std::int64_t> expires_at;
    };
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":1700000000,"environment":"prod"})",
         true, 1700000000},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","environment":"unknown"})", true, std::nullopt},
        {R"({"access_token":"","refresh_token":"","user_id":"","extra":[1]})", true, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":1700000000.5})", true, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":"1700000000"})", true, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":null})", true, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","expires_at":99999999999999999999})", true,
         std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":null})", false, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r"})", false, std::nullopt},
        {R"({"access_token":5,"refresh_token":"r","user_id":"u"})", false, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","user_id":"u","environment":"dev"})", false, std::nullopt},
        {R"(["a","r","u"])", false, std::nullopt},
        {"not json", false, std::nullopt},
        // A token that cannot go into a header would break every call.
        {R"({"access_token":"a\r\nX-Injected: 1","refresh_token":"r","user_id":"u"})", false, std::nullopt},
        {R"({"access_token":"a","refresh_token":"r\u0000","user_id":"u"})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // Each case starts signed out, so a record loaded by the case before cannot pass for
            // this one's. The block ends the guard before load() locks the manager again.
            auto manager = parts.auth->lock();
            *manager->auth_state()->lock() = api::AuthState{false, "device", {}, {}, {}, {}};
        }
        parts.memory_store().put(c.text);
        auto loaded = load();
        // A refused record is a normal result of false, not an error; even text that is not JSON
        // must not stop the start-up.
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, c.loads);
        const api::AuthState state = parts.record();
        EXPECT_EQ(state.is_authenticated, c.loads);
        EXPECT_EQ(state.expires_at, c.expires_at);
        // The record text has no device id, so the one in memory has to survive both a load and a
        // refusal.
        EXPECT_EQ(state.device_id, "device");
    }
    // The capture spans the whole table; the "dev" case is the one that leads to this line.
    EXPECT_TRUE(log.has("INFO", kAuthTarget,
                        "Environment mismatch: saved=dev, current=prod. Clearing saved credentials."));
}

// The move from the file to the store takes two steps: the load reads the file and leaves it
// alone, and the next save writes the store and removes the file.
TEST_F(SavedSignIn, TheLegacyFileIsReadWhileTheStoreHasNoRecordAndGoesAtTheNextSave) {
    ASSERT_TRUE(write_file_durable(legacy_path(), R"({"access_token":"old-a","refresh_token":"old-r","user_id":"u"})"));
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded);
    EXPECT_EQ(parts.record().access_token, "old-a");
    EXPECT_TRUE(log.has("INFO", kAuthTarget, "Config file found, loading..."));
    // Until a save has gone through, the file is the only lasting copy of the sign-in, so loading
    // must not delete it.
    EXPECT_TRUE(std::filesystem::exists(legacy_path()));

    ASSERT_TRUE(parts.auth->lock()->save_state());
    EXPECT_FALSE(std::filesystem::exists(legacy_path()));
    const auto saved = parts.memory_store().secret();
    ASSERT_TRUE(saved.has_value());
    // The file had no space after the colon. The space here shows that the record was rendered
    // anew and not copied over as text.
    EXPECT_NE(saved->find("\"access_token\": \"old-a\""), std::string::npos);
    EXPECT_TRUE(log.has("INFO", kAuthTarget, "Saved auth state to the test store"));
}

// Both places hold a valid record that differs in its access token, so the token tells which one
// was read. The missing log line shows that the file was not consulted at all.
TEST_F(SavedSignIn, TheStoreRecordWinsOverTheLegacyFile) {
    ASSERT_TRUE(write_file_durable(legacy_path(), R"({"access_token":"file","refresh_token":"r","user_id":"u"})"));
    parts.memory_store().put(R"({"access_token":"store","refresh_token":"r","user_id":"u"})");
    ASSERT_TRUE(load().has_value());
    EXPECT_EQ(parts.record().access_token, "store");
    EXPECT_FALSE(log.has("INFO", kAuthTarget, "Config file found, loading..."));
}

// A first launch gives false and two INFO lines, unlike the unreadable file in the next test,
// which gives an error.
TEST_F(SavedSignIn, NothingToLoadIsNotAnError) {
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(log.has("INFO", kAuthTarget,
                        "Looking for config at: " + legacy_path().string()));
    EXPECT_TRUE(log.has("INFO", kAuthTarget, "No config file found, user needs to authenticate"));
    // The data folder exists after the look-up even though there was no record to read from it.
    EXPECT_TRUE(std::filesystem::is_directory(platform::app_data_dir()));
}

TEST_F(SavedSignIn, AnUnreadableLegacyFileIsAnError) {
    // A folder cannot be read as a file by any user, whereas permission bits would not stop a test
    // run as root. The path exists, so this is not the case of a missing file.
    std::filesystem::create_directories(legacy_path());  // a folder under the file's name
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
}

// A missing handle is logged as an error, yet both calls return success. The valid record in the
// store proves that the load stopped before using it.
TEST_F(SavedSignIn, WithoutTheApplicationHandleNothingIsLoadedOrStored) {
    parts.auth->lock()->app_handle.reset();
    parts.memory_store().put(R"({"access_token":"a","refresh_token":"r","user_id":"u"})");
    ASSERT_TRUE(load().has_value());
    EXPECT_FALSE(parts.record().is_authenticated);
    ASSERT_TRUE(parts.auth->lock()->save_state());
    // The counter covers what the manager stores; the put() above, which seeds the record, does
    // not count.
    EXPECT_EQ(parts.memory_store().stores(), 0);
    EXPECT_TRUE(log.has("ERROR", kAuthTarget, "No app_handle set, cannot load config"));
    EXPECT_TRUE(log.has("ERROR", kAuthTarget, "Cannot save state: no app_handle"));
}

// A logout changes the record in memory first and saves afterwards. When the save fails, the
// caller gets the store's own message, and the tokens are not put back.
TEST_F(SavedSignIn, AStoreThatRefusesFailsTheSaveAndKeepsTheChangeInMemory) {
    parts.memory_store().refuse("the keyring is locked");
    parts.sign_in_in_memory("a", "r");
    auto logged_out = parts.auth->lock()->logout();
    ASSERT_FALSE(logged_out.has_value());
    EXPECT_EQ(logged_out.error().message(), "the keyring is locked");
    EXPECT_FALSE(parts.record().access_token.has_value());
}

// A store that is unavailable is not the same as one that refuses: the save succeeds with a
// warning instead of failing.
TEST_F(SavedSignIn, WithoutASecretServiceTheSignInStaysInMemoryAndNothingIsWritten) {
    parts.memory_store().set_unavailable(true);
    ASSERT_TRUE(write_file_durable(legacy_path(), R"({"access_token":"file","refresh_token":"r","user_id":"u"})"));
    // With no store to ask, the load falls back to the legacy file just as it does for an empty
    // store.
    ASSERT_TRUE(load().has_value());
    EXPECT_EQ(parts.record().access_token, "file");
    // The expiry of 1 lies far in the past, and the sign-in is taken all the same.
    ASSERT_TRUE(parts.auth->lock()->sign_in("new-a", "new-r", "u", 1));
    // The clear-text file of earlier installations goes all the same.
    EXPECT_FALSE(std::filesystem::exists(legacy_path()));
    EXPECT_EQ(parts.record().access_token, "new-a");
    EXPECT_TRUE(log.has("WARN", kAuthTarget,
                        "The sign-in is kept in memory for this run only: no Secret Service answered"));
    // Nothing was stored, so the line that reports a save must not appear beside the warning.
    EXPECT_FALSE(log.has("INFO", kAuthTarget, "Saved auth state to the test store"));
}

// The signed-out record is written over the old one rather than the item being removed, so the
// next load finds null members and refuses them.
TEST_F(SavedSignIn, LogoutClearsEverythingButTheDeviceIdAndSaves) {
    parts.sign_in_in_memory("a", "r", 5);
    ASSERT_TRUE(parts.auth->lock()->logout());
    const api::AuthState state = parts.record();
    EXPECT_FALSE(state.is_authenticated);
    EXPECT_FALSE(state.access_token || state.refresh_token || state.user_id || state.expires_at);
    EXPECT_EQ(state.device_id, "11111111-2222-4333-8444-555555555555");
    // The rendered text leaves out the device id, so it equals that of an empty state although the
    // record in memory still has one.
    EXPECT_EQ(parts.memory_store().secret(), api::render_saved_record(api::AuthState{}));
    EXPECT_TRUE(log.has("INFO", kAuthTarget, "Logged out successfully"));
}

// The readers try the record's lock and give an empty answer when it is taken. A caller can
// therefore not tell a busy record from a signed-out one.
TEST(AuthManagerReaders, NeverWaitAndReadAsSignedOutWhileTheRecordIsLocked) {
    test::SignInParts parts;
    parts.sign_in_in_memory("a", "r");
    auto manager = parts.auth->lock();
    {
        auto held = manager->auth_state()->lock();
        // Both start with a value that is not empty, so the empty results below can only come from
        // the calls.
        std::optional<std::string> token = std::string("x");
        api::AuthState snapshot;
        snapshot.device_id = "x";
        // A second thread does the reading, because a thread may not try a plain std::mutex that
        // it already holds.
        std::thread reader([&] {
            token = manager->access_token();
            snapshot = manager->try_snapshot();
        });
        // The record is still locked here, so a reader that waited for it would hang the test at
        // this join.
        reader.join();
        EXPECT_FALSE(token.has_value());
        EXPECT_FALSE(snapshot.is_authenticated);
        EXPECT_EQ(snapshot.device_id, "");
    }
    // With the lock released the same calls give the sign-in, so the empty answers did not come
    // from a lost record.
    EXPECT_EQ(manager->access_token(), "a");
    EXPECT_TRUE(manager->try_snapshot().is_authenticated);
}

// The refresh against the fake service.
class TokenRefresh : public ::testing::Test {
protected:
    // The record starts out expired by ten seconds, with "old-" values that show at once whether a
    // refresh replaced them.
    void SetUp() override {
        parts.auth->lock()->app_handle = shell;
        parts.sign_in_in_memory("old-token", "old-refresh", kNow - 10);
    }
    // Calls the manager directly, with no margin check, so a request goes out whatever the expiry,
    // provided there is an access token.
    Status refresh() { return parts.auth->lock()->refresh_token(); }

    // The order of the members matters: the service must run before its address goes into the
    // environment, and the clock must exist before the parts take a pointer to it. Destruction in
    // reverse keeps both alive as long as they are used.
    test::TestHome home;
    test::FakeService service;
    test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    ManualClock clock{WallTime{std::chrono::seconds{kNow}}};
    test::LogCapture log;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    // With no store passed in, the parts use the one in memory that memory_store() gives access
    // to.
    test::SignInParts parts{nullptr, &clock};
};

// The answer holds a single token, which goes into both the access and the refresh member. Unknown
// keys such as "kind" and "meta" are ignored.
TEST_F(TokenRefresh, StoresTheNewTokenTwiceWithItsExpiryAndSaves) {
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"new-token","expiresIn":3600,"kind":"x"},"meta":1})"));
    ASSERT_TRUE(refresh());
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The current access token, not the refresh token, authorises the request, even though it has
    // expired. The body stays empty.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old-token");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string("Brindlex-Desktop/") + kAppVersion);
    EXPECT_EQ(requests[0].body, "");

    const api::AuthState state = parts.record();
    EXPECT_EQ(state.access_token, "new-token");
    EXPECT_EQ(state.refresh_token, "new-token");
    // The lifetime is counted from the manager's clock: 1750000000 + 3600 gives 1750003600.
    EXPECT_EQ(state.expires_at, kNow + 3600);
    // The answer names no user, so the user id has to be carried over from the record.
    EXPECT_EQ(state.user_id, "user-7");
    EXPECT_TRUE(state.is_authenticated);
    EXPECT_EQ(parts.memory_store().secret(), api::render_saved_record(state));
    EXPECT_TRUE(log.has("INFO", kAuthTarget, "Access token refreshed successfully"));
}

// The lifetime is neither clamped nor refused: 0 gives an expiry of exactly now, and -60 gives
// 1749999940, already past.
TEST_F(TokenRefresh, TakesAnyLifetimeAsGiven) {
    for (const std::int64_t lifetime : {0, -60}) {
        service.on("POST", "/api/desktop/refresh-token",
                   test::FakeService::json(200, fmt::format(R"({{"data":{{"token":"t","expiresIn":{}}}}})", lifetime)));
        ASSERT_TRUE(refresh());
        EXPECT_EQ(parts.record().expires_at, kNow + lifetime);
    }
}

// Three kinds of failure have their own message: a status that is not a success, with the body
// attached; an answer that does not parse; and a connection that gives no answer.
TEST_F(TokenRefresh, RefusedAndUnreadableAnswersChangeNothing) {
    struct Case {
        test::FakeAnswer answer;
        std::string message;
    };
    // The largest lifetime is a valid 64-bit number, but adding it to the current time would
    // overflow, so it counts as unreadable. So do a repeated key, text after the closing brace and
    // a token with a control character. The 20 MiB refusal is cut to 4096 characters plus a mark.
    const Case cases[] = {
        {test::FakeService::text(401, "Unauthorized"), "Token refresh failed: Unauthorized"},
        {test::FakeService::text(500, ""), "Token refresh failed: "},
        {test::FakeService::text(200, "not json"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"token":"t","expiresIn":1})"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"expiresIn":1}})"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t","expiresIn":"1"}})"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t","expiresIn":1.5}})"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t","token":"u","expiresIn":1}})"),
         "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t","expiresIn":1}} x)"), "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t","expiresIn":9223372036854775807}})"),
         "Failed to parse refresh response"},
        {test::FakeService::drop(), "Failed to refresh access token"},
        {test::FakeService::json(200, R"({"data":{"token":"t\r\nX-Injected: 1","expiresIn":1}})"),
         "Failed to parse refresh response"},
        {test::FakeService::json(200, R"({"data":{"token":"t\tu","expiresIn":1}})"), "Failed to parse refresh response"},
        // Only a few KiB of a long refusal reach the message.
        {test::FakeService::text(502, std::string(20 * 1024 * 1024, 'e')),
         "Token refresh failed: " + std::string(4096, 'e') + " [...]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        service.on("POST", "/api/desktop/refresh-token", c.answer);
        auto refreshed = refresh();
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_EQ(refreshed.error().message(), c.message);
        // The whole record must be as before, because a token without its matching expiry would
        // mislead the next check.
        const api::AuthState state = parts.record();
        EXPECT_EQ(state.access_token, "old-token");
        EXPECT_EQ(state.refresh_token, "old-refresh");
        EXPECT_EQ(state.expires_at, kNow - 10);
    }
    // None of the failures may reach the store. The sign-in made in SetUp was in memory only and
    // does not count either.
    EXPECT_EQ(parts.memory_store().stores(), 0);
}

// message() gives the outer text, the same for each bad body here, and root_cause() gives the
// detail of what was wrong with it.
TEST_F(TokenRefresh, TheAnswerEnvelopeIsNamedInItsErrorsAndMayComeAsAnArray) {
    struct Case {
        std::string body;
        std::string cause;  // the innermost error text
    };
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct RefreshResponse"},
        {R"([])", "invalid length 0, expected struct RefreshResponse with 1 elements"},
        {R"({"token":"t","expiresIn":1})", "missing field `data`"},
        {R"({"data":null})", "invalid type: null, expected struct RefreshData"},
        {R"({"data":{"token":"t","expiresIn":1},"data":{}})", "duplicate field `data` at line 1 column 37"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.on("POST", "/api/desktop/refresh-token", test::FakeService::json(200, c.body));
        auto refreshed = refresh();
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_EQ(refreshed.error().message(), "Failed to parse refresh response");
        EXPECT_EQ(refreshed.error().root_cause(), c.cause);
    }
    // In the array form the position stands for the key, so the single element is read as "data".
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"([{"token":"from-array","expiresIn":60}])"));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(parts.record().access_token, "from-array");
}

// The logout removes the access token, and the refresh stops before it opens a connection. The
// empty request list also shows that the logout itself calls no service.
TEST_F(TokenRefresh, SignedOutSendsNothing) {
    ASSERT_TRUE(parts.auth->lock()->logout());
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), "No access token available");
    EXPECT_TRUE(service.requests().empty());
}

// The start-up pass of the manager: loading, then a refresh when the token
// expires within 300 s.
TEST_F(TokenRefresh, StartUpRefreshesOnlyWhatExpiresWithinTheMargin) {
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"renewed","expiresIn":3600}})"));
    struct Case {
        // Pasted into the record without quotes, so that it can be a number or null.
        std::string expires_at;  // JSON
        bool refreshes;
        std::string line;
    };
    // The bound is strict: 299 seconds left leads to a refresh, 300 does not. A time in the past
    // is refreshed too, with its own wording. Without an expiry the token counts as valid and is
    // reported with 0 seconds.
    const Case cases[] = {
        {std::to_string(kNow + 299), true, "Access token expiring soon, refreshing..."},
        {std::to_string(kNow - 1), true, "Access token expired, refreshing..."},
        {std::to_string(kNow + 300), false, "Access token valid for 300 more seconds"},
        {"null", false, "Access token valid for 0 more seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Requests are counted for each case, so those of the case before have to go.
        service.clear_requests();
        // A capture of its own for each case, so a line from an earlier one cannot satisfy the
        // checks.
        test::LogCapture lines;
        parts.memory_store().put(R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":)" +
                                 c.expires_at + "}");
        // The record in the store replaces what the previous case left in memory. The manual clock
        // stands still, so the 300 seconds are still exactly 300 at the check.
        ASSERT_TRUE(parts.auth->lock()->init());
        EXPECT_TRUE(lines.has("INFO", kAuthTarget, "Initializing AuthManager"));
        EXPECT_TRUE(lines.has("INFO", kAuthTarget, c.line));
        EXPECT_EQ(service.requests().size(), c.refreshes ? 1u : 0u);
        EXPECT_EQ(parts.record().access_token, c.refreshes ? "renewed" : "saved");
        EXPECT_TRUE(parts.record().is_authenticated);
    }
}

// Only the access token and the signed-in flag are dropped from memory. The stored record stays,
// so being offline once does not cost the user the sign-in.
TEST_F(TokenRefresh, AFailedStartUpRefreshSignsOutForThisRunAndKeepsTheRecord) {
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::drop());
    const std::string saved =
        R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":)" + std::to_string(kNow - 5) + "}";
    parts.memory_store().put(saved);
    ASSERT_TRUE(parts.auth->lock()->init());
    EXPECT_TRUE(log.has("ERROR", kAuthTarget, "Failed to refresh token: Failed to refresh access token"));
    const api::AuthState state = parts.record();
    EXPECT_FALSE(state.is_authenticated);
    EXPECT_FALSE(state.access_token.has_value());
    EXPECT_EQ(state.refresh_token, "r");
    EXPECT_EQ(state.user_id, "u");
    EXPECT_EQ(state.expires_at, kNow - 5);
    // The seeded text is compact while a save writes it pretty-printed, so equality proves that
    // nothing was saved.
    EXPECT_EQ(parts.memory_store().secret(), saved);
}

// A start-up refresh that found no service is tried again by the periodic
// task's look-ups (`startup_retry_due`), with a growing wait; the service's
// refusal ends the retries.
TEST_F(TokenRefresh, AStartUpRefreshThatFoundNoServiceIsTriedAgainWithAGrowingWait) {
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::drop());
    parts.memory_store().put(R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":)" +
                             std::to_string(kNow - 5) + "}");
    ASSERT_TRUE(parts.auth->lock()->init());
    ASSERT_FALSE(parts.record().is_authenticated);
    // The clock does not move during init(), so this is also the moment of the failure.
    const MonoTime failed_at = clock.mono();
    EXPECT_EQ(parts.auth->lock()->startup_retry_due(), failed_at + 30s);

    // Still no service: the wait doubles.
    clock.advance(30s);
    EXPECT_EQ(parts.auth->lock()->retry_startup_refresh(), api::AuthManager::RetryOutcome::Failed);
    // The retry ran 30 s after the first failure and now waits 60 s, which makes the next one due
    // at 90 s.
    EXPECT_EQ(parts.auth->lock()->startup_retry_due(), failed_at + 30s + 60s);
    EXPECT_FALSE(parts.record().is_authenticated);

    // The service is back: signed in with the renewed token, saved.
    service.on("POST", "/api/desktop/refresh-token",
               test::FakeService::json(200, R"({"data":{"token":"renewed","expiresIn":3600}})"));
    clock.advance(60s);
    EXPECT_EQ(parts.auth->lock()->retry_startup_refresh(), api::AuthManager::RetryOutcome::SignedIn);
    const auto requests = service.requests();
    // The start-up attempt, the failed retry and the one that succeeded. A dropped connection
    // still counts as a request.
    ASSERT_EQ(requests.size(), 3u);
    // The failed start-up took the access token out of the record, so the retries need it from
    // elsewhere; they must still send the saved one.
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer saved");
    const api::AuthState state = parts.record();
    EXPECT_TRUE(state.is_authenticated);
    EXPECT_EQ(state.access_token, "renewed");
    EXPECT_EQ(state.user_id, "u");
    EXPECT_EQ(parts.memory_store().secret(), api::render_saved_record(state));
    // A success leaves no retry due, or the periodic task would go on refreshing.
    EXPECT_FALSE(parts.auth->lock()->startup_retry_due().has_value());
}

// What matters is whether the service itself has judged the token. A 401 has, while a 503 or a
// foreign page with status 200 has not and leaves the retry in place. A logout or a new sign-in
// makes the saved token irrelevant.
TEST_F(TokenRefresh, TheStartUpRetriesEndWithARefusalASignInOrALogout) {
    const std::string saved =
        R"({"access_token":"saved","refresh_token":"r","user_id":"u","expires_at":)" + std::to_string(kNow - 5) + "}";
    struct Case {
        const char* name;
        test::FakeAnswer first;  // the start-up refresh's answer
        // Empty when the start-up answer alone decides the case. It gets the manager by reference,
        // because the loop already holds the lock.
        std::function<void(api::AuthManager&)> then;
        bool retry_left;
    };
    const Case cases[] = {
        {"a refusal at start-up", test::FakeService::text(401, "Unauthorized"), {}, false},
        {"a server error at start-up", test::FakeService::text(503, "busy"), {}, true},
        {"a page that is not the service's", test::FakeService::text(200, "<html>portal</html>"), {}, true},
        {"a logout", test::FakeService::drop(), [](api::AuthManager& m) { ASSERT_TRUE(m.logout()); }, false},
        {"a sign-in", test::FakeService::drop(),
         [](api::AuthManager& m) { ASSERT_TRUE(m.sign_in("a", "r", "u", kNow + 3600)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.on("POST", "/api/desktop/refresh-token", c.first);
        // Put back for each case, because a logout or a sign-in overwrites the stored record.
        parts.memory_store().put(saved);
        auto manager = parts.auth->lock();
        *manager->auth_state()->lock() = api::AuthState{false, "device", {}, {}, {}, {}};
        ASSERT_TRUE(manager->init());
        if (c.then) c.then(*manager);
        EXPECT_EQ(manager->startup_retry_due().has_value(), c.retry_left);
    }

    // A retry that the service refuses ends them too, signed out.
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::drop());
    parts.memory_store().put(saved);
    auto manager = parts.auth->lock();
    *manager->auth_state()->lock() = api::AuthState{false, "device", {}, {}, {}, {}};
    ASSERT_TRUE(manager->init());
    // The answer changes only after init(), so the start-up fails for want of a service and the
    // refusal meets the retry.
    service.on("POST", "/api/desktop/refresh-token", test::FakeService::text(403, "revoked"));
    // Refused is final, unlike Failed, which doubles the wait and leaves another retry due.
    EXPECT_EQ(manager->retry_startup_refresh(), api::AuthManager::RetryOutcome::Refused);
    EXPECT_FALSE(manager->startup_retry_due().has_value());
    EXPECT_FALSE(manager->try_snapshot().is_authenticated);
    EXPECT_TRUE(log.has("ERROR", kAuthTarget, "The saved sign-in was refused: Token refresh failed: revoked"));
}
