// brindlex-startup-bench [--program PATH] [--records N] [--events N] [--runs N] [--dir PATH]
//
// The whole program's start with a large replay library against the same
// start with an empty one, in the same run: each start is the program
// (headless: no display in its environment) on a fresh home folder of its
// own, timed from its launch to the line the setup step's last background
// task logs ("Update checker starting, ..."), then ended with SIGTERM.
//
//   - empty: no recordings;
//   - first: N records (`--events` replay events each, default 1,400: about
//     600 KB of pretty JSON), each with its own sparse video file, nothing to
//     remove, no index saved yet (the first start after an update);
//   - later: the same library again, its index saved by the start before;
//   - SIGTERM at 500 ms into a first start, and into an empty start: the
//     time from the signal to the end of the process.
//
// Prints one "name: value" line per figure (best and median of `--runs`
// starts each, default 5, empty and later alternating) and the ratios.
// `--keep` leaves the two home folders (and names them) for a profile.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "library_fixture.hpp"
#include "support/child_process.hpp"
#include "replay/recording_index_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brindlex;

constexpr char kSetupDone[] = "Update checker starting, will check in 10 seconds...";
constexpr char kStarting[] = "Starting Brindlex Desktop v";

struct Home {
    fs::path root;
    fs::path data() const { return root / "data"; }
    fs::path recordings() const { return data() / "Brindlex" / "recordings"; }
    fs::path log() const { return data() / "Brindlex" / "logs" / "brindlex-desktop.log"; }
    std::vector<std::string> env() const {
        return {"HOME=" + root.string(),
                "XDG_DATA_HOME=" + data().string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_CACHE_HOME=" + (root / "cache").string(),
                "XDG_RUNTIME_DIR=" + root.string(),
                // Every service call goes to a closed local port.
                "BRINDLEX_API_BASE_URL=http://127.0.0.1:9",
                "BRINDLEX_WEB_BASE_URL=http://127.0.0.1:9",
                std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    }
};

pid_t start_program(const fs::path& program, const Home& home) {
    std::error_code ec;
    fs::remove(home.log(), ec);
    return test::spawn_program(program, home.env());
}

// The time from `since` until the program's log holds `text`, polled every
// millisecond; none within a minute.
std::optional<double> wait_for_log(const Home& home, std::string_view text, Clock::time_point since) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
        if (auto log = read_file(home.log()); log && log->find(text) != std::string::npos) {
            return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// SIGTERM, then the time until the process has ended.
double end_program(pid_t pid) {
    const auto sent = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
}

// One start to the end of its setup step, then its end.
struct StartFigures {
    double setup_ms = 0;
    double end_ms = 0;
};
StartFigures one_start(const fs::path& program, const Home& home) {
    const auto launched = Clock::now();
    const pid_t pid = start_program(program, home);
    if (pid < 0) {
        std::fprintf(stderr, "could not start %s\n", program.c_str());
        std::exit(1);
    }
    const auto setup = wait_for_log(home, kSetupDone, launched);
    if (!setup) {
        std::fprintf(stderr, "the setup step did not end within a minute\n");
        ::kill(pid, SIGKILL);
        std::exit(1);
    }
    return StartFigures{*setup, end_program(pid)};
}

// SIGTERM `after` the start's first log line: the time to its end.
double end_during_start(const fs::path& program, const Home& home, std::chrono::milliseconds after) {
    const auto launched = Clock::now();
    const pid_t pid = start_program(program, home);
    if (!wait_for_log(home, kStarting, launched)) {
        ::kill(pid, SIGKILL);
        std::exit(1);
    }
    std::this_thread::sleep_for(after);
    return end_program(pid);
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "brindlex";
    int records = 1000;
    int events = 1400;
    int runs = 5;
    fs::path dir = fs::temp_directory_path();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (flag == "--keep") {
            keep = true;
            continue;
        }
        if (flag == "--program") program = value;
        else if (flag == "--records") records = std::atoi(value);
        else if (flag == "--events") events = std::atoi(value);
        else if (flag == "--runs") runs = std::atoi(value);
        else if (flag == "--dir") dir = value;
        ++i;
    }
    TempDir scratch((dir / "brx-startup-bench").string());
    const Home empty{scratch.path() / "empty"};
    const Home full{scratch.path() / "full"};
    fs::create_directories(empty.root);
    fs::create_directories(full.recordings());
    std::uint64_t bytes = 0;
    for (int n = 0; n < records; ++n) {
        const fs::path video = full.root / "videos" / fmt::format("v{}.mp4", n);
        bench::library_video(video, 1 << 20);
        std::string text;
        replay::write_recording_record(bench::library_record(n, video, events), text);
        (void)write_file_durable(full.recordings() / fmt::format("rec-{}.json", n), text, {.create_parents = false});
        bytes += text.size();
    }
    std::printf("records: %d\nrecord_bytes: %.1f MB\n", records, static_cast<double>(bytes) / 1e6);

    const fs::path index = full.recordings() / replay::kRecordingIndexFileName;
    // SIGTERM half a second into a first start (the library read cold).
    std::vector<double> end_cold, end_empty;
    for (int r = 0; r < std::max(1, runs / 2); ++r) {
        fs::remove(index);
        end_cold.push_back(end_during_start(program, full, std::chrono::milliseconds(500)));
        end_empty.push_back(end_during_start(program, empty, std::chrono::milliseconds(500)));
    }
    fs::remove(index);
    const StartFigures first = one_start(program, full);
    std::vector<double> setup_empty, setup_later, quit_empty, quit_later;
    for (int r = 0; r < runs; ++r) {
        const StartFigures e = one_start(program, empty);
        const StartFigures l = one_start(program, full);
        setup_empty.push_back(e.setup_ms);
        quit_empty.push_back(e.end_ms);
        setup_later.push_back(l.setup_ms);
        quit_later.push_back(l.end_ms);
    }
    std::printf("start_to_setup_end_empty_ms: best %.1f median %.1f\n", best(setup_empty), median(setup_empty));
    std::printf("start_to_setup_end_later_ms: best %.1f median %.1f\n", best(setup_later), median(setup_later));
    std::printf("start_to_setup_end_first_ms: %.1f\n", first.setup_ms);
    std::printf("sigterm_to_end_after_setup_empty_ms: median %.1f\n", median(quit_empty));
    std::printf("sigterm_to_end_after_setup_later_ms: median %.1f\n", median(quit_later));
    std::printf("sigterm_to_end_500ms_into_first_start_ms: best %.1f median %.1f max %.1f\n", best(end_cold),
                median(end_cold), *std::max_element(end_cold.begin(), end_cold.end()));
    std::printf("sigterm_to_end_500ms_into_empty_start_ms: best %.1f median %.1f\n", best(end_empty),
                median(end_empty));
    std::printf("ratio_later_to_empty: best %.2f median %.2f\n", best(setup_later) / best(setup_empty),
                median(setup_later) / median(setup_empty));
    std::printf("ratio_first_to_empty: %.2f\n", first.setup_ms / median(setup_empty));
    if (keep) {
        // The homes stay for a look (the program started by hand on them).
        std::printf("kept: %s\n", scratch.path().c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
