// The program's desktop face on the real desktop shell, under the virtual
// display and the private session bus of this stage: the tray menu as a
// StatusNotifier host reads it over D-Bus (com.canonical.dbusmenu), its items
// opening the Settings, Upload and Update windows, and the real program
// ending through its tray's Quit. Screenshots of the windows are kept under
// the build folder's test-artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/build_state.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "core/fs.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_table.hpp"
#include "state/tray_menu.hpp"
#include "gtk_test_support.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/test_home.hpp"

extern char** environ;

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using platform::gtktest::artifact_dir;
using platform::gtktest::bus_call;
using platform::gtktest::pump_for;
using platform::gtktest::pump_until;
using platform::gtktest::pinned_to;
using platform::gtktest::screen_geometry;
using platform::gtktest::ScreenGeometry;
namespace fs = std::filesystem;

fs::path build_dir() {
    const char* dir = std::getenv("BRINDLEX_TEST_BINARY_DIR");
    return fs::path(dir != nullptr ? dir : ".");
}

using platform::gtktest::click_row;
using platform::gtktest::MenuRow;
using platform::gtktest::read_tray_menu;

// What the host shows for a menu: its items, and nothing more.
std::vector<MenuRow> expected_rows(const platform::TrayMenu& menu) {
    std::vector<MenuRow> rows;
    for (const auto& item : menu) {
        if (item.kind == platform::TrayMenuItem::Kind::Separator) {
            rows.push_back({0, "", true, true});
        } else {
            rows.push_back({0, item.text, false, item.enabled});
        }
    }
    return rows;
}

class DesktopFace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::gtk_display_ready()) GTEST_SKIP() << "no display";
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) GTEST_SKIP() << "no session bus";
    }
    void TearDown() override {
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    GDBusConnection* bus_ = nullptr;
};

