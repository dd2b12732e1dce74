// The flush at exit on a watcher with a session open: the durable copy
// first, then the bounded upload, on the manual clock.
#include "session/shutdown_flush.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "capture/inflight_upload.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/session_end.hpp"
#include "session/uploads_in_flight.hpp"
#include "watcher/follow/line_buffer.hpp"
#include "support/crash_points.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace brindlex::session;
using brindlex::test::FakeService;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// Drives shutdown_flush on a real watcher against a fake HTTP service. The flush's waits run on a
// manual clock, so a bound of ten seconds passes only when a test advances it. Tests open a raid,
// run the flush, then compare the manifest on disk, the requests the service recorded and the
// captured log.
class ShutdownFlush : public ::testing::Test {
protected:
    ShutdownFlush() {
        *folder->lock() = data.path();
        watcher.api = api;
        env.runtime = &runtime;
        env.clock = &clock;
        env.temp_folder = data.path() / "slices";
        fs::create_directories(env.temp_folder);
        // Folder and header lines are set before create_buffer_file, which is handed nothing else
        // to take them from but the buffer. The header becomes the first line of the stored log,
        // as raid_log expects further down.
        for (auto* buffer : {&watcher.raid_buffer, &watcher.mplus_buffer}) {
            auto b = (*buffer)->lock();
            b->folder = data.path();
            b->header_lines = {"COMBAT_LOG_VERSION,22"};
            watcher::create_buffer_file(*b, "test");
        }
    }
    // Puts the watcher in a raid without the state machine: the session state is replaced outright
    // and the lines go straight into the raid buffer. The header is not counted in `lines`, so
    // open_raid(250, 1) gives a log of 251 lines of text whose line_count is 250. Both locks are
    // released on return, before a flush needs them.
    void open_raid(int lines, int encounters, std::optional<std::string> live_id = "live-r") {
        watcher::session::Raid raid;
        raid.session_id = std::move(live_id);
        raid.capture_session = binding;
        raid.zone_name = "Nerub-ar Palace";
        raid.encounter_idx = encounters;
        *watcher.session_state->lock() = raid;
        auto b = watcher.raid_buffer->lock();
        for (int i = 0; i < lines; ++i) watcher::write_buffer_line(*b, fmt::format("5/1 20:00:00.000  LINE,{}", i));
    }
    // Reads the manifest from disk on each call instead of asking the watcher, so it shows what a
    // later launch would find.
    std::vector<PendingUpload> listed() const { return load_manifest(data.path() / "pending-uploads/manifest.json"); }
    // Guild visibility with one guild is what makes a successful upload send the PATCH to the
    // report's visibility. With auto_upload false the flush refuses the log but still completes
    // the session.
    app::UploadSharing sharing(bool auto_upload = true) const {
        app::UploadSharing s;
        s.auto_upload = auto_upload;
        s.visibility = "guild";
        s.guild_ids = {"g1"};
        return s;
    }

    test::LogCapture log;
    // Declaration order matters here: `base` takes its value from `svc`, and `watcher` is built
    // from `folder`. Destruction runs the other way, so `runtime` ends before the `clock` its
    // tasks may sleep on.
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir data{"brx-flush"};
    ManualClock clock;
    Runtime runtime;
    watcher::PendingUploadDir folder = watcher::make_pending_upload_dir();
    watcher::LogWatcher watcher{folder};
    Shared<api::ApiClient> api = test::service_client();
    capture::CaptureSessionBinding binding;
    ShutdownFlushEnvironment env;
};

TEST_F(ShutdownFlush, NothingOpenFlushesNothing) {
    EXPECT_FALSE(has_session_to_flush(watcher));
    shutdown_flush(watcher, sharing(), env);
    EXPECT_TRUE(svc.requests().empty());
    // The session state is still idle at this point. A session held in the relog state is enough
    // by itself to count as something to flush.
    watcher.relog_state->lock()->held_session.emplace();
    EXPECT_TRUE(has_session_to_flush(watcher));
}

