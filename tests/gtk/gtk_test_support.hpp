// Helpers of the desktop-shell tests: driving the GTK main loop from a test,
// D-Bus calls answered while it runs, where screenshots are kept, and a
// window's place and size on the screen.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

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

// Screenshots and other test artefacts: "test-artifacts" in the build folder.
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
