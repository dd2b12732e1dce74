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
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "capture/capture_launcher.hpp"
#include "capture/capture_transport.hpp"
#include "core/fs.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace brindlex::test {

namespace fs = std::filesystem;

inline const fs::path kCaptureHelperProgram = BRINDLEX_CAPTURE_HELPER;
inline const fs::path kTestWindowProgram = CAPTURE_TEST_WINDOW;

inline std::int64_t wall_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The test window, a child process: started with the given arguments under
// the process name `name`, answering "window 0x…" once painted and "done"
// after each command.
class TestWindow {
public:
    explicit TestWindow(std::vector<std::string> args = {}, std::string name = "Wow.exe") {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text = {name, "--name", name};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string program = kTestWindowProgram.string();
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = UniqueFd(in[1]);
        from_ = UniqueFd(out[0]);
        const std::string ready = read_line();
        if (ready.starts_with("window ")) id_ = std::stoul(ready.substr(7), nullptr, 16);
    }
    ~TestWindow() {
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
        const std::string text = line + "\n";
        if (::write(to_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return read_line() == "done";
    }

private:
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
    g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
    gst_caps_unref(caps);
    gst_element_link(source, demux);
    gst_element_link_many(parse, decode, convert, sink, nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         GstPad* sink_pad = gst_element_get_static_pad(GST_ELEMENT(data), "sink");
                         if (!gst_pad_is_linked(sink_pad)) gst_pad_link(pad, sink_pad);
                         gst_object_unref(sink_pad);
                     }),
                     parse);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<DecodedFrame> frames;
    std::string error;
    for (;;) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (sample == nullptr) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        DecodedFrame frame;
        gst_structure_get_int(s, "width", &frame.width);
        gst_structure_get_int(s, "height", &frame.height);
        frame.pts_ms = static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / GST_MSECOND);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const int stride = (frame.width + 3) & ~3;
            for (int y = 0; y < frame.height; ++y) {
                frame.gray.insert(frame.gray.end(), map.data + y * stride, map.data + y * stride + frame.width);
            }
            gst_buffer_unmap(buffer, &map);
        }
        frames.push_back(std::move(frame));
        gst_sample_unref(sample);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(message, &e, nullptr);
        error = e != nullptr ? e->message : "decoding failed";
        if (e != nullptr) g_error_free(e);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!error.empty()) return fail(error);
    if (frames.empty()) return fail("no frame decoded");
    return frames;
}

// The low 32 bits of the wall-clock milliseconds the test window painted
// into a frame (blocks of `block` pixels from the top left).
inline std::uint32_t painted_time(const DecodedFrame& frame, int block = 20) {
    std::uint32_t value = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int column = bit % 8;
        const int row = bit / 8;
        const int x = column * block + block / 2;
        const int y = row * block + block / 2;
        const bool white = frame.gray[static_cast<std::size_t>(y * frame.width + x)] > 128;
        value = (value << 1) | (white ? 1u : 0u);
    }
    return value;
}

// How far the painted time lies from `wall_ms` (negative: earlier).
inline std::int64_t painted_minus(const DecodedFrame& frame, std::int64_t wall_ms) {
    return static_cast<std::int32_t>(painted_time(frame) - static_cast<std::uint32_t>(wall_ms));
}

}  // namespace brindlex::test
