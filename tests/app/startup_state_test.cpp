/*
 * Builds the application state through the fixture and checks it as start-up leaves it. One test
 * sends a real request through each HTTP client to a local fake service, so the user agent is
 * checked as received and not just as configured. The other reads the slots, flags and counters
 * before anything has signed in or begun to run.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "core/version.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_service.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

// The four clients that start-up builds: their time-outs and the user agent
// they send on every request.
TEST(StartupHttpClients, EachHasItsTimeoutsAndSendsTheUserAgent) {
    test::AppFixture app;
    test::FakeService service;
    service.on("GET", "/ping", test::FakeService::json(200, "{}"));

    auto& state = app.state();
    // The clients are fetched once under short locks; the requests below are then sent without
    // holding the state's locks.
    const auto api_clients = state.api->lock()->clients();
    const auto uploader_client = state.uploader->lock()->client();

    struct Case {
        const char* name;
        std::shared_ptr<HttpClient> client;
        std::chrono::milliseconds total;
        // Empty means that the client sets no connect time-out of its own, as with the uploader,
        // which has only its 300 s total.
        std::optional<std::chrono::milliseconds> connect;
    };
    const Case cases[] = {
        {"default", api_clients.default_client, 30s, 10s},
        {"analysis", api_clients.analysis_client, 90s, 10s},
        {"upload", api_clients.upload_client, 600s, 10s},
        {"uploader", uploader_client, 300s, std::nullopt},
    };
    for (const auto& c : cases) {
        // Stops the test on a null client, since the next lines dereference it.
        ASSERT_NE(c.client, nullptr) << c.name;
        EXPECT_EQ(c.client->options().total_timeout, c.total) << c.name;
        EXPECT_EQ(c.client->options().connect_timeout, c.connect) << c.name;

        // Clears what the previous client sent, so the single request counted below belongs to
        // this one.
        service.clear_requests();
        HttpRequest request;
        request.url = service.base_url() + "/ping";
        auto response = c.client->send(request);
        ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message;
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests().front().header("User-Agent"), std::string("Brindlex-Desktop/") + kAppVersion) << c.name;
    }
}

TEST(StartupState, StartsSignedOutWithEmptySlotsAndGenerationOne) {
    test::AppFixture app;
    auto& state = app.state();
    {
        // The guard is held for the whole block, so the snapshot and the token are read under the
        // same lock.
        auto auth = state.auth_manager->lock();
        auto snapshot = auth->try_snapshot();
        EXPECT_FALSE(snapshot.is_authenticated);
        EXPECT_EQ(snapshot.device_id, "00000000-0000-4000-8000-000000000000");
        EXPECT_FALSE(auth->access_token().has_value());
    }
    EXPECT_FALSE(state.api->lock()->access_token_slot()->lock()->has_value());
    EXPECT_FALSE(state.uploader->lock()->token_slot()->lock()->has_value());
    // Stays empty until a start-up task fills it; the fixture alone does not run that task.
    EXPECT_FALSE(state.pending_upload_manager->lock()->has_value());
    EXPECT_FALSE(state.pending_replay_open.lock()->has_value());
    // The count begins at 1, not 0, even though no replay is waiting to be opened.
    EXPECT_EQ(state.replay_open_generation.load(), 1u);
    EXPECT_FALSE(state.game_monitor->lock()->running->snapshot());
    EXPECT_FALSE(state.watcher->lock()->is_running);
}