TEST_F(ShutdownFlush, TheLogIsDurableBeforeItGoesUpAndLeavesTheStoreOnceUploaded) {
    test::serve_uploads(svc);
    std::vector<PendingUpload> listed_at_presign;
    // Registered after serve_uploads so that this answer, with report R-9, is the one given. The
    // handler reads the manifest while the flush is still waiting for its presign, which is the
    // only moment that can prove the entry was on disk before anything was sent.
    svc.on("POST", "/api/realtime/presign-upload", [&](const test::RecordedRequest&) {
        listed_at_presign = listed();
        return FakeService::json(200, fmt::format(R"({{"data":{{"reportId":"R-9","uploadUrl":"{}/storage/R-9"}}}})",
                                                  svc.base_url()));
    });
    // 200 lines is the shortest raid the flush uploads; the next test has 199 refused.
    open_raid(200, 1);
    EXPECT_TRUE(has_session_to_flush(watcher));
    shutdown_flush(watcher, sharing(), env);

    ASSERT_EQ(listed_at_presign.size(), 1u);
    EXPECT_EQ(listed_at_presign[0].session_id, "live-r");
    // The order is part of the check: the session is completed last, once the log is up and its
    // visibility set. A completion sent earlier would close a session whose log might still fail
    // to arrive.
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-9",
                                        "PATCH /api/reports/R-9/visibility",
                                        "POST /api/live-sessions/live-r/complete"}));
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(watcher::is_idle(watcher.session_state->snapshot()));
    EXPECT_TRUE(log.has("INFO", kTarget, "App shutting down with pending Raid session - flushing upload for Nerub-ar Palace"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Shutdown flush: Raid log uploaded: R-9"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Shutdown flush: session completed: 1 encounters"));
}

// Each case trips one gate and passes the others: 199 lines with one encounter is too short, while
// 300 lines with none is long enough but has nothing to show. The live session must be closed in
// every case, since no later retry would do it for a log that was never stored.
TEST_F(ShutdownFlush, LogsTheGatesRefuseAreNotStoredButTheSessionIsCompleted) {
    struct Case {
        const char* name;
        int lines;
        int encounters;
        bool auto_upload;
        bool paused;
        const char* line;
    };
    const Case cases[] = {
        {"199 lines", 199, 1, true, false, "Shutdown flush: Raid log too short (199 lines), skipping upload"},
        {"no encounter", 300, 0, true, false, "Shutdown flush: Raid log has no completed encounters; skipping upload"},
        {"paused", 300, 2, true, true, "Shutdown flush: auto-upload disabled or paused, skipping upload"},
        {"auto upload off", 300, 2, false, false, "Shutdown flush: auto-upload disabled or paused, skipping upload"},
    };
    test::serve_uploads(svc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are dropped between cases so the exact list below holds this case's completion
        // alone.
        svc.clear_requests();
        *watcher.uploads_paused->lock() = c.paused;
        open_raid(c.lines, c.encounters);
        shutdown_flush(watcher, sharing(c.auto_upload), env);
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/live-sessions/live-r/complete"});
        EXPECT_TRUE(log.has("INFO", kTarget, c.line));
        EXPECT_TRUE(fs::is_empty(env.temp_folder));
    }
}

// The flush runs on its own thread because its presign is held by the gate and it returns only
// when the manual clock reaches the bound. The stored entry then carries the log over to the next
// launch, and the session stays open until that retry.
TEST_F(ShutdownFlush, AnUploadOverTheBoundStaysStoredAndTheSessionOpen) {
    test::Gate gate;
    test::serve_uploads(svc);
    test::serve_presign_after(svc, gate);
    open_raid(250, 2);
    std::thread quit([&] { shutdown_flush(watcher, sharing(), env); });
    ASSERT_TRUE(svc.wait_for_requests(1));
    // The clock may move only once the flush is asleep on it. Advanced earlier, the ten seconds
    // would be over before the wait began, and the join below would hang because nothing moves the
    // clock again.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds{10});
    quit.join();
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Shutdown flush exceeded 10 seconds; the durable pending upload will retry next launch"));
    ASSERT_EQ(listed().size(), 1u);
    const PendingUpload kept = listed()[0];
    EXPECT_EQ(kept.session_id, "live-r");
    EXPECT_TRUE(fs::exists(kept.gz_path));
    // The held presign is cut, not left running: the upload gives up while
    // the service still holds its answer, and nothing follows it.
    EXPECT_TRUE(test::eventually_true(
        [&] { return log.has("INFO", kTarget, "Shutdown flush: upload pending - session will be completed on retry"); }));
    EXPECT_NE(log.text().find("Shutdown flush: Failed to upload Raid log: "), std::string::npos);
    // The gate opens first so the held handler can finish, then the runtime is shut down so that
    // no task of it can send anything more. Only after that is the request list final, and one
    // presign in it proves the upload was not resumed.
    gate.open();
    runtime.shutdown();
    EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/realtime/presign-upload"});
    EXPECT_EQ(listed().size(), 1u);
}

