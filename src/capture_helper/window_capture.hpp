// The capture thread: it finds the game's window, follows it (resizes,
// unmapping and mapping, its end, a lost display) and reads its pixels at
// the frame rate through shared memory, handing each frame with the
// monotonic time at which it was read to the frame sink (the recording
// pipeline). While the window cannot be read (minimised, unmapped) it hands
// black filler frames, so the video keeps its clock and the gap is known.
//
// The window is redirected off screen (Composite) where the server offers
// it, so a window covering the game (the program's own overlay) is not in the
// picture. Frames are read into a small pool of shared-memory images; a frame
// holds its image until the pipeline is done with it, and a frame that finds
// no free image is dropped (the encoder is behind) and counted.
//
// Only this thread talks to the X server. What happens to the window reaches
// the event loop as `CaptureEvent`s through a queue with an event descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/game_window.hpp"
#include "core/fs.hpp"

namespace brindlex::capture_helper {

enum class PixelFormat : std::uint8_t { Bgrx, Rgbx };

// One frame: `size` bytes of `height` rows of `stride` bytes, 4 bytes a
// pixel. `keepalive` holds the memory; dropping the last copy frees it.
struct CapturedFrame {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    PixelFormat format = PixelFormat::Bgrx;
    std::int64_t mono_ns = 0;  // CLOCK_MONOTONIC when the read began
    bool filler = false;       // black: the window could not be read
    std::shared_ptr<const void> keepalive;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Takes the frame; false when it was not taken (the sink is not ready,
    // or it is behind and refused it).
    virtual bool deliver(CapturedFrame frame) = 0;
};

struct CaptureEvent {
    enum class Kind : std::uint8_t {
        WindowFound,      // `window` is the game's window now
        WindowResized,    // its new size
        Presentable,      // its pixels can be read again
        NotPresentable,   // they cannot (minimised, unmapped); filler frames follow
        WindowGone,       // it was destroyed, or the display went away
        NoDisplay,        // no X display could be opened ($DISPLAY unset or refused)
    };
    Kind kind = Kind::WindowFound;
    GameWindow window;
    std::int64_t mono_ns = 0;
    std::string detail;
};

// What the status reports, readable from any thread.
struct CaptureCounters {
    std::atomic<std::uint64_t> frames_captured{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    // The longest a read of the window's pixels took, in nanoseconds: the
    // capture's own latency, part of the tie's uncertainty.
    std::atomic<std::int64_t> max_read_ns{0};
};

// CLOCK_MONOTONIC in nanoseconds (the recording pipeline's clock).
std::int64_t monotonic_ns();

class WindowCapture {
public:
    WindowCapture();
    ~WindowCapture();
    WindowCapture(const WindowCapture&) = delete;
    WindowCapture& operator=(const WindowCapture&) = delete;

    // Starts the thread at `fps` frames a second (it looks for the window
    // first); a running thread only takes the new rate.
    void start(int fps);
    // Ends and joins the thread; the window and the display are let go.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Where frames go; null: nowhere (frames are not read).
    void set_sink(std::shared_ptr<FrameSink> sink);

    // Readable when events wait; `take_events` empties the queue.
    int event_fd() const { return event_fd_.get(); }
    std::vector<CaptureEvent> take_events();

    const CaptureCounters& counters() const { return counters_; }

    // The stalls that overlap [from, to] (monotonic): stretches between two
    // frames read from the window (fillers do not count) longer than one and
    // a half frame intervals, from the last ten minutes.
    std::vector<std::pair<std::int64_t, std::int64_t>> stalls_between(std::int64_t from, std::int64_t to) const;

private:
    void run(std::stop_token stop);
    void post(CaptureEvent event);
    bool wait(std::stop_token& stop, std::int64_t until_mono_ns, int x_fd);

    UniqueFd event_fd_;
    UniqueFd wake_fd_;
    std::atomic<int> fps_{30};
    mutable std::mutex mutex_;  // guards sink_, events_ and stalls_
    std::shared_ptr<FrameSink> sink_;
    std::vector<CaptureEvent> events_;
    std::deque<std::pair<std::int64_t, std::int64_t>> stalls_;
    CaptureCounters counters_;
    std::jthread thread_;
};

}  // namespace brindlex::capture_helper