#if BRINDLEX_HAVE_PAGES
TEST_F(DesktopFace, TheTrayMenuOpensTheThreeWindowsWithTheirTitlesAndSizes) {
    test::TestHome home;
    auto assets = platform::AssetServer::start();
    ASSERT_TRUE(assets);
    auto context = platform::build_app_context(platform::embedded_page_table(), (*assets)->origin());
    ASSERT_TRUE(context) << context.error().full();
    platform::DesktopShellOptions options;
    options.assets = *assets;
    options.web_data_dir = home.home() / "web";
    auto shell = std::make_shared<platform::GtkShell>(*context, std::move(options));
    for (const auto& window : context->windows) ASSERT_TRUE(shell->create_window(window));

    auto pending_dir = make_shared_locked<std::optional<fs::path>>();
    auto state = app::build_app_state("00000000-0000-4000-8000-000000000000", pending_dir);
    ASSERT_TRUE(state);
    shell->manage(*state);
    Runtime runtime;
    app::SetupOptions setup;
    setup.shutdown.has_session_to_flush = [](watcher::LogWatcher&) { return false; };
    setup.shutdown.shutdown_flush = [](watcher::LogWatcher&, const app::UploadSharing&) {};
    setup.shutdown.stop_forever_live_sender = [] {};
    setup.shutdown.stop_capture_helper = [] {};
    test::LogCapture log;
    ASSERT_TRUE(app::app_setup(shell, *state, runtime, setup));
    // The sign-in's start-up pass sets the tray menu once (rebuilding its
    // rows); the menu is read and clicked after it.
    ASSERT_TRUE(pump_until([&] {
        const std::string text = log.text();
        return text.find("Auth initialized - overlay will show") != std::string::npos ||
               text.find("Failed to initialize auth:") != std::string::npos;
    }));

    const std::string me = g_dbus_connection_get_unique_name(bus_);
    std::vector<MenuRow> rows;
    ASSERT_TRUE(pump_until([&] { return !(rows = read_tray_menu(bus_, me)).empty(); }));
    EXPECT_EQ(rows, expected_rows(app::build_tray_menu(false)));

    // The windows, chosen from the menu; "Upload Log..." is in the signed-in menu only.
    ASSERT_TRUE(click_row(bus_, me, rows, "Settings"));
    ASSERT_TRUE(click_row(bus_, me, rows, "Check for Updates"));
    ASSERT_TRUE(app::set_tray_menu_for_sign_in(*shell, true));
    ASSERT_TRUE(pump_until([&] { return (rows = read_tray_menu(bus_, me)).size() == 11; }));
    EXPECT_EQ(rows, expected_rows(app::build_tray_menu(true)));
    ASSERT_TRUE(click_row(bus_, me, rows, "Upload Log..."));

    for (const auto& kind : app::window_kinds()) {
        const std::string label(kind.label);
        ASSERT_TRUE(pump_until([&] { return shell->gtk_window(label) != nullptr; })) << label;
        GtkWindow* window = shell->gtk_window(label);
        WebKitWebView* view = shell->web_view(label);
        ASSERT_TRUE(pump_until([&] {
            return gtk_widget_get_mapped(GTK_WIDGET(window)) && !webkit_web_view_is_loading(view);
        })) << label;
        EXPECT_EQ(std::string(gtk_window_get_title(window)), kind.title);
        // Its inner size, centred on the primary display, as the X server has it.
        GdkRectangle screen{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        const int width = static_cast<int>(kind.width);
        const int height = static_cast<int>(kind.height);
        const ScreenGeometry centred{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2,
                                     width, height};
        EXPECT_TRUE(pump_until([&] { return screen_geometry(window) == centred; }, 10s))
            << label << ": " << screen_geometry(window) << " instead of " << centred;
        // The user may resize only the Upload window.
        EXPECT_EQ(bool(pinned_to(window, width, height)), !kind.resizable) << label;
        // The page itself, once the page table carries it (unknown pages fall back to the index).
        if (platform::embedded_page_table().contains("/" + std::string(kind.page))) {
            EXPECT_EQ(webkit_web_view_get_uri(view), "brindlex://localhost/" + std::string(kind.page));
        }
        const auto png = artifact_dir() / (label + "-window.png");
        EXPECT_TRUE(shell->snapshot_png(label, png)) << label;
    }
    // One window per label: the menu item again focuses the same Settings window.
    ASSERT_TRUE(click_row(bus_, me, rows, "Settings"));
    pump_for(300ms);
    EXPECT_EQ(shell->window_labels().size(), 4u);

    runtime.shutdown();
    platform::gtktest::destroy_windows(*shell);
    shell->manage(std::shared_ptr<app::AppState>());
}
#endif

// A Unix socket that listens where a Wayland compositor would and tells
// whether anyone knocked.
class WaylandListener {
public:
    explicit WaylandListener(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    ~WaylandListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return listening_; }
    bool knocked() const {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
};

// The real program, started in a Wayland session (a compositor's socket
// that never answers): it opens GTK's X11 backend and never the Wayland
// display, shows under its own name in the process list, and its tray's
// Quit ends it with status 0, without the exit handling of the event loop.
TEST_F(DesktopFace, TheProgramEndsThroughItsTraysQuit) {
    const fs::path program = build_dir() / "brindlex";
    if (!fs::exists(program)) GTEST_SKIP() << "the program is not built";
    TempDir home("brindlex-face");
    const fs::path log = home.path() / "data" / "Brindlex" / "logs" / "brindlex-desktop.log";
    WaylandListener wayland(home.path() / "wayland-brindlex-test");
    ASSERT_TRUE(wayland.listening());
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.path().string(),
                                    "WAYLAND_DISPLAY=wayland-brindlex-test", "XDG_SESSION_TYPE=wayland"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    const pid_t pid = test::spawn_program(program, std::move(env));
    ASSERT_GT(pid, 0) << "the program did not start";
    // A program left running would keep the private bus (and this stage) alive.
    bool ended = false;
    struct Reaper {
        pid_t pid;
        bool& ended;
        ~Reaper() {
            if (ended || pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid, ended};
    auto log_has = [&](const std::string& text) { return read_file(log).value_or("").find(text) != std::string::npos; };

    // The program's connection on the bus, found by its process id.
    std::string name;
    std::vector<MenuRow> rows;
    pump_until(
        [&] {
            // The sign-in's start-up pass rebuilds the tray's rows; a click
            // on a row read before it would name an item that is gone.
            if (!log_has("Update checker starting, will check in 10 seconds...")) return false;
            if (!log_has("Auth initialized - overlay will show") && !log_has("Failed to initialize auth:")) {
                return false;
            }
            GVariant* names = bus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "ListNames", nullptr);
            if (names == nullptr) return false;
            GVariantIter* it = nullptr;
            const char* candidate = nullptr;
            g_variant_get(names, "(as)", &it);
            while (name.empty() && g_variant_iter_loop(it, "&s", &candidate)) {
                if (candidate[0] != ':') continue;
                GVariant* owner = bus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                           g_variant_new("(s)", candidate));
                if (owner == nullptr) continue;
                guint32 owner_pid = 0;
                g_variant_get(owner, "(u)", &owner_pid);
                g_variant_unref(owner);
                if (static_cast<pid_t>(owner_pid) == pid) name = candidate;
            }
            g_variant_iter_free(it);
            g_variant_unref(names);
            if (!name.empty()) rows = read_tray_menu(bus_, name);
            return !rows.empty();
        },
        90s);
    ASSERT_FALSE(rows.empty()) << "the program's tray never appeared on the bus";
    EXPECT_EQ(rows, expected_rows(app::build_tray_menu(false)));
    EXPECT_FALSE(wayland.knocked()) << "the program went to the Wayland display";
    EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(pid) / "comm").value_or(""), "brindlex\n");

    ASSERT_TRUE(std::any_of(rows.begin(), rows.end(), [](const MenuRow& r) { return r.label == "Quit"; }));
    (void)click_row(bus_, name, rows, "Quit");
    int status = 0;
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the program did not end after Quit";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log_has("Quit requested from tray - flushing pending sessions"));
    EXPECT_FALSE(log_has("App exiting - flushing pending raid/dungeon sessions"));
}

}  // namespace
}  // namespace brindlex
