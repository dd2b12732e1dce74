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

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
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
#include "session/pending_upload_retrier.hpp"
#include "support/crash_points.hpp"
#include "support/writer_reports.hpp"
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

// A run that began before what an earlier queueing of its log took (a watch
// that attached before the store's folder was known follows the instance
// from its entry) is queued from there on: its zone line heads the file,
// its pulls are counted again, and with no pull left it is not queued.
TEST_F(ForeverQueue, ARunThatBeganBeforeWhatWasTakenIsQueuedFromThereOn) {
    const std::string header = "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.1";
    const std::string zone = "6/14/2025 21:00:00.000-4  ZONE_CHANGE,409,\"Molten Core\",9";
    std::string text = header + "\n";
    const std::uint64_t zone_at = text.size();
    text += zone + "\n";
    std::vector<std::uint64_t> after_pull;
    for (int pull = 0; pull < 3; ++pull) {
        text += fmt::format("6/14/2025 21:0{}:00.000-4  ENCOUNTER_START,663,\"Lucifron\",9,40,409\n", pull);
        text += fmt::format("6/14/2025 21:0{}:30.000-4  SPELL_DAMAGE,Player-1-0A,\"Mira\",0x511,0x0\n", pull);
        text += fmt::format("6/14/2025 21:0{}:50.000-4  ENCOUNTER_END,663,\"Lucifron\",9,40,1\n", pull);
        after_pull.push_back(text.size());
    }
    test::write_test_file(log(), text);
    auto instance_run = [&](std::uint64_t cut, std::uint32_t pulls) {
        EndedForeverRun r{log(), {header}, "Molten Core", zone_at, cut, pulls, ForeverRunEndReason::LeftInstance};
        r.opening_zone_line = zone;
        return r;
    };
    // An earlier run of the program queued the first two pulls.
    finalize({instance_run(after_pull[1], 2)});
    // This one followed the instance from its entry.
    finalize({instance_run(after_pull[2], 3)});
    auto listed = entries();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(read_file(listed[0].gz_path).value(), header + "\r\n" + bytes(zone_at, after_pull[1]));
    EXPECT_EQ(read_file(listed[1].gz_path).value(),
              header + "\r\n" + zone + "\r\n" + bytes(after_pull[1], after_pull[2]));
    EXPECT_EQ(listed[1].encounter_count, 1);
    EXPECT_EQ(listed[1].line_count, after_pull[2] - after_pull[1]);
    EXPECT_EQ(listed[1].gz_path.filename(), fs::path(fmt::format("WoWCombatLog-forever-run{}.txt", after_pull[1])));
    EXPECT_EQ(sliced_through(), after_pull[2]);

    // More of the instance, without a pull: nothing is queued.
    text += "6/14/2025 21:09:00.000-4  SPELL_DAMAGE,Player-1-0A,\"Mira\",0x511,0x0\n";
    test::write_test_file(log(), text);
    finalize({instance_run(text.size(), 3)});
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(passes.load(), 2);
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

    // A batch that queues one run among runs passed over names that one only.
    finalize({run(100, 600), run(600, 900)});
    EXPECT_EQ(entries().size(), 2u);
    const auto ended = [&](std::uint64_t start, std::uint64_t cut) {
        return captured.count("INFO", "brindlex_lib::log_watcher",
                              fmt::format("WoW Forever run ended (LeftInstance): Molten Core [{}..{}) of {}, 2 "
                                          "encounter(s)",
                                          start, cut, log().string()));
    };
    EXPECT_EQ(ended(100, 600), 1u);
    EXPECT_EQ(ended(600, 900), 1u);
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

    // The restart: the store's start makes the two agree, and the same runs
    // handed in again queue only what was not queued: each run once.
    {
        ManualClock restart_clock;
        auto slot = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
        ASSERT_TRUE(start_pending_upload_store(data(), watcher::make_pending_upload_dir(), slot, restart_clock));
    }
    EXPECT_EQ(entries().size(), (sliced_through() - first) / 1000);
    LifecycleEnvironment quiet;
    finalize_forever_runs(quiet, runs, data(), true, std::nullopt);
    std::set<fs::path> files;
    for (const auto& e : entries()) {
        ASSERT_EQ(read_file(e.gz_path).value().size(), 3u + 1000u) << e.gz_path;
        files.insert(e.gz_path.filename());
    }
    EXPECT_EQ(files.size(), runs.size()) << "a run listed twice";
    EXPECT_EQ(entries().size(), runs.size());
}

