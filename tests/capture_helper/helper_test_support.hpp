// What the capture helper's tests share: the test window (a stand-in for the
// game's window that paints the wall clock into every frame), the decoding
// of a segment file back into frames, the reading of the painted time, and
// a helper started through the program's own launcher and transport.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "capture/capture_launcher.hpp"
#include "capture/capture_transport.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/scoped_env.hpp"

// Handed to posix_spawn so that a child starts with this process's environment as it stands then,
// with any variables a test has set before.
extern char** environ;

namespace brindlex::test {

namespace fs = std::filesystem;

inline const fs::path kCaptureHelperProgram = BRINDLEX_CAPTURE_HELPER;
inline const fs::path kTestWindowProgram = CAPTURE_TEST_WINDOW;

// Uses the system clock because its value is compared with the time painted into frames, which is
// wall time. The waits in this header use steady_clock instead, so a clock adjustment cannot
// stretch or cut them.
inline std::int64_t wall_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The test window, a child process: started with the given arguments under
// the process name `name`, answering "window 0x…" once painted and "done"
// after each command.
class TestWindow {
public:
    // Returns only once the window has written its first line or closed its output, so a
    // constructed window is either painted or has ready() false. A failed pipe2 also leaves
    // ready() false.
    explicit TestWindow(std::vector<std::string> args = {}, std::string name = "Wow.exe") {
        int in[2];
        int out[2];
        // Close-on-exec keeps these ends out of every other child. A child that inherited the
        // write end of `in` would hold the window's input open after the destructor closed it. The
        // dup2 copies on 0 and 1 do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The first element becomes argv[0], while the file to run is passed separately below.
        // With the defaults and a size this gives Wow.exe --name Wow.exe --size 160x90.
        std::vector<std::string> argv_text = {name, "--name", name};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into argv_text, which must not grow or change from here until the
        // spawn.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string program = kTestWindowProgram.string();
        // posix_spawn returns an error number and may leave pid_ unspecified on failure, so it is
        // set back to -1, which the destructor skips.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed on this side by now, so a window that dies gives end of file
        // and read_line returns instead of blocking.
        to_ = UniqueFd(in[1]);
        from_ = UniqueFd(out[0]);
        const std::string ready = read_line();
        // Skips the seven characters of "window " and reads hexadecimal, with or without 0x:
        // "window 0x1a" gives 26. Another answer leaves id_ at 0.
        if (ready.starts_with("window ")) id_ = std::stoul(ready.substr(7), nullptr, 16);
    }
    ~TestWindow() {
        // The input has to close before the wait. Members are destroyed only after this body, so
        // without the reset the window would still have an open input while waitpid blocks on it,
        // with no time limit.
        to_.reset();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    pid_t pid() const { return pid_; }
    unsigned long id() const { return id_; }
    bool ready() const { return id_ != 0; }

    // Sends a command ("resize 320 180", "unmap", "map", "quit") and waits for "done".
    bool command(const std::string& line) {
        // One answer is read for each command, which keeps the two sides in step. A short write or
        // an answer other than "done" counts as failure.
        const std::string text = line + "\n";
        if (::write(to_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return read_line() == "done";
    }

private:
    // Reads byte by byte so that nothing after the newline is taken from the pipe. At end of file
    // it returns what it has, which may be an empty string.
    std::string read_line() {
        std::string line;
        char c = 0;
        while (::read(from_.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    pid_t pid_ = -1;
    unsigned long id_ = 0;
    UniqueFd to_;
    UniqueFd from_;
};

// One decoded frame, grey, `width` bytes a row.
struct DecodedFrame {
    std::int64_t pts_ms = 0;
    int width = 0;
    int height = 0;
    // Rows follow each other without padding, so pixel (x, y) is at y * width + x.
    std::vector<std::uint8_t> gray;
};

// Every frame of an MP4 segment, decoded as a player would; an error names
// what failed.
inline Result<std::vector<DecodedFrame>> decode_segment(const fs::path& file) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* decode = gst_element_factory_make("avdec_h264", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    for (GstElement* e : {source, demux, parse, decode, convert, sink}) {
        if (e == nullptr) return fail("a decoding element is missing");
        gst_bin_add(GST_BIN(pipeline), e);
    }
    g_object_set(source, "location", file.c_str(), nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", nullptr);
    // GRAY8 caps make videoconvert deliver one brightness byte a pixel. With sync off, frames come
    // as fast as they decode rather than at playback speed.
    g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
    gst_caps_unref(caps);
    // The demuxer has no output pads until it has read the file's header, so the chain is linked
    // in two halves and the callback below joins them.
    gst_element_link(source, demux);
    gst_element_link_many(parse, decode, convert, sink, nullptr);
    // Runs for each stream found. An audio pad does not fit the H.264 parser's caps, so its link
    // is refused and the parser stays free; once a video pad is linked, later pads are passed
    // over.
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         GstPad* sink_pad = gst_element_get_static_pad(GST_ELEMENT(data), "sink");
                         if (!gst_pad_is_linked(sink_pad)) gst_pad_link(pad, sink_pad);
                         gst_object_unref(sink_pad);
                     }),
                     parse);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<DecodedFrame> frames;
    std::string error;
    GstBus* bus = gst_element_get_bus(pipeline);
    for (;;) {
        // No deadline: the end of the stream or an error ends it, however
        // slowly a loaded machine decodes.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        // A null sample means either the end of the stream or 100 ms without a frame. The bus is
        // looked at only then, so frames already queued are taken before an error ends the loop.
        if (sample == nullptr) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
            if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                GError* e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                error = e != nullptr ? e->message : "decoding failed";
                if (e != nullptr) g_error_free(e);
                gst_message_unref(message);
                break;
            }
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        DecodedFrame frame;
        gst_structure_get_int(s, "width", &frame.width);
        gst_structure_get_int(s, "height", &frame.height);
        // Nanoseconds are cut to whole milliseconds: the second frame at 30 fps, at 33,333,333 ns,
        // becomes 33.
        frame.pts_ms = static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / GST_MSECOND);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // GStreamer pads GRAY8 rows to a multiple of four bytes: a width of 161 has a stride
            // of 164. The loop copies only the 161 and drops the padding.
            const int stride = (frame.width + 3) & ~3;
            for (int y = 0; y < frame.height; ++y) {
                frame.gray.insert(frame.gray.end(), map.data + y * stride, map.data + y * stride + frame.width);
            }
            gst_buffer_unmap(buffer, &map);
        }
        frames.push_back(std::move(frame));
        gst_sample_unref(sample);
    }
    gst_object_unref(bus);
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // An error discards the frames decoded before it, so a caller never mistakes a damaged file's
    // beginning for the whole.
    if (!error.empty()) return fail(error);
    if (frames.empty()) return fail("no frame decoded");
    return frames;
}

// The kinds of stream an MP4 file holds ("video", "audio"), in its order.
inline std::vector<std::string> stream_kinds(const fs::path& file) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, demux, nullptr);
    gst_element_link(source, demux);
    g_object_set(source, "location", file.c_str(), nullptr);
    struct Found {
        std::vector<std::string> kinds;
        bool done = false;
    } found;
    // Pad names look like "video_0" and "audio_0"; the part before the underscore is the kind. A
    // name without one is kept whole, since find then gives npos.
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         gchar* name = gst_pad_get_name(pad);
                         std::string kind(name);
                         g_free(name);
                         static_cast<Found*>(data)->kinds.push_back(kind.substr(0, kind.find('_')));
                     }),
                     &found);
    g_signal_connect(demux, "no-more-pads", G_CALLBACK(+[](GstElement*, gpointer data) {
                         static_cast<Found*>(data)->done = true;
                     }),
                     &found);
    // PAUSED is enough to make the demuxer read the header and announce its pads; nothing has to
    // be played.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{300};
    GstBus* bus = gst_element_get_bus(pipeline);
    while (!found.done && std::chrono::steady_clock::now() < deadline) {
        // Waiting up to 10 ms for an error also paces the loop. An error or the deadline ends the
        // search, and the kinds found so far are returned.
        if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_MSECOND, GST_MESSAGE_ERROR)) {
            gst_message_unref(m);
            break;
        }
    }
    gst_object_unref(bus);
    // Stops the streaming threads, so no callback writes to the local `found` while it is returned
    // and destroyed.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return found.kinds;
}