// The 502 comes back at once and nobody advances the clock, so the flush must return without
// sleeping out a retry delay. The session is not completed because its log is still waiting in the
// store.
TEST_F(ShutdownFlush, AnUnreachableServiceLeavesTheEntry) {
    svc.on("POST", "/api/realtime/presign-upload", FakeService::json(502, "bad gateway"));
    open_raid(250, 2);
    shutdown_flush(watcher, sharing(), env);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_TRUE(log.has("INFO", kTarget, "Shutdown flush: upload pending - session will be completed on retry"));
    EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/realtime/presign-upload"});
}

// Two finished keys are still uploading when the exit comes. One ends within the bound and leaves
// the list; the other outlasts it, draws the warning and stays listed. A second flush, with
// nothing in flight, then empties the list.
TEST_F(ShutdownFlush, FinishingKeyUploadsGetTenSeconds) {
    capture::CaptureSessionBinding done_in_time;
    capture::CaptureSessionBinding never_done;
    auto first = capture::register_inflight_upload(done_in_time);
    auto second = capture::register_inflight_upload(never_done);
    watcher.finishing_key_uploads->lock()->push_back({done_in_time, {}});
    watcher.finishing_key_uploads->lock()->push_back({never_done, {}});
    std::thread quit([&] { shutdown_flush(watcher, sharing(), env); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Released before the clock moves, so this upload counts as done in time. The flush should
    // drop its entry even though the wait as a whole runs out because of the other one.
    first.release();
    clock.advance(std::chrono::seconds{10});
    quit.join();
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch"));
    ASSERT_EQ(watcher.finishing_key_uploads->lock()->size(), 1u);
    EXPECT_TRUE(watcher.finishing_key_uploads->lock()->front().binding.same_binding(never_done));

    // Done within the bound: no warning, the list empties.
    second.release();
    // Called on the test's own thread with nobody to advance the clock, so a flush that still
    // slept here would hang. The warning count staying at 1 shows the bound was not reached again.
    shutdown_flush(watcher, sharing(), env);
    EXPECT_TRUE(watcher.finishing_key_uploads->lock()->empty());
    EXPECT_EQ(log.count("WARN", kTarget,
                        "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch"),
              1u);
}

// The raid as the read loop ends it while the flush runs: the session
// lifecycle's own end of it.
class FlushAndEnd : public ShutdownFlush {
protected:
    // The runtime belongs to the base class and would outlive `lifecycle` and `settings`, which
    // are destroyed first. Its tasks use both, so they must end here, before any member goes.
    ~FlushAndEnd() override { runtime.shutdown(); }

    // The lines of the raid `open_raid` writes, headed as its log is.
    static std::string raid_log(int lines) {
        std::string text = "COMBAT_LOG_VERSION,22\n";
        for (int i = 0; i < lines; ++i) text += fmt::format("5/1 20:00:00.000  LINE,{}\n", i);
        return text;
    }
    // Without a client the raid is only stored; with one it is uploaded as well. The snapshot is a
    // copy, so `raid` stays valid if the flush changes the state meanwhile. Finding no raid means
    // the flush took it first, and there is nothing left to do.
    void end_in_read_loop(std::optional<Shared<api::ApiClient>> client = std::nullopt) {
        const watcher::SessionState state = watcher.session_state->snapshot();
        const auto* raid = std::get_if<watcher::session::Raid>(&state);
        if (raid == nullptr) return;
        (void)upload_finished_session(
            lifecycle.env, {},
            watcher::FinishedSessionUpload{settings, std::move(client), std::nullopt, watcher.uploads_paused,
                                           watcher.session_state, watcher.session_id_text,
                                           watcher.pending_upload_dir, watcher.session_start_in_flight,
                                           watcher.raid_buffer, watcher.pull_tracker,
                                           {raid->session_id, raid->capture_session, raid->zone_name,
                                            raid->encounter_idx, false}});
    }

    test::TestLifecycle lifecycle{runtime, clock, data.path() / "lifecycle-slices"};
    Shared<app::SettingsStore> settings = test::loaded_settings(true, {"g1"});
};

// A raid the read loop ends while the flush waits for a key's upload is
// stored before the flush returns, and the exit's removal of the line
// buffers loses nothing of it.
TEST_F(FlushAndEnd, ARaidEndedWhileTheFlushWaitsIsStoredBeforeItReturns) {
    capture::CaptureSessionBinding key;
    auto key_upload = capture::register_inflight_upload(key);
    watcher.finishing_key_uploads->lock()->push_back({key, {}});
    open_raid(250, 1);
    // The raid's store waits for the settings, which another thread holds.
    test::Gate settings_free;
    std::promise<void> held;
    std::thread holder([&] {
        auto locked = settings->lock();
        held.set_value();
        settings_free.wait();
    });
    // The raid must not end before the holder really has the settings lock, or its store could
    // slip through and finish at once, leaving nothing for the flush to wait for.
    held.get_future().wait();

    auto quit = std::async(std::launch::async, [&] { shutdown_flush(watcher, sharing(), env); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    end_in_read_loop();
    // From here the key no longer holds the flush back, so if it is still running 200 ms later,
    // the raid's unfinished store is the reason. Those 200 ms are real time; the manual clock
    // stands still.
    key_upload.release();
    EXPECT_EQ(quit.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout)
        << "the flush returned with the raid's store still under way";
    settings_free.open();
    holder.join();
    quit.get();

    watcher::remove_all_buffer_files();
    const auto entries = listed();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].line_count, 250u);
    EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), raid_log(250));
}

