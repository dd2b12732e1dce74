// Small helpers of the benchmark programs: the peak resident memory, the
// peak above a starting point, byte counts given on the command line, and
// plain commands (`wc -l`, `cp`, `gzip`) run as baselines.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brindlex::bench {

// Peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Resident memory figures of this process in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// Starts a new peak (VmHWM) at the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The growth of the resident memory over one stretch of work: the peak
// since `start` above the resident size at `start`, in KiB.
class PeakGrowth {
public:
    void start() {
        reset_peak();
        before_ = status_kib("VmRSS");
    }
    long growth_kib() const { return status_kib("VmHWM") - before_; }
    // The peak since `start` itself.
    static long peak_kib() { return status_kib("VmHWM"); }

private:
    long before_ = 0;
};

// Runs a program found on PATH with its arguments (no shell), its standard
// output into `output`, and waits for it; true when it ended with status 0.
inline bool run_command(std::vector<std::string> argv, const std::string& output = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "256M", "2G", "64K" or a plain number of bytes.
inline std::uint64_t parse_bytes(std::string_view text) {
    std::uint64_t factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': factor = 1ull << 10; break;
            case 'M': factor = 1ull << 20; break;
            case 'G': factor = 1ull << 30; break;
            default: break;
        }
        if (factor != 1) text.remove_suffix(1);
    }
    return std::strtoull(std::string(text).c_str(), nullptr, 10) * factor;
}

}  // namespace brindlex::bench