// The low 32 bits of the wall-clock milliseconds the test window painted
// into a frame (blocks of `block` pixels from the top left).
inline std::uint32_t painted_time(const DecodedFrame& frame, int block = 20) {
    // The grid is eight blocks by four, so the default block needs 160x80 pixels; a 160x90 window
    // just holds it. A smaller frame gives 0, the same value as an all-black grid.
    if (frame.width < 8 * block || frame.height < 4 * block) return 0;
    std::uint32_t value = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int column = bit % 8;
        const int row = bit / 8;
        // Samples the middle of a block, away from edges that compression and scaling blur: column
        // 7 is read at x = 150.
        const int x = column * block + block / 2;
        const int y = row * block + block / 2;
        const bool white = frame.gray[static_cast<std::size_t>(y * frame.width + x)] > 128;
        // The top left block is the highest bit and the bottom right the lowest, so a grid with
        // only its last block white reads as 1.
        value = (value << 1) | (white ? 1u : 0u);
    }
    return value;
}

// How far the painted time lies from `wall_ms` (negative: earlier).
inline std::int64_t painted_minus(const DecodedFrame& frame, std::int64_t wall_ms, int block = 20) {
    // Subtracting modulo 2^32 and then reading the result as signed survives the low 32 bits
    // wrapping: painted 5 against a wall value ending in 0xFFFFFFFB gives 10. It holds while the
    // two lie less than about 24 days apart.
    return static_cast<std::int32_t>(painted_time(frame, block) - static_cast<std::uint32_t>(wall_ms));
}

