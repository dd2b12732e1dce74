// What the tests read from and do through the X server directly: the size
// limits a window manager sees, and a pointer moved and pressed through the
// test extension as a person's mouse would. Kept apart from the tests:
// X11's headers define macros (None, Bool, Status) that clash with C++ code.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlex::platform::gtktest {

// Moves the pointer to (x, y) on the screen.
void fake_pointer_to(int x, int y);
// Presses or releases the primary button.
void fake_primary_button(bool down);
// Asks for the window to be moved to (x, y) on the screen, as another
// program may (a window manager honours it and tells the window).
void request_window_move(GtkWindow* window, int x, int y);

// The minimum and maximum size in the window's WM_NORMAL_HINTS (0 when unset).
struct SizeHints {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
};
SizeHints size_hints(GtkWindow* window);

// A 32-bit property of the window ("_NET_WM_DESKTOP"); none when unset.
std::optional<unsigned long> window_cardinal(GtkWindow* window, const char* property);
// Whether the window has the property ("WM_STATE", which a window manager
// sets on the windows it manages).
bool window_has_property(GtkWindow* window, const char* property);
// The atoms listed in a window's atom-list property ("_NET_WM_STATE").
std::vector<std::string> window_atoms(GtkWindow* window, const char* property);
// A system tray of the XEmbed kind, as a panel without StatusNotifier support
// runs one, on a connection of its own: it takes the tray selection of the
// screen and docks each icon that asks in a socket window of its own
// (reparented, sized, mapped, told it is embedded). It handles what has
// arrived when `serve` is called (while the test runs the main loop); when it
// goes, its icons go back to the root window.
class XEmbedTray {
public:
    XEmbedTray();
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;
    // Whether it owns the tray selection.
    bool running() const { return running_; }
    void serve();
    int docked() const { return docked_; }

private:
    void* display_ = nullptr;  // Display*
    unsigned long window_ = 0;
    unsigned long opcode_ = 0;
    unsigned long xembed_ = 0;
    bool running_ = false;
    int docked_ = 0;
};

// Whether an EWMH window manager runs on the display.
bool window_manager_running();
// Changes a property of the root window, which every window manager hears
// (openbox, early in its start, leaves events it has read unhandled until
// another one arrives).
void nudge_window_manager();

}  // namespace brindlex::platform::gtktest
