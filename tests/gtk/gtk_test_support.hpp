// Helpers of the desktop-shell tests: driving the GTK main loop from a test,
// D-Bus calls answered while it runs, where screenshots are kept, and a
// window's place and size on the screen.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_table.hpp"
#include "x11_probe.hpp"

namespace brindlex::platform::gtktest {

// Runs the main loop until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// One D-Bus method call, answered while the main loop runs (the callee may be
// this very process): the reply (to unref), or null with `error` set.
inline GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path,
                          const char* interface, const char* method, GVariant* args, std::string* error = nullptr) {
    struct Call {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } call;
    g_dbus_connection_call(
        bus, name.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* c = static_cast<Call*>(p);
            GError* e = nullptr;
            c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (e != nullptr) {
                c->error = e->message;
                g_error_free(e);
            }
            c->done = true;
        },
        &call);
    pump_until([&] { return call.done; }, std::chrono::seconds(10));
    if (error != nullptr) *error = call.done ? call.error : "no answer";
    return call.reply;
}

inline constexpr const char* kItemPath = "/org/ayatana/NotificationItem/brindlex_main";

// A menu row as the indicator exports it.
struct MenuRow {
    std::int32_t id = 0;
    std::string label;  // empty for a separator
    bool separator = false;
    bool enabled = true;
    friend bool operator==(const MenuRow& a, const MenuRow& b) {
        return a.label == b.label && a.separator == b.separator && a.enabled == b.enabled;
    }
};

inline void PrintTo(const MenuRow& row, std::ostream* os) {
    *os << (row.separator ? std::string("----") : row.label) << (row.enabled ? "" : " (disabled)");
}

// The rows of the tray's menu "main" that hosts show (the visible ones), read
// from the indicator of the connection `name` over D-Bus.
inline std::vector<MenuRow> read_tray_menu(GDBusConnection* bus, const std::string& name) {
    std::vector<MenuRow> rows;
    GVariant* menu_path = bus_call(bus, name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (menu_path == nullptr) return rows;
    GVariant* boxed = nullptr;
    g_variant_get(menu_path, "(v)", &boxed);
    const std::string path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_path);

    GVariant* layout = bus_call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return rows;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed_child = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed_child);
        MenuRow row;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &row.id);
        props = g_variant_get_child_value(child, 1);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const char* text = nullptr;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) row.label = text;
        const char* type = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &type)) row.separator = std::string_view(type) == "separator";
        gboolean enabled = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) row.enabled = enabled;
        gboolean visible = TRUE;
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed_child);
        if (visible) rows.push_back(row);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return rows;
}

// Chooses the row with that label, as the host does on a click. False when
// there is no such row or the menu did not answer (a program that ends on
// the click may not answer).
inline bool click_row(GDBusConnection* bus, const std::string& name, const std::vector<MenuRow>& rows,
               const std::string& label) {
    for (const auto& row : rows) {
        if (row.label != label) continue;
        GVariant* reply = bus_call(bus, name, std::string(kItemPath) + "/Menu", "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr) g_variant_unref(reply);
        return reply != nullptr;
    }
    return false;
}

// Screenshots and other test artefacts: "test-artifacts" in the build folder.
// The JSON value of `expression` evaluated in the page of `view`; the text
// "eval timed out" or "eval failed: ..." when it gave none.
inline Json eval_in_page(WebKitWebView* view, const std::string& expression) {
    struct Outcome {
        bool done = false;
        std::string text;
        std::string error;
    } outcome;
    const std::string script = "JSON.stringify((() => { return " + expression + "; })())";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* o = static_cast<Outcome*>(p);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    o->text = text;
                    g_free(text);
                }
                g_object_unref(value);
            } else {
                o->error = error != nullptr ? error->message : "no value";
            }
            if (error != nullptr) g_error_free(error);
            o->done = true;
        },
        &outcome);
    if (!pump_until([&] { return outcome.done; }, std::chrono::seconds(10))) return Json("eval timed out");
    if (!outcome.error.empty()) return Json("eval failed: " + outcome.error);
    return outcome.text.empty() ? Json(nullptr) : Json::parse(outcome.text);
}

inline std::filesystem::path artifact_dir() {
    const char* dir = std::getenv("BRINDLEX_TEST_BINARY_DIR");
    return std::filesystem::path(dir != nullptr ? dir : ".") / "test-artifacts";
}

