// The capture helper program recording a 1920x1080 window, against the same
// elements as a bare gst-launch-1.0 pipeline and against ffmpeg's x11grab
// with libx264, in one run (bench/README.md, "Recording the game's window").
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" brindlex-capture-bench [--seconds 15] [--cores 0,1] [--window-core 2]
//                                                                  [--helper-only]
//
// --helper-only measures the helper alone at 1080p30 balanced and prints
// "helper-only cpu <share of one core> frames <per second>" (the baseline of
// bench/recording-cpu.sh, the whole program recording).
//
// A window of the whole screen paints a moving pattern (the test window
// with --busy, on a core of its own). For 30 and 60 frames a second and each
// quality, each recorder runs alone on `--cores`: after 3 s of warming up,
// its processor time (every thread) over `--seconds` of wall time, as a
// share of one core, and its frames: the helper's own count of frames read
// and dropped, and for the two baselines the frames in the files they wrote
// against the frames the time asked for. Then, at 1080p30 balanced: the time
// from the end of a pull's post-roll to the helper's `sealed` reply beside
// `sha256sum` of the clip's files, and the helper's peak resident memory.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gst/gst.h>

#include "capture/capture_request.hpp"
#include "capture/capture_response.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

// Compares video recorders by starting each as a child process, sampling its counters under /proc
// and counting the frames it produced. The main function starts the source window first and keeps
// it painting throughout, then runs the recorders strictly one after another, so that they never
// compete for the same cores. The Helper class owns the capture helper's process and talks to it
// in lines of JSON over a socket, one request at a time, while the baselines are plain commands
// stopped by a signal and judged by the files they leave. Both paths end in a Figures value, from
// which one table row per case is printed. The seal and memory measurements afterwards use fresh
// helpers, because a peak covers the whole life of a process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindlex::Json;
using brindlex::TempDir;
using brindlex::UniqueFd;
namespace capture = brindlex::capture;

// The first match wins, and a name that is the last argument has no value after it, so the
// fallback is returned.
std::string arg(int argc, char** argv, std::string_view name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return argv[i + 1];
    }
    return fallback;
}

// The steady clock is for durations only: unlike the wall clock it can't jump while a recorder is
// being measured.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Milliseconds since the epoch, for the times sent to the helper in its requests and for comparing
// its reply with them.
std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Processor seconds of a process (every thread), from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or a
    // closing parenthesis, so the fields are counted from the last one. Skipping two characters
    // lands on field 3, which is why the loop starts there.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 ticks at 100 ticks a
    // second make 3.0 seconds. A process without a readable stat file gives 0.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the kernel's own high-water mark, so one call at the end is enough and no sampling is
// needed. The process must not have been waited for yet, as its /proc entry is gone after that and
// the result would be 0.
long peak_rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Starts a program found on PATH and returns its pid without waiting, or -1 when it could not be
// started. Standard input is `input_fd` or /dev/null, and errors are discarded. The arguments are
// taken by value because posix_spawnp wants mutable character pointers that stay valid during the
// call.
pid_t spawn(std::vector<std::string> args, const std::vector<std::pair<int, int>>& fds = {},
            const std::string& output = "/dev/null", int input_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The duplicates don't inherit close-on-exec, so the child gets just these numbers while the
    // originals close on exec. The pairs are applied in order: the target of one must not be the
    // source of a later one, which would then already be overwritten.
    for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// taskset sets the affinity and then executes the command in its own place, so the pid from
// `spawn` is the recorder's own. The processor time read and the signals sent through that pid
// therefore concern the recorder and not a wrapper.
std::vector<std::string> pinned(const std::string& cores, std::vector<std::string> command) {
    command.insert(command.begin(), {"taskset", "-c", cores});
    return command;
}

// Video frames in an MP4 file, counted as its demuxer hands them out.
int video_frames(const fs::path& file) {
    const std::string description =
        fmt::format("filesrc location=\"{}\" ! qtdemux name=d d.video_0 ! fakesink name=out signal-handoffs=true",
                    file.string());
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (pipeline == nullptr) return 0;
    int frames = 0;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // The callback runs on a streaming thread of the pipeline and writes to a local of this
    // function, so the pipeline has to be stopped before the count is read.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) {
                         ++*static_cast<int*>(data);
                     }),
                     &frames);
    // Drops only the reference taken by the lookup; the pipeline keeps its own on the sink.
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the file ends, an error is posted or 60 seconds pass. In the last two cases the
    // frames seen so far are still returned.
    if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    // Going to the null state ends the streaming threads, after which nothing touches `frames` any
    // more. It's also required before the last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return frames;
}

