/*
 * Finds the game's window among those of an X display and keeps Xlib's error reports from ending
 * the process. list_window_candidates collects what windows say of themselves, choose_game_window
 * ranks them without touching X, and find_game_window joins the two. Errors reach process-wide
 * handlers that only count them, and an X11ErrorTrap compares the count before and after a group
 * of requests. Broken connections are remembered in a shared set that the traps and
 * close_x11_display consult. install_x11_error_handlers has to run before any of this, since
 * Xlib's default handler exits on an error.
 */
#include "capture_helper/game_window.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "core/fs.hpp"
#include "core/game_process_name.hpp"
#include "core/log.hpp"

// Xlib last, its macros after every header of ours (this file is compiled on
// its own, out of the unity batches).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace brindlex::capture_helper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_capture::window";
// /proc files read for a process's names are short.
constexpr std::uint64_t kGameWindowProcReadBytes = 64 * 1024;

// Shared by all displays and threads, because Xlib has one error handler for the process. The
// count only grows; traps compare it and never reset it.
std::atomic<std::uint64_t> g_x11_error_count{0};
std::atomic<int> g_x11_last_error{0};

std::mutex& lost_displays_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Read and changed only with lost_displays_mutex held.
std::set<Display*>& lost_displays() {
    static std::set<Display*> displays;
    return displays;
}

int count_x11_error(Display*, XErrorEvent* event) {
    // Stored before the count rises, so that whoever sees the new count also finds a code for it.
    g_x11_last_error.store(event->error_code);
    g_x11_error_count.fetch_add(1);
    return 0;
}

// Returning is not enough to survive a broken connection: Xlib then calls the display's exit
// handler, which by default ends the process. open_x11_display replaces that one.
int quiet_x11_io_error(Display*) { return 0; }

void mark_x11_connection_lost(Display* display, void*) { note_x11_connection_lost(display); }

// Splits at both kinds of slash, since a Wine process may carry a Windows path: "C:\Games\a.exe"
// gives "a.exe". A path without a slash comes back whole, one ending in a slash gives an empty
// name.
std::string last_path_piece(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Trailing newlines and NULs go first, as comm ends in a newline and would otherwise match nothing
// and escape the duplicate test. Empty and repeated names are dropped.
void add_process_name(std::vector<std::string>& names, std::string name) {
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(std::move(name));
}

// The first match in list order wins; `matched` is left untouched when there is none.
bool names_a_game(const std::vector<std::string>& names, std::string* matched) {
    for (const auto& name : names) {
        if (is_game_process_name(name)) {
            if (matched != nullptr) *matched = name;
            return true;
        }
    }
    return false;
}

// Up to `most` items of a 32-bit property of `type` on a window; none when
// it is missing or of another type.
std::vector<unsigned long> window_property(Display* display, Window window, Atom property, Atom type, long most) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, property, 0, most, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && actual == type && format == 32) {
        // Xlib hands over 32-bit items as unsigned long, 8 bytes each on 64-bit Linux. Reading
        // them as 32-bit integers would give wrong values.
        const auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
    }
    // Freed on every path, also when the type or format did not fit.
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<std::uint32_t> window_pid(Display* display, Window window, Atom pid_atom) {
    const auto pid = window_property(display, window, pid_atom, XA_CARDINAL, 1);
    if (pid.size() != 1) return std::nullopt;
    return static_cast<std::uint32_t>(pid[0]);
}

std::vector<Window> client_list(Display* display, Window root) {
    const Atom list_atom = XInternAtom(display, "_NET_CLIENT_LIST", True);
    // The atom is looked up without creating it; if it does not exist, no client or window manager
    // has used it on this server, and the list is empty.
    if (list_atom == None) return {};
    const auto ids = window_property(display, root, list_atom, XA_WINDOW, 65536);
    return std::vector<Window>(ids.begin(), ids.end());
}

// Direct children only; deeper levels need another call.
std::vector<Window> child_windows(Display* display, Window parent) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) != 0 && children != nullptr) {
        out.assign(children, children + count);
    }
    if (children != nullptr) XFree(children);
    return out;
}

// Fills what the window says of itself; false when it vanished meanwhile.
bool describe_window(Display* display, Window window, Atom pid_atom, WindowCandidate& out) {
    // Asked first, as a window that is already gone fails here. One that vanishes during the later
    // requests is caught by the caller's trap.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    out.id = window;
    out.width = static_cast<std::uint32_t>(std::max(attributes.width, 0));
    out.height = static_cast<std::uint32_t>(std::max(attributes.height, 0));
    out.viewable = attributes.map_state == IsViewable;
    out.input_only = attributes.c_class == InputOnly;
    if (auto pid = window_pid(display, window, pid_atom)) {
        out.pid = *pid;
        out.pid_names = process_names(*pid);
    }
    // Starts as null so that the frees below touch only what Xlib filled in.
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, window, &hint) != 0) {
        if (hint.res_name != nullptr) out.class_name = hint.res_name;
        if (hint.res_class != nullptr) out.class_class = hint.res_class;
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return true;
}

}  // namespace

