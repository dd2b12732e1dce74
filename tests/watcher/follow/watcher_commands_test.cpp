/*
 * Exercises the watcher's commands as a caller sees them, by name and with JSON in and out, and
 * the preparation that hands the sign-in token to the service clients before a watch starts. The
 * command tests put state straight into the pieces the watcher shares, then compare the status
 * answer with it. The preparation tests build the sign-in manager and both clients by hand and
 * drive the wait for a busy manager with a manual clock.
 */
#include "watcher/follow/watcher_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/auth.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::log_line;

// The harness owns the watcher and the command fixture is given the same one, so what a test
// changes through the harness is what a command answers from. The log capture is declared first
// and therefore outlives both.
class WatcherCommands : public ::testing::Test {
protected:
    WatcherCommands() {
        register_watcher_commands(app.table());
        app.state().watcher = h.watcher;
    }
    // The watcher's lock is held only while the pieces are fetched, so a test can change them and
    // then call a command without still holding it.
    WatcherPieces pieces() { return h.watcher->lock()->pieces(); }
    Json status() { return app.call("get_watcher_status").value(); }

    test::LogCapture log;
    test::WatchHarness h;
    test::CommandFixture app;
};

TEST_F(WatcherCommands, IdleStatusHasExactlyFiveKeys) {
    // Whole objects are compared, so an extra key fails the test as surely as a missing one.
    EXPECT_EQ(status(), (Json{{"state", "idle"},
                              {"hasAdvancedLogging", false},
                              {"lastActivitySecs", 0},
                              {"isReplaying", false},
                              {"isPaused", false}}));
    *pieces().advanced_logging->lock() = true;
    *pieces().uploads_paused->lock() = true;
    // 42,900 ms must be reported as 42: the seconds are cut down, not rounded.
    h.clock.advance(std::chrono::milliseconds{42'900});
    EXPECT_EQ(status(), (Json{{"state", "idle"},
                              {"hasAdvancedLogging", true},
                              {"lastActivitySecs", 42},
                              {"isReplaying", false},
                              {"isPaused", true}}));
}

TEST_F(WatcherCommands, KeyStatusWithoutALiveSession) {
    // No session id is set, which is why the answer has a null sessionId and liveStreaming false.
    session::MythicPlus key;
    key.dungeon_name = "Cinder Hall";
    key.key_level = 12;
    *pieces().session_state->lock() = key;
    pieces().mplus_buffer->lock()->line_count = 345;
    const Json answer = status();
    EXPECT_EQ(answer, (Json{{"state", "mythic_plus"},
                            {"sessionId", nullptr},
                            {"liveStreaming", false},
                            {"dungeonName", "Cinder Hall"},
                            {"keyLevel", 12},
                            {"lineCount", 345},
                            {"hasAdvancedLogging", false},
                            {"lastActivitySecs", 0},
                            {"isReplaying", false},
                            {"isPaused", false}}));
    // JSON numbers compare by value, so 12.0 would pass the comparison above; the type needs its
    // own check.
    EXPECT_TRUE(answer["keyLevel"].is_number_integer());
}

TEST_F(WatcherCommands, RaidStatusBetweenAndDuringEncounters) {
    session::Raid raid;
    // The session id alone turns liveStreaming to true here.
    raid.session_id = "live-7";
    raid.zone_name = "Nerub-ar Palace";
    raid.encounter_idx = 2;
    *pieces().session_state->lock() = raid;
    pieces().raid_buffer->lock()->line_count = 9;
    // A different count from the raid buffer's 9, so a status that read the wrong buffer would
    // show.
    pieces().mplus_buffer->lock()->line_count = 1;
    // Between encounters currentEncounter is still present, as null, instead of being left out.
    EXPECT_EQ(status(), (Json{{"state", "raid"},
                              {"sessionId", "live-7"},
                              {"liveStreaming", true},
                              {"zoneName", "Nerub-ar Palace"},
                              {"encounterCount", 2},
                              {"inEncounter", false},
                              {"currentEncounter", nullptr},
                              {"lineCount", 9},
                              {"isDungeon", false},
                              {"hasAdvancedLogging", false},
                              {"lastActivitySecs", 0},
                              {"isReplaying", false},
                              {"isPaused", false}}));

    // The watcher's state holds a copy of the raid, so these changes show only once it is stored
    // again below.
    raid.current_encounter = ActiveEncounter{"Queen Ansurek", 2922, 16, 20, 100};
    raid.is_dungeon = true;
    *pieces().session_state->lock() = raid;
    const Json answer = status();
    EXPECT_EQ(answer["inEncounter"], true);
    EXPECT_EQ(answer["currentEncounter"], "Queen Ansurek");
    EXPECT_EQ(answer["isDungeon"], true);
}

TEST_F(WatcherCommands, StartAndStopWatching) {
    // The log holds nothing but this header when watching starts, and hasAdvancedLogging is
    // already true once the call has returned.
    h.write(test::header_line() + "\n");
    EXPECT_EQ(app.call("start_watching", Json{{"logPath", h.log_path().string()}}).value(), Json(nullptr));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", "Starting log watching: " + h.log_path().string()));
    EXPECT_TRUE(h.watcher->lock()->is_running);
    EXPECT_EQ(status()["hasAdvancedLogging"], true);

    EXPECT_EQ(app.call("stop_watching").value(), Json(nullptr));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", "Stopping log watching"));
    EXPECT_FALSE(h.watcher->lock()->is_running);
    // No session was held for a restart, so stopping had none to complete.
    EXPECT_EQ(h.hooks->held_completions(), 0);

    // A missing file comes back as an error answer, a plain string that names the path.
    const auto missing = app.call("start_watching", Json{{"logPath", "/nowhere/WoWCombatLog.txt"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Json("Log file not found: /nowhere/WoWCombatLog.txt"));
}

TEST_F(WatcherCommands, StopWatchingCompletesASessionHeldForAClientRestart) {
    HeldSession held;
    held.kind = HeldSession::kRaid;
    // The clock is never moved in this test, so the 900 seconds cannot run out and the completion
    // below can come only from the command.
    held.grace_deadline = h.clock.mono() + std::chrono::seconds{900};
    pieces().relog_state->lock()->held_session = held;

    // The watcher's own stop (as a start uses it) leaves it held.
    h.stop();
    EXPECT_EQ(h.hooks->held_completions(), 0);

    // The command ends the hold even though the watcher was already stopped, and does so once.
    EXPECT_EQ(app.call("stop_watching").value(), Json(nullptr));
    EXPECT_EQ(h.hooks->held_completions(), 1);
}

// Builds just the parts of the app state that the preparation works with. The sign-in manager
// comes before the API client, which is handed a pointer to it.
class PrepareWatchStart : public ::testing::Test {
protected:
    PrepareWatchStart() {
        auto data = std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
        state.auth_manager = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, data, nullptr);
        state.api = make_shared_ranked<api::ApiClient>(LockRank::Api, token_slot(), token_slot(), api::ApiHttpClients{},
                                                       state.auth_manager);
        state.uploader = make_shared_ranked<upload::FileUploader>(LockRank::Uploader, token_slot(), nullptr);
    }
    // Each call makes a new, empty slot, so the two clients share none and a token in one says
    // nothing about the other.
    static api::TokenSlot token_slot() { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); }
    void sign_in(std::string token) {
        // The manager's lock is let go at the end of this statement; only the record stays locked
        // until the function returns.
        auto record = state.auth_manager->lock()->auth_state()->lock();
        record->is_authenticated = true;
        record->access_token = std::move(token);
    }
    std::optional<std::string> api_token() { return *state.api->lock()->access_token_slot()->lock(); }
    std::optional<std::string> uploader_token() { return *state.uploader->lock()->token_slot()->lock(); }

    test::LogCapture log;
    ManualClock clock;
    app::AppState state;
};

TEST_F(PrepareWatchStart, HandsTheSignedInTokenToBothClients) {
    prepare_watch_start(state, clock);
    EXPECT_EQ(api_token(), std::nullopt);  // signed out: nothing to hand over

    sign_in("token-1");
    prepare_watch_start(state, clock);
    EXPECT_EQ(api_token(), "token-1");
    EXPECT_EQ(uploader_token(), "token-1");
}

TEST_F(PrepareWatchStart, ABusySignInManagerCostsAtMostTwoSeconds) {
    // With a token ready to hand over, an empty slot at the end shows that the hand-over was
    // skipped.
    sign_in("token-1");
    {
        auto held = state.auth_manager->lock();
        // Runs on another thread because this one keeps the manager locked and has to move the
        // clock while the call waits.
        auto done = std::async(std::launch::async, [&] { prepare_watch_start(state, clock); });
        // The clock may move only once the call is waiting on it. Moved earlier, the two seconds
        // would be counted from the later time and never pass.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::seconds{2});
        // The 20 seconds are real time and only limit how long a hanging test lasts; the wait
        // under test runs on the manual clock.
        ASSERT_EQ(done.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    }
    EXPECT_TRUE(log.has("WARN", "brindlex_lib", "Starting the watch without re-checking the account: auth is busy"));
    // Read after the manager is released: the service client ranks before it.
    EXPECT_EQ(api_token(), std::nullopt);
}

}  // namespace
}  // namespace brindlex::watcher
