#include "x11_probe.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace brindlex::platform::gtktest {
namespace {
Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
}  // namespace

void fake_pointer_to(int x, int y) {
    XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
    XFlush(x_display());
}

void fake_primary_button(bool down) {
    XTestFakeButtonEvent(x_display(), 1, down ? True : False, CurrentTime);
    XFlush(x_display());
}

SizeHints size_hints(GtkWindow* window) {
    SizeHints out;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return out;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(x_display(), gdk_x11_window_get_xid(gdk), &hints, &supplied) == 0) return out;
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

}  // namespace brindlex::platform::gtktest
