/*
 * Lets tests drive and inspect GTK windows by speaking to the X server directly. The pointer and
 * move helpers queue a request on GDK's connection and flush it, so it leaves at once, while its
 * effects reach the program through later events. The property readers turn a GtkWindow into an X
 * window id, fetch through read_property and let the caller's callback judge type and format; a
 * window not yet realized gives an empty answer. The tray keeps a second connection, and its
 * constructor must win the selection before serve has requests to answer.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <string>

namespace brindlex::platform::gtktest {
namespace {
// GDK's own connection, so these requests stay in order with GTK's; it needs GTK started on the
// X11 backend.
Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
}  // namespace

void fake_pointer_to(int x, int y) {
    // Screen -1 is the one the pointer is on. The last argument is a delay, and CurrentTime is 0,
    // so the move happens at once.
    XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
    // Xlib buffers requests; unflushed, this one could wait in the client until something else
    // sends or reads.
    XFlush(x_display());
}

// A click takes two calls, true then false; without the second the server keeps the button held.
void fake_primary_button(bool down) {
    XTestFakeButtonEvent(x_display(), 1, down ? True : False, CurrentTime);
    XFlush(x_display());
}

void request_window_move(GtkWindow* window, int x, int y) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The GdkWindow exists only once the widget is realized; before that there is no X window to
    // move.
    if (gdk == nullptr) return;
    XMoveWindow(x_display(), gdk_x11_window_get_xid(gdk), x, y);
    XFlush(x_display());
}

SizeHints size_hints(GtkWindow* window) {
    SizeHints out;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return out;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(x_display(), gdk_x11_window_get_xid(gdk), &hints, &supplied) == 0) return out;
    // A field counts only when its flag is set. With PMinSize alone, the maximum stays 0 by 0,
    // which means no limit given.
    if ((hints.flags & PMinSize) != 0) {
        out.min_width = hints.min_width;
        out.min_height = hints.min_height;
    }
    if ((hints.flags & PMaxSize) != 0) {
        out.max_width = hints.max_width;
        out.max_height = hints.max_height;
    }
    return out;
}

namespace {
// Reads up to `length` 32-bit items of a property of `xid` of `type` (or of
// any type: AnyPropertyType); calls `use` (its type, format, item count and
// data) when the property is set.
template <class Use>
void read_property(Window xid, const char* property, Atom type, long length, Use&& use) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(x_display(), property, False);
    // The length counts 32-bit units, and False keeps the property in place. If the property has
    // another type than asked for, the call still succeeds but brings no items, so `use` must
    // check the type.
    const bool read = XGetWindowProperty(x_display(), xid, name, 0, length, False, type, &actual_type,
                                         &actual_format, &count, &after, &data) == Success;
    // An unset property also reads with Success; only the type None tells it apart.
    if (read && actual_type != None) use(actual_type, actual_format, count, data);
    // Xlib owns the buffer, so `use` must copy what it wants to keep.
    if (data != nullptr) XFree(data);
}

// The items of a property of `xid`, as 32-bit values; empty when unset.
std::vector<unsigned long> property_items(Window xid, const char* property, Atom type) {
    std::vector<unsigned long> out;
    read_property(xid, property, type, 1024, [&](Atom actual_type, int format, unsigned long count, unsigned char* data) {
        if (data == nullptr || actual_type != type || format != 32) return;
        // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading
        // them as 32-bit integers would split each item in two.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    });
    return out;
}

Window xid_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}
}  // namespace

std::optional<unsigned long> window_cardinal(GtkWindow* window, const char* property) {
    const Window xid = xid_of(window);
    if (xid == 0) return std::nullopt;
    auto items = property_items(xid, property, XA_CARDINAL);
    if (items.empty()) return std::nullopt;
    // Xlib may sign-extend an item into the 64-bit long: 0xffffffff, "all desktops" in
    // _NET_WM_DESKTOP, then arrives as 0xffffffffffffffff, and the mask restores 4294967295.
    return items.front() & 0xffffffffUL;
}

bool window_has_property(GtkWindow* window, const char* property) {
    const Window xid = xid_of(window);
    if (xid == 0) return false;
    bool found = false;
    // One unit is enough, as the type alone proves existence; an empty property counts as found.
    read_property(xid, property, AnyPropertyType, 1, [&](Atom, int, unsigned long, unsigned char*) { found = true; });
    return found;
}

std::vector<std::string> window_atoms(GtkWindow* window, const char* property) {
    std::vector<std::string> out;
    const Window xid = xid_of(window);
    if (xid == 0) return out;
    for (unsigned long atom : property_items(xid, property, XA_ATOM)) {
        if (char* name = XGetAtomName(x_display(), static_cast<Atom>(atom))) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

// The root window names a check window, which names itself while its window
// manager lives (the root's property outlives a window manager that ended).
void nudge_window_manager() {
    // An unsigned long because format 32 data is passed as C longs; a 32-bit counter would be read
    // past its end on 64-bit.
    static unsigned long counter = 0;
    ++counter;
    const Atom name = XInternAtom(x_display(), "_BRINDLEX_TEST_NUDGE", False);
    XChangeProperty(x_display(), DefaultRootWindow(x_display()), name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&counter), 1);
    XFlush(x_display());
}

bool window_manager_running() {
    const auto named = property_items(DefaultRootWindow(x_display()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (named.empty()) return false;
    GdkDisplay* display = gdk_display_get_default();
    // The named window may be gone, and reading it then raises BadWindow, which would end the
    // program without the trap.
    gdk_x11_display_error_trap_push(display);
    const auto self = property_items(static_cast<Window>(named.front()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    return !failed && !self.empty() && self.front() == named.front();
}

XEmbedTray::XEmbedTray() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    display_ = d;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    window_ = XCreateSimpleWindow(d, root, 0, 0, 240, 24, 0, 0, 0);
    XMapWindow(d, window_);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(d, name.c_str(), False);
    opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed_ = XInternAtom(d, "_XEMBED", False);
    XSetSelectionOwner(d, selection, window_, CurrentTime);
    // Setting the owner returns no result, so the server is asked who holds the selection now.
    running_ = XGetSelectionOwner(d, selection) == window_;
    if (!running_) return;
    // Tells the clients that wait for a tray that there is one.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d, root, False, StructureNotifyMask, &manager);
    XFlush(d);
}

// Closing the connection also destroys the tray's windows and gives up the selection.
XEmbedTray::~XEmbedTray() {
    // Its icons are in its save-set: they go back to the root window.
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

void XEmbedTray::serve() {
    auto* d = static_cast<Display*>(display_);
    if (d == nullptr) return;
    // XNextEvent blocks on an empty queue, so it is called only while XPending reports events.
    while (XPending(d) > 0) {
        XEvent event{};
        XNextEvent(d, &event);
        constexpr long kRequestDock = 0;
        if (event.type != ClientMessage || event.xclient.message_type != opcode_ ||
            event.xclient.data.l[1] != kRequestDock) {
            continue;
        }
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        // Sockets stand side by side: the third icon (docked_ is 2) starts at x 48.
        const Window socket = XCreateSimpleWindow(d, window_, 24 * docked_, 0, 24, 24, 0, 0, 0);
        XMapWindow(d, socket);
        // Comes before the reparenting, so the icon is never inside the socket unsaved.
        XAddToSaveSet(d, icon);
        XReparentWindow(d, icon, socket, 0, 0);
        XResizeWindow(d, icon, 24, 24);
        XMapWindow(d, icon);
        XEvent embedded{};
        embedded.xclient.type = ClientMessage;
        embedded.xclient.window = icon;
        embedded.xclient.message_type = xembed_;
        embedded.xclient.format = 32;
        embedded.xclient.data.l[0] = CurrentTime;
        embedded.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        embedded.xclient.data.l[3] = static_cast<long>(socket);
        embedded.xclient.data.l[4] = 0;  // the protocol's version
        // With no event mask the message goes to the client that created the icon, whatever that
        // client selected.
        XSendEvent(d, icon, False, NoEventMask, &embedded);
        XFlush(d);
        ++docked_;
    }
}

}  // namespace brindlex::platform::gtktest
