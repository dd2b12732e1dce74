/*
 * Follows one X11 window on a thread of its own and hands its pixels to the current sink at a
 * steady rate. `run` opens the display, searches for the window, then repeats a round of X events,
 * a read, a delivery and the next due time; any loss sends it back to searching. Reads use a pool
 * of shared-memory images, or `XGetImage` where there is none, and black frames fill in while the
 * window can't be read. Other threads reach it through the sink, the event list and the stall
 * list, all under `mutex_`, and through two eventfds: one announces events, the other wakes the
 * thread to stop.
 */
#include "capture_helper/window_capture.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/runtime.hpp"

// Xlib last, its macros after every header of ours (this file is compiled on
// its own, out of the unity batches).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#undef Status

namespace brindlex::capture_helper {
namespace {

constexpr std::string_view kTarget = "brindlex_capture::window";
// Frames in flight at most: read, converting, encoding, and one spare.
constexpr int kCaptureShmImages = 4;
constexpr std::int64_t kWindowSearchIntervalNs = 1'000'000'000;
constexpr std::int64_t kDisplayRetryIntervalNs = 2'000'000'000;
constexpr std::int64_t kViewableCheckIntervalNs = 250'000'000;
// Ten minutes: `stalls_between` finds nothing that ended longer ago than this before the latest
// stall.
constexpr std::int64_t kStallMemoryNs = 600'000'000'000;

// A slot must keep its address, because the XImage points at `info`; the pool therefore holds
// slots by pointer. `busy` is set by the capture thread and cleared by whichever thread drops the
// frame.
struct CaptureShmSlot {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    std::atomic<bool> busy{false};
};

// Shared-memory images of one size. The server side is detached by the
// capture thread (`detach`); the memory goes when the last frame holding an
// image of the pool is dropped, on whichever thread that happens.
class CaptureShmPool : public std::enable_shared_from_this<CaptureShmPool> {
public:
    // Returns null on any failure, and the caller then reads with `XGetImage` instead.
    static std::shared_ptr<CaptureShmPool> make(Display* display, Visual* visual, int depth, int width, int height) {
        auto pool = std::shared_ptr<CaptureShmPool>(new CaptureShmPool());
        X11ErrorTrap trap(display);
        for (int i = 0; i < kCaptureShmImages; ++i) {
            auto slot = std::make_unique<CaptureShmSlot>();
            slot->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &slot->info,
                                          static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (slot->image == nullptr) return nullptr;
            // The row length comes from Xlib, which may pad rows. At 1920x1080 with 32 bits it is
            // 7680 x 1080 = 8,294,400 bytes per image.
            const std::size_t bytes = static_cast<std::size_t>(slot->image->bytes_per_line) * slot->image->height;
            slot->info.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (slot->info.shmid < 0) {
                // The slot isn't in the pool yet, so the pool's destructor would not free this
                // image.
                release_image(*slot);
                return nullptr;
            }
            // Attached before the segment is marked for removal: a marked segment with nobody
            // attached would vanish at once.
            void* address = ::shmat(slot->info.shmid, nullptr, 0);
            ::shmctl(slot->info.shmid, IPC_RMID, nullptr);  // gone once both sides let go
            // `shmat` reports failure as -1, not as null.
            if (address == reinterpret_cast<void*>(-1)) {
                release_image(*slot);
                return nullptr;
            }
            slot->info.shmaddr = static_cast<char*>(address);
            slot->image->data = slot->info.shmaddr;
            // The server writes the pixels into this memory, so it needs write access.
            slot->info.readOnly = False;
            // Linux still lets the server attach a segment that is already marked for removal.
            const bool attached = XShmAttach(display, &slot->info) != 0;
            // Stored before the result is checked, so that the pool's destructor unmaps the memory
            // and frees the image if attaching failed.
            pool->slots_.push_back(std::move(slot));
            if (!attached) return nullptr;
        }
        // Set before the error check, because `detach` returns early without it.
        pool->attached_ = true;
        // The server's refusal of an attach arrives later as an X error, so the return value of
        // `XShmAttach` alone doesn't prove that the server can reach the memory.
        if (trap.error() != 0) {
            pool->detach(display);
            return nullptr;
        }
        return pool;
    }