// A sound server of the test's own (PulseAudio on a private socket, with
// one silent output whose monitor the helper records); `running` is false
// where PulseAudio is not installed.
class TestSoundServer {
public:
    TestSoundServer() {
        const fs::path program = "/usr/bin/pulseaudio";
        if (!fs::exists(program)) return;
        socket_ = folder_.path() / "native";
        // This is the server's whole environment, not an addition to the inherited one, so the
        // user's own home, runtime and configuration folders are not used.
        std::vector<std::string> env = {"HOME=" + folder_.path().string(),
                                        "XDG_RUNTIME_DIR=" + folder_.path().string(),
                                        "XDG_CONFIG_HOME=" + folder_.path().string(), "PATH=/usr/bin:/bin"};
        // Staying in the foreground makes pid_ the server itself, which the destructor has to
        // stop. -n skips the default start-up script, leaving just the two modules loaded here,
        // and the idle time of -1 keeps the server up without clients.
        std::vector<std::string> args = {program.string(), "--daemonize=no", "-n", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--disable-shm=yes",
                                         "--load=module-null-sink sink_name=silence",
                                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{300};
        // The socket's appearance is the sign that clients can connect. A failed spawn skips the
        // wait.
        while (pid_ > 0 && !fs::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    }
    // Waits for the server to end before the members go, so folder_ is still there while the
    // server shuts down.
    ~TestSoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TestSoundServer(const TestSoundServer&) = delete;
    TestSoundServer& operator=(const TestSoundServer&) = delete;

    bool running() const { return pid_ > 0 && fs::exists(socket_); }
    std::string address() const { return "unix:" + socket_.string(); }

private:
    TempDir folder_;
    fs::path socket_;
    pid_t pid_ = -1;
};

// The helper program started by the test itself, on a channel the test
// holds: for what the program's transport never sends (lines that are not
// requests) and for the program's side going away (the channel closed).
class RawHelper {
public:
    explicit RawHelper(std::string token = "raw-token") : token_(std::move(token)) {
        int channel[2];
        int token_pipe[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
        if (::pipe2(token_pipe, O_CLOEXEC) != 0) return;
        ours_ = UniqueFd(channel[0]);
        // Numbers from 10 up keep both descriptors clear of the targets 3 and 4. If the token's
        // read end were itself 3, placing the channel there would overwrite it before it was
        // copied to 4.
        UniqueFd theirs(::fcntl(channel[1], F_DUPFD_CLOEXEC, 10));
        UniqueFd token_read(::fcntl(token_pipe[0], F_DUPFD_CLOEXEC, 10));
        ::close(channel[1]);
        ::close(token_pipe[0]);
        (void)write_all(token_pipe[1], token_ + "\n");
        ::close(token_pipe[1]);
        // The token already lies in the pipe and its write end is closed, so the helper reads the
        // line and then end of file.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
        posix_spawn_file_actions_adddup2(&actions, token_read.get(), 4);
        std::string program = kCaptureHelperProgram.string();
        std::string channel_arg = "--channel-fd=3";
        std::string token_arg = "--token-fd=4";
        char* argv[] = {program.data(), channel_arg.data(), token_arg.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RawHelper() {
        // Once wait_exit has reaped the helper, its number may belong to another process, so it
        // must not be signalled again.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    RawHelper(const RawHelper&) = delete;
    RawHelper& operator=(const RawHelper&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& token() const { return token_; }

    bool send(std::string_view line) { return write_all(ours_.get(), std::string(line) + "\n").has_value(); }

    // The next reply line; none when the helper closed the channel or said
    // nothing within `limit` (a limit only a hung helper reaches).
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds{300}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read can bring several lines or part of one. After "a\nb" this returns "a" and
            // keeps "b" for the next call, and a buffered line is returned even when no time is
            // left.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ours_.get(), POLLIN, 0};
            // A timeout and a signal's interruption both go back to the top, where the deadline
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(ours_.get(), buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Sends a request and reads its reply's payload the program's way.
    Result<capture::CaptureResponseV1> request(std::uint64_t id, const capture::CaptureRequestV1& request) {
        if (!send(capture::capture_request_line(id, request))) return fail("could not send");
        auto line = read_line();
        if (!line) return fail("no reply");
        BRX_TRY_ASSIGN(Json parsed, parse_json_strict(*line));
        BRX_TRY_ASSIGN(capture::RpcEnvelope envelope, capture::read_rpc_envelope(parsed));
        // Catches a reply that is out of step: one left over from request 3 fails request 4
        // instead of passing for its answer.
        if (envelope.id != id) return failf("reply {} to request {}", envelope.id, id);
        return capture::read_capture_response(envelope.payload);
    }

    void close_channel() { ours_.reset(); }

    // The helper's exit status once it ended (within `limit`, which only a
    // helper that does not end reaches); -1 when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds{300}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG gives 0 while the helper still runs. A status can be collected once only, so
            // a further call after success would run to its limit and return none.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return std::nullopt;
    }

private:
    std::string token_;
    UniqueFd ours_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

}  // namespace brindlex::test