// Adds up all segments, since both baselines split their recording into several files. Give it a
// folder used by a single run, or the frames of another would be counted too.
int frames_in(const fs::path& folder) {
    int frames = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mp4") frames += video_frames(entry.path());
    }
    return frames;
}

// The helper, on a channel of ours.
class Helper {
public:
    // The token is written and its write end closed before the spawn: the few bytes fit into the
    // pipe's buffer, and the reader then finds the end of the input after them. The child's ends
    // are closed here after the spawn, so that a helper that exits shows up as end of file in
    // `request` instead of a read that never returns.
    Helper(const fs::path& program, const std::string& cores) {
        int channel[2];
        int token[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel);
        ::pipe2(token, O_CLOEXEC);
        ours_ = UniqueFd(channel[0]);
        (void)brindlex::write_all(token[1], "bench-token\n");
        ::close(token[1]);
        pid_ = spawn(pinned(cores, {program.string(), "--channel-fd=3", "--token-fd=4"}),
                     {{channel[1], 3}, {token[0], 4}});
        ::close(channel[1]);
        ::close(token[0]);
    }
    // Asks for the shutdown over the channel, which is still open at this point, and then waits.
    // The next recorder therefore starts only after this helper is gone.
    ~Helper() {
        if (pid_ > 0) {
            (void)request({capture::ShutdownRequest{}});
            wait_for(pid_);
        }
    }
    pid_t pid() const { return pid_; }