// A window whose process has a game's name outranks one that only has a fitting class, even if the
// former is hidden or smaller. Within a rank a viewable window wins, then the larger, then the
// higher id: a viewable 800x600 beats a hidden 1920x1080. The id settles the last tie, so the
// result does not depend on the order of the candidates.
std::optional<GameWindow> choose_game_window(const std::vector<WindowCandidate>& candidates) {
    std::optional<GameWindow> best;
    int best_rank = -1;
    for (const auto& c : candidates) {
        if (c.input_only || c.width < kMinGameWindowSide || c.height < kMinGameWindowSide) continue;
        GameWindow window;
        int rank = 0;
        if (c.pid != 0 && names_a_game(c.pid_names, &window.process_name)) {
            rank = 2;
            window.pid = c.pid;
        } else if (is_game_process_name(c.class_name) || is_game_process_name(c.class_class)) {
            rank = 1;
            window.process_name = is_game_process_name(c.class_class) ? c.class_class : c.class_name;
        } else {
            continue;
        }
        window.id = c.id;
        window.width = c.width;
        window.height = c.height;
        window.viewable = c.viewable;
        // Widened to 64 bits before multiplying; 65,536 by 65,536 would come out as 0 in 32 bits.
        const auto area = [](const GameWindow& w) { return std::uint64_t{w.width} * w.height; };
        const bool better =
            !best || rank > best_rank ||
            (rank == best_rank &&
             std::tuple(window.viewable, area(window), window.id) > std::tuple(best->viewable, area(*best), best->id));
        if (better) {
            best = std::move(window);
            best_rank = rank;
        }
    }
    return best;
}

// Gathers names from three places because each can fall short: the kernel cuts comm to 15
// characters, and the exe link may be unreadable. What cannot be read is skipped, so a process
// that has ended gives an empty list, not an error.
std::vector<std::string> process_names(std::uint32_t pid, const fs::path& proc) {
    std::vector<std::string> names;
    if (pid == 0) return names;
    const fs::path dir = proc / std::to_string(pid);
    if (auto comm = read_file(dir / "comm", kGameWindowProcReadBytes)) add_process_name(names, *comm);
    if (auto cmdline = read_file(dir / "cmdline", kGameWindowProcReadBytes)) {
        // Arguments are separated by NULs, so only the program's own path is kept.
        add_process_name(names, last_path_piece(cmdline->substr(0, cmdline->find('\0'))));
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) add_process_name(names, exe.filename().string());
    return names;
}

// Starts with the window manager's list, then adds the root's children, which also covers windows
// the manager does not list. Each id is tried once, even if it was dropped the first time.
std::vector<WindowCandidate> list_window_candidates(Display* display) {
    std::vector<WindowCandidate> out;
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    std::set<Window> seen;
    const auto add = [&](Window window) -> const WindowCandidate* {
        if (!seen.insert(window).second) return nullptr;
        WindowCandidate candidate;
        // One trap for each window, so an error costs only that window and a half-described one is
        // never added.
        X11ErrorTrap trap(display);
        const bool described = describe_window(display, window, pid_atom, candidate);
        if (!described || trap.error() != 0) return nullptr;
        out.push_back(std::move(candidate));
        // Points into the vector and is valid only until the next add, which may move the
        // elements.
        return &out.back();
    };
    for (Window window : client_list(display, root)) add(window);
    for (Window child : child_windows(display, root)) {
        const WindowCandidate* candidate = add(child);
        // A child with neither process nor class may be a window manager's frame around the real
        // window, so its children are tried as well. The candidate is read here, before those
        // additions can invalidate it.
        if (candidate == nullptr || candidate->pid != 0 || !candidate->class_name.empty() ||
            !candidate->class_class.empty()) {
            continue;
        }
        X11ErrorTrap trap(display);
        const auto grandchildren = child_windows(display, child);
        if (trap.error() != 0) continue;
        for (Window inner : grandchildren) add(inner);
    }
    return out;
}

std::optional<GameWindow> find_game_window(Display* display) {
    auto window = choose_game_window(list_window_candidates(display));
    if (window) {
        BRX_DEBUG(kTarget, "game window 0x{:x} of {} ({}), {}x{}", window->id, window->process_name, window->pid,
                  window->width, window->height);
    }
    return window;
}

void install_x11_error_handlers() {
    XSetErrorHandler(&count_x11_error);
    XSetIOErrorHandler(&quiet_x11_io_error);
}

Display* open_x11_display() {
    Display* display = XOpenDisplay(nullptr);
    // Set for each connection separately, so a display opened elsewhere does not get this
    // protection. Once it is set, a lost connection is recorded and the Xlib call returns.
    if (display != nullptr) XSetIOErrorExitHandler(display, &mark_x11_connection_lost, nullptr);
    return display;
}

void close_x11_display(Display* display) {
    if (display == nullptr) return;
    // XCloseDisplay still talks to the server, so it is skipped on a lost connection.
    if (!x11_connection_lost(display)) XCloseDisplay(display);
    // Closing may itself discover the loss and record it. An entry left behind would make a later
    // display at the same address look lost.
    forget_x11_display(display);
}

bool x11_connection_lost(Display* display) {
    std::lock_guard lock(lost_displays_mutex());
    return lost_displays().count(display) != 0;
}

void note_x11_connection_lost(Display* display) {
    std::lock_guard lock(lost_displays_mutex());
    lost_displays().insert(display);
}

void forget_x11_display(Display* display) {
    std::lock_guard lock(lost_displays_mutex());
    lost_displays().erase(display);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), start_(g_x11_error_count.load()) {}

int X11ErrorTrap::error() {
    // Requests are buffered and their errors arrive later; without this round trip an error from
    // the last one would be missed. It is left out when the connection is already gone.
    if (!x11_connection_lost(display_)) XSync(display_, False);
    // Asked again because the sync may be what reveals the loss. The code serves as a nonzero
    // answer, so callers treat it like any other error.
    if (x11_connection_lost(display_)) return BadImplementation;
    // Gives the latest code, not the first, and counts errors from any display in the process
    // since the trap was made.
    return g_x11_error_count.load() != start_ ? g_x11_last_error.load() : 0;
}

}  // namespace brindlex::capture_helper
