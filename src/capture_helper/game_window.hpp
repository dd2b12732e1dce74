// Finding the game's window on the X server. Wine and Proton draw the game
// as a top-level X11 window (through XWayland on a Wayland session) and set
// _NET_WM_PID on it; its WM_CLASS carries the executable's name too. The
// game's window is the top-level window whose _NET_WM_PID is a running game
// client (a process one of whose names is a game process name) or, failing
// that, whose class names one (a client in a process namespace of its own
// sets a process id that means nothing here). Among several, the largest
// viewable one is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Xlib's display, declared without Xlib's header: its macros (Status, Bool,
// None) would clash with the program's names wherever it is included.
struct _XDisplay;

namespace brindlex::capture_helper {

using XDisplay = ::_XDisplay;

// What the finder learnt of one top-level window.
struct WindowCandidate {
    unsigned long id = 0;
    std::uint32_t pid = 0;                // _NET_WM_PID, 0 when the window has none
    std::vector<std::string> pid_names;   // the names of that process (`process_names`)
    std::string class_name;               // WM_CLASS: the instance name
    std::string class_class;              // WM_CLASS: the class
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool viewable = false;
    bool input_only = false;
};

// The chosen window.
struct GameWindow {
    unsigned long id = 0;
    std::uint32_t pid = 0;      // the game client's process id, 0 when unknown
    std::string process_name;   // the game process name it matched by
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool viewable = false;
    friend bool operator==(const GameWindow&, const GameWindow&) = default;
};

// Windows smaller than this on either side are a client's helper windows.
inline constexpr std::uint32_t kMinGameWindowSide = 32;

// The game's window among the candidates: matched by its process first,
// else by its class; input-only and tiny windows never; the largest viewable
// one, then the largest; ties to the newest (highest id).
std::optional<GameWindow> choose_game_window(const std::vector<WindowCandidate>& candidates);

// The names a process is known by: its short name (/proc/<pid>/comm), the
// last piece of argv[0] (Windows paths under Wine split at '\') and of its
// executable. Empty when the process cannot be read.
std::vector<std::string> process_names(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// The top-level windows of the display's screen: the window manager's client
// list where there is one, and the root's children with, for each child that
// carries neither _NET_WM_PID nor WM_CLASS (a window manager's frame), its
// own children. X errors of windows that vanish meanwhile are trapped.
std::vector<WindowCandidate> list_window_candidates(XDisplay* display);

// The game's window now, if any.
std::optional<GameWindow> find_game_window(XDisplay* display);

// Replaces Xlib's handlers, which end the process, for the whole process:
// protocol errors are counted (see X11ErrorTrap), a lost connection is noted
// on the display (`x11_connection_lost`) instead of ending the program.
void install_x11_error_handlers();

// Opens the display $DISPLAY names, with a lost connection noted instead of
// ending the program; null when there is none.
XDisplay* open_x11_display();
// Closes it (a lost one is only forgotten: its connection is gone).
void close_x11_display(XDisplay* display);

// Whether the connection of `display` broke (the server went away).
bool x11_connection_lost(XDisplay* display);
// Marks a display as lost (the I/O error handler does it; tests may too).
void note_x11_connection_lost(XDisplay* display);
// Forgets a display that is closed.
void forget_x11_display(XDisplay* display);

// Errors of the requests made while it lives (it syncs before it answers).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(XDisplay* display);
    // The first error code met since the trap was set (0: none); syncs first.
    int error();

private:
    XDisplay* display_;
    std::uint64_t start_;
};

}  // namespace brindlex::capture_helper