    // May run on an encoder thread, so it makes no request to the X server: unmapping and
    // `XDestroyImage` are local work.
    ~CaptureShmPool() {
        for (auto& slot : slots_) {
            if (slot->info.shmaddr != nullptr) ::shmdt(slot->info.shmaddr);
            release_image(*slot);
        }
    }

    // Frames in flight stay readable afterwards, since only the server's side is let go and our
    // mapping remains. Repeated calls do nothing.
    void detach(Display* display) {
        if (!attached_) return;
        attached_ = false;
        // A server that is gone has dropped its attachments itself, and requests on a dead
        // connection must not be made.
        if (x11_connection_lost(display)) return;
        for (auto& slot : slots_) XShmDetach(display, &slot->info);
        XSync(display, False);
    }

    // A free image, or -1 when every one is still held by a frame.
    int acquire() {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            bool expected = false;
            // Test and claim are one atomic step, as another thread may be giving images back at
            // the same moment.
            if (slots_[i]->busy.compare_exchange_strong(expected, true)) return static_cast<int>(i);
        }
        return -1;
    }
    void give_back(int index) { slots_[static_cast<std::size_t>(index)]->busy.store(false); }
    XImage* image(int index) const { return slots_[static_cast<std::size_t>(index)]->image; }

    // What a frame holds: the pool, and the image back when it is dropped.
    std::shared_ptr<const void> hold(int index) {
        auto pool = shared_from_this();
        // The pointer's value is never read as data; what counts is that it isn't null and that
        // its deleter frees the slot. The deleter holds the pool, so the memory outlives a resize
        // or a closed window for as long as a frame needs it.
        return std::shared_ptr<const void>(pool.get(), [pool, index](const void*) { pool->give_back(index); });
    }

private:
    CaptureShmPool() = default;

    static void release_image(CaptureShmSlot& slot) {
        if (slot.image == nullptr) return;
        // The pixels are the shared memory and the segment record is ours:
        // XDestroyImage frees neither.
        slot.image->data = nullptr;
        slot.image->obdata = nullptr;
        XDestroyImage(slot.image);
        slot.image = nullptr;
    }

    std::vector<std::unique_ptr<CaptureShmSlot>> slots_;
    bool attached_ = false;
};

// The masks describe a 32-bit value: with red at 0xff0000 a little-endian machine stores blue,
// green, red and a spare byte, hence Bgrx. Other layouts give none, and the window is then
// recorded as black frames.
std::optional<PixelFormat> pixel_format_of(const Visual* visual, int bits_per_pixel) {
    if (visual == nullptr || bits_per_pixel != 32) return std::nullopt;
    if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
        return PixelFormat::Bgrx;
    }
    if (visual->red_mask == 0xff && visual->green_mask == 0xff00 && visual->blue_mask == 0xff0000) {
        return PixelFormat::Rgbx;
    }
    return std::nullopt;
}

// The window being followed, with what reading it needs.
struct FollowedWindow {
    GameWindow window;
    Visual* visual = nullptr;
    int depth = 0;
    int width = 0;
    int height = 0;
    // Kept equal to `window.viewable`, the copy that goes out with events.
    bool viewable = false;
    std::optional<PixelFormat> format;
    std::shared_ptr<CaptureShmPool> pool;  // none: read with XGetImage
    // One zeroed picture shared by the filler frames. A resize makes a new one instead of changing
    // it, since fillers still being encoded refer to the old.
    std::shared_ptr<std::vector<std::uint8_t>> black;
};

}  // namespace

// The recording pipeline runs on this same clock, which is what lets it subtract its base time
// from a frame's time.
std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Both descriptors are non-blocking, so draining one that holds nothing returns at once.
WindowCapture::WindowCapture()
    : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WindowCapture::~WindowCapture() { stop(); }

