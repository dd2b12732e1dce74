// The end of a raid and of a key killed with SIGKILL at random moments, and
// the next start after each kill (the run-folder sweep, the store's start,
// then the first pass's take-in of the logs ended runs kept): the session's
// log is listed exactly once, whole, or, when the kill came before the end
// kept it, as far as its buffer's file held it (taken in by the note beside
// it); nothing is listed twice, no log is left behind, and the store keeps no
// record, raw log or staging file.
//
// And raids, dungeons and keys killed while still open, before each change
// of the file system their runs make (crash points): the next start lists
// the buffer once when the note beside it passes the upload gates (uploads
// on, an encounter completed, 200 lines), removes it when it does not, and
// leaves nothing for ever.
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
#include <tuple>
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
#include "watcher/sessions/session_steps.hpp"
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

// Enough lines that what the buffer's file holds before its writer's last
// flush still passes the gate of 200 lines.
constexpr int kEndKillFiller = 300;

EndKillCase end_kill_case(std::string_view name) {
    EndKillCase c;
    c.name = name;
    if (name == "raid") {
        c.session.push_back(end_kill_line(0, "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",15"));
        c.session.push_back(end_kill_line(30, "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",15,20,2657"));
        for (int i = 0; i < kEndKillFiller; ++i) c.filler.push_back(end_kill_damage(i));
        c.closing.push_back(end_kill_line(100, "ENCOUNTER_END", "2902,\"Ulgrax the Devourer\",15,20,1,123456"));
        c.end = end_kill_line(110, "ZONE_CHANGE", "2552,\"Khaz Algar\",0");
    } else {
        c.session.push_back(end_kill_line(0, "CHALLENGE_MODE_START", "\"Cinder Hall\",812,501,12,[9,147]"));
        c.session.push_back(end_kill_line(30, "ENCOUNTER_START", "2001,\"Lady Ash, the Pyre\",8,5,812"));
        for (int i = 0; i < kEndKillFiller; ++i) c.filler.push_back(end_kill_damage(i));
        c.closing.push_back(end_kill_line(100, "ENCOUNTER_END", "2001,\"Lady Ash, the Pyre\",8,5,1,95000"));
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

// The real state machine and session lifecycle (no service client: a
// session's end keeps its log and compresses it, nothing goes up), made in
// the process that forks the writers: it starts no thread, so each writer
// starts its own.
class KillWriterSession {
public:
    explicit KillWriterSession(const fs::path& scratch)
        : env_(end_kill_environment(runtime_, clock_, scratch)), h_(make_lifecycle_hooks(env_)) {
        test::link_session(h_, test::SessionLinks{.api = false});
        const auto settings = *h_.watcher->lock()->settings_store;  // the settings rank before the watcher
        settings->lock()->settings.auto_upload_enabled = true;
        ctx_ = h_.context();
        *ctx_.pieces.advanced_logging->lock() = true;
        use_buffer_folder(scratch);
        for (const auto* buffer : {&ctx_.pieces.raid_buffer, &ctx_.pieces.mplus_buffer, &ctx_.pieces.encounter_buffer}) {
            (*buffer)->lock()->header_lines = {kEndKillHeader};
        }
    }

protected:
    void use_buffer_folder(const fs::path& folder) {
        for (const auto* buffer : {&ctx_.pieces.raid_buffer, &ctx_.pieces.mplus_buffer, &ctx_.pieces.encounter_buffer}) {
            (*buffer)->lock()->folder = folder;
        }
    }
    // One line through the state machine, as the line processor hands it on.
    void feed(std::string_view text) {
        const auto parts = watcher::event_and_params(text);
        const fs::path path = h_.log_path();
        const watcher::SessionLine line{text,      parts ? parts->event : std::string_view{},
                                        parts ? parts->params : std::string_view{},
                                        position_, position_ + text.size() + 1, false, &path, watcher::GameFlavor::Retail};
        position_ = line.end;
        (void)watcher::handle_session_line(ctx_, line);
    }

    Runtime runtime_;
    ManualClock clock_;
    LifecycleEnvironment env_;
    test::WatchHarness h_;
    watcher::WatchContext ctx_;
    std::uint64_t position_ = 0;
};

// The session fed to the state machine up to its end, once, in the process
// that forks the writers. Its buffer's file goes; each writer makes its own
// in a run folder of its own.
class PreparedEnd : KillWriterSession {
public:
    PreparedEnd(EndKillCase c, const fs::path& scratch) : KillWriterSession(scratch), case_(std::move(c)) {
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
        use_buffer_folder(run->path);
        {
            auto buffer = session_buffer()->lock();
            watcher::create_buffer_file(*buffer, case_.name == "raid" ? "raid" : "mplus");
            for (const auto& line : lines_) watcher::write_buffer_line(*buffer, line);
        }
        // The note the open session's buffer carries.
        watcher::keep_session_log_note(ctx_.pieces.session_state->snapshot(), ctx_.pieces.mplus_buffer,
                                       ctx_.pieces.raid_buffer);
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

    EndKillCase case_;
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
    std::vector<fs::path> kept;  // the logs ended runs still keep
};

// The next program's run-folder sweep, its store's start and its first
// pass's take-in of what ended runs kept, with the upload gates open or shut.
EndKillOutcome start_after_writer(const fs::path& dir, bool uploads_on = true) {
    watcher::sweep_ended_runs(dir / "runs");
    ManualClock clock;
    auto manager = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
    const auto store = start_pending_upload_store(dir / "data", watcher::make_pending_upload_dir(), manager, clock,
                                                  dir / "runs");
    EXPECT_TRUE(store);
    if (store) (void)take_in_ended_run_logs(*store, dir / "runs", SessionEndGates{uploads_on, {}}, clock);
    EndKillOutcome outcome;
    outcome.listed = load_manifest(dir / "data" / "pending-uploads" / "manifest.json");
    outcome.kept = watcher::ended_run_logs(dir / "runs");
    return outcome;
}

// The files of the store beside the manifest: only the listed log (and the
// record that lists it until the manifest takes it in) may be there.
void expect_only_the_listed_log(const fs::path& dir, const EndKillOutcome& after, const std::string& where) {
    for (const auto& it : fs::directory_iterator(dir / "data" / "pending-uploads")) {
        const std::string name = it.path().filename().string();
        const bool listed = !after.listed.empty() &&
                            (name == after.listed[0].id + ".gz" || name == after.listed[0].id + ".json");
        EXPECT_TRUE(name == "manifest.json" || name == "held" || listed) << where << ": left in the store: " << name;
    }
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
    int kept_by_end = 0;
    int taken_in = 0;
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
            ASSERT_EQ(after.listed.size(), 1u) << where << ": lost or listed twice";
            ASSERT_TRUE(after.kept.empty()) << where << ": left in its run's folder";
            const std::string text = gzip_decompress_file(after.listed[0].gz_path).value_or("<unreadable>");
            if (text == log) {
                ++kept_by_end;
            } else {
                // Killed before the end kept it: taken in from the buffer's
                // file. Lines the buffer's writer had not handed to the file
                // yet die with the process: what is listed is the start of
                // the log.
                ++taken_in;
                ASSERT_TRUE(text.starts_with(kEndKillHeader + "\n")) << where;
                ASSERT_TRUE(buffer.starts_with(text.substr(kEndKillHeader.size() + 1))) << where << ": a torn buffer";
                ASSERT_GE(after.listed[0].line_count, 200u) << where;
            }
            expect_only_the_listed_log(dir, after, where);
            if (n % 20 == 0) {
                // A second start finds nothing more to do.
                const EndKillOutcome again = start_after_writer(dir);
                ASSERT_EQ(again.listed, after.listed) << where;
                ASSERT_TRUE(again.kept.empty()) << where;
            }
            fs::remove_all(dir);
        }
    }
    std::printf("%s ends: %d kills, %d kept by the end, %d taken in from the buffer (the end takes %lld us)\n",
                c.name.c_str(), kEndKills, kept_by_end, taken_in, static_cast<long long>(took_us));
    std::fflush(stdout);  // before the next writers are forked
}

// ---- Sessions killed while open

// A session's lines as the game writes them, all through the state machine.
struct OpenKillCase {
    std::string name;
    std::vector<std::string> lines;
};

std::vector<OpenKillCase> open_kill_cases() {
    auto with_filler = [](std::vector<std::string> lines, int from, int count) {
        for (int i = from; i < from + count; ++i) lines.push_back(end_kill_damage(i));
        return lines;
    };
    std::vector<OpenKillCase> cases;
    for (const auto& [name, zone, difficulty] :
         {std::tuple{"raid", "2657,\"Nerub-ar Palace\",15", 15}, std::tuple{"dungeon", "2662,\"The Dawnbreaker\",23", 23}}) {
        std::vector<std::string> lines{end_kill_line(0, "ZONE_CHANGE", zone),
                                       end_kill_line(30, "ENCOUNTER_START",
                                                     fmt::format("2902,\"Ulgrax the Devourer\",{},20,2657", difficulty))};
        lines = with_filler(std::move(lines), 0, kEndKillFiller);
        lines.push_back(end_kill_line(100, "ENCOUNTER_END",
                                      fmt::format("2902,\"Ulgrax the Devourer\",{},20,1,123456", difficulty)));
        lines.push_back(end_kill_line(105, "ENCOUNTER_START",
                                      fmt::format("2917,\"The Bloodbound Horror\",{},20,2657", difficulty)));
        lines = with_filler(std::move(lines), kEndKillFiller, 50);
        lines.push_back(end_kill_line(130, "ENCOUNTER_END",
                                      fmt::format("2917,\"The Bloodbound Horror\",{},20,0,99000", difficulty)));
        cases.push_back({name, std::move(lines)});
    }
    std::vector<std::string> key{end_kill_line(0, "CHALLENGE_MODE_START", "\"Cinder Hall\",812,501,12,[9,147]")};
    key = with_filler(std::move(key), 0, kEndKillFiller);
    key.push_back(end_kill_line(100, "ENCOUNTER_START", "2001,\"Lady Ash, the Pyre\",8,5,812"));
    key.push_back(end_kill_line(130, "ENCOUNTER_END", "2001,\"Lady Ash, the Pyre\",8,5,1,95000"));
    key = with_filler(std::move(key), kEndKillFiller, 50);
    cases.push_back({"key", std::move(key)});
    return cases;
}

// A session fed, from idle, to the state machine by a writer forked from a
// process without threads.
class PreparedOpenSession : KillWriterSession {
public:
    PreparedOpenSession(OpenKillCase c, const fs::path& scratch) : KillWriterSession(scratch), case_(std::move(c)) {}

    // One writer: a run folder of its own, the end before its `crash_at`-th
    // change of the file system (0: none), every line, then the end of the
    // process with the session open. Reports "=" and the changes it made.
    // Never returns.
    [[noreturn]] void feed_in_writer(const fs::path& dir, std::uint64_t crash_at, int report_fd) {
        test::skip_file_flushes(true);
        auto run = watcher::make_run_folder(dir / "runs");
        if (!run) ::_exit(2);
        use_buffer_folder(run->path);
        *ctx_.pieces.pending_upload_dir->lock() = dir / "data";
        const std::uint64_t before = test::file_changes_counted();
        test::crash_before_file_change(crash_at);
        for (const auto& line : case_.lines) feed(line);
        test::report_step(report_fd, '=', std::to_string(test::file_changes_counted() - before));
        ::_exit(0);
    }

private:
    OpenKillCase case_;
};

void run_open_session_kills(const OpenKillCase& c, const fs::path& root) {
    test::LogCapture quiet;
    test::skip_file_flushes(true);
    fs::create_directories(root / "prepared");
    PreparedOpenSession prepared(c, root / "prepared");
    ASSERT_EQ(end_kill_threads(), 1u) << "the writers are forked from a process with threads";
    std::string buffer;
    for (const auto& line : c.lines) buffer += line + "\n";
    auto dir_of = [&](std::uint64_t n, bool on) { return root / fmt::format("{}-open-{}-{}", c.name, n, on); };
    auto run_writer = [&](std::uint64_t n, bool on) {
        fs::create_directories(dir_of(n, on) / "data");
        const test::ReportingChild writer = test::fork_reporting_child(
            [&](int report_fd) { prepared.feed_in_writer(dir_of(n, on), n, report_fd); });
        return test::wait_and_read_reports(writer.pid, writer.read_fd);
    };

    // A first writer that nothing stops: how many changes its run makes.
    const test::WriterReports calibration = run_writer(0, true);
    ASSERT_EQ(calibration.exit_code, 0);
    ASSERT_EQ(calibration.lines.size(), 1u);
    const std::uint64_t changes = std::stoull(calibration.lines[0].second);
    fs::remove_all(dir_of(0, true));

    int listed = 0;
    int removed = 0;
    // Before each change, and after the last one (the process ends with the
    // session open), with the upload gates open at the next start; after
    // the last one with the gates shut too.
    for (std::uint64_t n = 1; n <= changes + 1; ++n) {
        for (const bool on : {true, false}) {
            if (!on && n <= changes) continue;
            const fs::path dir = dir_of(n, on);
            const std::string where = fmt::format("{} open, stopped before change {} of {}, uploads {}", c.name, n,
                                                  changes, on ? "on" : "off");
            const test::WriterReports reports = run_writer(n, on);
            ASSERT_TRUE(reports.crashed || reports.exit_code == 0) << where << ": the writer failed: " << reports.exit_code;
            const EndKillOutcome after = start_after_writer(dir, on);
            ASSERT_TRUE(after.kept.empty()) << where << ": left in its run's folder";
            expect_only_the_listed_log(dir, after, where);
            ASSERT_LE(after.listed.size(), 1u) << where << ": listed twice";
            if (!on) {
                ASSERT_TRUE(after.listed.empty()) << where << ": the gates were shut";
            } else if (n > changes) {
                ASSERT_EQ(after.listed.size(), 1u) << where << ": the session's log was lost";
            }
            if (after.listed.empty()) {
                ++removed;
            } else {
                ++listed;
                const PendingUpload& entry = after.listed[0];
                const std::string text = gzip_decompress_file(entry.gz_path).value_or("<unreadable>");
                ASSERT_TRUE(text.starts_with(kEndKillHeader + "\n")) << where;
                ASSERT_TRUE(buffer.starts_with(text.substr(kEndKillHeader.size() + 1))) << where << ": a torn buffer";
                ASSERT_GE(entry.line_count, 200u) << where;
                ASSERT_EQ(entry.kind.has_value(), c.name == "key") << where;
                if (c.name != "key") ASSERT_GE(entry.encounter_count, 1) << where;
                ASSERT_EQ(entry.is_dungeon, c.name != "raid") << where;
            }
            // A second start finds nothing more to do.
            const EndKillOutcome again = start_after_writer(dir, on);
            ASSERT_EQ(again.listed, after.listed) << where;
            fs::remove_all(dir);
        }
    }
    std::printf("%s open: %llu stops, %d listed, %d removed by the gates\n", c.name.c_str(),
                static_cast<unsigned long long>(changes + 2), listed, removed);
    std::fflush(stdout);  // before the next writers are forked
}

TEST(EndedSessionKills, ChildKillsRaidAndKeyEnds) {
    const char* dir = std::getenv(kEndKillDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of EndedSessionKills.NothingIsLostListedTwiceOrDeleted";
    run_end_kills(end_kill_case("raid"), dir);
    run_end_kills(end_kill_case("key"), dir);
    for (const auto& c : open_kill_cases()) run_open_session_kills(c, dir);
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
