// The end of a raid and of a key killed with SIGKILL at random moments, and
// the next start (the run-folder sweep, then the store's start) after each
// kill: the session's log is listed exactly once and whole, or, when the
// kill came before its end began to keep it, its buffer file is kept where
// the ended run left it (and named); nothing is listed twice, no buffer is
// deleted that no entry holds, and the store keeps no record, raw log or
// staging file.
//
// A child of this program (started fresh, so that it has no threads of its
// own) runs the kills: it forks one writer per kill, which prepares a session
// on the real state machine and session lifecycle, arms a timer that sends
// it SIGKILL a random time ahead (no one sleeps), and ends the session.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "session/uploads_in_flight.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/log_capture.hpp"
#include "support/writer_reports.hpp"
#include "watcher/follow/run_folder.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEndKillDirVariable = "BRINDLEX_END_KILL_DIR";
const std::string kEndKillHeader = test::header_line();

#if defined(__SANITIZE_THREAD__)
constexpr int kEndKills = 40;  // the thread checker adds nothing to a kill and slows each run tenfold
#else
constexpr int kEndKills = 200;
#endif

std::string end_kill_line(int second, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 21:{:02}:{:02}.000-4  {},{}", second / 60, second % 60, event, params);
}

std::string end_kill_damage(int n) {
    return end_kill_line(40 + n / 20, "SPELL_DAMAGE",
                         fmt::format("Player-1-0A,\"Mira\",0x511,0x0,Creature-0-1-2-3-{}-0,\"Add\",0xa48,0x0,1,\"Fire\",4,900", n));
}

// A session as the game writes it, and the line that ends it. The lines of
// `session` go through the state machine, then the `filler` lines straight
// into the session's buffer (as the state machine would write them: the
// runs stay short), then the lines of `closing`.
struct EndKillCase {
    std::string name;
    std::vector<std::string> session;
    std::vector<std::string> filler;
    std::vector<std::string> closing;
    std::string end;
};

