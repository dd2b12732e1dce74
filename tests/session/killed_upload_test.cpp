// A process killed (SIGKILL) after an ended session was stored durably and
// before its upload was answered loses nothing: the entry and its file are
// in the store afterwards, and the next launch sends them once. The test
// program runs itself as the child: a session's end, or the flush at exit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "session/session_end.hpp"
#include "session/shutdown_flush.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildDirVariable = "BRINDLEX_KILLED_UPLOAD_DIR";

std::vector<std::string> session_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("6/14/2025 21:00:00.000-4  SPELL_DAMAGE,{}", i));
    return lines;
}

TEST(KilledUpload, ChildEndsASessionAndWaitsForItsUpload) {
    const char* dir = std::getenv(kChildDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledUpload.StoredSessionSurvives";
    const fs::path root(dir);
    fs::create_directories(root / "tmp");
    LifecycleEnvironment env;
    env.temp_folder = root / "tmp";
    watcher::WatcherPieces pieces;
    *pieces.pending_upload_dir->lock() = root / "data";
    watcher::session::Raid raid;
    raid.session_id = "live-1";
    raid.zone_name = "Nerub-ar Palace";
    raid.encounter_idx = 2;
    const watcher::BindingHandle binding = raid.capture_session;
    *pieces.session_state->lock() = raid;
    {
        auto buffer = pieces.raid_buffer->lock();
        buffer->folder = root;
        watcher::create_buffer_file(*buffer, "raid");
        for (const auto& line : session_lines()) watcher::write_buffer_line(*buffer, line);
    }
    std::optional<Shared<app::SettingsStore>> settings = test::loaded_settings();
    std::optional<Shared<api::ApiClient>> api = test::service_client();
    auto done = upload_finished_session(
        env, {},
        watcher::FinishedSessionUpload{settings, api, std::nullopt, pieces.uploads_paused, pieces.session_state,
                                       pieces.session_id_text, pieces.pending_upload_dir,
                                       pieces.session_start_in_flight, pieces.raid_buffer, pieces.pull_tracker,
                                       {raid.session_id, binding, raid.zone_name, 2, false}});
    done.wait();  // the parent kills this process while the upload waits for its answer
    FAIL() << "the upload was answered";
}

// Starts this test program as a child that runs only `test_name`, in `dir`,
// against `svc`.
pid_t spawn_child(const std::string& test_name, const fs::path& dir, const test::FakeService& svc) {
    return test::spawn_test_child("KilledUpload." + test_name,
                                  {std::string(kChildDirVariable) + "=" + dir.string(),
                                   "BRINDLEX_API_BASE_URL=" + svc.base_url()});
}

// Presigns wait at `gate`, then fail.
void hold_presigns(test::FakeService& svc, const test::Gate& gate) {
    svc.on("POST", "/api/realtime/presign-upload", [gate](const test::RecordedRequest&) {
        gate.wait();
        return test::FakeService::status(503);
    });
}

// Kills the child once the service has seen its presign (held at `gate`);
// true when the presign came and the kill ended the child.
bool kill_at_presign(pid_t child, const test::FakeService& svc, test::Gate& gate) {
    const bool asked = child > 0 && svc.wait_for_requests(1, std::chrono::seconds{60});
    if (child > 0) ::kill(child, SIGKILL);
    int status = 0;
    const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
    gate.open();
    return asked && reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string slice_of_session_lines() {
    std::string slice;
    for (const auto& line : session_lines()) slice += line + "\n";
    return slice;
}

TEST(KilledUpload, StoredSessionSurvives) {
    test::FakeService svc;
    test::Gate gate;
    hold_presigns(svc, gate);
    TempDir dir("brx-killed-upload");

    // The presign is asked for only once the session is in the store.
    ASSERT_TRUE(kill_at_presign(spawn_child("ChildEndsASessionAndWaitsForItsUpload", dir.path(), svc), svc, gate));

    const auto entries = load_manifest(dir.path() / "data" / "pending-uploads" / "manifest.json");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].session_id, "live-1");
    EXPECT_EQ(entries[0].line_count, 300u);
    EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), slice_of_session_lines());
}

// The flush at exit: the raid's log is stored, its bounded upload has asked
// for a presign when the process is killed.
TEST(KilledUpload, ChildFlushesARaidAtExitAndWaitsForItsUpload) {
    const char* dir = std::getenv(kChildDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledUpload.AFlushKilledDuringItsUpload...";
    const fs::path root(dir);
    fs::create_directories(root / "tmp");
    auto folder = watcher::make_pending_upload_dir();
    *folder->lock() = root / "data";
    watcher::LogWatcher watcher{folder};
    watcher.api = test::service_client();
    watcher::session::Raid raid;
    raid.session_id = "live-1";
    raid.zone_name = "Nerub-ar Palace";
    raid.encounter_idx = 2;
    *watcher.session_state->lock() = raid;
    {
        auto buffer = watcher.raid_buffer->lock();
        buffer->folder = root;
        watcher::create_buffer_file(*buffer, "raid");
        for (const auto& line : session_lines()) watcher::write_buffer_line(*buffer, line);
    }
    app::UploadSharing sharing;
    sharing.auto_upload = true;
    Runtime runtime;
    shutdown_flush(watcher, sharing, ShutdownFlushEnvironment{&runtime, &system_clock(), root / "tmp"});
    FAIL() << "the flush ended before the parent killed this process";
}

TEST(KilledUpload, AFlushKilledDuringItsUploadLeavesTheLogForTheNextLaunchOnce) {
    test::FakeService svc;
    test::Gate gate;
    hold_presigns(svc, gate);
    TempDir dir("brx-killed-flush");
    ASSERT_TRUE(kill_at_presign(spawn_child("ChildFlushesARaidAtExitAndWaitsForItsUpload", dir.path(), svc), svc, gate));

    const fs::path data = dir.path() / "data";
    const auto entries = load_manifest(data / "pending-uploads" / "manifest.json");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].session_id, "live-1");
    EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), slice_of_session_lines());

    // The next launch: the store's start, then retry passes.
    svc.clear_requests();
    test::serve_uploads(svc);
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    ManualClock clock;
    auto manager = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
    ASSERT_TRUE(start_pending_upload_store(data, watcher::make_pending_upload_dir(), manager, clock));
    const RetryPass pass{data, std::nullopt, test::loaded_settings(true), test::service_client(), &clock, {}, {}};
    ASSERT_TRUE(run_retry_pass(pass));
    ASSERT_TRUE(run_retry_pass(pass));
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "POST /api/live-sessions/live-1/complete"}));
    EXPECT_TRUE(load_manifest(data / "pending-uploads" / "manifest.json").empty());
    EXPECT_FALSE(fs::exists(entries[0].gz_path));
}

}  // namespace
}  // namespace brindlex::session
