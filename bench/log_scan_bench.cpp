// Google Benchmark cases for the log scans over one large synthetic retail
// log written to the temporary folder (1 GiB unless --log_bytes=N says
// otherwise). The whole-file scan runs at several limits: equal bytes per
// second at every limit shows it stays linear, and the peak resident memory
// ("peak_rss_mib") staying flat shows it streams instead of loading the log.
// The other cases read only the start or the end of the log and must not
// depend on its size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/combat_log_generator.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_analysis.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex::watcher;

std::uint64_t g_log_bytes = std::uint64_t{1} << 30;

// The generated log, written once and removed at exit.
class BenchLog {
public:
    static BenchLog& get() {
        static BenchLog log;
        return log;
    }
    const fs::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

    ~BenchLog() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    BenchLog() : path_(fs::temp_directory_path() / ("brindlex-log-scan-bench-" + std::to_string(::getpid()) + ".txt")) {
        brindlex::testsupport::CombatLogGenerator generator({.seed = 7});
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        std::string chunk;
        while (size_ < g_log_bytes) {
            chunk.clear();
            generator.append_bytes(chunk, std::min<std::uint64_t>(8u << 20, g_log_bytes - size_));
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            size_ += chunk.size();
        }
        out.flush();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path_.c_str());
            std::exit(1);
        }
    }

    fs::path path_;
    std::uint64_t size_ = 0;
};

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void report(benchmark::State& state, std::uint64_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Reads the log from its start up to a limit: a fraction of the log given in
// percent, so the same cases serve every --log_bytes.
void BM_CountWorldMarkers(benchmark::State& state) {
    const auto& log = BenchLog::get();
    const std::uint64_t limit = log.size() * static_cast<std::uint64_t>(state.range(0)) / 100;
    std::size_t markers = 0;
    for (auto _ : state) {
        auto scan = count_world_markers(log.path(), limit);
        if (!scan) state.SkipWithError(scan.error().message().c_str());
        markers += scan->markers.size();
    }
    benchmark::DoNotOptimize(markers);
    report(state, limit);
}
BENCHMARK(BM_CountWorldMarkers)->Arg(6)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain line reader over the same bytes: the floor for the scan above.
void BM_ReadTrimmedLines(benchmark::State& state) {
    const auto& log = BenchLog::get();
    const std::uint64_t limit = log.size() * static_cast<std::uint64_t>(state.range(0)) / 100;
    std::uint64_t lines = 0;
    for (auto _ : state) {
        auto reader = LineReader::open(log.path());
        if (!reader) state.SkipWithError(reader.error().message().c_str());
        reader->limit_to(limit);
        std::string line;
        for (;;) {
            auto read = reader->read_trimmed_line(line);
            if (!read && read.error().kind == LineReadError::Kind::Io) break;
            if (read && !*read) break;
            ++lines;
        }
    }
    benchmark::DoNotOptimize(lines);
    report(state, limit);
}
BENCHMARK(BM_ReadTrimmedLines)->Arg(6)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last 10 MiB before the end of the log.
void BM_ScanBackForInstanceState(benchmark::State& state) {
    const auto& log = BenchLog::get();
    for (auto _ : state) {
        auto scan = scan_back_for_instance_state(log.path(), log.size(), GameFlavor::Retail);
        if (!scan) state.SkipWithError(scan.error().message().c_str());
        benchmark::DoNotOptimize(scan);
    }
    report(state, std::min(log.size(), kInstanceScanWindow));
}
BENCHMARK(BM_ScanBackForInstanceState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindLineStartBefore(benchmark::State& state) {
    const auto& log = BenchLog::get();
    for (auto _ : state) benchmark::DoNotOptimize(find_line_start_before(log.path(), log.size()));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_FindLineStartBefore)->UseRealTime();

// The readers of the start of a log.
void BM_HeaderHelpers(benchmark::State& state) {
    const auto& log = BenchLog::get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_log_flavor(log.path()));
        benchmark::DoNotOptimize(log_has_advanced_logging(log.path()));
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_HeaderHelpers)->UseRealTime();

void BM_AnalyzeLogFile(benchmark::State& state) {
    const auto& log = BenchLog::get();
    for (auto _ : state) {
        auto info = analyze_log_file(log.path());
        if (!info) state.SkipWithError(info.error().message().c_str());
        benchmark::DoNotOptimize(info);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_AnalyzeLogFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first; Google Benchmark refuses flags it does not know.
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
