// The program's end, both ways: Quit from the tray, and the event loop's end
// as a termination signal brings it (the signal thread asks the shell to
// exit; the exit handling runs). The whole state in-process behind the
// headless shell, whose loop runs on its own "main" thread; the real steps
// of the end (quit_from_tray, ExitHandling, program_shutdown_steps with the
// shutdown flush) with the flush's two bounds on a manual clock; the fake
// service; the real pending-upload store. Where a case leaves work for later,
// the next launch is the store's start and a retry pass on the same folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/lib.hpp"
#include "app/shutdown.hpp"
#include "app/tray.hpp"
#include "capture/capture_thread.hpp"
#include "capture/inflight_upload.hpp"
#include "desktop_fixture.hpp"
#include "platform/paths.hpp"
#include "session/held_sessions.hpp"
#include "session/key_end.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/follow/line_buffer.hpp"

using namespace brindlex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeService;

namespace {

enum class Ending { Quit, Terminate };

constexpr std::string_view kWatcherTarget = "brindlex_lib::log_watcher";
const std::string kHeader = "6/14/2025 21:00:00.000-4  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1";
const std::string kUploading = "Uploading... | Uploading log before closing";

std::string line(int n) { return fmt::format("6/14/2025 21:{:02}:{:02}.000-4  SPELL_DAMAGE,{}", n / 60 % 60, n % 60, n); }

// The requests of one stored log going up: presign, PUT, guild sharing and
// the live session's completion.
std::vector<std::string> log_upload(const std::string& live_id, const std::string& report = "R-1") {
    return {"POST /api/realtime/presign-upload", fmt::format("PUT /storage/{}", report),
            fmt::format("PATCH /api/reports/{}/visibility", report),
            fmt::format("POST /api/live-sessions/{}/complete", live_id)};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class QuitAndExit : public ::testing::TestWithParam<Ending>, public test::DesktopFixture {
protected:
    QuitAndExit() {
        fs::create_directories(buffers());
        fs::create_directories(slices());
        services.shutdown =
            app::program_shutdown_steps(session::ShutdownFlushEnvironment{&runtime(), &clock, slices()});
        // A capture thread of this test's own, not started yet, as at a launch.
        capture::replace_capture_thread_for_tests();
        EXPECT_TRUE(app::create_tray_icon(shell_ptr(), services));
        {
            auto settings = state().settings_store->lock();
            settings->loaded = true;
            settings->settings.auto_upload_enabled = true;
            settings->settings.shared_guild_ids = {"g1"};
            settings->settings.upload_privacy = app::UploadPrivacy::Guild;
            settings->settings.notifications_enabled = true;
            settings->settings.notify_on_upload_success = true;
        }
        state().api->lock()->set_access_token("tok");
        app::wire_log_watcher(state().game_monitor, state().watcher, state().api, state().settings_store);
        // This launch's store: the watcher's folder slot and the manager in AppState.
        const watcher::PendingUploadDir folder = state().watcher->lock()->pending_upload_dir;
        EXPECT_TRUE(session::start_pending_upload_store(app_data(), folder, state().pending_upload_manager, clock));
        test::serve_uploads(svc);
    }
    ~QuitAndExit() override {
        // The lifecycle's tasks use this fixture's clock and service.
        runtime().shutdown();
        // No buffer file outlives the test (they are counted process-wide).
        if (auto held = state().watcher->lock()->relog_state->lock()->held_session; held && held->contents) {
            watcher::discard_buffer(held->contents->buffer);
        }
        watcher::remove_all_buffer_files();
    }

    fs::path app_data() const { return platform::app_data_dir(); }
    fs::path store() const { return app_data() / "pending-uploads"; }
    fs::path buffers() { return home().home() / "buffers"; }
    fs::path slices() { return home().home() / "slices"; }
    std::vector<session::PendingUpload> listed() const { return session::load_manifest(store() / "manifest.json"); }
    std::size_t held_files() const {
        if (!fs::exists(store() / "held")) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(store() / "held"), fs::directory_iterator()));
    }
    session::LifecycleEnvironment lifecycle() {
        session::LifecycleEnvironment env;
        env.runtime = &runtime();
        env.clock = &clock;
        env.temp_folder = slices();
        return env;
    }
    app::UploadSharing sharing() { return app::upload_sharing_from_settings(state().settings_store); }
    // The notification expected of the ending when a session is open or held.
    std::vector<std::string> uploading_notice() const {
        return GetParam() == Ending::Quit ? std::vector<std::string>{kUploading} : std::vector<std::string>{};
    }

