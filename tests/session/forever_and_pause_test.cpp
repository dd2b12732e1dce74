// The WoW Forever upload pass over the store, and the overlay's pause and
// resume commands.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/fs.hpp"
#include "core/hosts.hpp"
#include "session/forever_upload_pass.hpp"
#include "session/pending_uploads.hpp"
#include "session/lifecycle_support.hpp"
#include "session/upload_pause_commands.hpp"
#include "session/uploads_in_flight.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "upload/upload_support.hpp"

using namespace brindlex;
using namespace brindlex::session;
using brindlex::test::FakeService;
namespace fs = std::filesystem;

namespace {

// The log target under which the captured messages of the pass are looked up; an entry under
// another target does not count in these tests.
constexpr std::string_view kTarget = "brindlex_lib";

// Drives the real pass, uploader and settings against a fake service and a store in a temporary
// folder. `queue` fills the store, `run_pass` works through it, and the tests then compare three
// traces: the manifest on disk, the requests the service recorded, and the events and activity the
// shell received.
class ForeverPass : public ::testing::Test {
protected:
    ForeverPass() {
        auth_data->lock()->access_token = "tok-f";
        // Runs with an accepted presign share one report id and one storage path, so tests tell
        // them apart by file name or by counting requests. The refusal looks for the text "run-2"
        // in the body, which would also match "run-20": keep queues below 20 runs when
        // `fail_second` is set.
        svc.on("POST", "/api/reports/presign", [this](const test::RecordedRequest& r) {
            if (r.body.find("run-2") != std::string::npos && fail_second) return FakeService::json(400, "refused");
            return FakeService::json(200, test::presign_answer("rep-1", svc.base_url() + "/storage/one"));
        });
        svc.on("PATCH", "/api/reports/rep-1/visibility", FakeService::json(200, "{}"));
    }
    fs::path store_dir() const { return data.path() / "pending-uploads"; }
    fs::path manifest() const { return store_dir() / "manifest.json"; }
    // Queues runs "run-1" ... "run-{count}" as the run queue leaves them.
    std::vector<PendingUpload> queue(int count) {
        std::vector<PendingUpload> runs;
        ManifestUpdate update(manifest());
        for (int n = 1; n <= count; ++n) {
            PendingUpload run;
            // The id and path depend on `n` alone: run 1 is always
            // 00000001-0000-4000-8000-00000000000f. Queue again only once the earlier runs have
            // been uploaded, or two entries would share an id and a file.
            run.id = fmt::format("{:08x}-0000-4000-8000-00000000000f", n);
            run.gz_path = store_dir() / "forever" / run.id / fmt::format("run-{}.txt", n);
            run.zone_name = fmt::format("Zone {}", n);
            run.kind = "forever";
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value.
            EXPECT_TRUE(write_file_durable(run.gz_path, "6/14/2025 21:07:33.512-4  COMBAT_LOG_VERSION,22\n"));
            update.entries().push_back(run);
            runs.push_back(run);
        }
        EXPECT_TRUE(update.save());
        return runs;
    }
    // Reads the manifest from disk each time, so it shows what a pass saved, in the manifest's
    // order.
    std::vector<std::string> listed_ids() const {
        std::vector<std::string> out;
        for (const auto& e : load_manifest(manifest())) out.push_back(e.id);
        return out;
    }
    // Builds the pass from the members as they are now, so a test may replace `settings` or change
    // the token between two calls.
    void run_pass() {
        upload_forever_runs(ForeverUploadPass{data.path(), shell_handle, settings, auth, uploader});
    }
    std::vector<Json> payloads(const std::string& event) {
        std::vector<Json> out;
        for (auto& e : shell->events_named(event)) out.push_back(e.payload);
        return out;
    }

    // Declaration order matters below: `storage` and `base` are initialised from `svc`, `auth`
    // from `auth_data`, and `uploader` from `token`, `runtime` and `clock`. Each must stay after
    // what it uses, which also makes it go first on destruction.
    test::LogCapture log;
    FakeService svc;
    test::FakeStorage storage{svc};
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir data{"brx-forever"};
    test::InstantClock clock;
    Runtime runtime;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    std::optional<platform::AppHandle> shell_handle = platform::AppHandle(shell);
    Shared<app::SettingsStore> settings = test::loaded_settings(true);
    // Kept beside the manager that shares it, so that tests sign in and out by setting or clearing
    // `access_token` directly.
    std::shared_ptr<Mutex<api::AuthState>> auth_data =
        std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
    Shared<api::AuthManager> auth = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, auth_data, nullptr);
    // Starts empty and the fixture never fills it; a token found here after a pass was put there
    // by the pass.
    upload::TokenSlot token = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
    Shared<upload::FileUploader> uploader = make_shared_ranked<upload::FileUploader>(
        LockRank::Uploader, token, upload::FileUploader::build_client().value(),
        [](const fs::path& path) { return path.extension() == ".txt"; }, runtime, clock);
    // Read by the presign answer at each request, so flipping it takes effect from the next pass.
    bool fail_second = false;
};

