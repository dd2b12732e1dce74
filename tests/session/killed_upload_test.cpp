// A process killed (SIGKILL) after an ended session was stored durably and
// before its upload was answered loses nothing: the entry and its file are
// in the store afterwards. The test program runs itself as the child.
#include <signal.h>
#include <spawn.h>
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
#include "session/pending_uploads.hpp"
#include "session/session_end.hpp"

extern char** environ;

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

TEST(KilledUpload, StoredSessionSurvives) {
    test::FakeService svc;
    test::Gate gate;
    svc.on("POST", "/api/realtime/presign-upload", [gate](const test::RecordedRequest&) {
        gate.wait();
        return test::FakeService::status(503);
    });
    TempDir dir("brx-killed-upload");

    std::vector<std::string> env_text = {std::string(kChildDirVariable) + "=" + dir.path().string(),
                                         "BRINDLEX_API_BASE_URL=" + svc.base_url()};
    std::vector<char*> child_env;
    for (auto& e : env_text) child_env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("BRINDLEX_API_BASE_URL=")) child_env.push_back(*e);
    }
    child_env.push_back(nullptr);
    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=KilledUpload.ChildEndsASessionAndWaitsForItsUpload";
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), child_env.data()), 0);

    // The presign is asked for only once the session is in the store.
    const bool asked = svc.wait_for_requests(1, std::chrono::seconds{60});
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    gate.open();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto entries = load_manifest(dir.path() / "data" / "pending-uploads" / "manifest.json");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].session_id, "live-1");
    EXPECT_EQ(entries[0].line_count, 300u);
    std::string slice;
    for (const auto& line : session_lines()) slice += line + "\n";
    EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), slice);
}

}  // namespace
}  // namespace brindlex::session
