// The gzip slice of an ended session (`write_upload_slice_gz`): a raid
// buffer of 200 MiB (a generated retail log, `--slice_mib=N` for another
// size) streamed into "brindlex_upload_{uuid}.gz" at level 6, against the
// plain baseline `gzip -6 -c` of the same buffer file in the same run. The
// slice case reports its peak resident memory above the memory before it
// (`peak_rss_growth_kib`), which stays flat whatever the size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_common.hpp"
#include "core/fs.hpp"
#include "session/session_end.hpp"
#include "support/combat_log_generator.hpp"
#include "watcher/follow/line_buffer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex;

std::uint64_t g_slice_mib = 200;

struct SessionBuffer {
    TempDir dir{"brx-bench-slice"};
    watcher::LineBuffer buffer;
    std::uint64_t bytes = 0;

    SessionBuffer() {
        buffer.folder = dir.path();
        testsupport::CombatLogGenerator log;
        buffer.header_lines = {log.next_line()};
        watcher::create_buffer_file(buffer, "raid");
        const std::uint64_t target = g_slice_mib << 20;
        while (bytes < target) {
            const std::string& line = log.next_line();
            watcher::write_buffer_line(buffer, line);
            bytes += line.size() + 1;
        }
        (void)buffer.writer->flush();
    }
};

SessionBuffer& session_buffer() {
    static SessionBuffer buffer;
    return buffer;
}

void SliceGzip(benchmark::State& state) {
    SessionBuffer& s = session_buffer();
    long growth = 0;
    bench::PeakGrowth peak;
    for (auto _ : state) {
        peak.start();
        auto path = session::write_upload_slice_gz(s.buffer, s.dir.path());
        growth = std::max(growth, peak.growth_kib());
        if (!path) state.SkipWithError("the slice was not written");
        state.PauseTiming();
        if (path) fs::remove(*path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
    state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
}

// The baseline: `gzip -6 -c FILE > OUT`.
void GzipCommand(benchmark::State& state) {
    SessionBuffer& s = session_buffer();
    const fs::path out = s.dir.path() / "baseline.gz";
    for (auto _ : state) {
        if (!bench::run_command({"gzip", "-6", "-c", s.buffer.path->string()}, out.string())) {
            state.SkipWithError("gzip failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(GzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SliceGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--slice_mib=", 0) == 0) g_slice_mib = std::strtoull(arg.c_str() + 12, nullptr, 10);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