    // Sends one line and blocks until a whole line comes back. That line is taken as the answer
    // without comparing ids, so no second request may be sent before the first is answered. A
    // failed write, a closed channel, invalid JSON or an unreadable payload all give nullopt.
    std::optional<capture::CaptureResponseV1> request(const capture::CaptureRequestV1& r) {
        const std::string line = capture::capture_request_line(++id_, r) + "\n";
        if (!brindlex::write_all(ours_.get(), line)) return std::nullopt;
        for (;;) {
            // A read may return part of a line or more than one line. Bytes after the newline stay
            // in `pending_` for the next call, and a partial line waits there for the next read.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                const std::string reply = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                auto parsed = brindlex::parse_json_strict(reply);
                if (!parsed) return std::nullopt;
                auto response = capture::read_capture_response((*parsed)["payload"]);
                if (!response) return std::nullopt;
                return std::move(*response);
            }
            char buffer[65536];
            const ssize_t n = ::read(ours_.get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The tag is checked before std::get, which would throw for another alternative. Without a
    // status reply the result is a default response.
    capture::StatusResponse status() {
        auto reply = request({capture::StatusRequest{}});
        if (!reply || reply->tag() != capture::CaptureResponseTag::Status) return {};
        return std::get<capture::StatusResponse>(reply->value);
    }

private:
    UniqueFd ours_;
    pid_t pid_ = -1;
    std::uint64_t id_ = 0;
    std::string pending_;
};

struct Figures {
    // Sums all threads, so a recorder that keeps two cores busy reaches 2.0.
    double cpu = 0;       // share of one core
    double frames = 0;    // frames written (or read, for the helper) a second
    double dropped = 0;   // frames dropped a second (the helper's count, or what the baselines fell short of)
};

// Measures a process over `seconds` after `warm` seconds.
double cpu_share(pid_t pid, double warm, double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    const double cpu_before = cpu_seconds(pid);
    const double wall_before = now_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Divides by the time that really passed, since a sleep can overrun: 4.5 processor seconds
    // over 15 s give 0.3.
    return (cpu_seconds(pid) - cpu_before) / (now_seconds() - wall_before);
}

// The helper counts frames from the moment it is armed, so the figures are differences between two
// status replies taken after the warm-up. A count going from 90 to 540 over 15 s is 30 frames a
// second.
Figures run_helper(const fs::path& program, const std::string& cores, int fps, capture::CaptureQuality quality,
                   double seconds) {
    Helper helper(program, cores);
    (void)helper.request({capture::HelloRequest{2, static_cast<std::uint32_t>(::getpid()), "bench-token"}});
    (void)helper.request({capture::ArmRequest{10'000, static_cast<std::uint32_t>(fps), quality}});
    std::this_thread::sleep_for(3s);
    const auto before = helper.status();
    const double cpu_before = cpu_seconds(helper.pid());
    const double wall_before = now_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = helper.status();
    const double wall = now_seconds() - wall_before;
    Figures f;
    f.cpu = (cpu_seconds(helper.pid()) - cpu_before) / wall;
    f.frames = static_cast<double>(after.frames_captured - before.frames_captured) / wall;
    f.dropped = static_cast<double>(after.frames_dropped - before.frames_dropped) / wall;
    return f;
}

// Processor time covers just the window after the warm-up, but the files hold every frame since
// the start, so the frame rate is taken over the whole life of the process. Starting and finishing
// count as time too: 540 frames in 18.4 s read as 29.3 a second, or 0.7 dropped at 30.
Figures run_baseline(std::vector<std::string> command, const fs::path& folder, int fps, double seconds) {
    const double started = now_seconds();
    const pid_t pid = spawn(command);
    Figures f;
    f.cpu = cpu_share(pid, 3.0, seconds);
    ::kill(pid, SIGINT);  // both finish their files on SIGINT
    // The files must be complete before they are counted, because an MP4 file gets its index when
    // it is finished.
    wait_for(pid);
    const double wall = now_seconds() - started;
    const int frames = frames_in(folder);
    f.frames = frames / wall;
    // Clamped at zero, as a recorder may deliver slightly more than the rate asked for.
    f.dropped = std::max(0.0, fps - f.frames);
    return f;
}

}  // namespace

// Returns 2 without a display, and 1 when the source window doesn't report itself or the pull
// isn't sealed.
int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) {
        std::fputs("brindlex-capture-bench needs an X display of 1920x1080 (run it under xvfb-run)\n", stderr);
        return 2;
    }
    gst_init(nullptr, nullptr);
    const double seconds = std::stod(arg(argc, argv, "--seconds", "15"));
    const std::string cores = arg(argc, argv, "--cores", "0,1");
    const std::string window_core = arg(argc, argv, "--window-core", "2");
    // Programs are located relative to this executable, not the working directory: the helper one
    // folder up, the window program beside it.
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path helper_program = here.parent_path() / "brindlex-capture";
    const fs::path window_program = here / "brindlex-capture-bench-window";

    // The variable is set before the first spawn because each child receives this process's
    // environment, so what the children keep under that path goes into the temporary folder.
    TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The window's standard input is the read end of this pipe, and closing the write end at the
    // end of the run is what tells the window to finish. Close-on-exec matters here: a recorder
    // that inherited the write end would hold back that end of input.
    int window_in[2];
    ::pipe2(window_in, O_CLOEXEC);
    const fs::path window_out = data.path() / "window.out";
    const pid_t window = spawn(pinned(window_core, {window_program.string(), "--size", "1920x1080", "--busy",
                                                    "--period", "15", "--name", "Wow.exe"}),
                               {}, window_out.string(), window_in[0]);
    ::close(window_in[0]);
    std::string id_line;
    // Polls for at most 200 times 50 ms, which is 10 seconds, reopening the file each time.
    for (int i = 0; i < 200 && id_line.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        // Both extractions go into the same string, so the second word of the output replaces the
        // first and is what remains: the window's id.
        std::ifstream(window_out) >> id_line >> id_line;
    }
    if (id_line.empty()) {
        std::fputs("the source window did not start\n", stderr);
        return 1;
    }
    const std::string xid = id_line;
    std::printf("cpu: %s\n", [] {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
        }
        return std::string("unknown");
    }().c_str());
    std::printf("recorders on cores %s, the source window on core %s, %.0f s each\n", cores.c_str(),
                window_core.c_str(), seconds);
    // Comparing with a string_view compares the text; two plain pointers would be compared by
    // address.
    if (std::find(argv + 1, argv + argc, std::string_view("--helper-only")) != argv + argc) {
        // Armed as the program arms it, a pull begun as the program begins
        // one; measured after 3 s, as the program is.
        Helper helper(helper_program, cores);
        (void)helper.request({capture::HelloRequest{2, static_cast<std::uint32_t>(::getpid()), "bench-token"}});
        (void)helper.request({capture::ArmRequest{10'000, 30, capture::CaptureQuality::Balanced}});
        std::this_thread::sleep_for(3s);
        (void)helper.request({capture::BeginPullRequest{"bench-pull", std::nullopt, 0, "Bench", wall_ms() - 200,
                                                        capture::CorrelationSource::CombatLogEncounterStart, 50,
                                                        capture::ClipScope::Pull}});
        std::this_thread::sleep_for(3s);
        // No further warm-up is needed, as the sleep above has already covered it.
        const double cpu = cpu_share(helper.pid(), 0.0, seconds);
        std::printf("helper-only cpu %.4f\n", cpu);
        ::close(window_in[1]);
        wait_for(window);
        return 0;
    }
    std::printf("%-22s %8s %8s %7s %8s %7s %10s %10s %10s\n", "case", "ours", "gst", "ratio", "ffmpeg", "ratio",
                "ours f/s", "gst f/s", "ffmpeg f/s");

    const std::pair<const char*, capture::CaptureQuality> qualities[] = {
        {"economy", capture::CaptureQuality::Economy},
        {"balanced", capture::CaptureQuality::Balanced},
        {"high", capture::CaptureQuality::High}};
    // Two rates, three qualities and three recorders make 18 runs. At the default 15 s plus 3 s of
    // warming up, that is at least 324 s.
    for (int fps : {30, 60}) {
        for (const auto& [name, quality] : qualities) {
            const Figures ours = run_helper(helper_program, cores, fps, quality, seconds);
            // The same bit rate in kbit/s goes to both baselines, so that they do comparable work.
            const std::uint32_t kbps = quality == capture::CaptureQuality::Economy   ? 1500
                                       : quality == capture::CaptureQuality::Balanced ? 3000
                                                                                      : 6000;
            // A new folder per run keeps `frames_in` from counting another case's segments.
            TempDir gst_out;
            // With -e, gst-launch turns the interrupt into an end of stream, so the last file is
            // completed. The key frame interval equals the frame rate, one a second, and files are
            // split at key frames: four such groups fit under the limit of 4.5 s and a fifth
            // doesn't, which gives segments of 4 s like ffmpeg's.
            const Figures gst = run_baseline(
                pinned(cores, {"gst-launch-1.0", "-q", "-e", "ximagesrc", "xid=" + xid, "use-damage=false",
                               "show-pointer=false", "!", fmt::format("video/x-raw,framerate={}/1", fps), "!",
                               "videoscale", "!", "videoconvert", "!", "queue", "max-size-buffers=2", "!", "x264enc",
                               "speed-preset=ultrafast", "tune=zerolatency", fmt::format("bitrate={}", kbps),
                               fmt::format("key-int-max={}", fps), "bframes=0", "!", "h264parse", "!",
                               "splitmuxsink", "location=" + (gst_out.path() / "g%05d.mp4").string(),
                               "max-size-time=4500000000"}),
                gst_out.path(), fps, seconds);
            TempDir ffmpeg_out;
            // x11grab takes a region of the display, not a window id, which works because the
            // source window covers the whole screen. At 30 frames a second a key frame falls on
            // frame 120, exactly on the 4 s boundary.
            const Figures ffmpeg = run_baseline(
                pinned(cores, {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
                               std::to_string(fps), "-video_size", "1920x1080", "-i", std::string(display) + "+0,0",
                               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
                               fmt::format("{}k", kbps), "-g", std::to_string(fps), "-bf", "0", "-f", "segment",
                               "-segment_time", "4", (ffmpeg_out.path() / "f%03d.mp4").string()}),
                ffmpeg_out.path(), fps, seconds);
            // A ratio below 1 means the helper used less processor time than that baseline: 0.30
            // against 0.40 prints 0.75.
            std::printf("%-22s %8.3f %8.3f %7.2f %8.3f %7.2f %10.1f %10.1f %10.1f   dropped a second: ours %.2f\n",
                        fmt::format("1080p{} {}", fps, name).c_str(), ours.cpu, gst.cpu, ours.cpu / gst.cpu,
                        ffmpeg.cpu, ours.cpu / ffmpeg.cpu, ours.frames, gst.frames, ffmpeg.frames, ours.dropped);
            // Output into a pipe or file is buffered in blocks, so without this the rows would
            // show up late in a run of several minutes.
            std::fflush(stdout);
        }
    }

    // The seal: from the end of the post-roll to the reply, beside hashing
    // the clip's files with sha256sum; and the helper's peak memory.
    {
        Helper helper(helper_program, cores);
        (void)helper.request({capture::HelloRequest{2, static_cast<std::uint32_t>(::getpid()), "bench-token"}});
        (void)helper.request({capture::ArmRequest{10'000, 30, capture::CaptureQuality::Balanced}});
        std::this_thread::sleep_for(12s);
        (void)helper.request({capture::BeginPullRequest{"bench-pull", std::nullopt, 0, "Bench", wall_ms() - 500,
                                                        capture::CorrelationSource::CombatLogEncounterStart, 50,
                                                        capture::ClipScope::Pull}});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const std::int64_t fight_end = wall_ms();
        // Blocks through the whole post-roll, as the reply comes only when the clip is sealed.
        auto reply = helper.request({capture::EndPullRequest{"bench-pull", fight_end, 8000, capture::ClipScope::Pull}});
        const std::int64_t sealed_at = wall_ms();
        if (!reply || reply->tag() != capture::CaptureResponseTag::Sealed) {
            std::puts("the pull was not sealed");
            return 1;
        }
        // Refers into `reply`, which has to stay alive as long as the manifest is used.
        const auto& manifest = *std::get<std::unique_ptr<capture::LocalCaptureManifestV1>>(reply->value);
        std::vector<std::string> hash = {"sha256sum"};
        for (const auto& segment : manifest.segments) hash.push_back(segment.file_path);
        const double hash_started = now_seconds();
        // One process hashes all segments, and its start and exit are part of the time.
        wait_for(spawn(hash));
        const double hash_ms = (now_seconds() - hash_started) * 1000.0;
        // Subtracts the 8000 ms of post-roll that had to pass anyway: a reply 8120 ms after the
        // fight's end counts as 120 ms. Both times come from the wall clock of this process.
        const double seal_ms = static_cast<double>(sealed_at - (fight_end + 8000));
        std::printf("seal: %.0f ms from the end of the post-roll to the reply (%zu segments, %.1f MB); sha256sum of "
                    "them %.0f ms; the seal less the hashing %.0f ms\n",
                    seal_ms, manifest.segments.size(), static_cast<double>(manifest.byte_length) / 1e6, hash_ms,
                    seal_ms - hash_ms);
        // Must be read while the helper is still running, before the end of this block shuts it
        // down.
        std::printf("peak resident memory of the helper (1080p30 balanced, %.0f s pull): %.1f MB\n", seconds,
                    static_cast<double>(peak_rss_kib(helper.pid())) / 1024.0);
    }
    {
        // The heavier setting needs a helper of its own, since the peak of the previous one could
        // not be told apart from it. No pull is begun here, so this is the memory of an armed
        // helper alone.
        Helper helper(helper_program, cores);
        (void)helper.request({capture::HelloRequest{2, static_cast<std::uint32_t>(::getpid()), "bench-token"}});
        (void)helper.request({capture::ArmRequest{10'000, 60, capture::CaptureQuality::High}});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::printf("peak resident memory of the helper (1080p60 high): %.1f MB\n",
                    static_cast<double>(peak_rss_kib(helper.pid())) / 1024.0);
    }
    ::close(window_in[1]);
    // The write end of its input was closed just before, so the window can end and this wait
    // returns.
    wait_for(window);
    return 0;
}