TEST_F(ForeverPass, FailedRunsStayAndAreAnnouncedOncePerRun) {
    fail_second = true;
    const auto runs = queue(3);
    run_pass();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{runs[1].id});
    EXPECT_EQ(*token->lock(), "tok-f");
    // The third run's success after the second's error shows that a refused run does not stop the
    // pass.
    EXPECT_EQ(test::activity(*shell),
              (std::vector<std::string>{"success: WoW Forever run uploaded: Zone 1",
                                        "error: WoW Forever run upload failed: Presign request failed (400 Bad Request): "
                                        "refused - will retry",
                                        "success: WoW Forever run uploaded: Zone 3"}));
    const auto uploaded = payloads("forever-log-uploaded");
    ASSERT_EQ(uploaded.size(), 2u);
    EXPECT_EQ(uploaded[0], (Json{{"reportId", "rep-1"},
                                 {"url", fmt::format("{}/journal/", hosts::kForeverWeb)},
                                 {"fileName", "run-1.txt"},
                                 {"zoneName", "Zone 1"}}));
    EXPECT_EQ(payloads("upload-failed"),
              (std::vector<Json>{Json{{"instanceName", "WoW Forever: Zone 2"}, {"queuedForRetry", true}}}));

    // The next failure of the same run only logs.
    run_pass();
    // Two passes have now failed on run 2: the event count stays at 1 while the warning below is
    // counted twice, once per pass.
    EXPECT_EQ(payloads("upload-failed").size(), 1u);
    EXPECT_EQ(log.count("WARN", kTarget,
                        fmt::format("WoW Forever run upload failed ({}): Presign request failed (400 Bad Request): "
                                    "refused - will retry in 5 minutes",
                                    runs[1].gz_path.string())),
              2u);
    fail_second = false;
    run_pass();
    EXPECT_TRUE(listed_ids().empty());
}

TEST_F(ForeverPass, SignedOutTheNoticeComesOncePerSpell) {
    queue(1);
    run_pass();  // signed in: clears any earlier notice
    // The pass above uploaded the first run, so the same id is free again.
    queue(1);
    auth_data->lock()->access_token.reset();
    for (int i = 0; i < 3; ++i) run_pass();
    auth_data->lock()->access_token = "tok-f";
    // Ends the first signed-out spell and uploads the waiting run. The three passes before it give
    // one notice and the signed-out pass after it gives another, hence 2 in the end.
    run_pass();
    queue(1);
    auth_data->lock()->access_token.reset();
    run_pass();
    const std::string notice = "warn: WoW Forever run not uploaded yet - sign in and it uploads automatically";
    const auto entries = test::activity(*shell);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), notice), 2);
}

TEST_F(ForeverPass, WaitsForAutoUploadAndSharesWithGuilds) {
    queue(2);
    settings->lock()->settings.uploads_paused = true;
    run_pass();
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(log.has("INFO", kTarget, "2 WoW Forever run(s) waiting for auto-upload to be on and unpaused"));

    // Replaces the paused settings; the two runs held back above are still listed and go up now.
    settings = test::loaded_settings(true, {"g1", "g2"});
    run_pass();
    const auto presigns = svc.requests_to("POST", "/api/reports/presign");
    ASSERT_EQ(presigns.size(), 2u);
    EXPECT_EQ(Json::parse(presigns[0].body)["visibility"], "guild");
    EXPECT_EQ(Json::parse(presigns[0].body)["isPublic"], false);
    // One change of visibility per run, not per guild: two runs shared with two guilds make 2
    // requests, not 4.
    EXPECT_EQ(svc.requests_to("PATCH", "/api/reports/rep-1/visibility").size(), 2u);
}

TEST_F(ForeverPass, PassesStartedTogetherRunOneAfterTheOther) {
    // Keeps each PUT open long enough that passes running side by side would overlap and raise
    // `max_in_flight` to 2.
    storage.delay("/storage/one", std::chrono::milliseconds{50});
    queue(2);
    std::thread first([&] { run_pass(); });
    std::thread second([&] { run_pass(); });
    first.join();
    second.join();
    // Two presigns for two runs: the pass that comes second must see what the first removed, or it
    // would send runs again.
    EXPECT_EQ(svc.requests_to("POST", "/api/reports/presign").size(), 2u);
    EXPECT_EQ(storage.max_in_flight(), 1);
    EXPECT_TRUE(listed_ids().empty());
}

