// A stand-in for the game's window: a top-level X11 window that paints the
// wall-clock time into every frame, for the capture helper's tests.
//
//   brindlex-capture-test-window [--size WxH] [--name NAME] [--class CLASS] [--no-pid]
//
// The process names itself NAME (default "Wow.exe", what the game client is
// called under Wine), sets _NET_WM_PID on its window unless --no-pid and
// WM_CLASS to CLASS (default "brindlex-test-window"). Every few milliseconds
// it repaints the window: black, with the low 32 bits of the Unix time in
// milliseconds as a strip of 32 blocks of 20x20 pixels at its top left
// (8 columns, 4 rows, most significant bit first; white is 1).
//
// It prints "window 0x{id}" once the window is mapped and painted, then
// takes commands on its standard input, one a line, answering each with
// "done": "resize W H", "unmap", "map", "quit". It ends at "quit" or when its
// standard input closes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kBlock = 20;
constexpr int kColumns = 8;
constexpr int kRows = 4;

std::uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

struct Canvas {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    XImage* image = nullptr;
    int width = 0;
    int height = 0;

    void make_image() {
        if (image != nullptr) XDestroyImage(image);  // frees the pixels too
        auto* pixels = static_cast<char*>(std::calloc(static_cast<std::size_t>(width) * height, 4));
        image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, pixels,
                             static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    }

    void paint() {
        const std::uint32_t value = static_cast<std::uint32_t>(wall_ms());
        auto* pixels = reinterpret_cast<std::uint32_t*>(image->data);
        const int stride = image->bytes_per_line / 4;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint32_t colour = 0x000000;
                const int column = x / kBlock;
                const int row = y / kBlock;
                if (column < kColumns && row < kRows) {
                    const int bit = 31 - (row * kColumns + column);
                    if ((value >> bit) & 1u) colour = 0xFFFFFF;
                } else if (row >= kRows) {
                    colour = 0x404040;
                }
                pixels[y * stride + x] = colour;
            }
        }
        // One request: the server never shows half of one time and half of another.
        XPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(display);
    }
};

std::string arg_value(int argc, char** argv, std::string_view name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return argv[i + 1];
    }
    return fallback;
}

bool has_flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        if (name == argv[i]) return true;
    }
    return false;
}

void answer(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string size = arg_value(argc, argv, "--size", "160x90");
    const std::string name = arg_value(argc, argv, "--name", "Wow.exe");
    const std::string window_class = arg_value(argc, argv, "--class", "brindlex-test-window");
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);

    Canvas canvas;
    if (std::sscanf(size.c_str(), "%dx%d", &canvas.width, &canvas.height) != 2) return 2;
    canvas.display = XOpenDisplay(nullptr);
    if (canvas.display == nullptr) return 3;
    Display* display = canvas.display;
    const int screen = DefaultScreen(display);
    canvas.window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(canvas.width),
                                        static_cast<unsigned>(canvas.height), 0, 0, 0);
    XStoreName(display, canvas.window, name.c_str());
    XClassHint hint;
    std::vector<char> class_text(window_class.begin(), window_class.end());
    class_text.push_back('\0');
    hint.res_name = class_text.data();
    hint.res_class = class_text.data();
    XSetClassHint(display, canvas.window, &hint);
    if (!has_flag(argc, argv, "--no-pid")) {
        const long pid = static_cast<long>(::getpid());
        XChangeProperty(display, canvas.window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSelectInput(display, canvas.window, StructureNotifyMask);
    canvas.gc = XCreateGC(display, canvas.window, 0, nullptr);
    canvas.make_image();
    XMapWindow(display, canvas.window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    canvas.paint();
    XSync(display, False);
    char id[64];
    std::snprintf(id, sizeof id, "window 0x%lx", canvas.window);
    answer(id);

    std::string pending;
    bool mapped = true;
    for (;;) {
        pollfd fds[1] = {{0, POLLIN, 0}};
        ::poll(fds, 1, 4);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[256];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                int w = 0;
                int h = 0;
                if (std::sscanf(line.c_str(), "resize %d %d", &w, &h) == 2) {
                    XResizeWindow(display, canvas.window, static_cast<unsigned>(w), static_cast<unsigned>(h));
                    canvas.width = w;
                    canvas.height = h;
                    canvas.make_image();
                } else if (line == "unmap") {
                    XUnmapWindow(display, canvas.window);
                    mapped = false;
                } else if (line == "map") {
                    XMapWindow(display, canvas.window);
                    mapped = true;
                } else if (line == "quit") {
                    XDestroyWindow(display, canvas.window);
                    XSync(display, False);
                    answer("done");
                    return 0;
                }
                XSync(display, False);
                answer("done");
            }
        }
        if (mapped) canvas.paint();
    }
    return 0;
}