// Destroys every window of the shell and lets GTK finish with them.
inline void destroy_windows(GtkShell& shell) {
    for (const auto& label : shell.window_labels()) gtk_widget_destroy(GTK_WIDGET(shell.gtk_window(label)));
    pump_for(std::chrono::milliseconds(50));
}

// Every answer of the page scheme, by address (DesktopShellOptions::on_page_served).
class ServedPages {
public:
    std::function<void(std::string_view, const PageResponse&)> recorder() {
        return [this](std::string_view uri, const PageResponse& response) {
            std::lock_guard<std::mutex> l(mutex_);
            served_[std::string(uri)] = response;
        };
    }
    std::optional<PageResponse> get(const std::string& uri) const {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = served_.find(uri);
        if (it == served_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, PageResponse> served_;
};

// A window's place and size as the X server has them.
struct ScreenGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const ScreenGeometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}
inline ScreenGeometry screen_geometry(GtkWindow* window) {
    ScreenGeometry g;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return g;
    gdk_window_get_origin(gdk, &g.x, &g.y);
    gdk_window_get_geometry(gdk, nullptr, nullptr, &g.width, &g.height);
    return g;
}

// A picture: a PNG file (a snapshot of a page) or what the screen shows.
class Picture {
public:
    explicit Picture(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    Picture(Picture&& other) noexcept : pixbuf_(std::exchange(other.pixbuf_, nullptr)) {}
    Picture& operator=(Picture&& other) noexcept {
        std::swap(pixbuf_, other.pixbuf_);
        return *this;
    }
    ~Picture() {
        if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    }
    static Picture from_png(const std::filesystem::path& file) {
        return Picture(gdk_pixbuf_new_from_file(file.c_str(), nullptr));
    }
    // The screen's pixels in a rectangle (the X server's, as a person sees them).
    static Picture from_screen(int x, int y, int width, int height) {
        return Picture(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height));
    }
    bool valid() const { return pixbuf_ != nullptr; }
    int width() const { return valid() ? gdk_pixbuf_get_width(pixbuf_) : 0; }
    int height() const { return valid() ? gdk_pixbuf_get_height(pixbuf_) : 0; }
    bool save(const std::filesystem::path& file) const {
        return valid() && gdk_pixbuf_save(pixbuf_, file.c_str(), "png", nullptr, nullptr);
    }

    struct Rgba {
        int r = 0, g = 0, b = 0, a = 0;
    };
    Rgba at(int x, int y) const {
        const int channels = gdk_pixbuf_get_n_channels(pixbuf_);
        const guchar* p = gdk_pixbuf_read_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) + x * channels;
        return {p[0], p[1], p[2], channels == 4 ? p[3] : 255};
    }
    // The share of the pixels of a rectangle (clipped to the picture) for
    // which `test` holds; 0 for an empty rectangle.
    double share(int x, int y, int width, int height, const std::function<bool(Rgba)>& test) const {
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int x1 = std::min(this->width(), x + width), y1 = std::min(this->height(), y + height);
        long total = 0, hits = 0;
        for (int j = y0; j < y1; ++j) {
            for (int i = x0; i < x1; ++i) {
                ++total;
                if (test(at(i, j))) ++hits;
            }
        }
        return total == 0 ? 0.0 : double(hits) / double(total);
    }

    // Whether both pictures have the same size and the same colours in every pixel.
    bool same_pixels(const Picture& other) const {
        if (!valid() || !other.valid() || width() != other.width() || height() != other.height()) return false;
        for (int y = 0; y < height(); ++y) {
            for (int x = 0; x < width(); ++x) {
                const Rgba a = at(x, y);
                const Rgba b = other.at(x, y);
                if (a.r != b.r || a.g != b.g || a.b != b.b) return false;
            }
        }
        return true;
    }

private:
    GdkPixbuf* pixbuf_ = nullptr;
};

// The user cannot resize a window whose minimum and maximum sizes are its size.
inline ::testing::AssertionResult pinned_to(GtkWindow* window, int width, int height) {
    const auto h = size_hints(window);
    if (h.min_width == width && h.max_width == width && h.min_height == height && h.max_height == height) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "min " << h.min_width << "x" << h.min_height << ", max " << h.max_width
                                         << "x" << h.max_height;
}

}  // namespace brindlex::platform::gtktest