// The exit comes while a run's PUT is answered: it waits for that upload,
// which removes the run's log as soon as the service has it, and the pass
// starts no other run meanwhile; the next pass sends only the run left.
TEST_F(ForeverPass, AnExitDuringARunsPutWaitsForItAndStartsNoOther) {
    // Captured by copy in the answer below, and the copies share one state: opening this one
    // releases the handler.
    test::Gate put_answer;
    svc.on("PUT", "/storage/one", [put_answer](const test::RecordedRequest&) {
        put_answer.wait();
        return FakeService::status(200);
    });
    const auto runs = queue(2);
    std::thread pass([&] { run_pass(); });
    // The exit must begin in the middle of the first run's PUT; held any earlier, the pass might
    // not start a run at all.
    ASSERT_TRUE(test::eventually_true([&] { return !svc.requests_to("PUT", "/storage/one").empty(); }));
    {
        const NewUploadsHeld exiting;
        // `std::launch::async` is needed: a deferred task would make `wait_for` return `deferred`
        // instead of `timeout`.
        auto exit_wait = std::async(std::launch::async, [] { await_uploads_under_way({}); });
        EXPECT_EQ(exit_wait.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout)
            << "the exit did not wait for the run's upload";
        put_answer.open();
        exit_wait.get();
        // Checked before the pass is joined, so the log must be gone by the time the exit's wait
        // returns, not merely by the end of the pass.
        EXPECT_FALSE(fs::exists(runs[0].gz_path)) << "the upload ended with the run's log still stored";
        // Joined while `exiting` still holds new uploads, so the pass decides about the second run
        // under the hold.
        pass.join();
        EXPECT_EQ(listed_ids(), std::vector<std::string>{runs[1].id});
        EXPECT_EQ(svc.requests_to("POST", "/api/reports/presign").size(), 1u) << "the pass started another run";
    }
    run_pass();
    EXPECT_EQ(svc.requests_to("PUT", "/storage/one").size(), 2u);
    EXPECT_TRUE(listed_ids().empty());
}

// --- pause and resume

class PauseCommands : public ::testing::Test {
protected:
    PauseCommands() {
        register_upload_pause_commands(app.table());
        // Set after the registration so that it replaces the registered handler: resuming still
        // runs the real command, but the Forever pass it starts is only counted.
        app.table().set_handler("resume_uploads", [this](app::CommandContext& ctx) {
            return resume_uploads_command(ctx, [this](const platform::AppHandle&) { ++forever_passes; });
        });
        app.state().watcher = make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir());
        auto store = app.state().settings_store->lock();
        store->path = dir.path() / "settings.json";
        store->loaded = true;
    }
    bool watcher_paused() { return app.state().watcher->lock()->uploads_paused->snapshot(); }
    // Needs an earlier successful save: the fixture does not create settings.json itself.
    Json saved() { return Json::parse(read_file(dir.path() / "settings.json").value()); }

    TempDir dir{"brx-pause"};
    test::CommandFixture app;
    int forever_passes = 0;
};

TEST_F(PauseCommands, TheSettingAndTheWatcherFlagChangeTogether) {
    // The second round shows that pausing while already paused succeeds and changes nothing.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(app.call("pause_uploads").value(), Json(nullptr));
        EXPECT_EQ(saved()["uploadsPaused"], true);
        EXPECT_TRUE(watcher_paused());
    }
    EXPECT_EQ(forever_passes, 0);
    EXPECT_EQ(app.call("resume_uploads").value(), Json(nullptr));
    EXPECT_EQ(saved()["uploadsPaused"], false);
    EXPECT_FALSE(watcher_paused());
    EXPECT_EQ(forever_passes, 1);
    EXPECT_TRUE(app.shell().events_named("settings-changed").empty());
}

TEST_F(PauseCommands, AFailedSaveLeavesTheWatcherFlag) {
    // A plain file stands where the settings' folder would be, so nothing can be created below it
    // and every save fails.
    ASSERT_TRUE(write_file_durable(dir.path() / "a-file", "x"));
    app.state().settings_store->lock()->path = dir.path() / "a-file" / "settings.json";
    const auto answer = app.call("pause_uploads");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_string());
    EXPECT_FALSE(watcher_paused());
    // The setting in memory has changed although the save failed; only the watcher's flag waits
    // for a successful save.
    EXPECT_TRUE(app.state().settings_store->lock()->settings.uploads_paused);
    // Resuming meets the same failing path, and a resume that fails must not start a Forever pass.
    EXPECT_FALSE(app.call("resume_uploads"));
    EXPECT_EQ(forever_passes, 0);
}

}  // namespace
