// brindlex-intake-bench [--state-machine] FILE...
// brindlex-intake-bench --follow BYTES FOLDER
//
// FILE...: one call of the watcher's line processor over each combat log
// from its first byte, as when the game has written it since the last poll:
// every complete line read, checked, trimmed and remembered (headers,
// markers, zones, the player), and handed to a state machine that writes it
// to the raid buffer as an open session does. Prints one "name: value" line
// per figure, the throughput last (MB = 10^6 bytes, wall time, file reading
// and buffer writing included). With --state-machine the lines go through
// the whole session state machine instead (keys with their pulls, bosses and
// buffers), with the program's log at its default filter.
//
// --follow: the watcher's own threads follow a log in FOLDER while it grows
// to BYTES (K, M, G suffixes) in 32 MiB writes; prints the peak resident
// memory at each doubling from 256 MiB on. Needs about twice BYTES of disk
// (the log and its buffer copy); both are removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "watcher_bench_support.hpp"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;

int follow(std::uint64_t total, const fs::path& folder) {
    TempDir dir((folder / "brindlex-follow").string());
    std::vector<std::uint64_t> milestones;
    for (std::uint64_t m = 256ull << 20; m < total; m *= 2) milestones.push_back(m);
    milestones.push_back(total);
    const double before = bench::peak_rss_mib();
    const auto start = std::chrono::steady_clock::now();
    const auto points = bench::follow_growing_log(dir.path(), total, milestones);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("peak rss before: {:.1f} MiB\n", before);
    for (const auto& p : points) fmt::print("log {} MiB: peak rss {:.1f} MiB\n", p.log_bytes >> 20, p.peak_rss_mib);
    fmt::print("followed: {} bytes in {:.1f} s\n", total, seconds);
    return 0;
}

int intake(const fs::path& file, bool state_machine) {
    TempDir buffers("brindlex-intake-buffers");
    bench::BenchWatcher watcher(buffers.path(), true, system_clock(), nullptr, state_machine);
    const auto start = std::chrono::steady_clock::now();
    auto done = watcher.intake(file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), done.error().message().c_str());
        return 1;
    }
    const std::uint64_t bytes = watcher.read_position();
    watcher.discard();
    fmt::print("file: {}\nbytes: {}\nlines handed over: {}\nseconds: {:.3f}\npeak rss: {:.1f} MiB\n"
               "{} MB/s: {:.0f}\n",
               file.string(), bytes, watcher.lines(), seconds, bench::peak_rss_mib(),
               state_machine ? "state machine" : "intake", bytes / 1e6 / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--follow") return follow(bench::parse_bytes(argv[2]), argv[3]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE... | --follow BYTES FOLDER\n", argv[0]);
        return 2;
    }
    // --state-machine: the lines go through the whole session state machine
    // (keys, pulls, bosses; the session lifecycle's side not built in).
    const bool state_machine = std::string_view(argv[1]) == "--state-machine";
    if (state_machine) {
        // The program's own log at its default filter, as in the running program.
        static TempDir log_dir("brindlex-intake-log");
        log::LoggerOptions options;
        options.folder = log_dir.path();
        log::install_logger(options);
    }
    int status = 0;
    for (int i = state_machine ? 2 : 1; i < argc; ++i) status |= intake(argv[i], state_machine);
    return status;
}