// Runs queued (and now and then uploaded, so removed) by children cut at 250
// points (a child ends itself right before its n-th change of the file
// system, n from a seeded generator), each child starting the store as the
// program does and then handing in every run again from the first, as a
// restart with the game running re-cuts them: after each cut the next start
// finds every run queued exactly once with its whole file, no removed run
// back, "forever-progress.json" at or past every listed run and no run below
// it missing, and nothing else in the store (no record, staging file, empty
// run folder or unlisted run file).
TEST_F(ForeverQueue, RunsCutAnywhereAreListedOnceAndNeverCutAgain) {
    constexpr std::uint64_t kRunBytes = 100;
    constexpr std::uint64_t kRuns = 300;
    std::string text = "COMBAT_LOG_VERSION,22,BUILD_VERSION,1.60.1\n";
    const std::uint64_t first = text.size();
    text += test::filler_lines(kRuns * kRunBytes);
    test::write_test_file(log(), text);
    auto start_of = [&](std::uint64_t i) { return first + i * kRunBytes; };
    auto start = [&] {
        auto slot = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
        return start_pending_upload_store(data(), watcher::make_pending_upload_dir(), slot, clock).has_value();
    };
    // The start of each listed run, from its file's name "…-run{start}.txt".
    auto listed_starts = [&](const std::vector<PendingUpload>& listed) {
        std::vector<std::uint64_t> starts;
        for (const auto& e : listed) {
            const std::string name = e.gz_path.stem().string();
            starts.push_back(std::stoull(name.substr(name.rfind("-run") + 4)));
        }
        return starts;
    };
    test::skip_file_flushes(true);
    struct FlushesBack {
        ~FlushesBack() { test::skip_file_flushes(false); }
    } flushes_back;

    std::set<std::uint64_t> queued, removing, removed;
    std::mt19937 random(3902);
    bool completed_once = false;
    for (int cut = 0; cut < 250; ++cut) {
        const std::uint64_t handed_in = std::min<std::uint64_t>(kRuns, 4 + static_cast<std::uint64_t>(cut));
        const std::uint64_t crash_point = 1 + random() % 64;
        const test::ReportingChild child = test::fork_reporting_child([&](int report_fd) {
            auto report = [&](char what, std::uint64_t run_start) {
                test::report_step(report_fd, what, std::to_string(run_start));
            };
            test::crash_before_file_change(crash_point);
            if (!start()) ::_exit(2);
            LifecycleEnvironment quiet;
            quiet.clock = &clock;
            auto listed = entries();
            for (std::uint64_t i = 0; i < handed_in; i += 3) {
                std::vector<EndedForeverRun> batch;
                for (std::uint64_t j = i; j < std::min(handed_in, i + 3); ++j) {
                    batch.push_back(run(start_of(j), start_of(j + 1), {"H"}));
                }
                const auto before = listed_starts(listed);
                finalize_forever_runs(quiet, batch, data(), true, std::nullopt);
                listed = entries();
                for (std::uint64_t s : listed_starts(listed)) {
                    if (std::find(before.begin(), before.end(), s) == before.end()) report('+', s);
                }
                // Uploaded meanwhile: the oldest go.
                for (; listed.size() > 4; listed = entries()) {
                    const std::uint64_t oldest = listed_starts(listed).front();
                    report('~', oldest);
                    if (!remove_pending_upload(store() / "manifest.json", listed.front().id)) ::_exit(3);
                    report('-', oldest);
                }
            }
            ::_exit(0);
        });
        ASSERT_GT(child.pid, 0);
        const test::WriterReports reports = test::wait_and_read_reports(child.pid, child.read_fd);
        ASSERT_TRUE(reports.crashed || reports.exit_code == 0)
            << "cut " << cut << ": the child failed on its own: " << reports.exit_code;
        completed_once = completed_once || reports.exit_code == 0;
        for (const auto& [mark, name] : reports.lines) {
            const std::uint64_t run_start = std::stoull(name);
            switch (mark) {
                case '+': queued.insert(run_start); break;
                case '~': removing.insert(run_start); break;
                default:
                    removing.erase(run_start);
                    removed.insert(run_start);
            }
        }

        const std::string where = fmt::format("cut {} (before change {})", cut, crash_point);
        {
            test::LogCapture quiet_start;
            ASSERT_TRUE(start()) << where;
        }
        const auto listed = entries();
        const auto starts = listed_starts(listed);
        const std::uint64_t through = sliced_through();
        std::set<std::uint64_t> listed_set;
        std::set<fs::path> kept{store() / "manifest.json", store() / "forever-progress.json", store() / "forever"};
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const std::uint64_t s = starts[i];
            ASSERT_TRUE(listed_set.insert(s).second) << where << ": run " << s << " listed twice";
            ASSERT_FALSE(removed.contains(s)) << where << ": uploaded run " << s << " queued again";
            ASSERT_LE(s + kRunBytes, through) << where << ": run " << s << " listed past the progress";
            ASSERT_EQ(read_file(listed[i].gz_path).value_or(""), "H\r\n" + text.substr(s, kRunBytes)) << where;
            kept.insert(listed[i].gz_path);
            kept.insert(listed[i].gz_path.parent_path());
        }
        test::settle_removals(removing, listed_set, [&](std::uint64_t s) { removed.insert(s); });
        for (std::uint64_t s : queued) {
            if (removed.contains(s)) continue;
            ASSERT_TRUE(listed_set.contains(s)) << where << ": queued run " << s << " lost";
        }
        for (std::uint64_t i = 0; start_of(i + 1) <= through; ++i) {
            ASSERT_TRUE(listed_set.contains(start_of(i)) || removed.contains(start_of(i)))
                << where << ": run " << start_of(i) << " taken by the progress but never queued";
        }
        queued.insert(listed_set.begin(), listed_set.end());
        for (const auto& it : fs::recursive_directory_iterator(store())) {
            ASSERT_TRUE(kept.contains(it.path())) << where << ": left in the store: " << it.path();
        }
    }
    EXPECT_TRUE(completed_once) << "no child got to its end: the cut points reach past every change";
}

}  // namespace
}  // namespace brindlex::session