// A raid that the read loop ends at a random moment of the flush's start:
// whichever of the two takes it stores it, exactly once and whole.
TEST_F(FlushAndEnd, ARaidEndingAsTheFlushStartsIsStoredOnce) {
    watcher.api.reset();  // the stores only: no upload
    // What the two write outlives a kill without flushes; skipping them
    // keeps the runs fast on a busy disk.
    test::skip_file_flushes(true);
    // Restores the flushes in a destructor because a failed ASSERT returns from the middle of the
    // test, and the setting would otherwise leak into later tests.
    struct FlushesBack {
        ~FlushesBack() { test::skip_file_flushes(false); }
    } flushes_back;
    // The fixed seed repeats the same spins on every execution; only thread scheduling still
    // varies.
    std::mt19937 random(9090);
    for (int run = 0; run < 200; ++run) {
        open_raid(250, 1);
        // Both set off together; one of the two first spins a random while.
        const int offset = static_cast<int>(random() % 120'001) - 60'000;
        // The offset runs from -60000 to 60000 and its sign picks who is delayed. A draw of 45000
        // gives -15000, so the read loop spins 15000 times and the flush not at all; a draw of
        // 60000 gives 0 and neither spins.
        const unsigned read_loop_spin = offset < 0 ? static_cast<unsigned>(-offset) : 0;
        const unsigned flush_spin = offset > 0 ? static_cast<unsigned>(offset) : 0;
        // The handshake keeps thread start-up out of the race: `go` is set only once the read
        // loop's thread is already running, so the spins alone shift the two. The spin counters
        // are volatile to keep the empty loops from being optimised away.
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        std::thread read_loop([&] {
            ready.store(true);
            while (!go.load()) {
            }
            for (volatile unsigned i = 0; i < read_loop_spin; ++i) {
            }
            end_in_read_loop();
        });
        while (!ready.load()) {
        }
        go.store(true);
        for (volatile unsigned i = 0; i < flush_spin; ++i) {
        }
        shutdown_flush(watcher, sharing(), env);
        read_loop.join();
        // Joining the thread is not enough, since a store begun by the read loop can go on in the
        // runtime. The manifest is read once no store is under way.
        await_stores_under_way({});
        const auto entries = listed();
        const std::string where = fmt::format("run {} (spins {} and {})", run, read_loop_spin, flush_spin);
        ASSERT_EQ(entries.size(), 1u) << where;
        ASSERT_EQ(entries[0].line_count, 250u) << where;
        ASSERT_EQ(gzip_decompress_file(entries[0].gz_path).value_or(""), raid_log(250)) << where;
        // The entry is removed and the buffer file made anew so the next run starts empty and can
        // again expect exactly one entry. The buffer's lock ends with the iteration, before
        // open_raid takes it.
        ASSERT_TRUE(remove_pending_upload(data.path() / "pending-uploads/manifest.json", entries[0].id));
        auto b = watcher.raid_buffer->lock();
        watcher::create_buffer_file(*b, "test");
    }
    const std::string text = log.text();
    int by_flush = 0;
    // Counts the line the flush logs when it takes a raid. Stepping `at` on by one keeps find from
    // returning the same match forever. The split is printed, not asserted, because it depends on
    // scheduling.
    for (std::size_t at = 0; (at = text.find("App shutting down with pending Raid session", at)) != std::string::npos;
         ++at) {
        ++by_flush;
    }
    std::printf("%d of 200 raids were taken by the flush, the others by the read loop\n", by_flush);
}

// The exit comes while the final upload's PUT is answered: it waits for the
// upload to end and its entry to go, so the next launch sends nothing again.
TEST_F(FlushAndEnd, AnExitDuringTheFinalPutSendsTheLogOnce) {
    struct Case {
        const char* name;
        std::function<void()> upload;  // starts the upload on another thread
    };
    std::thread uploading;
    const Case cases[] = {
        {"the final raid upload",
         [&] {
             open_raid(250, 1);
             end_in_read_loop(api);
         }},
        {"a retry pass",
         [&] {
             // Here no session is open: the log is already in the store and a retry pass is
             // sending it. The flush has nothing of its own to send and must still wait for that
             // pass.
             auto store = pending_uploads_dir(data.path()).value();
             ASSERT_TRUE(write_file_durable(data.path() / "slice.gz", gzip_compress(raid_log(250)).value()));
             ASSERT_TRUE(save_pending_upload(store, data.path() / "slice.gz",
                                             SessionLogDetails{"Nerub-ar Palace", "live-r", false, {}, 1, false, 250},
                                             clock));
             // The pass blocks on the held PUT, so it needs a thread of its own for the test to go
             // on.
             uploading = std::thread([&] {
                 (void)run_retry_pass(RetryPass{data.path(), std::nullopt, settings, api, &clock, {}, {}});
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        test::Gate put_answer;
        test::serve_uploads(svc);
        // Replaces the PUT answer of serve_uploads. The gate is captured by value because the
        // handler stays registered after this iteration's local is gone; the copies share one
        // state, so opening the local one frees the handler.
        svc.on_regex("PUT", "/storage/.*", [put_answer](const test::RecordedRequest&) {
            put_answer.wait();
            return FakeService::status(200);
        });
        c.upload();
        // The exit must begin while the PUT is in progress, so the test waits until the service
        // has recorded it.
        ASSERT_TRUE(test::eventually_true([&] { return !svc.requests_to("PUT", "/storage/R-1").empty(); }));
        auto quit = std::async(std::launch::async, [&] { shutdown_flush(watcher, sharing(), env); });
        EXPECT_EQ(quit.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout)
            << "the exit did not wait for the upload under way";
        put_answer.open();
        quit.get();
        EXPECT_TRUE(load_manifest_present(data.path() / "pending-uploads/manifest.json").empty())
            << "the exit ended with the uploaded log still stored";
        if (uploading.joinable()) uploading.join();
        await_stores_under_way({});

        // The next launch: the store's start and a pass send nothing again.
        ASSERT_TRUE(start_pending_upload_store(data.path(), watcher::make_pending_upload_dir(),
                                               make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
                                                   LockRank::PendingUploadManagerSlot),
                                               clock));
        ASSERT_TRUE(run_retry_pass(RetryPass{data.path(), std::nullopt, settings, api, &clock, {}, {}}));
        // The requests were cleared at the start of the case and the gate is open by now, so a
        // second PUT would be answered and counted. One means the log went up only before the
        // exit.
        EXPECT_EQ(svc.requests_to("PUT", "/storage/R-1").size(), 1u);
        watcher::remove_all_buffer_files();
        auto b = watcher.raid_buffer->lock();
        watcher::create_buffer_file(*b, "test");
    }
}

}  // namespace
