// Google Benchmark cases for the game-process monitor's look at the process
// list, with at least 500 processes present (--processes=N; sleepers are
// started to make up the number and killed at the end). The baseline is a
// bare listing of /proc (the process folders only, nothing read inside them).
// The monitor looks once every 5 s, so its share of one core is the processor
// time of one look divided by 5 s ("core_share_pct").
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_list.hpp"
#include "watcher/game/process_monitor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brindlex;

int g_processes = 500;

std::size_t count_proc_entries() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().native();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            ++n;
        }
    }
    return n;
}

// Sleepers that make up the number of processes, killed when the program ends.
class Sleepers {
public:
    static Sleepers& get() {
        static Sleepers sleepers;
        return sleepers;
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    Sleepers() {
        const std::size_t present = count_proc_entries();
        std::string arg0 = "bench-sleeper";
        std::string seconds = "600";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        for (std::size_t i = present; i < static_cast<std::size_t>(g_processes); ++i) {
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    std::vector<pid_t> pids_;
};

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void set_counters(benchmark::State& state, std::size_t processes) {
    state.counters["processes"] = static_cast<double>(processes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * processes));
}

// The baseline: the process folders of /proc listed, nothing read inside.
void BM_ProcListing(benchmark::State& state) {
    Sleepers::get();
    std::size_t n = 0;
    for (auto _ : state) {
        n = count_proc_entries();
        benchmark::DoNotOptimize(n);
    }
    set_counters(state, n);
}
BENCHMARK(BM_ProcListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// One look of the monitor loop: the process list read again (names from
// comm, argv[0] and the executable), then the walk for a game name. The
// monitor keeps a `ProcessLister` from look to look (arg 1: the steady
// state, where the arguments of processes seen before are not read again);
// arg 0 reads everything each time (the first look).
void BM_MonitorLook(benchmark::State& state) {
    Sleepers::get();
    std::size_t n = 0;
    platform::ProcessLister lister;
    const bool keep = state.range(0) != 0;
    if (keep) (void)lister.list();
    const double start = thread_cpu_seconds();
    for (auto _ : state) {
        const auto table = keep ? lister.list() : platform::list_processes();
        n = table.size();
        const bool running = std::any_of(table.begin(), table.end(), [](const platform::ProcessInfo& p) {
            return watcher::game_process_name_of(p) != nullptr;
        });
        benchmark::DoNotOptimize(running);
    }
    const double spent = thread_cpu_seconds() - start;
    set_counters(state, n);
    const double per_look = state.iterations() > 0 ? spent / static_cast<double>(state.iterations()) : 0.0;
    state.counters["core_share_pct"] =
        100.0 * per_look / std::chrono::duration<double>(watcher::kMonitorInterval).count();
}
BENCHMARK(BM_MonitorLook)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--processes=", 12) == 0) g_processes = std::atoi(argv[i] + 12);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