    // A raid with its live session, `lines` lines buffered after the header.
    void open_raid(const std::string& live_id, int lines, std::int32_t encounters) {
        auto w = state().watcher->lock();
        watcher::session::Raid raid;
        raid.session_id = live_id;
        raid.zone_name = "Nerub-ar Palace";
        raid.zone_id = 2657;
        raid.difficulty_id = 16;
        raid.encounter_idx = encounters;
        *w->session_state->lock() = std::move(raid);
        auto buffer = w->raid_buffer->lock();
        buffer->folder = buffers();
        buffer->header_lines = {kHeader};
        watcher::create_buffer_file(*buffer, "raid");
        for (int i = 0; i < lines; ++i) watcher::write_buffer_line(*buffer, line(i));
    }

    // The game exits inside the raid: the session is held, its log parked in
    // the store's held folder.
    void hold_raid(const std::string& live_id) {
        open_raid(live_id, 250, 1);
        const app::UploadSharing choice = sharing();
        ASSERT_TRUE(session::park_held_session(lifecycle(), {}, state().watcher->lock()->held_session_handles(), choice));
        ASSERT_EQ(held_files(), 2u);
    }

    // A key that ended shortly before: its log in the store and its final
    // upload under way, its presign held at `gate`. The task's future.
    std::shared_future<void> finish_key(const test::Gate& gate, const std::string& live_id) {
        test::serve_presign_after(svc, gate, "R-K");
        std::vector<std::string> lines;
        for (int i = 0; i < 150; ++i) lines.push_back(line(i));
        watcher::FinalKeyLog log{"Ara-Kara", live_id, 12, true, 1'500'000, std::move(lines), sharing()};
        const session::LifecycleEnvironment env = lifecycle();
        auto record = session::store_final_mplus_log(env, app_data(), log);
        EXPECT_TRUE(record);
        watcher::BindingHandle binding;
        const Shared<bool> paused = state().watcher->lock()->uploads_paused;
        auto task = session::spawn_final_mplus_upload(
            env, watcher::FinalKeyUpload{state().api, platform::AppHandle(shell_ptr()), state().settings_store,
                                         live_id, binding, capture::register_inflight_upload(binding), std::move(log),
                                         std::move(record), {true, true, true}, paused});
        state().watcher->lock()->finishing_key_uploads->lock()->push_back({binding, task});
        return task;
    }

    // Ends the program the case's way, on the shell's main thread; the exit
    // status once the ending is over.
    std::future<int> end_program() {
        return std::async(std::launch::async, [this] {
            if (GetParam() == Ending::Quit) {
                int status = -1;
                // Quit ends the process itself: the loop's exit events are not its own.
                shell().run([&](platform::RunEvent event) {
                    if (event != platform::RunEvent::Ready) return;
                    try {
                        shell().user_tray_menu("quit");
                    } catch (const platform::HeadlessShell::HeadlessExit& exit) {
                        status = exit.code;
                    }
                    shell().request_exit(0);
                });
                return status;
            }
            app::ExitHandling exit_handling(state().watcher, services.shutdown, state().settings_store);
            std::thread signal_thread;
            const int status = shell().run([&](platform::RunEvent event) {
                if (event == platform::RunEvent::Ready) {
                    signal_thread = std::thread([this] { shell().request_exit(0); });
                    return;
                }
                exit_handling.on_run_event(event);
            });
            signal_thread.join();
            return status;
        });
    }

    // The next launch: the store's start on fresh slots (held files taken
    // in), then one retry pass.
    void next_launch() {
        auto manager = make_shared_ranked<std::optional<std::shared_ptr<session::PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
        ASSERT_TRUE(session::start_pending_upload_store(app_data(), watcher::make_pending_upload_dir(), manager, clock));
        ASSERT_TRUE(session::run_retry_pass(session::RetryPass{app_data(), platform::AppHandle(shell_ptr()),
                                                               state().settings_store, state().api, &clock, {}, {}}));
    }

    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::LogCapture log;
    ManualClock clock;
};

