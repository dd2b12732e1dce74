// Google Benchmark cases for the WoW Forever runs and the attaches at a
// watch's start, each against a plain command on the same file in the same
// run. The logs are written at run time into a temporary folder (`--dir=`)
// and removed once their cases are done (one log on the disk at a time):
// frame lines of our own (headers, zone changes, encounters, keys) around
// body lines repeated from real combat logs (`--corpus=FILE_OR_FOLDER`; the
// synthetic generator's body lines without one).
//
// Pass/…, a WoW Forever log of `--pass_bytes` (1G) of instance visits with
// three pulls each:
//   WcLines      `wc -l` of the log (the baseline)
//   LineReader   the watcher's line reader alone over the same bytes
//   ForeverPass  one WoW Forever pass (`process_forever_lines`) from byte 0,
//                every line through the run tracker
// Run/…, one run of `--run_bytes` (500M):
//   Cp           `cp` of the run's log (the baseline)
//   CpSync       `cp`, then `sync` of the copy (a copy that is on the disk)
//   RunCopy      `finalize_forever_runs` of the whole log as one run: the
//                copy inside the kernel, the staging file, flush, rename,
//                entry, progress
// MidKey/…, a retail log of `--attach_bytes` (2G) of keys, ending inside an
// unfinished key begun 10 minutes before the (manual) clock:
//   WcLines      `wc -l` of the log
//   Start        `start_log_watcher`: the one read from the log's start (world
//                markers and the key's scan), the key's copy; `lock_wait_ms`
//                is the longest another thread waited for the watcher lock
// ForeverInstance/…, a WoW Forever log of `--attach_bytes` ending inside an
// instance with the game running:
//   WcLines      `wc -l` of the log
//   Start        `start_log_watcher`: the one read from the log's start (world
//                markers and the WoW Forever run's scan), `lock_wait_ms` as above
//
// Each of our cases reports `peak_rss_mib`, the process's peak resident
// memory while it ran, and `rss_growth_mib`, that peak above the resident
// size before it: neither may grow with the log.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "core/fs.hpp"
#include "session/forever_uploads.hpp"
#include "session/pending_uploads.hpp"
#include "support/combat_log_generator.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/forever_runs.hpp"
#include "watcher/sessions/session_state.hpp"
#include "watcher_bench_support.hpp"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;

struct Options {
    std::uint64_t pass_bytes = std::uint64_t{1} << 30;
    std::uint64_t run_bytes = std::uint64_t{500} << 20;
    std::uint64_t attach_bytes = std::uint64_t{2} << 30;
    std::string corpus;
    fs::path dir = fs::temp_directory_path();
} g_options;

// ---- the logs

// The lines written between our frame lines, in a cycle: the lines of the
// corpus logs but their headers, zone changes, encounters and keys (ours
// decide where those fall), or the synthetic generator's.
class BodyLines {
public:
    BodyLines() {
        if (g_options.corpus.empty()) return;
        std::vector<fs::path> files;
        if (fs::is_directory(g_options.corpus)) {
            for (const auto& entry : fs::directory_iterator(g_options.corpus)) {
                if (entry.is_regular_file() && entry.path().extension() == ".txt") files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(g_options.corpus);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
                if (!is_frame(line)) lines_.push_back(line);
            }
        }
        if (lines_.empty()) {
            std::fprintf(stderr, "no combat-log lines in %s\n", g_options.corpus.c_str());
            std::exit(2);
        }
    }

    const std::string& next() {
        if (!lines_.empty()) {
            const std::string& line = lines_[next_];
            next_ = (next_ + 1) % lines_.size();
            return line;
        }
        for (;;) {
            const std::string& line = generator_.next_line();
            if (!is_frame(line)) return line;
        }
    }

private:
    static bool is_frame(std::string_view line) {
        const auto event = watcher::event_name(line);
        return !event || line.find("COMBAT_LOG_VERSION") != std::string_view::npos || *event == "ZONE_CHANGE" ||
               event->starts_with("ENCOUNTER_") || event->starts_with("CHALLENGE_MODE_");
    }

    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    testsupport::CombatLogGenerator generator_{{.seed = 11}};
};

// Writes a log line by line through a large buffer.
class LogWriter {
public:
    explicit LogWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    ~LogWriter() { flush(); }