void WindowCapture::start(int fps) {
    // The lower bound also protects the division that yields the frame interval. Calling `start`
    // on a running capture changes only the rate, which the loop picks up on its next round.
    fps_.store(std::clamp(fps, 1, 240));
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void WindowCapture::stop() {
    if (!thread_.joinable()) return;
    // The request comes before the wake-up. The other way round, the thread could wake, see no
    // request and go back to sleep.
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
    // Drained after the join: a leftover wake-up would make the waits of a restarted thread return
    // immediately.
    std::uint64_t drained = 0;
    (void)::read(wake_fd_.get(), &drained, sizeof drained);
}

// The old sink may still receive one frame after this returns, because the capture thread calls
// its own copy outside the lock. A sink must be able to refuse late frames, as the pipeline does
// once it no longer accepts.
void WindowCapture::set_sink(std::shared_ptr<FrameSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

std::vector<CaptureEvent> WindowCapture::take_events() {
    // The signal is cleared before the list is taken. In the reverse order an event posted in
    // between would lose its signal and lie unnoticed; this way the worst case is a wake-up with
    // an empty list.
    std::uint64_t drained = 0;
    (void)::read(event_fd_.get(), &drained, sizeof drained);
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

std::vector<std::pair<std::int64_t, std::int64_t>> WindowCapture::stalls_between(std::int64_t from,
                                                                                 std::int64_t to) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& stall : stalls_) {
        // Both ends are inclusive and the pairs are returned unclipped. For 10 to 20, a stall from
        // 8 to 10 counts and one from 21 to 25 does not.
        if (stall.second >= from && stall.first <= to) out.push_back(stall);
    }
    return out;
}

// The event is in the list before the descriptor is signalled, so whoever wakes finds it.
void WindowCapture::post(CaptureEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    (void)::write(event_fd_.get(), &one, sizeof one);
}

// False means stop. True means only that it is worth looking again: the time may have come, or X
// traffic or a wake-up cut the wait short, so callers check the clock themselves.
bool WindowCapture::wait(std::stop_token& stop, std::int64_t until_mono_ns, int x_fd) {
    if (stop.stop_requested()) return false;
    const std::int64_t left_ns = until_mono_ns - monotonic_ns();
    if (left_ns <= 0) return true;
    // Without a display `x_fd` is -1 and only the first entry is polled.
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {x_fd, POLLIN, 0}};
    // `ppoll` takes nanoseconds; an interval of 16,666,666 ns at 60 fps would not fit `poll`'s
    // whole milliseconds.
    timespec timeout{left_ns / 1'000'000'000, left_ns % 1'000'000'000};
    ::ppoll(fds, x_fd >= 0 ? 2 : 1, &timeout, nullptr);
    return !stop.stop_requested();
}

