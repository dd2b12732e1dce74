// The flush at exit on a watcher with a session open: the durable copy
// first, then the bounded upload, on the manual clock.
#include "session/shutdown_flush.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "capture/inflight_upload.hpp"
#include "core/fs.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace brindlex::session;
using brindlex::test::FakeService;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

class ShutdownFlush : public ::testing::Test {
protected:
    ShutdownFlush() {
        *folder->lock() = data.path();
        watcher.api = api;
        env.runtime = &runtime;
        env.clock = &clock;
        env.temp_folder = data.path() / "slices";
        fs::create_directories(env.temp_folder);
        for (auto* buffer : {&watcher.raid_buffer, &watcher.mplus_buffer}) {
            auto b = (*buffer)->lock();
            b->folder = data.path();
            b->header_lines = {"COMBAT_LOG_VERSION,22"};
            watcher::create_buffer_file(*b, "test");
        }
    }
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
    std::vector<PendingUpload> listed() const { return load_manifest(data.path() / "pending-uploads/manifest.json"); }
    app::UploadSharing sharing(bool auto_upload = true) const {
        app::UploadSharing s;
        s.auto_upload = auto_upload;
        s.visibility = "guild";
        s.guild_ids = {"g1"};
        return s;
    }

    test::LogCapture log;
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
    watcher.relog_state->lock()->held_session.emplace();
    EXPECT_TRUE(has_session_to_flush(watcher));
}

TEST_F(ShutdownFlush, TheLogIsDurableBeforeItGoesUpAndLeavesTheStoreOnceUploaded) {
    test::serve_uploads(svc);
    std::vector<PendingUpload> listed_at_presign;
    svc.on("POST", "/api/realtime/presign-upload", [&](const test::RecordedRequest&) {
        listed_at_presign = listed();
        return FakeService::json(200, fmt::format(R"({{"data":{{"reportId":"R-9","uploadUrl":"{}/storage/R-9"}}}})",
                                                  svc.base_url()));
    });
    open_raid(200, 1);
    EXPECT_TRUE(has_session_to_flush(watcher));
    shutdown_flush(watcher, sharing(), env);

    ASSERT_EQ(listed_at_presign.size(), 1u);
    EXPECT_EQ(listed_at_presign[0].session_id, "live-r");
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

TEST_F(ShutdownFlush, AnUploadOverTheBoundStaysStoredAndTheSessionOpen) {
    test::Gate gate;
    test::serve_uploads(svc);
    test::serve_presign_after(svc, gate);
    open_raid(250, 2);
    std::thread quit([&] { shutdown_flush(watcher, sharing(), env); });
    ASSERT_TRUE(svc.wait_for_requests(1));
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
    gate.open();
    runtime.shutdown();
    EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/realtime/presign-upload"});
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(ShutdownFlush, AnUnreachableServiceLeavesTheEntry) {
    svc.on("POST", "/api/realtime/presign-upload", FakeService::json(502, "bad gateway"));
    open_raid(250, 2);
    shutdown_flush(watcher, sharing(), env);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_TRUE(log.has("INFO", kTarget, "Shutdown flush: upload pending - session will be completed on retry"));
    EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/realtime/presign-upload"});
}

TEST_F(ShutdownFlush, FinishingKeyUploadsGetTenSeconds) {
    capture::CaptureSessionBinding done_in_time;
    capture::CaptureSessionBinding never_done;
    auto first = capture::register_inflight_upload(done_in_time);
    auto second = capture::register_inflight_upload(never_done);
    watcher.finishing_key_uploads->lock()->push_back({done_in_time, {}});
    watcher.finishing_key_uploads->lock()->push_back({never_done, {}});
    std::thread quit([&] { shutdown_flush(watcher, sharing(), env); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    first.release();
    clock.advance(std::chrono::seconds{10});
    quit.join();
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch"));
    ASSERT_EQ(watcher.finishing_key_uploads->lock()->size(), 1u);
    EXPECT_TRUE(watcher.finishing_key_uploads->lock()->front().binding.same_binding(never_done));

    // Done within the bound: no warning, the list empties.
    second.release();
    shutdown_flush(watcher, sharing(), env);
    EXPECT_TRUE(watcher.finishing_key_uploads->lock()->empty());
    EXPECT_EQ(log.count("WARN", kTarget,
                        "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch"),
              1u);
}

}  // namespace
