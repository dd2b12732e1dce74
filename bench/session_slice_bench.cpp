// The gzip slice of an ended session (`write_upload_slice_gz`): a raid
// buffer of 200 MiB (a generated retail log, `--slice_mib=N` for another
// size) streamed into "brindlex_upload_{uuid}.gz" at level 6, against the
// plain baseline `gzip -6 -c` of the same buffer file in the same run. The
// slice case reports its peak resident memory above the memory before it
// (`peak_rss_growth_kib`), which stays flat whatever the size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/fs.hpp"
#include "session/session_end.hpp"
#include "support/combat_log_generator.hpp"
#include "watcher/follow/line_buffer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brindlex;

std::uint64_t g_slice_mib = 200;

// Resident memory figures of this process in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}
// Starts a new peak (VmHWM) at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
    for (auto _ : state) {
        reset_peak();
        const long before = status_kib("VmRSS");
        auto path = session::write_upload_slice_gz(s.buffer, s.dir.path());
        growth = std::max(growth, status_kib("VmHWM") - before);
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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = "gzip", level = "-6", to_stdout = "-c", file = s.buffer.path->string();
        char* argv[] = {program.data(), level.data(), to_stdout.data(), file.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ) != 0) state.SkipWithError("no gzip");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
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
