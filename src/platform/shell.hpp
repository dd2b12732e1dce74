// The desktop shell as the rest of the program sees it: windows that host
// our pages, events to pages, the tray icon and its menu, notifications,
// dialogs, the clipboard, the URL opener and the main thread.
//
// Two implementations: the GTK/WebKitGTK desktop shell, and the headless
// shell that records what happens (tests and machines without a display).
// Every operation may be called from any thread; the desktop shell carries
// window work over to the main thread and waits for its outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/chosen_paths.hpp"

namespace brindlex::platform {

struct WindowSpec {
    std::string label;
    std::string url;  // a page of the page table, "settings.html"
    std::string title;
    double width = 800;  // inner size, logical pixels
    double height = 600;
    // The smallest inner size the user may resize the window to; none when unset.
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    // A transparent window's page is drawn inside a rectangle with corners of
    // this radius (logical pixels); the window is clear outside it. 0: square.
    double corner_radius = 0;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool accept_first_mouse = false;
};

struct TrayMenuItem {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;

    static TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
        return {Kind::Item, std::move(id), std::move(text), enabled};
    }
    static TrayMenuItem separator() { return {Kind::Separator, {}, {}, true}; }
    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::string title;
    TrayMenu menu;
};

// Mouse events on the tray icon.
enum class TrayIconEvent { LeftDown, LeftUp, RightDown, RightUp, MiddleUp, DoubleClick, Enter, Move, Leave };

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
    WindowEventKind kind;
    std::string label;
    // For CloseRequested: set to true to keep the window open.
    bool prevent_close = false;
};

enum class RunEvent { Ready, ExitRequested, Exit };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    std::string title;
    std::optional<std::filesystem::path> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
    // Folders the dialog offers among its places (those that exist).
    std::vector<std::filesystem::path> shortcut_folders;
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

using EventListener = std::function<void(const Json& payload)>;

// A page's call of one of the program's own commands, as the bridge hands it
// over: command name, arguments object, calling window's label, and the
// answer channel (ok + value, or failure + error value), to be called once.
using PageAnswer = std::function<void(bool ok, Json value)>;
using PageCallHandler =
    std::function<void(std::string name, Json args, std::string window_label, PageAnswer answer)>;
using ListenerId = std::uint64_t;

class Shell : public std::enable_shared_from_this<Shell> {
public:
    virtual ~Shell() = default;

    // --- windows (labels are identities; a second window with a taken label is refused)
    virtual bool window_exists(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status minimize_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status set_window_focusable(std::string_view label, bool focusable) = 0;
    virtual Result<bool> is_window_visible(std::string_view label) = 0;
    virtual Status set_window_size(std::string_view label, double width, double height) = 0;
    virtual Status set_visible_on_all_workspaces(std::string_view label, bool on) = 0;
    // Asks the window to close (the close handler may prevent it).
    virtual Status close_window(std::string_view label) = 0;

    // --- events: broadcast to every page and every native listener
    virtual Status emit(std::string_view event, const Json& payload) = 0;
    virtual ListenerId listen(std::string_view event, EventListener listener) = 0;
    virtual void unlisten(ListenerId id) = 0;

    // --- tray
    virtual Status create_tray(const TraySpec& spec) = 0;
    virtual bool tray_exists(std::string_view id) = 0;
    virtual Status set_tray_menu(std::string_view id, const TrayMenu& menu) = 0;
    virtual Status set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;

    // --- notifications (a failure to show is silent)
    virtual void show_notification(std::string_view title, std::string_view body) = 0;

    // --- dialogs: the chosen path, or empty when the user cancelled
    virtual Result<std::optional<std::filesystem::path>> pick_folder(const DialogOptions& options) = 0;
    virtual Result<std::vector<std::filesystem::path>> pick_files(const DialogOptions& options) = 0;

    // --- clipboard
    virtual Status write_clipboard_text(std::string_view text) = 0;
    virtual Status write_clipboard_image(const RgbaImage& image) = 0;

    // --- opener: the default browser or application for an address
    virtual Status open_url(std::string_view url) = 0;

    // --- the page bridge: where pages' command calls go (set once at start-up)
    virtual void set_page_call_handler(PageCallHandler handler) = 0;

    // --- main thread and lifetime
    // Runs the event loop on the calling (main) thread until the program
    // exits; `on_run_event` sees Ready once, then ExitRequested and Exit.
    virtual int run(std::function<void(RunEvent)> on_run_event) = 0;
    // Runs `fn` on the main thread (at once when called there).
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Ends the event loop; the run-event handler sees ExitRequested then Exit.
    virtual void request_exit(int code) = 0;
    // Ends the process at once with `code` (the tray's Quit).
    [[noreturn]] virtual void exit_process(int code) = 0;

    // --- handlers, set once by start-up and the setup step
    virtual void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) = 0;
    virtual void on_tray_menu_event(std::function<void(const std::string& item_id)> handler) = 0;
    virtual void on_tray_icon_event(std::function<void(TrayIconEvent)> handler) = 0;

    // --- the one managed state object (AppState), shared with every handler
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        managed_ = std::move(state);
        managed_type_ = std::type_index(typeid(T));
    }
    template <typename T>
    std::shared_ptr<T> managed() const {
        if (!managed_ || managed_type_ != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(managed_);
    }

    // --- the files the user picked in a file dialog or dropped on a window
    // in this run (each shell records them; uploads consult them)
    ChosenPaths& user_chosen_paths() { return chosen_paths_; }

private:
    ChosenPaths chosen_paths_;
    std::shared_ptr<void> managed_;
    std::type_index managed_type_{typeid(void)};
};

// The application handle that handlers and tasks carry.
using AppHandle = std::shared_ptr<Shell>;

}  // namespace brindlex::platform
