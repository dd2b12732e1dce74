// The WoW Forever run queue on real folders: each queued run gets a file of
// exactly its header lines and bytes, a "forever" entry and its progress;
// the progress record makes the queueing idempotent across sweeps, restarts
// and threads; automatic upload off records without queueing; a failure
// keeps what was queued before it; and a process killed while queueing
// leaves every file whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/headless_shell.hpp"
#include "session/forever_uploads.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_uploads.hpp"
#include "support/log_capture.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using watcher::EndedForeverRun;
using watcher::ForeverRunEndReason;

class ForeverQueue : public ::testing::Test {
protected:
    ForeverQueue() {
        env.clock = &clock;
        env.start_forever_upload_pass = [this](platform::AppHandle) { ++passes; };
        // 30 lines of 100 bytes after a first line.
        std::string text = "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.1\n";
        first_line_bytes = text.size();
        text += test::filler_lines(3000);
        test::write_test_file(log(), text);
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path log() const { return dir.path() / "Logs" / "WoWCombatLog-forever.txt"; }
    fs::path store() const { return data() / "pending-uploads"; }

    EndedForeverRun run(std::uint64_t start, std::uint64_t cut, std::vector<std::string> headers = {"H1", "Z1"}) const {
        return EndedForeverRun{log(), std::move(headers), "Molten Core", start, cut, 2, ForeverRunEndReason::LeftInstance};
    }
    void finalize(std::vector<EndedForeverRun> runs, bool auto_upload = true) {
        finalize_forever_runs(env, std::move(runs), data(), auto_upload, app);
    }
    std::vector<PendingUpload> entries() const { return load_manifest(store() / "manifest.json"); }
    std::uint64_t sliced_through() const { return sliced_through_for(load_forever_progress(data()), log()); }
    std::string bytes(std::uint64_t from, std::uint64_t to) const {
        return read_file(log()).value().substr(from, to - from);
    }
    std::vector<std::string> activity() { return test::activity(*shell); }
    bool logged(std::string_view text) const { return captured.text().find(text) != std::string::npos; }

    test::LogCapture captured;
    TempDir dir{"brindlex-forever"};
    ManualClock clock;
    LifecycleEnvironment env;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    platform::AppHandle app = shell;
    std::atomic<int> passes{0};
    std::uint64_t first_line_bytes = 0;
};

TEST_F(ForeverQueue, EachRunGetsItsFileItsEntryAndItsProgress) {
    const std::uint64_t a = first_line_bytes;
    finalize({run(a, a + 500), run(a + 500, a + 1200, {"H1"})});

    const auto listed = entries();
    ASSERT_EQ(listed.size(), 2u);
    const std::vector<std::string> want_text{"H1\r\nZ1\r\n" + bytes(a, a + 500), "H1\r\n" + bytes(a + 500, a + 1200)};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const PendingUpload& e = listed[i];
        EXPECT_EQ(e.kind, std::optional<std::string>("forever"));
        EXPECT_EQ(e.zone_name, "Molten Core");
        EXPECT_EQ(e.encounter_count, 2);
        EXPECT_EQ(e.line_count, i == 0 ? 500u : 700u);
        EXPECT_FALSE(e.session_id);
        EXPECT_FALSE(e.is_public);
        EXPECT_FALSE(e.visibility);
        EXPECT_FALSE(e.key_level);
        EXPECT_EQ(e.created_at, clock.unix_ms());
        EXPECT_EQ(e.gz_path, store() / "forever" / e.id / fmt::format("WoWCombatLog-forever-run{}.txt", i == 0 ? a : a + 500));
        EXPECT_EQ(read_file(e.gz_path).value(), want_text[i]);
        EXPECT_FALSE(fs::exists(fs::path(e.gz_path).replace_extension("txt.tmp")));
    }
    EXPECT_EQ(sliced_through(), a + 1200);
    const auto progress = parse_json_strict(read_file(store() / "forever-progress.json").value()).value();
    EXPECT_EQ(progress["logs"][progress_key(log())]["header"], "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.1");
    EXPECT_EQ(passes.load(), 1);
    EXPECT_TRUE(logged("WoW Forever run ended (LeftInstance): Molten Core"));
}

TEST_F(ForeverQueue, ASecondSweepOrARestartPassesAQueuedRunOver) {
    finalize({run(100, 600)});
    finalize({run(100, 600)});
    // A restart: a new environment, the same store.
    LifecycleEnvironment restarted;
    restarted.clock = &clock;
    finalize_forever_runs(restarted, {run(100, 600)}, data(), true, std::nullopt);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(passes.load(), 1);
}

TEST_F(ForeverQueue, ANewFirstLineUnderTheSamePathStartsAgainFromZero) {
    finalize({run(100, 600)});
    test::write_test_file(log(), "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.2\n" + test::filler_lines(3000));
    EXPECT_EQ(sliced_through(), 0u);
    finalize({run(100, 600)});
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(sliced_through(), 600u);
}