    void line(std::string_view text) {
        chunk_.append(text);
        chunk_.push_back('\n');
        written_ += text.size() + 1;
        if (chunk_.size() >= (8u << 20)) flush();
    }
    void body(BodyLines& body, int count) {
        for (int i = 0; i < count; ++i) line(body.next());
    }
    std::uint64_t written() const { return written_; }

private:
    void flush() {
        out_.write(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
        chunk_.clear();
    }
    std::ofstream out_;
    std::string chunk_;
    std::uint64_t written_ = 0;
};

// Frame lines. The heads are year-less, as in the corpus logs.
std::string framed(std::string_view time, std::string_view event, std::string_view params) {
    return "12/21 " + std::string(time) + "  " + std::string(event) + "," + std::string(params);
}
const std::string kForeverHeader =
    framed("21:00:00.000", "COMBAT_LOG_VERSION", "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.1,PROJECT_ID,18");
const std::string kRetailHeader =
    framed("21:00:00.000", "COMBAT_LOG_VERSION", "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1");
const std::string kKeyStart = framed("21:30:00.000", "CHALLENGE_MODE_START", "\"Cinder Hall\",2290,501,12,[9]");

// `trash` body lines, then an encounter of 1500 body lines.
void pull(LogWriter& log, BodyLines& body, int trash, std::string_view encounter, std::string_view end_result) {
    log.body(body, trash);
    log.line(framed("21:00:02.000", "ENCOUNTER_START", encounter));
    log.body(body, 1500);
    log.line(framed("21:00:03.000", "ENCOUNTER_END", std::string(encounter.substr(0, encounter.rfind(','))) + "," +
                                                       std::string(end_result)));
}

// One WoW Forever instance visit: `pulls` pulls; `leave` ends it.
void forever_visit(LogWriter& log, BodyLines& body, int pulls, bool leave) {
    log.line(framed("21:00:01.000", "ZONE_CHANGE", "409,\"Molten Core\",14"));
    for (int i = 0; i < pulls; ++i) pull(log, body, 400, "672,\"Ragnaros\",14,20,409", "1,60000");
    if (!leave) return;
    log.line(framed("21:00:04.000", "ZONE_CHANGE", "1519,\"Stormwind City\",0"));
    log.body(body, 300);
}

// Instance visits until `bytes`; the last one stays open when `end_inside`.
void write_forever_log(const fs::path& path, std::uint64_t bytes, bool end_inside) {
    BodyLines body;
    LogWriter log(path);
    log.line(kForeverHeader);
    while (log.written() < bytes) forever_visit(log, body, 3, true);
    if (end_inside) {
        forever_visit(log, body, 2, false);
        log.body(body, 100);
    }
}

// One key with three bosses; `finish` ends it and leaves the dungeon.
void key(LogWriter& log, BodyLines& body, bool finish) {
    log.line(framed("21:29:00.000", "ZONE_CHANGE", "2290,\"Cinder Hall\",8"));
    log.line(kKeyStart);
    for (int boss = 0; boss < (finish ? 3 : 1); ++boss) pull(log, body, 1000, "2888,\"Corebreaker\",8,5,2290", "1,60000");
    if (!finish) return;
    log.line(framed("21:50:00.000", "CHALLENGE_MODE_END", "2290,1,12,1195000,250.0,1500"));
    log.line(framed("21:51:00.000", "ZONE_CHANGE", "2552,\"Khaz Algar\",0"));
    log.body(body, 200);
}

// Keys until `bytes`, then one that is still under way.
void write_mid_key_log(const fs::path& path, std::uint64_t bytes) {
    BodyLines body;
    LogWriter log(path);
    log.line(kRetailHeader);
    while (log.written() < bytes) key(log, body, true);
    key(log, body, false);
    log.body(body, 500);
}

// The one log on the disk: asking for another removes the one before.
class CurrentLog {
public:
    static const fs::path& get(const std::string& name) {
        static CurrentLog current;
        if (current.name_ != name) {
            current.remove();
            current.name_ = name;
            current.path_ = g_options.dir / ("brindlex-bench-" + std::to_string(::getpid()) + "-" + name + ".txt");
            if (name == "pass") write_forever_log(current.path_, g_options.pass_bytes, false);
            if (name == "run") write_forever_log(current.path_, g_options.run_bytes, false);
            if (name == "mid-key") write_mid_key_log(current.path_, g_options.attach_bytes);
            if (name == "forever-instance") write_forever_log(current.path_, g_options.attach_bytes, true);
            std::fprintf(stderr, "%s log: %ju bytes\n", name.c_str(), static_cast<std::uintmax_t>(fs::file_size(current.path_)));
        }
        return current.path_;
    }
    ~CurrentLog() { remove(); }

private:
    void remove() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
        path_.clear();
    }
    std::string name_;
    fs::path path_;
};

// ---- the measurements

