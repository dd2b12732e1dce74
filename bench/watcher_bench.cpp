// Google Benchmark cases for the watcher's line intake over one synthetic
// retail log in the temporary folder (256 MiB unless --log_bytes=N says
// otherwise), and for following a log that grows while the watcher's own
// threads read it.
//
// LineIntake: one call of the line processor over the whole log, every line
// written to the raid buffer as an open session does (Arg 1) or handed to a
// state machine that keeps nothing (Arg 0). LineCount: a plain pass of the
// line reader over the same bytes, the floor for the two.
//
// Follow/N: the log grows to N MiB in 32 MiB writes while the poll thread
// and the read loop follow it; "peak_rss_mib" must not grow with N.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "watcher/logs/line_reader.hpp"
#include "watcher_bench_support.hpp"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;

std::uint64_t g_log_bytes = std::uint64_t{256} << 20;

class IntakeLog {
public:
    static IntakeLog& get() {
        static IntakeLog log;
        return log;
    }
    const fs::path& path() const { return path_; }
    std::uint64_t size() const { return fs::file_size(path_); }
    ~IntakeLog() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    IntakeLog() : path_(fs::temp_directory_path() / ("brindlex-intake-bench-" + std::to_string(::getpid()) + ".txt")) {
        bench::write_generated_log(path_, g_log_bytes);
    }
    fs::path path_;
};

void BM_LineIntake(benchmark::State& state) {
    const auto& log = IntakeLog::get();
    TempDir buffers("brindlex-intake-buffers");
    bench::BenchWatcher watcher(buffers.path(), state.range(0) != 0);
    for (auto _ : state) {
        if (auto done = watcher.intake(log.path()); !done) state.SkipWithError(done.error().message().c_str());
        state.PauseTiming();
        watcher.discard();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_LineIntake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineCount(benchmark::State& state) {
    const auto& log = IntakeLog::get();
    std::uint64_t lines = 0;
    for (auto _ : state) {
        auto counted = bench::count_lines(log.path());
        if (!counted) state.SkipWithError(counted.error().message().c_str());
        lines += counted.value_or(0);
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_LineCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Follow(benchmark::State& state) {
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        TempDir dir("brindlex-follow-bench");
        const auto points = bench::follow_growing_log(dir.path(), total, {total});
        state.counters["peak_rss_mib"] = points.empty() ? 0 : points.back().peak_rss_mib;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Follow)->Arg(256)->Arg(1024)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
