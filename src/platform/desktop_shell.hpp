// Choosing the program's shell: the GTK/WebKitGTK desktop shell when a
// display is available (and the shell was built), the headless shell
// otherwise. No GTK type appears here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/page_table.hpp"
#include "platform/shell.hpp"

namespace brindlex::platform {

struct DesktopShellOptions {
    // The loopback asset server whose addresses convertFileSrc makes (and
    // whose scope the shell sets from the context). May be null: pages then
    // get no usable local media addresses.
    std::shared_ptr<AssetServer> assets;
    // Where the web views keep local storage and caches; empty means
    // app_data_dir()/"webview".
    std::optional<std::filesystem::path> web_data_dir;
    // Opens an address outside the program (the default spawns xdg-open).
    // The shell checks the opener scope before calling it.
    std::function<Status(std::string_view url)> launcher;
    // Tests: told about every answer of the page scheme, and the web views'
    // console messages go to standard output.
    std::function<void(std::string_view uri, const PageResponse& response)> on_page_served;
    bool console_to_stdout = false;
    // A transparent window is first shown unseen until its page has painted
    // (gtk_shell_windows): how long that show waits for the page's load, and
    // then for its first paint, before it goes on all the same (a page that
    // stalls). A page paints in a few hundred ms, far longer on a machine
    // busy with the game. Tests that look at the paint itself set them long.
    std::chrono::milliseconds page_load_limit{30000};
    std::chrono::milliseconds first_paint_limit{10000};
};

// Whether this process's environment names a display: DISPLAY or
// WAYLAND_DISPLAY set (not empty). Nothing is opened.
bool environment_names_display();

// Whether a display is there and GTK starts on it: the environment names one
// and gtk_init_check succeeds (once, on the calling thread, which becomes the
// main thread). False when the desktop shell is not built into this program.
bool desktop_display_available();

// The desktop shell, or null when it is not built in or no display is
// available. Call on the main thread; the context must outlive the shell.
std::shared_ptr<Shell> make_desktop_shell(const AppContext& context, DesktopShellOptions options);

// The shell the program runs with: the desktop shell when a display is
// available, the headless shell (exiting for real) otherwise; logs which.
std::shared_ptr<Shell> choose_shell(const AppContext& context, std::shared_ptr<AssetServer> assets);

// --- how the desktop shell joins the program (called by its own object file)
struct DesktopShellBackend {
    bool (*display_available)() = nullptr;
    std::shared_ptr<Shell> (*make)(const AppContext&, DesktopShellOptions) = nullptr;
};
bool register_desktop_shell_backend(DesktopShellBackend backend);

}  // namespace brindlex::platform
