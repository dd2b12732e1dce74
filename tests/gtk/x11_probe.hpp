// What the tests read from and do through the X server directly: the size
// limits a window manager sees, and a pointer moved and pressed through the
// test extension as a person's mouse would. Kept apart from the tests:
// X11's headers define macros (None, Bool, Status) that clash with C++ code.
#pragma once

#include <gtk/gtk.h>

namespace brindlex::platform::gtktest {

// Moves the pointer to (x, y) on the screen.
void fake_pointer_to(int x, int y);
// Presses or releases the primary button.
void fake_primary_button(bool down);

// The minimum and maximum size in the window's WM_NORMAL_HINTS (0 when unset).
struct SizeHints {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
};
SizeHints size_hints(GtkWindow* window);

}  // namespace brindlex::platform::gtktest