std::string ending_name(const ::testing::TestParamInfo<Ending>& info) {
    return info.param == Ending::Quit ? "Quit" : "Terminate";
}

TEST_P(QuitAndExit, NothingOpenEndsAtOnceWithoutANotice) {
    auto ending = end_program();
    // The clock never moves: nothing waits on the flush's bounds.
    ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ending.get(), 0);
    EXPECT_TRUE(shell().notifications().empty());
    EXPECT_TRUE(svc.requests().empty());
    const bool quit = GetParam() == Ending::Quit;
    EXPECT_EQ(log.count("INFO", "brindlex_lib", "Quit requested from tray - flushing pending sessions"), quit ? 1u : 0u);
    EXPECT_EQ(log.count("INFO", "brindlex_lib", "App exiting - flushing pending raid/dungeon sessions"), quit ? 0u : 1u);
    // No helper: the capture thread acknowledges its shutdown, nothing is forced.
    EXPECT_EQ(log.text().find("forcing"), std::string::npos);
    EXPECT_EQ(log.text().find("capture"), std::string::npos);
}

TEST_P(QuitAndExit, AnOpenRaidIsStoredThenUploadedOrCompletedAsItsGatesSay) {
    struct Case {
        const char* name;
        int lines;
        bool paused;
        bool uploaded;
    };
    const Case cases[] = {
        {"200 lines and an encounter", 200, false, true},
        {"paused", 250, true, false},
        {"199 lines", 199, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string live_id = fmt::format("live-raid-{}", ++n);
        svc.clear_requests();
        shell().clear_events();
        std::vector<std::size_t> listed_at_presign;
        std::vector<std::size_t> notices_at_presign;
        svc.on("POST", "/api/realtime/presign-upload", [&](const test::RecordedRequest&) {
            listed_at_presign.push_back(listed().size());
            notices_at_presign.push_back(shell().notifications().size());
            return FakeService::json(
                200, fmt::format(R"({{"data":{{"reportId":"R-1","uploadUrl":"{}/storage/R-1"}}}})", svc.base_url()));
        });
        {
            auto w = state().watcher->lock();
            *w->uploads_paused->lock() = c.paused;
        }
        state().settings_store->lock()->settings.uploads_paused = c.paused;
        open_raid(live_id, c.lines, 1);
        const std::size_t notices_before = shell().notifications().size();

        auto ending = end_program();
        ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ending.get(), 0);

        if (c.uploaded) {
            // The player is told first, the log is durable before it goes up.
            EXPECT_EQ(notices_at_presign, std::vector<std::size_t>{notices_before + uploading_notice().size()});
            EXPECT_EQ(listed_at_presign, std::vector<std::size_t>{1});
            EXPECT_EQ(test::request_lines(svc), log_upload(live_id));
        } else {
            EXPECT_EQ(test::request_lines(svc),
                      std::vector<std::string>{fmt::format("POST /api/live-sessions/{}/complete", live_id)});
        }
        EXPECT_TRUE(listed().empty());
        EXPECT_TRUE(fs::is_empty(slices()));
        EXPECT_EQ(shell().notifications().size(), notices_before + uploading_notice().size());
    }
}