EndKillCase end_kill_case(std::string_view name) {
    EndKillCase c;
    c.name = name;
    if (name == "raid") {
        c.session.push_back(end_kill_line(0, "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",15"));
        c.session.push_back(end_kill_line(30, "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",15,20,2657"));
        for (int i = 0; i < 198; ++i) c.filler.push_back(end_kill_damage(i));  // 201 lines with the end
        c.closing.push_back(end_kill_line(100, "ENCOUNTER_END", "2902,\"Ulgrax the Devourer\",15,20,1,123456"));
        c.end = end_kill_line(110, "ZONE_CHANGE", "2552,\"Khaz Algar\",0");
    } else {
        c.session.push_back(end_kill_line(0, "CHALLENGE_MODE_START", "\"Cinder Hall\",812,501,12,[9,147]"));
        for (int i = 0; i < 100; ++i) c.filler.push_back(end_kill_damage(i));
        c.end = end_kill_line(110, "CHALLENGE_MODE_END", "812,1,12,65000");
    }
    return c;
}

LifecycleEnvironment end_kill_environment(Runtime& runtime, Clock& clock, const fs::path& slices) {
    LifecycleEnvironment env;
    env.runtime = &runtime;
    env.clock = &clock;
    env.temp_folder = slices;
    return env;
}

// The session fed to the state machine with the real lifecycle (no service
// client: the end keeps the log and compresses it, nothing goes up) up to
// its end, once, in the process that forks the writers: it starts no thread,
// so each writer starts its own. Its buffer's file goes; each writer makes
// its own in a run folder of its own.
class PreparedEnd {
public:
    PreparedEnd(EndKillCase c, const fs::path& scratch)
        : case_(std::move(c)), env_(end_kill_environment(runtime_, clock_, scratch)), h_(make_lifecycle_hooks(env_)) {
        test::link_session(h_, test::SessionLinks{.api = false});
        const auto settings = *h_.watcher->lock()->settings_store;  // the settings rank before the watcher
        settings->lock()->settings.auto_upload_enabled = true;
        ctx_ = h_.context();
        *ctx_.pieces.advanced_logging->lock() = true;
        for (const auto* buffer : {&ctx_.pieces.raid_buffer, &ctx_.pieces.mplus_buffer, &ctx_.pieces.encounter_buffer}) {
            auto b = (*buffer)->lock();
            b->folder = scratch;
            b->header_lines = {kEndKillHeader};
        }
        for (const auto& line : case_.session) feed(line);
        {
            auto buffer = session_buffer()->lock();
            for (const auto& line : case_.filler) watcher::write_buffer_line(*buffer, line);
        }
        for (const auto& line : case_.closing) feed(line);
        watcher::discard_buffer(*ctx_.pieces.encounter_buffer->lock());
        auto buffer = session_buffer()->lock();
        lines_ = watcher::read_buffer_lines(*buffer);
        lines_.erase(lines_.begin());  // the header line
        watcher::discard_buffer(*buffer);
    }

    // One writer: the session's buffer made anew in a run folder of its own,
    // a SIGKILL armed `delay_us` ahead (none when negative), the end, and the
    // wait until the log is stored. Reports "=" and the microseconds the end
    // took. Never returns.
    [[noreturn]] void end_in_writer(const fs::path& dir, std::int64_t delay_us, int report_fd) {
        test::skip_file_flushes(true);
        auto run = watcher::make_run_folder(dir / "runs");
        if (!run) ::_exit(2);
        for (const auto* buffer : {&ctx_.pieces.raid_buffer, &ctx_.pieces.mplus_buffer, &ctx_.pieces.encounter_buffer}) {
            (*buffer)->lock()->folder = run->path;
        }
        {
            auto buffer = session_buffer()->lock();
            watcher::create_buffer_file(*buffer, case_.name == "raid" ? "raid" : "mplus");
            for (const auto& line : lines_) watcher::write_buffer_line(*buffer, line);
        }
        *ctx_.pieces.pending_upload_dir->lock() = dir / "data";

        if (delay_us >= 0) {
            sigevent event{};
            event.sigev_notify = SIGEV_SIGNAL;
            event.sigev_signo = SIGKILL;
            timer_t timer{};
            if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) ::_exit(3);
            itimerspec when{};
            when.it_value.tv_sec = static_cast<time_t>(delay_us / 1'000'000);
            when.it_value.tv_nsec = static_cast<long>(delay_us % 1'000'000) * 1000 + 1;
            if (::timer_settime(timer, 0, &when, nullptr) != 0) ::_exit(3);
        }
        const auto began = std::chrono::steady_clock::now();
        feed(case_.end);
        await_stores_under_way({});
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        test::report_step(report_fd, '=', std::to_string(took.count()));
        ::_exit(0);
    }

    const EndKillCase& end_case() const { return case_; }

private:
    Shared<watcher::LineBuffer> session_buffer() const {
        return case_.name == "raid" ? ctx_.pieces.raid_buffer : ctx_.pieces.mplus_buffer;
    }
    void feed(std::string_view text) {
        const auto parts = watcher::event_and_params(text);
        const fs::path path = h_.log_path();
        const watcher::SessionLine line{text,      parts ? parts->event : std::string_view{},
                                        parts ? parts->params : std::string_view{},
                                        position_, position_ + text.size() + 1, false, &path, watcher::GameFlavor::Retail};
        position_ = line.end;
        (void)watcher::handle_session_line(ctx_, line);
    }

    EndKillCase case_;
    Runtime runtime_;
    ManualClock clock_;
    LifecycleEnvironment env_;
    test::WatchHarness h_;
    watcher::WatchContext ctx_;
    std::uint64_t position_ = 0;
    std::vector<std::string> lines_;
};

// The threads of this process.
std::size_t end_kill_threads() {
    std::size_t n = 0;
    for (const auto& it : fs::directory_iterator("/proc/self/task")) n += it.is_directory();
    return n;
}

// What the next start finds after one writer ended.
struct EndKillOutcome {
    std::vector<PendingUpload> listed;
    std::vector<fs::path> kept;  // the session buffers ended runs kept
};

EndKillOutcome start_after_writer(const fs::path& dir) {
    // The next program's run-folder sweep, then its store's start.
    watcher::sweep_ended_runs(dir / "runs");
    ManualClock clock;
    auto manager = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
    EXPECT_TRUE(start_pending_upload_store(dir / "data", watcher::make_pending_upload_dir(), manager, clock,
                                           dir / "runs"));
    EndKillOutcome outcome;
    outcome.listed = load_manifest(dir / "data" / "pending-uploads" / "manifest.json");
    for (const auto& log : watcher::ended_run_logs(dir / "runs")) {
        const std::string name = log.filename().string();
        if (name.starts_with("brindlex_raid_") || name.starts_with("brindlex_mplus_")) outcome.kept.push_back(log);
    }
    return outcome;
}

// The kills of one kind of end, run by the child (see below). Writers run a
// few at a time, each in a folder of its own.
void run_end_kills(const EndKillCase& c, const fs::path& root) {
    test::LogCapture quiet;
    // What a process wrote outlives its kill without flushes (only a power
    // loss needs them): skipping them keeps the runs fast on a busy disk.
    test::skip_file_flushes(true);
    fs::create_directories(root / "prepared");
    PreparedEnd prepared(c, root / "prepared");
    ASSERT_EQ(end_kill_threads(), 1u) << "the writers are forked from a process with threads";
    auto dir_of = [&](int n) { return root / fmt::format("{}-{}", c.name, n); };
    auto start_writer = [&](int n, std::int64_t delay_us) {
        fs::create_directories(dir_of(n) / "data");
        fs::create_directories(dir_of(n) / "tmp");
        return test::fork_reporting_child([&](int report_fd) { prepared.end_in_writer(dir_of(n), delay_us, report_fd); });
    };

    // A first end that nothing kills: what the log looks like, how long the end takes.
    const test::ReportingChild first = start_writer(0, -1);
    const test::WriterReports calibration = test::wait_and_read_reports(first.pid, first.read_fd);
    ASSERT_EQ(calibration.exit_code, 0);
    ASSERT_EQ(calibration.lines.size(), 1u);
    const std::int64_t took_us = std::stoll(calibration.lines[0].second);
    const EndKillOutcome whole = start_after_writer(dir_of(0));
    ASSERT_EQ(whole.listed.size(), 1u);
    const std::string log = gzip_decompress_file(whole.listed[0].gz_path).value();
    ASSERT_TRUE(log.starts_with(kEndKillHeader + "\n"));
    const std::string buffer = log.substr(kEndKillHeader.size() + 1);
    fs::remove_all(dir_of(0));

    constexpr int kAtOnce = 2;
    std::mt19937 random(777);
    int listed = 0;
    int kept = 0;
    for (int batch = 1; batch <= kEndKills; batch += kAtOnce) {
        std::vector<std::pair<int, std::int64_t>> runs;
        std::vector<test::ReportingChild> writers;
        for (int n = batch; n < batch + kAtOnce && n <= kEndKills; ++n) {
            const auto delay_us =
                static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(took_us * 5 / 4 + 1));
            runs.emplace_back(n, delay_us);
            writers.push_back(start_writer(n, delay_us));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const auto [n, delay_us] = runs[i];
            const fs::path dir = dir_of(n);
            const test::WriterReports reports = test::wait_and_read_reports(writers[i].pid, writers[i].read_fd);
            const std::string where = fmt::format("{} kill {} at {} us", c.name, n, delay_us);
            ASSERT_TRUE(reports.killed || reports.exit_code == 0) << where << ": the writer failed: " << reports.exit_code;
            const EndKillOutcome after = start_after_writer(dir);
            ASSERT_LE(after.listed.size(), 1u) << where << ": listed twice";
            if (after.listed.size() == 1) {
                ++listed;
                ASSERT_EQ(gzip_decompress_file(after.listed[0].gz_path).value_or("<unreadable>"), log) << where;
                ASSERT_TRUE(after.kept.empty()) << where << ": listed and kept";
            } else {
                ++kept;
                ASSERT_EQ(after.kept.size(), 1u) << where << ": the log was lost";
                // Lines the buffer's writer had not handed to the file yet die
                // with the process: what is kept is the start of the log.
                const std::string text = read_file(after.kept[0]).value_or("<unreadable>");
                ASSERT_TRUE(buffer.starts_with(text)) << where << ": a torn buffer";
            }
            const fs::path store = dir / "data" / "pending-uploads";
            for (const auto& it : fs::directory_iterator(store)) {
                const std::string name = it.path().filename().string();
                ASSERT_TRUE(name == "manifest.json" || name == "held" ||
                            (!after.listed.empty() && name == after.listed[0].id + ".gz"))
                    << where << ": left in the store: " << name;
            }
            if (n % 20 == 0) {
                // A second start finds nothing more to do.
                const EndKillOutcome again = start_after_writer(dir);
                ASSERT_EQ(again.listed, after.listed) << where;
                ASSERT_EQ(again.kept, after.kept) << where;
            }
            fs::remove_all(dir);
        }
    }
    std::printf("%s ends: %d kills, %d listed, %d kept as a buffer (the end takes %lld us)\n", c.name.c_str(),
                kEndKills, listed, kept, static_cast<long long>(took_us));
    std::fflush(stdout);  // before the next writers are forked
}

TEST(EndedSessionKills, ChildKillsRaidAndKeyEnds) {
    const char* dir = std::getenv(kEndKillDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of EndedSessionKills.NothingIsLostListedTwiceOrDeleted";
    run_end_kills(end_kill_case("raid"), dir);
    run_end_kills(end_kill_case("key"), dir);
}

TEST(EndedSessionKills, NothingIsLostListedTwiceOrDeleted) {
    TempDir root("brx-end-kills");
    const pid_t child = test::spawn_test_child("EndedSessionKills.ChildKillsRaidAndKeyEnds",
                                               {std::string(kEndKillDirVariable) + "=" + root.path().string()});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's kills failed (see its output)";
}

}  // namespace
}  // namespace brindlex::session