// The rate, the log's size and the memory of one of our cases: the peak
// resident memory during its iterations and its growth over the resident
// size before each.
void report(benchmark::State& state, std::uint64_t bytes, long growth_kib, long peak_kib) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["log_mib"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["rss_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
}

// A plain command over the log (its name stands where the log goes).
void command_case(benchmark::State& state, const std::string& log_name, std::vector<std::string> argv,
                  bool sync_copy = false) {
    const fs::path& log = CurrentLog::get(log_name);
    const std::uint64_t bytes = fs::file_size(log);
    std::optional<TempDir> out;
    for (auto _ : state) {
        // The copy of the iteration before goes outside the timing.
        state.PauseTiming();
        out.reset();
        out.emplace("brindlex-bench-out");
        const fs::path copy = out->path() / "copy.txt";
        std::vector<std::string> args;
        for (const auto& arg : argv) args.push_back(arg == "LOG" ? log.string() : arg == "COPY" ? copy.string() : arg);
        state.ResumeTiming();
        if (!bench::run_command(args) || (sync_copy && !bench::run_command({"sync", copy.string()}))) {
            state.SkipWithError("the command failed");
            break;
        }
    }
    out.reset();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["log_mib"] = static_cast<double>(bytes) / (1 << 20);
}

Shared<watcher::LogWatcher> bench_watcher(const fs::path& buffers, Clock& clock) {
    watcher::WatcherEnvironment env;
    env.clock = &clock;
    env.buffer_folder = buffers;
    env.game_process_running = [] { return true; };
    return make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir(),
                                                   std::move(env));
}

void Pass_WcLines(benchmark::State& state) { command_case(state, "pass", {"wc", "-l", "LOG"}); }

void Pass_LineReader(benchmark::State& state) {
    const fs::path& log = CurrentLog::get("pass");
    bench::PeakGrowth peak;
    long growth = 0;
    long peak_kib = 0;
    std::uint64_t lines = 0;
    for (auto _ : state) {
        peak.start();
        auto counted = bench::count_lines(log);
        if (!counted) state.SkipWithError(counted.error().message().c_str());
        lines += counted.value_or(0);
        growth = std::max(growth, peak.growth_kib());
        peak_kib = std::max(peak_kib, bench::PeakGrowth::peak_kib());
    }
    benchmark::DoNotOptimize(lines);
    report(state, fs::file_size(log), growth, peak_kib);
}

void Pass_ForeverPass(benchmark::State& state) {
    const fs::path& log = CurrentLog::get("pass");
    TempDir buffers("brindlex-forever-buffers");
    auto watcher = bench_watcher(buffers.path(), system_clock());
    bench::PeakGrowth peak;
    long growth = 0;
    long peak_kib = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        watcher::WatchContext ctx;
        {
            auto w = watcher->lock();
            *w->read_position->lock() = 0;
            w->forever_runs->lock()->clear();
            ctx = w->watch_context(w->stop_generation->load(), {});
        }
        peak.start();
        if (auto done = watcher::process_forever_lines(ctx, log); !done) {
            state.SkipWithError(done.error().message().c_str());
        }
        growth = std::max(growth, peak.growth_kib());
        peak_kib = std::max(peak_kib, bench::PeakGrowth::peak_kib());
        runs = watcher->lock()->forever_runs->snapshot().size();
    }
    if (runs != 1) state.SkipWithError("the log was not tracked");
    report(state, fs::file_size(log), growth, peak_kib);
}

void Run_Cp(benchmark::State& state) { command_case(state, "run", {"cp", "LOG", "COPY"}); }
void Run_CpSync(benchmark::State& state) { command_case(state, "run", {"cp", "LOG", "COPY"}, true); }

void Run_RunCopy(benchmark::State& state) {
    const fs::path& log = CurrentLog::get("run");
    const std::uint64_t bytes = fs::file_size(log);
    session::LifecycleEnvironment env;
    env.start_forever_upload_pass = [](platform::AppHandle) {};
    bench::PeakGrowth peak;
    long growth = 0;
    long peak_kib = 0;
    std::optional<TempDir> data;
    for (auto _ : state) {
        state.PauseTiming();
        data.reset();
        data.emplace("brindlex-forever-store");
        peak.start();
        state.ResumeTiming();
        session::finalize_forever_runs(
            env,
            {watcher::EndedForeverRun{log, {kForeverHeader}, "Molten Core", 0, bytes, 3,
                                      watcher::ForeverRunEndReason::Quiet}},
            data->path(), true, std::nullopt);
        state.PauseTiming();
        growth = std::max(growth, peak.growth_kib());
        peak_kib = std::max(peak_kib, bench::PeakGrowth::peak_kib());
        const bool queued = session::load_manifest(data->path() / "pending-uploads" / "manifest.json").size() == 1;
        state.ResumeTiming();
        if (!queued) {
            state.SkipWithError("the run was not queued");
            break;
        }
    }
    data.reset();
    report(state, bytes, growth, peak_kib);
}

