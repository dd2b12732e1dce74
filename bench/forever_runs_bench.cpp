// Google Benchmark cases for WoW Forever logs over one synthetic WoW Forever
// log in the temporary folder (256 MiB unless --log_bytes=N says otherwise).
//
// ForeverPass: one WoW Forever pass (`process_forever_lines`) over the whole
// log, the run tracker following every line; LineCount: a plain pass of the
// line reader over the same bytes, its floor.
// RunCopy: the whole log queued as one run (`finalize_forever_runs`: the run
// file through its staging name, the entry, the progress); PlainCopy: the
// same bytes copied by `std::filesystem::copy_file` (as `cp` does).
// AttachStart: a watcher start on the log ending inside an instance (the WoW
// Forever attach reads the log from its start).
// Each reports the peak resident memory, which must not grow with the log.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "session/forever_uploads.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher_bench_support.hpp"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;

std::uint64_t g_log_bytes = std::uint64_t{256} << 20;

class ForeverLog {
public:
    static ForeverLog& get() {
        static ForeverLog log;
        return log;
    }
    const fs::path& path() const { return path_; }
    std::uint64_t size() const { return fs::file_size(path_); }
    ~ForeverLog() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    ForeverLog() : path_(fs::temp_directory_path() / ("brindlex-forever-bench-" + std::to_string(::getpid()) + ".txt")) {
        testsupport::CombatLogGenerator generator({.flavor = testsupport::LogFlavor::Forever, .seed = 11});
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        std::string chunk;
        for (std::uint64_t written = 0; written < g_log_bytes;) {
            chunk.clear();
            generator.append_bytes(chunk, std::min<std::uint64_t>(8u << 20, g_log_bytes - written));
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            written += chunk.size();
        }
        // The log ends inside an instance.
        out << "6/14 23:59:00.000  ZONE_CHANGE,409,\"Molten Core\",14\n";
    }
    fs::path path_;
};

Shared<watcher::LogWatcher> bench_watcher(const fs::path& buffers) {
    watcher::WatcherEnvironment env;
    env.buffer_folder = buffers;
    env.game_process_running = [] { return true; };
    return make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir(),
                                                   std::move(env));
}

void BM_ForeverPass(benchmark::State& state) {
    const auto& log = ForeverLog::get();
    TempDir buffers("brindlex-forever-buffers");
    auto watcher = bench_watcher(buffers.path());
    for (auto _ : state) {
        watcher::WatchContext ctx;
        {
            auto w = watcher->lock();
            *w->read_position->lock() = 0;
            w->forever_runs->lock()->clear();
            ctx = w->watch_context(w->stop_generation->load(), {});
        }
        if (auto done = watcher::process_forever_lines(ctx, log.path()); !done) {
            state.SkipWithError(done.error().message().c_str());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_ForeverPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineCount(benchmark::State& state) {
    const auto& log = ForeverLog::get();
    std::uint64_t lines = 0;
    for (auto _ : state) {
        auto reader = watcher::LineReader::open(log.path());
        if (!reader) state.SkipWithError(reader.error().message().c_str());
        std::string scratch;
        while (true) {
            auto read = watcher::read_log_line(*reader, scratch);
            if (!read || !*read) break;
            ++lines;
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_LineCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCopy(benchmark::State& state) {
    const auto& log = ForeverLog::get();
    session::LifecycleEnvironment env;
    env.start_forever_upload_pass = [](platform::AppHandle) {};
    for (auto _ : state) {
        state.PauseTiming();
        TempDir data("brindlex-forever-store");
        state.ResumeTiming();
        session::finalize_forever_runs(
            env,
            {watcher::EndedForeverRun{log.path(), {"HEADER"}, "Molten Core", 0, log.size(), 1,
                                      watcher::ForeverRunEndReason::Quiet}},
            data.path(), true, std::nullopt);
        state.PauseTiming();
        if (session::load_manifest(data.path() / "pending-uploads" / "manifest.json").size() != 1) {
            state.SkipWithError("the run was not queued");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_RunCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
    const auto& log = ForeverLog::get();
    for (auto _ : state) {
        state.PauseTiming();
        TempDir data("brindlex-forever-copy");
        state.ResumeTiming();
        fs::copy_file(log.path(), data.path() / "copy.txt");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttachStart(benchmark::State& state) {
    const auto& log = ForeverLog::get();
    TempDir buffers("brindlex-forever-buffers");
    for (auto _ : state) {
        auto watcher = bench_watcher(buffers.path());
        {
            const auto control = watcher::lock_watch_control(watcher);
            if (auto started = watcher::start_log_watcher(watcher, control, log.path().string(), {}); !started) {
                state.SkipWithError(started.error().message().c_str());
            }
        }
        state.PauseTiming();
        if (!watcher->lock()->forever_runs->snapshot()[log.path()].run) state.SkipWithError("no run was resumed");
        watcher::stop_log_watcher(watcher, watcher::lock_watch_control(watcher));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_AttachStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view kFlag = "--log_bytes=";
        if (std::string_view(argv[i]).starts_with(kFlag)) {
            g_log_bytes = std::strtoull(argv[i] + kFlag.size(), nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
