// Every desktop-shell test fails on a critical message of GTK, GDK or GLib's
// object system: such a message is a call on a widget or window that is gone
// or in the wrong state, which a player's desktop would log too.
#include <glib.h>
#include <gtest/gtest.h>

namespace {

void fail_on_critical(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    ADD_FAILURE() << (domain != nullptr ? domain : "") << "-CRITICAL: " << (message != nullptr ? message : "");
}

struct FailOnCriticals {
    FailOnCriticals() {
        for (const char* domain : {"Gtk", "Gdk", "GLib-GObject", "GLib"}) {
            g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_RECURSION), fail_on_critical,
                              nullptr);
        }
    }
};

const FailOnCriticals kFailOnCriticals;

}  // namespace