// A presign that would take 15 s: the ending gives up 10 s after the upload
// began, the request is cut, and the next launch sends the log once.
TEST_P(QuitAndExit, AnUploadHeldPastTheBoundIsCutAndTheNextLaunchSendsItOnce) {
    test::Gate gate;
    test::serve_presign_after(svc, gate);
    open_raid("live-slow", 250, 2);
    auto ending = end_program();
    ASSERT_TRUE(svc.wait_for_requests(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(9s);
    EXPECT_EQ(ending.wait_for(0ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ending.get(), 0);
    EXPECT_TRUE(log.has("WARN", kWatcherTarget,
                        "Shutdown flush exceeded 10 seconds; the durable pending upload will retry next launch"));
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].session_id, "live-slow");
    EXPECT_TRUE(fs::exists(listed()[0].gz_path));
    // The cut upload is over while the service still holds its answer.
    ASSERT_TRUE(test::eventually([&] {
        return log.has("INFO", kWatcherTarget, "Shutdown flush: upload pending - session will be completed on retry");
    }));

    test::serve_uploads(svc);
    next_launch();
    EXPECT_EQ(test::request_lines(svc),
              joined({"POST /api/realtime/presign-upload"}, log_upload("live-slow")));
    EXPECT_TRUE(listed().empty());
    gate.open();
}

TEST_P(QuitAndExit, AHeldSessionIsFlushedOnlyWhenNothingElseIsOpen) {
    struct Case {
        const char* name;
        bool active_too;
    };
    const Case cases[] = {{"held only", false}, {"active and held", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        svc.clear_requests();
        shell().clear_events();
        const std::size_t notices_before = shell().notifications().size();
        const std::string held_id = fmt::format("live-held-{}", n);
        const std::string active_id = fmt::format("live-active-{}", n);
        hold_raid(held_id);
        if (c.active_too) open_raid(active_id, 250, 1);

        auto ending = end_program();
        ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ending.get(), 0);
        EXPECT_EQ(shell().notifications().size(), notices_before + uploading_notice().size());
        EXPECT_TRUE(listed().empty());
        if (!c.active_too) {
            EXPECT_EQ(test::request_lines(svc), log_upload(held_id));
            EXPECT_EQ(held_files(), 0u);
            continue;
        }
        // Only the active session went up; the held pair waits for the next launch.
        EXPECT_EQ(test::request_lines(svc), log_upload(active_id));
        EXPECT_EQ(held_files(), 2u);

        svc.clear_requests();
        next_launch();
        EXPECT_EQ(test::request_lines(svc), log_upload(held_id));
        EXPECT_EQ(held_files(), 0u);
        EXPECT_TRUE(listed().empty());
        // This run's held session goes with the process.
        auto held = state().watcher->lock()->relog_state->lock()->held_session;
        if (held && held->contents) watcher::discard_buffer(held->contents->buffer);
        state().watcher->lock()->relog_state->lock()->held_session.reset();
    }
}

// The upload of a key that ended shortly before: done within the bound, its
// notification is posted while the main thread is blocked and the ending goes
// on at once; not done in time, its entry stays for the next launch.
TEST_P(QuitAndExit, FinishingKeyUploadsGetTenSeconds) {
    struct Case {
        const char* name;
        bool done_in_time;
    };
    const Case cases[] = {{"done within 10 s", true}, {"not done in time", false}};
    const std::string warning = "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        const std::string live_id = c.done_in_time ? "live-key" : "live-key-late";
        test::Gate gate;
        auto key_task = finish_key(gate, live_id);
        ASSERT_TRUE(svc.wait_for_requests(1));
        auto ending = end_program();
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        if (c.done_in_time) {
            gate.open();
        } else {
            clock.advance(10s);
        }
        ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ending.get(), 0);
        if (c.done_in_time) {
            key_task.wait();
            EXPECT_EQ(test::notifications(shell()),
                      std::vector<std::string>{"Key complete | Ara-Kara +12 in 25:00 uploaded"});
            EXPECT_EQ(test::request_lines(svc), log_upload(live_id, "R-K"));
            EXPECT_TRUE(listed().empty());
            EXPECT_TRUE(state().watcher->lock()->finishing_key_uploads->lock()->empty());
            EXPECT_FALSE(log.has("WARN", kWatcherTarget, warning));
            continue;
        }
        EXPECT_TRUE(log.has("WARN", kWatcherTarget, warning));
        const auto entries = listed();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].kind, "mplus");
        EXPECT_EQ(entries[0].session_id, live_id);
        EXPECT_TRUE(fs::exists(entries[0].gz_path));
        EXPECT_EQ(state().watcher->lock()->finishing_key_uploads->lock()->size(), 1u);
        gate.open();
        key_task.wait();
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, QuitAndExit, ::testing::Values(Ending::Quit, Ending::Terminate), ending_name);

}  // namespace