void WindowCapture::run(std::stop_token stop) {
    set_current_thread_name("capture-window");
    // The display is opened, used and closed on this thread alone.
    Display* display = nullptr;
    bool told_no_display = false;
    std::optional<FollowedWindow> followed;
    const bool shm_allowed = true;
    bool have_shm = false;
    bool have_composite = false;
    std::int64_t next_frame_ns = 0;
    std::int64_t next_search_ns = 0;
    std::int64_t next_viewable_check_ns = 0;

    // The pool is detached and the event posted before the reset, as both need the followed
    // window. Frames still being encoded keep the pool's memory.
    const auto let_go = [&](std::string detail, bool post_gone) {
        if (followed) {
            if (followed->pool && display != nullptr) followed->pool->detach(display);
            if (post_gone) post({CaptureEvent::Kind::WindowGone, followed->window, monotonic_ns(), std::move(detail)});
            followed.reset();
        }
    };
    const auto close_display = [&] {
        // Comes first, while `display` is still set, so that the pool can be detached from it.
        let_go("the display closed", true);
        close_x11_display(display);
        display = nullptr;
    };
    // Sizes the reading of the followed window for its current geometry.
    const auto prepare_reading = [&] {
        // Run at first sight and after each resize, because shared images have a fixed size.
        // Images of the old size live on until their frames are dropped.
        FollowedWindow& f = *followed;
        if (f.pool) f.pool->detach(display);
        f.pool.reset();
        f.format.reset();
        if (have_shm && shm_allowed) f.pool = CaptureShmPool::make(display, f.visual, f.depth, f.width, f.height);
        // Without a pool 32 bits are assumed here, and `read_frame` checks the real depth of each
        // image it gets.
        const int bits = f.pool ? f.pool->image(0)->bits_per_pixel : 32;
        f.format = pixel_format_of(f.visual, bits);
        if (f.pool && !f.format) f.pool.reset();
        f.black = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(f.width) * f.height * 4, 0);
    };
    const auto follow = [&](const GameWindow& window) -> bool {
        X11ErrorTrap trap(display);
        XWindowAttributes attributes;
        // The window may vanish between being found and being asked about; the trap turns the X
        // error into a plain false.
        if (XGetWindowAttributes(display, window.id, &attributes) == 0 || trap.error() != 0) return false;
        // This mask brings the resize, map, unmap and destroy events that `handle_x_events` acts
        // on.
        XSelectInput(display, window.id, StructureNotifyMask);
        // Redirected, the window is drawn to storage of its own, so parts covered by other windows
        // can still be read. Automatic leaves it to the server to show it on screen as before.
        if (have_composite) XCompositeRedirectWindow(display, window.id, CompositeRedirectAutomatic);
        // Checked before `followed` is filled, so a failure leaves nothing half followed.
        if (trap.error() != 0) return false;
        followed.emplace();
        followed->window = window;
        followed->visual = attributes.visual;
        followed->depth = attributes.depth;
        followed->width = attributes.width;
        followed->height = attributes.height;
        followed->viewable = attributes.map_state == IsViewable;
        followed->window.width = static_cast<std::uint32_t>(attributes.width);
        followed->window.height = static_cast<std::uint32_t>(attributes.height);
        followed->window.viewable = followed->viewable;
        prepare_reading();
        if (!followed->format) {
            BRX_WARN(kTarget, "the game window's pixel format ({} bits deep) cannot be recorded", attributes.depth);
        }
        return true;
    };
    const auto deliver = [&](CapturedFrame frame) -> bool {
        std::shared_ptr<FrameSink> sink;
        {
            std::lock_guard lock(mutex_);
            // The sink is copied under the lock and called outside it: a push can take time, and
            // the copy keeps the sink alive if it is replaced meanwhile.
            sink = sink_;
        }
        return sink && sink->deliver(std::move(frame));
    };
    const auto sink_present = [&] {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    };
    // Reads one frame of the followed window; false when the window could not be read.
    const auto read_frame = [&](std::int64_t& read_ns) -> std::optional<CapturedFrame> {
        // There are three outcomes: none when the window couldn't be read, a frame without
        // keepalive when the images are all in use, and a full frame. The caller must have checked
        // that a window is followed and its format is known.
        FollowedWindow& f = *followed;
        CapturedFrame frame;
        frame.width = f.width;
        frame.height = f.height;
        frame.format = *f.format;
        if (f.pool) {
            const int index = f.pool->acquire();
            if (index < 0) return CapturedFrame{};  // no free image: dropped
            XImage* image = f.pool->image(index);
            X11ErrorTrap trap(display);
            // The frame carries the time just before the read, not the time it was delivered.
            const std::int64_t begin = monotonic_ns();
            const bool got = XShmGetImage(display, f.window.id, image, 0, 0, AllPlanes) != 0;
            read_ns = monotonic_ns() - begin;
            // Reading a window that is unmapped or has just shrunk raises an X error, which the
            // trap catches.
            if (!got || trap.error() != 0) {
                // No keepalive exists yet, so the image has to be returned by hand.
                f.pool->give_back(index);
                return std::nullopt;
            }
            frame.mono_ns = begin;
            frame.data = reinterpret_cast<const std::uint8_t*>(image->data);
            frame.stride = image->bytes_per_line;
            frame.size = static_cast<std::size_t>(image->bytes_per_line) * image->height;
            frame.keepalive = f.pool->hold(index);
            return frame;
        }
        X11ErrorTrap trap(display);
        const std::int64_t begin = monotonic_ns();
        XImage* image = XGetImage(display, f.window.id, 0, 0, static_cast<unsigned>(f.width),
                                  static_cast<unsigned>(f.height), AllPlanes, ZPixmap);
        read_ns = monotonic_ns() - begin;
        if (image == nullptr || trap.error() != 0 || image->bits_per_pixel != 32) {
            if (image != nullptr) XDestroyImage(image);
            return std::nullopt;
        }
        frame.mono_ns = begin;
        frame.data = reinterpret_cast<const std::uint8_t*>(image->data);
        frame.stride = image->bytes_per_line;
        frame.size = static_cast<std::size_t>(image->bytes_per_line) * image->height;
        // The image and its pixels belong to the frame now and are freed with its last holder.
        frame.keepalive = std::shared_ptr<const void>(image, [](const void* p) {
            XDestroyImage(static_cast<XImage*>(const_cast<void*>(p)));
        });
        return frame;
    };
    const auto note_read_time = [&](std::int64_t read_ns) {
        std::int64_t seen = counters_.max_read_ns.load();
        // Raises the stored maximum without a lock: a failed exchange reloads `seen`, and the loop
        // ends once the stored value is at least ours.
        while (read_ns > seen && !counters_.max_read_ns.compare_exchange_weak(seen, read_ns)) {
        }
    };
    std::int64_t last_frame_ns = 0;
    const auto note_frame = [&](std::int64_t at, std::int64_t interval) {
        // More than one and a half intervals between delivered frames is a stall: at 30 fps, over
        // 49,999,999 ns. Black fillers don't pass through here, so a spell of them shows up as one
        // stall when real frames resume.
        if (last_frame_ns != 0 && at - last_frame_ns > interval + interval / 2) {
            std::lock_guard lock(mutex_);
            stalls_.emplace_back(last_frame_ns, at);
            // Oldest entries go first, by age and by a cap of 4096 that bounds the memory on a
            // machine that stalls constantly.
            while (!stalls_.empty() && (stalls_.front().second < at - kStallMemoryNs || stalls_.size() > 4096)) {
                stalls_.pop_front();
            }
        }
        last_frame_ns = at;
    };
    const auto set_viewable = [&](bool viewable, std::string detail) {
        // Only a change is posted, so repeated failed reads don't flood the event list.
        if (followed->viewable == viewable) return;
        followed->viewable = viewable;
        followed->window.viewable = viewable;
        post({viewable ? CaptureEvent::Kind::Presentable : CaptureEvent::Kind::NotPresentable, followed->window,
              monotonic_ns(), std::move(detail)});
    };
    const auto handle_x_events = [&] {
        while (display != nullptr && !x11_connection_lost(display) && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Events for a window no longer followed are taken off the queue and ignored. The test
            // for `followed` also covers a destroy event handled earlier in this same loop.
            if (!followed || event.xany.window != followed->window.id) continue;
            switch (event.type) {
                case ConfigureNotify:
                    // X sends this event for moves too, and only a new size calls for new images.
                    if (event.xconfigure.width != followed->width || event.xconfigure.height != followed->height) {
                        followed->width = event.xconfigure.width;
                        followed->height = event.xconfigure.height;
                        followed->window.width = static_cast<std::uint32_t>(followed->width);
                        followed->window.height = static_cast<std::uint32_t>(followed->height);
                        prepare_reading();
                        post({CaptureEvent::Kind::WindowResized, followed->window, monotonic_ns(), {}});
                    }
                    break;
                case UnmapNotify: set_viewable(false, "the game window was minimised or hidden"); break;
                case MapNotify: set_viewable(true, {}); break;
                case DestroyNotify: let_go("the game window closed", true); break;
                default: break;
            }
        }
        // This may leave neither display nor window, so callers test `followed` again afterwards.
        if (display != nullptr && x11_connection_lost(display)) close_display();
    };

    while (!stop.stop_requested()) {
        const std::int64_t now = monotonic_ns();
        if (display == nullptr) {
            if (now < next_search_ns) {
                wait(stop, next_search_ns, -1);
                continue;
            }
            display = open_x11_display();
            if (display == nullptr) {
                // Told once per outage, not at each retry two seconds apart.
                if (!told_no_display) {
                    CaptureEvent event;
                    event.kind = CaptureEvent::Kind::NoDisplay;
                    event.mono_ns = now;
                    event.detail = "no X display could be opened";
                    post(std::move(event));
                }
                told_no_display = true;
                next_search_ns = now + kDisplayRetryIntervalNs;
                continue;
            }
            told_no_display = false;
            int opcode = 0;
            int event_base = 0;
            int error_base = 0;
            // Asked anew for each connection, since another server may offer other extensions.
            have_shm = XShmQueryExtension(display) != 0;
            have_composite = XQueryExtension(display, "Composite", &opcode, &event_base, &error_base) != 0;
            next_search_ns = now;
        }
        if (!followed) {
            if (now < next_search_ns) {
                // Waiting on the connection as well means its events must be read right after;
                // left unread, they would keep the descriptor readable and turn this wait into a
                // busy loop.
                wait(stop, next_search_ns, ConnectionNumber(display));
                handle_x_events();
                continue;
            }
            // Set before the search, so a search that finds nothing, or a window that can't be
            // followed, is tried again after a second.
            next_search_ns = now + kWindowSearchIntervalNs;
            const auto window = find_game_window(display);
            if (x11_connection_lost(display)) {
                close_display();
                continue;
            }
            if (!window || !follow(*window)) continue;
            BRX_INFO(kTarget, "recording the window of {} ({}x{})", followed->window.process_name, followed->width,
                     followed->height);
            post({CaptureEvent::Kind::WindowFound, followed->window, monotonic_ns(), {}});
            next_frame_ns = monotonic_ns();
            continue;
        }

        // Events come before the read, so a resize has its new images and a closed window is
        // already let go.
        handle_x_events();
        if (!followed) continue;
        // Worked out each round, so a new rate takes effect without a restart.
        const std::int64_t interval = 1'000'000'000 / fps_.load();
        if (monotonic_ns() < next_frame_ns) {
            wait(stop, next_frame_ns, ConnectionNumber(display));
            continue;
        }
        // Drops are counted only while there is a sink; without one, a refused frame is no loss.
        const bool recording = sink_present();
        if (!followed->viewable && monotonic_ns() >= next_viewable_check_ns) {
            // A read that failed (a resize under way) leaves no event behind:
            // the window is looked at again now and then.
            next_viewable_check_ns = monotonic_ns() + kViewableCheckIntervalNs;
            X11ErrorTrap trap(display);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, followed->window.id, &attributes) != 0 && trap.error() == 0 &&
                attributes.map_state == IsViewable) {
                set_viewable(true, {});
            }
        }
        if (followed->viewable && followed->format) {
            std::int64_t read_ns = 0;
            auto frame = read_frame(read_ns);
            if (!frame) {
                // Unmapped between our looks, or gone: the events tell which.
                set_viewable(false, "the game window could not be read");
            } else if (frame->keepalive == nullptr) {
                if (recording) counters_.frames_dropped.fetch_add(1);
            } else {
                note_read_time(read_ns);
                // Kept aside because the frame is moved away in the next step.
                const std::int64_t read_at = frame->mono_ns;
                if (deliver(std::move(*frame))) {
                    counters_.frames_captured.fetch_add(1);
                    note_frame(read_at, interval);
                } else if (recording) {
                    counters_.frames_dropped.fetch_add(1);
                }
            }
        }
        // A read that failed just above has already marked the window as not viewable, so its
        // place is filled in this same round and the video keeps running.
        if (followed && (!followed->viewable || !followed->format) && recording) {
            CapturedFrame filler;
            filler.data = followed->black->data();
            filler.size = followed->black->size();
            filler.width = followed->width;
            filler.height = followed->height;
            filler.stride = followed->width * 4;
            filler.mono_ns = monotonic_ns();
            filler.filler = true;
            filler.keepalive = followed->black;
            (void)deliver(std::move(filler));
        }
        // The next frame is due one interval later; a thread that fell more
        // than an interval behind skips the frames it missed (counted).
        next_frame_ns += interval;
        const std::int64_t after = monotonic_ns();
        if (after > next_frame_ns + interval) {
            if (recording) {
                counters_.frames_dropped.fetch_add(static_cast<std::uint64_t>((after - next_frame_ns) / interval));
            }
            // Lands on the old grid again. With an interval of 10, a frame due at 100 and the
            // clock at 135, three frames are counted as dropped and the next is due at 135 + 10 -
            // 5 = 140.
            next_frame_ns = after + interval - (after - next_frame_ns) % interval;
        }
    }
    // Stopping is no loss of the window, so no event is posted. The pool must be detached before
    // the display closes.
    let_go({}, false);
    close_x11_display(display);
}

}  // namespace brindlex::capture_helper