TEST_F(ForeverQueue, AutoUploadOffRecordsTheCutWithoutQueueing) {
    finalize({run(100, 600)}, false);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(fs::exists(store() / "forever"));
    EXPECT_EQ(sliced_through(), 600u);
    EXPECT_EQ(activity(), std::vector<std::string>{"warn: WoW Forever run not uploaded (auto upload off) - use Upload Log..."});
    EXPECT_EQ(passes.load(), 0);
    // Those bytes are never queued later, even with automatic upload on.
    finalize({run(100, 600)});
    EXPECT_TRUE(entries().empty());
}

TEST_F(ForeverQueue, AFailureOnTheSecondOfThreeKeepsTheFirstAndStartsNoPass) {
    const std::uint64_t size = fs::file_size(log());
    finalize({run(100, 600), run(600, size + 10), run(size + 10, size + 20)});
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].line_count, 500u);
    EXPECT_EQ(sliced_through(), 600u);
    EXPECT_EQ(passes.load(), 0);
    EXPECT_EQ(activity(), std::vector<std::string>{fmt::format(
                              "error: WoW Forever run could not be queued for upload: {} ended before byte {} - use "
                              "Upload Log...",
                              log().string(), size + 10)});
}

TEST_F(ForeverQueue, BadInputLosesNothing) {
    // No folder yet: dropped with the warning, nothing written.
    finalize_forever_runs(env, {run(100, 600)}, std::nullopt, true, app);
    EXPECT_TRUE(logged("WoW Forever run(s) ended before the pending-uploads folder was set; not queued"));
    EXPECT_FALSE(fs::exists(store()));

    // A garbage progress record reads as empty and is replaced.
    test::write_test_file(store() / "forever-progress.json", "{\"logs\": {\"x\": 1}, \"logs\": 2");
    finalize({run(100, 600)});
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(sliced_through(), 600u);

    // A log that is gone: the abort step, nothing recorded.
    const fs::path gone = dir.path() / "Logs" / "gone.txt";
    finalize({EndedForeverRun{gone, {}, "X", 0, 10, 1, ForeverRunEndReason::Quiet}});
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(logged(fmt::format("Could not queue WoW Forever run(s) for upload: open {}", gone.string())));
}

TEST_F(ForeverQueue, AnUnwritableStoreAbortsWithTheError) {
    // The store's folder cannot be made: a file stands in its place.
    test::write_test_file(store(), "not a folder");
    finalize({run(100, 600)});
    EXPECT_TRUE(fs::is_regular_file(store()));
    EXPECT_EQ(sliced_through(), 0u);
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_TRUE(activity()[0].starts_with("error: WoW Forever run could not be queued for upload: "));
}

TEST_F(ForeverQueue, ThreadsFinalisingTheSameRunQueueItOnce) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { finalize({run(100, 600)}); });
    threads.clear();
    EXPECT_EQ(entries().size(), 1u);
}

// A process killed (SIGKILL) at any moment while it queues 200 runs leaves
// both files readable, entries that name whole run files, and an entry for
// every run the progress marks as taken.
TEST_F(ForeverQueue, AKillDuringQueueingLeavesEveryFileWhole) {
    std::string text = "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.1\n";
    const std::uint64_t first = text.size();
    text += test::filler_lines(200 * 1000);
    test::write_test_file(log(), text);
    std::vector<EndedForeverRun> runs;
    for (std::uint64_t i = 0; i < 200; ++i) runs.push_back(run(first + i * 1000, first + (i + 1) * 1000, {"H"}));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LifecycleEnvironment quiet;
        finalize_forever_runs(quiet, runs, data(), true, std::nullopt);
        ::_exit(0);
    }
    // Killed once some runs are queued (or at the end, when it is quicker).
    const auto manifest = store() / "manifest.json";
    test::eventually_true([&] { return fs::exists(manifest) && load_manifest(manifest).size() >= 20; });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const std::string manifest_text = read_file(manifest).value();
    ASSERT_TRUE(parse_manifest(manifest_text).has_value());
    const auto listed = entries();
    const std::uint64_t through = sliced_through();
    ASSERT_TRUE(parse_json_strict(read_file(store() / "forever-progress.json").value()).has_value());
    for (const auto& e : listed) {
        ASSERT_EQ(read_file(e.gz_path).value().size(), 3u + 1000u) << e.gz_path;
    }
    // Every run up to the recorded progress has its entry.
    EXPECT_GE(listed.size(), (through - first) / 1000);
    EXPECT_LE(listed.size(), (through - first) / 1000 + 1);
}

}  // namespace
}  // namespace brindlex::session