// Takes the watcher lock over and over while a start runs (a command asking
// for the watcher's status would), and keeps the longest wait for it.
class LockProbe {
public:
    explicit LockProbe(Shared<watcher::LogWatcher> watcher)
        : thread_([this, watcher = std::move(watcher)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const auto asked = std::chrono::steady_clock::now();
                  { auto held = watcher->lock(); }
                  longest_ = std::max(longest_.load(), std::chrono::steady_clock::now() - asked);
                  std::this_thread::sleep_for(std::chrono::microseconds{100});
              }
          }) {}
    // The longest wait, once the probe has ended.
    double longest_ms() {
        thread_.request_stop();
        thread_.join();
        return std::chrono::duration<double, std::milli>(longest_.load()).count();
    }

private:
    std::atomic<std::chrono::steady_clock::duration> longest_{};
    std::jthread thread_;
};

// A watcher start on `log` at the manual clock, which the case set; `check`
// says whether the attach joined what it should. Reports the longest wait
// for the watcher lock during the start (`lock_wait_ms`).
template <typename Check>
void start_case(benchmark::State& state, const fs::path& log, ManualClock& clock, Check check) {
    const std::uint64_t bytes = fs::file_size(log);
    TempDir buffers("brindlex-bench-buffers");
    bench::PeakGrowth peak;
    long growth = 0;
    long peak_kib = 0;
    double lock_wait_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto watcher = bench_watcher(buffers.path(), clock);
        peak.start();
        std::optional<LockProbe> probe(std::in_place, watcher);
        state.ResumeTiming();
        std::string error;
        {
            const auto control = watcher::lock_watch_control(watcher);
            // The start's answer holds the watcher lock: released at once.
            if (auto started = watcher::start_log_watcher(watcher, control, log.string(), {}); !started) {
                error = started.error().message();
            }
        }
        state.PauseTiming();
        lock_wait_ms = std::max(lock_wait_ms, probe->longest_ms());
        probe.reset();
        growth = std::max(growth, peak.growth_kib());
        peak_kib = std::max(peak_kib, bench::PeakGrowth::peak_kib());
        if (error.empty() && !check(*watcher->lock())) error = "the attach did not join";
        watcher::stop_log_watcher(watcher, watcher::lock_watch_control(watcher));
        watcher.reset();
        state.ResumeTiming();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    report(state, bytes, growth, peak_kib);
    state.counters["lock_wait_ms"] = lock_wait_ms;
}

void MidKey_WcLines(benchmark::State& state) { command_case(state, "mid-key", {"wc", "-l", "LOG"}); }

void MidKey_Start(benchmark::State& state) {
    const fs::path& log = CurrentLog::get("mid-key");
    // Ten minutes after the key's start, the log written just now.
    ManualClock clock;
    clock.set_now(WallTime{std::chrono::milliseconds{*watcher::log_line_utc_ms(kKeyStart, clock) + 600'000}});
    const timespec now{clock.unix_ms() / 1000, 0};
    const timespec times[2] = {now, now};
    ::utimensat(AT_FDCWD, log.c_str(), times, 0);
    start_case(state, log, clock, [](watcher::LogWatcher& w) {
        return std::holds_alternative<watcher::session::MythicPlus>(w.session_state->snapshot());
    });
}

void ForeverInstance_WcLines(benchmark::State& state) {
    command_case(state, "forever-instance", {"wc", "-l", "LOG"});
}

void ForeverInstance_Start(benchmark::State& state) {
    const fs::path& log = CurrentLog::get("forever-instance");
    ManualClock clock;
    start_case(state, log, clock, [&](watcher::LogWatcher& w) {
        return w.forever_runs->snapshot()[log].run.has_value();
    });
}

void define(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
            if (!arg.starts_with(flag)) return std::nullopt;
            return arg.substr(flag.size());
        };
        if (auto v = value("--pass_bytes=")) {
            g_options.pass_bytes = bench::parse_bytes(*v);
        } else if (auto v = value("--run_bytes=")) {
            g_options.run_bytes = bench::parse_bytes(*v);
        } else if (auto v = value("--attach_bytes=")) {
            g_options.attach_bytes = bench::parse_bytes(*v);
        } else if (auto v = value("--corpus=")) {
            g_options.corpus = std::string(*v);
        } else if (auto v = value("--dir=")) {
            g_options.dir = std::string(*v);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // In this order: each log is written once and removed when the next is.
    define("Pass/WcLines", Pass_WcLines);
    define("Pass/LineReader", Pass_LineReader);
    define("Pass/ForeverPass", Pass_ForeverPass);
    define("Run/Cp", Run_Cp);
    define("Run/CpSync", Run_CpSync);
    define("Run/RunCopy", Run_RunCopy);
    define("MidKey/WcLines", MidKey_WcLines);
    define("MidKey/Start", MidKey_Start);
    define("ForeverInstance/WcLines", ForeverInstance_WcLines);
    define("ForeverInstance/Start", ForeverInstance_Start);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
