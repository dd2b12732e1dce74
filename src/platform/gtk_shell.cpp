#include "platform/gtk_shell.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/lock_rank.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/executable.hpp"
#include "platform/gtk_bridge_script.hpp"
#include "platform/page_dialog.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace brindlex::platform {

namespace {

constexpr const char* kTarget = "brindlex_lib::shell";

// The function the shell calls in a page to deliver one event; `name` and
// `payload` (JSON text) arrive as arguments.
constexpr const char* kDispatchBody =
    "const ipc = window.__BRINDLEX_IPC__; if (ipc) ipc.dispatch(name, payload); return null;";

// Whether `uri` is a document of the page origin brindlex://localhost/.
bool is_page_origin(const char* uri) {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool ok = scheme != nullptr && host != nullptr && std::string_view(scheme) == kPageScheme &&
                    std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
                    g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return ok;
}

std::string page_address(std::string_view url) {
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return fmt::format("{}/{}", kPageOrigin, url);
}

// Opens an address with xdg-open: an argument vector, never a shell.
Status spawn_xdg_open(std::string_view url) {
    std::string arg(url);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) return failf("Failed to start xdg-open: {}", std::strerror(rc));
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return ok();
}

// Reads a JSON field of a page call's arguments.
template <typename T>
Result<T> page_arg(const Json& args, std::string_view key, std::string_view cmd) {
    if (!args.is_object() || !args.contains(key)) {
        return failf("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
    }
    auto v = json_as<T>(args.at(std::string(key)));
    if (!v) return failf("invalid args `{}` for command `{}`: {}", key, cmd, v.error().message());
    return std::move(v).value();
}

GtkFileChooserNative* make_chooser(const DialogOptions& options, bool folder) {
    const char* title = !options.title.empty() ? options.title.c_str() : (folder ? "Select Folder" : "Open File");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title, nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path) {
        std::error_code ec;
        if (std::filesystem::is_directory(*options.default_path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
        }
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) {
            std::string lower = "*." + ext;
            std::string upper = lower;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            gtk_file_filter_add_pattern(f, lower.c_str());
            if (upper != lower) gtk_file_filter_add_pattern(f, upper.c_str());
        }
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    return native;
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = names; it != nullptr; it = it->next) {
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(names);
    return out;
}

// A logical size as whole pixels, at least 1.
int whole_pixels(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

// The size limits the window manager and GTK hold a window to. GTK sizes a
// window that it knows as not resizable to its content's natural size, and a
// web view's natural size is its page's, so the page would decide the
// window's size (and a window could grow but never shrink). Every window is
// therefore resizable for GTK; one that the user may not resize has its
// minimum and maximum size pinned to the size it was given instead.
void set_size_hints(GtkWidget* window, const WindowSpec& spec, int width, int height) {
    GdkGeometry geometry{};
    if (!spec.resizable) {
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                      GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    } else if (spec.min_width || spec.min_height) {
        geometry.min_width = spec.min_width ? whole_pixels(*spec.min_width) : 1;
        geometry.min_height = spec.min_height ? whole_pixels(*spec.min_height) : 1;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
}

}  // namespace

// --- per-window and per-tray records (main thread only)

struct GtkShell::WindowEntry {
    GtkShell* shell = nullptr;
    std::string label;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Where the window last stood on screen (from its configure events and
    // when it is hidden), and whether it was asked to be on every workspace:
    // a window manager forgets both when the window is withdrawn.
    std::optional<std::pair<int, int>> last_position;
    bool on_all_workspaces = false;
    // A transparent window is shown unseen (opacity 0) until its page has
    // painted after the first show: until then it would show black. While
    // that wait runs, `reveal_wait` cancels the page call and `reveal_source`
    // is the time limit.
    bool painted = false;
    GCancellable* reveal_wait = nullptr;
    guint reveal_source = 0;
    guint reveal_tick = 0;  // counts the window's own frames once the page has painted
    int reveal_frames = 0;
    // drag and drop of files
    bool drag_inside = false;
    bool dropping = false;
    guint leave_source = 0;
};

struct GtkShell::TrayEntry {
    GtkShell* shell = nullptr;
    TrayModel model;
    AppIndicator* indicator = nullptr;
    GtkWidget* secondary = nullptr;
    explicit TrayEntry(TraySpec spec) : model(std::move(spec)) {}
};

// The answer channel of one page call: answers once, on the main thread.
struct GtkShell::PendingReply {
    GtkShell* shell;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};

    PendingReply(GtkShell* s, WebKitScriptMessageReply* r, JSCContext* c)
        : shell(s), reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (!answered.load()) answer(false, Json("The call ended without an answer."));
    }

    void answer(bool ok, Json value) {
        if (answered.exchange(true)) return;
        Json envelope = Json::object();
        envelope["ok"] = ok;
        envelope[ok ? "value" : "error"] = std::move(value);
        std::string text = to_json_compact(envelope);
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        auto send = [r, c, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        };
        if (shell->on_main()) {
            send();
        } else {
            shell->post(std::move(send));
        }
    }
};

// --- showing a window once its page has painted

namespace {

// Resolves once the page has drawn a frame (the second animation frame
// begins after the first one was painted).
constexpr const char* kAfterPaintBody =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
// A page that never paints (stalled, or frames withheld) still shows. A
// page's first frame after its window is mapped takes a few hundred ms.
constexpr guint kRevealLimitMs = 3000;

// Ends the wait (the window may be going away).
void stop_reveal(GtkShell::WindowEntry& e) {
    if (e.reveal_source != 0) g_source_remove(e.reveal_source);
    e.reveal_source = 0;
    if (e.reveal_tick != 0) gtk_widget_remove_tick_callback(e.window, e.reveal_tick);
    e.reveal_tick = 0;
    if (e.reveal_wait != nullptr) {
        g_cancellable_cancel(e.reveal_wait);
        g_object_unref(e.reveal_wait);
        e.reveal_wait = nullptr;
    }
}

void reveal(GtkShell::WindowEntry& e) {
    stop_reveal(e);
    e.painted = true;
    gtk_widget_set_opacity(e.window, 1.0);
}

// Shows the window; a transparent one is first shown at opacity 0 and made
// opaque once its page has painted (or the time limit passed).
void show_after_first_paint(GtkShell::WindowEntry& e) {
    if (e.painted || !e.spec.transparent || e.reveal_wait != nullptr) {
        gtk_widget_show(e.window);
        return;
    }
    gtk_widget_set_opacity(e.window, 0.0);
    gtk_widget_show(e.window);
    e.reveal_wait = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        e.view, kAfterPaintBody, -1, nullptr, nullptr, nullptr, e.reveal_wait,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                         result, &error)) {
                g_object_unref(value);
            }
            const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error != nullptr) g_error_free(error);
            if (cancelled) return;
            // The page has painted; the window shows it once it has drawn
            // two frames of its own after that.
            auto* entry = static_cast<GtkShell::WindowEntry*>(p);
            entry->reveal_frames = 0;
            entry->reveal_tick = gtk_widget_add_tick_callback(
                entry->window,
                [](GtkWidget*, GdkFrameClock*, gpointer q) -> gboolean {
                    auto* w = static_cast<GtkShell::WindowEntry*>(q);
                    if (++w->reveal_frames < 2) return G_SOURCE_CONTINUE;
                    w->reveal_tick = 0;
                    reveal(*w);
                    return G_SOURCE_REMOVE;
                },
                entry, nullptr);
        },
        &e);
    e.reveal_source = g_timeout_add(
        kRevealLimitMs,
        [](gpointer p) -> gboolean {
            auto* entry = static_cast<GtkShell::WindowEntry*>(p);
            entry->reveal_source = 0;
            reveal(*entry);
            return G_SOURCE_REMOVE;
        },
        &e);
}

}  // namespace

// --- construction

bool gtk_display_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // X11 only, also on a Wayland session (through XWayland): there a
        // window's position, keep-above, stick and skip-taskbar hold, so the
        // overlay stays above a fullscreen game on every workspace.
        gdk_set_allowed_backends("x11");
        ready = gtk_init_check(nullptr, nullptr);
        if (!ready) {
            const char* backend = std::getenv("GDK_BACKEND");
            if (backend != nullptr && *backend != '\0') {
                BRX_WARN(kTarget, "No X11 display for GDK_BACKEND={}: the windows need GTK's X11 backend", backend);
            }
        }
    });
    return ready;
}

GtkShell::GtkShell(const AppContext& context, DesktopShellOptions options)
    : context_(context), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    std::string asset_base = context_.local_asset_origin;
    if (options_.assets) {
        options_.assets->set_scope(context_.asset_scope);
        asset_base = options_.assets->origin() + "/" + options_.assets->token();
    }
    bridge_script_ = bridge_script(asset_base);

    const std::filesystem::path dir = options_.web_data_dir.value_or(app_data_dir() / "webview");
    const std::string data_dir = (dir / "data").string();
    const std::string cache_dir = (dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    const std::string& png = context_.default_window_icon.png;
    if (!png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
                icon_ = GDK_PIXBUF(g_object_ref(pixbuf));
                gtk_window_set_default_icon(icon_);
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
}

GtkShell::~GtkShell() {
    // The shell lives as long as the process; tests that drop it close
    // their windows first. What is left is released with the main loop.
    for (auto& [label, entry] : windows_) {
        g_signal_handlers_disconnect_by_data(entry->content, entry.get());
        g_signal_handlers_disconnect_by_data(entry->view, entry.get());
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        if (entry->leave_source != 0) g_source_remove(entry->leave_source);
        stop_reveal(*entry);
        gtk_widget_destroy(entry->window);
    }
    windows_.clear();
    for (auto& [id, tray] : trays_) {
        if (GtkMenu* menu = app_indicator_get_menu(tray->indicator)) {
            GList* rows = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* it = rows; it != nullptr; it = it->next) g_signal_handlers_disconnect_by_data(it->data, tray.get());
            g_list_free(rows);
        }
        app_indicator_set_secondary_activate_target(tray->indicator, nullptr);
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(tray->indicator);
    }
    trays_.clear();
    if (icon_ != nullptr) g_object_unref(icon_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

// --- main thread

bool GtkShell::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(post_mutex_);
    if (loop_ended_) return false;
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
}

template <typename R, typename F>
R GtkShell::on_main_sync(F fn, R ended) {
    if (on_main()) return fn();
    // The main thread takes the shared state's locks with a blocking wait.
    lock_rank::check_may_wait_for_main("a window, tray or dialog operation");
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) return ended;
    return future.get();
}

void GtkShell::run_on_main(std::function<void()> fn) {
    if (on_main()) {
        fn();
        return;
    }
    if (!post(std::move(fn))) BRX_DEBUG(kTarget, "Main-thread work dropped: the event loop has ended");
}

static Status loop_ended_error() { return fail("The event loop has ended"); }

int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
    if (!exit_code_) {
        loop_running_ = true;
        post([this, on_run_event] {
            if (on_run_event) on_run_event(RunEvent::Ready);
        });
        gtk_main();
        loop_running_ = false;
    }
    // From here on other threads' calls fail instead of waiting for a loop
    // that no longer runs; what they queued before runs now.
    {
        std::lock_guard<std::mutex> l(post_mutex_);
        loop_ended_ = true;
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (on_run_event) {
        on_run_event(RunEvent::ExitRequested);
        on_run_event(RunEvent::Exit);
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (relaunch_requested_) relaunch();
    return exit_code_.value_or(0);
}

void GtkShell::request_exit(int code) {
    auto quit = [this, code] {
        if (!exit_code_) exit_code_ = code;
        if (loop_running_) gtk_main_quit();
    };
    if (on_main()) {
        quit();
    } else {
        post(std::move(quit));
    }
}

void GtkShell::exit_process(int code) { std::_Exit(code); }

void GtkShell::relaunch() {
    BRX_INFO(kTarget, "Restarting the application");
    const Error error = exec_current_executable();
    BRX_ERROR(kTarget, "Failed to restart the application: {}", error.message());
}

// --- windows

GtkShell::WindowEntry* GtkShell::find_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Status GtkShell::window_op(std::string_view label, const std::function<void(WindowEntry&)>& fn) {
    return on_main_sync<Status>(
        [this, label = std::string(label), &fn]() -> Status {
            WindowEntry* entry = find_window(label);
            if (entry == nullptr) return failf("window not found: {}", label);
            fn(*entry);
            return ok();
        },
        loop_ended_error());
}

bool GtkShell::window_exists(std::string_view label) {
    return on_main_sync<bool>([this, label = std::string(label)] { return find_window(label) != nullptr; }, false);
}

std::vector<std::string> GtkShell::window_labels() {
    return on_main_sync<std::vector<std::string>>(
        [this] {
            std::vector<std::string> out;
            for (const auto& [label, _] : windows_) out.push_back(label);
            return out;
        },
        {});
}

Status GtkShell::create_window(const WindowSpec& spec) {
    return on_main_sync<Status>(
        [this, spec]() -> Status {
            if (find_window(spec.label) != nullptr) {
                return failf("a window with label `{}` already exists", spec.label);
            }
            auto entry = std::make_unique<WindowEntry>();
            WindowEntry* e = entry.get();
            e->shell = this;
            e->label = spec.label;
            e->spec = spec;

            e->content = webkit_user_content_manager_new();
            WebKitUserScript* script =
                webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(e->content, script);
            webkit_user_script_unref(script);
            webkit_user_content_manager_register_script_message_handler_with_reply(e->content, kBridgeHandlerName,
                                                                                   nullptr);
            g_signal_connect(e->content, "script-message-with-reply-received::brindlex",
                             G_CALLBACK(&GtkShell::on_script_message), e);

            e->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                   "user-content-manager", e->content, nullptr));
            g_object_unref(e->content);  // the view keeps it
            WebKitSettings* settings = webkit_web_view_get_settings(e->view);
            webkit_settings_set_enable_developer_extras(settings, FALSE);
            webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);

            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            e->window = window;
            GtkWindow* w = GTK_WINDOW(window);
            gtk_window_set_title(w, spec.title.c_str());
            gtk_window_set_decorated(w, spec.decorations);
            gtk_window_set_keep_above(w, spec.always_on_top);
            gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
            gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
            gtk_window_set_accept_focus(w, spec.focusable);
            gtk_window_set_focus_on_map(w, spec.focus && spec.focusable);
            const int width = whole_pixels(spec.width);
            const int height = whole_pixels(spec.height);
            gtk_window_set_default_size(w, width, height);
            set_size_hints(window, spec, width, height);
            if (spec.x && spec.y) {
                gtk_window_move(w, static_cast<int>(std::lround(*spec.x)), static_cast<int>(std::lround(*spec.y)));
            } else if (spec.center) {
                gtk_window_set_position(w, GTK_WIN_POS_CENTER);
            }
            if (spec.transparent) {
                GdkScreen* screen = gtk_widget_get_screen(window);
                if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
                gtk_widget_set_app_paintable(window, TRUE);
                const GdkRGBA clear{0, 0, 0, 0};
                webkit_web_view_set_background_color(e->view, &clear);
            }
            gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(e->view));
            gtk_widget_show(GTK_WIDGET(e->view));

            g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), e);
            g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), e);
            g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), e);
            g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), e);
            g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), e);
            g_signal_connect(e->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), e);
            if (spec.drag_drop_enabled) {
                g_signal_connect(e->view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), e);
                g_signal_connect(e->view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), e);
                g_signal_connect(e->view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), e);
                g_signal_connect(e->view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data_received), e);
            }

            windows_.emplace(spec.label, std::move(entry));
            webkit_web_view_load_uri(e->view, page_address(spec.url).c_str());
            if (spec.visible) {
                show_after_first_paint(*e);
                if (spec.focus && spec.focusable) gtk_window_present(w);
            }
            return ok();
        },
        loop_ended_error());
}

namespace {
// The position to move the window back to, as gtk_window_move takes it; only
// while it is on screen (an unmapped window's position is the old request).
void remember_position(GtkShell::WindowEntry& e) {
    if (!gtk_widget_get_mapped(e.window)) return;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
    e.last_position = std::make_pair(x, y);
}

// A hidden window comes back where it last stood, on every workspace when it
// was put there, and above others when its spec says so: the window manager
// took all three away when the window was withdrawn, and would place it anew.
void show_where_it_stood(GtkShell::WindowEntry& e) {
    GtkWindow* w = GTK_WINDOW(e.window);
    if (!gtk_widget_get_visible(e.window)) {
        if (e.last_position) gtk_window_move(w, e.last_position->first, e.last_position->second);
        if (e.on_all_workspaces) gtk_window_stick(w);
        gtk_window_set_keep_above(w, e.spec.always_on_top);
    }
    show_after_first_paint(e);
}
}  // namespace

Status GtkShell::show_window(std::string_view label) {
    return window_op(label, [](WindowEntry& e) { show_where_it_stood(e); });
}

Status GtkShell::hide_window(std::string_view label) {
    return window_op(label, [](WindowEntry& e) {
        remember_position(e);
        gtk_widget_hide(e.window);
    });
}

Status GtkShell::minimize_window(std::string_view label) {
    return window_op(label, [](WindowEntry& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
}

Status GtkShell::unminimize_window(std::string_view label) {
    return window_op(label, [](WindowEntry& e) { gtk_window_deiconify(GTK_WINDOW(e.window)); });
}

Status GtkShell::focus_window(std::string_view label) {
    // Presenting a hidden window shows it: the same way as show_window.
    return window_op(label, [](WindowEntry& e) {
        show_where_it_stood(e);
        gtk_window_present(GTK_WINDOW(e.window));
    });
}

Status GtkShell::set_window_focusable(std::string_view label, bool focusable) {
    return window_op(label, [focusable](WindowEntry& e) {
        gtk_window_set_accept_focus(GTK_WINDOW(e.window), focusable);
        gtk_window_set_focus_on_map(GTK_WINDOW(e.window), focusable);
    });
}

Result<bool> GtkShell::is_window_visible(std::string_view label) {
    return on_main_sync<Result<bool>>(
        [this, label = std::string(label)]() -> Result<bool> {
            WindowEntry* e = find_window(label);
            if (e == nullptr) return failf("window not found: {}", label);
            if (!gtk_widget_get_visible(e->window)) return false;
            GdkWindow* gdk = gtk_widget_get_window(e->window);
            return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
        },
        loop_ended_error());
}

Status GtkShell::set_window_size(std::string_view label, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) {
        return failf("invalid window size {} x {}", width, height);
    }
    return window_op(label, [width, height](WindowEntry& e) {
        const int w = whole_pixels(width);
        const int h = whole_pixels(height);
        set_size_hints(e.window, e.spec, w, h);
        gtk_window_resize(GTK_WINDOW(e.window), w, h);  // held to the minimum size by the geometry hints
    });
}

Status GtkShell::set_visible_on_all_workspaces(std::string_view label, bool on) {
    return window_op(label, [on](WindowEntry& e) {
        GtkWindow* w = GTK_WINDOW(e.window);
        e.on_all_workspaces = on;
        if (on) {
            gtk_window_stick(w);
        } else {
            gtk_window_unstick(w);
        }
        gtk_window_set_skip_taskbar_hint(w, on || e.spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(w, on || e.spec.skip_taskbar);
    });
}

Status GtkShell::close_window(std::string_view label) {
    // As a click on the close button: the close handler may keep the window,
    // otherwise it is destroyed now. (gtk_window_close ignores a window that
    // was never shown.)
    return window_op(label, [](WindowEntry& e) {
        if (on_delete_event(e.window, nullptr, &e) == FALSE) gtk_widget_destroy(e.window);
    });
}

void GtkShell::on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    window_handlers_[std::string(label)] = std::move(handler);
}

void GtkShell::deliver_window_event(const std::string& label, WindowEvent& event) {
    std::function<void(WindowEvent&)> handler;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        if (auto it = window_handlers_.find(label); it != window_handlers_.end()) handler = it->second;
    }
    if (handler) handler(event);
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    WindowEvent event{WindowEventKind::CloseRequested, e->label};
    e->shell->deliver_window_event(e->label, event);
    return event.prevent_close ? TRUE : FALSE;
}

void GtkShell::destroy_entry(WindowEntry* e) {
    g_signal_handlers_disconnect_by_data(e->content, e);
    g_signal_handlers_disconnect_by_data(e->view, e);
    g_signal_handlers_disconnect_by_data(e->window, e);
    if (e->leave_source != 0) g_source_remove(e->leave_source);
    stop_reveal(*e);
    windows_.erase(windows_.find(e->label));
}

void GtkShell::on_destroy(GtkWidget*, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    GtkShell* self = e->shell;
    const std::string label = e->label;
    self->destroy_entry(e);
    WindowEvent event{WindowEventKind::Destroyed, label};
    self->deliver_window_event(label, event);
    // Like any desktop application: when the last window is gone, the
    // program exits (the run-event handler sees ExitRequested and Exit).
    if (self->windows_.empty() && self->loop_running_) self->request_exit(0);
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEvent*, gpointer p) {
    remember_position(*static_cast<WindowEntry*>(p));
    return FALSE;
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    WindowEvent event{WindowEventKind::Focused, e->label};
    e->shell->deliver_window_event(e->label, event);
    return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    WindowEvent event{WindowEventKind::Unfocused, e->label};
    e->shell->deliver_window_event(e->label, event);
    return FALSE;
}

// Only the page origin is ever shown: navigation elsewhere is refused in
// every window and frame; a link the user followed (or a new-window request)
// opens in the browser when the opener scope allows it.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer p) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* e = static_cast<WindowEntry*>(p);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_page_origin(uri) || target == "about:blank" || target == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool followed = webkit_navigation_action_is_user_gesture(action) &&
                          (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    if (followed && !is_page_origin(uri)) {
        if (auto st = e->shell->open_url(target); !st) {
            BRX_WARN(kTarget, "Refused to open {}: {}", redact_url(target), st.error().message());
        }
    } else {
        BRX_WARN(kTarget, "Blocked navigation of window {} to {}", e->label, redact_url(target));
    }
    return TRUE;
}

// --- page scheme

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_page_origin(uri) || self->context_.pages == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse answer = answer_page_request(*self->context_.pages, path != nullptr ? path : "/", self->context_.csp);
    if (self->options_.on_page_served) self->options_.on_page_served(uri, answer);

    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- the page bridge

void GtkShell::set_page_call_handler(PageCallHandler handler) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    page_call_handler_ = std::move(handler);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    auto pending = std::make_shared<PendingReply>(e->shell, reply, jsc_value_get_context(value));
    // The label is the web view's; the origin is the document's. Nothing in
    // the message decides either.
    if (!is_page_origin(webkit_web_view_get_uri(e->view))) {
        pending->answer(false, Json("The page bridge answers only the program's own pages."));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        pending->answer(false, Json("Malformed page call."));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto parsed = parse_json_strict(text != nullptr ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        pending->answer(false, Json("Malformed page call."));
        return TRUE;
    }
    std::string cmd = (*parsed)["cmd"].get<std::string>();
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    e->shell->handle_page_message(*e, std::move(cmd), std::move(args), std::move(pending));
    return TRUE;
}

void GtkShell::handle_page_message(WindowEntry& entry, std::string cmd, Json args,
                                   std::shared_ptr<PendingReply> reply) {
    if (cmd.rfind("plugin:", 0) == 0) {
        if (auto allowed = context_.acl.check(cmd, entry.label); !allowed) {
            reply->answer(false, Json(allowed.error().message()));
            return;
        }
        run_shell_operation(entry, cmd, args, reply);
        return;
    }
    PageCallHandler handler;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        handler = page_call_handler_;
    }
    if (!handler) {
        reply->answer(false, Json(fmt::format("Command {} not found", cmd)));
        return;
    }
    handler(std::move(cmd), std::move(args), entry.label,
            [reply](bool ok, Json value) { reply->answer(ok, std::move(value)); });
}

void GtkShell::run_shell_operation(WindowEntry& entry, const std::string& cmd, const Json& args,
                                   const std::shared_ptr<PendingReply>& reply) {
    const std::string label = entry.label;
    auto finish = [&reply](const Status& st) {
        if (st) {
            reply->answer(true, nullptr);
        } else {
            reply->answer(false, Json(st.error().message()));
        }
    };
    auto refuse = [&reply](const Error& error) { reply->answer(false, Json(error.message())); };

    if (cmd == ops::kEventListen || cmd == ops::kEventUnlisten) {
        reply->answer(true, nullptr);
    } else if (cmd == ops::kWindowShow) {
        finish(show_window(label));
    } else if (cmd == ops::kWindowHide) {
        finish(hide_window(label));
    } else if (cmd == ops::kWindowClose) {
        // Not while WebKit is still delivering this page's message: the
        // window (and its web view) goes once the call has returned.
        reply->answer(true, nullptr);
        post([this, label] { (void)close_window(label); });
    } else if (cmd == ops::kWindowIsVisible) {
        auto visible = is_window_visible(label);
        if (visible) {
            reply->answer(true, Json(*visible));
        } else {
            refuse(visible.error());
        }
    } else if (cmd == ops::kWindowSetFocus) {
        finish(focus_window(label));
    } else if (cmd == ops::kWindowSetFocusable) {
        auto focusable = page_arg<bool>(args, "focusable", cmd);
        finish(focusable ? set_window_focusable(label, *focusable) : Status(unexpected(focusable.error())));
    } else if (cmd == ops::kWindowSetSize) {
        auto width = page_arg<double>(args, "width", cmd);
        auto height = page_arg<double>(args, "height", cmd);
        if (!width) return refuse(width.error());
        if (!height) return refuse(height.error());
        finish(set_window_size(label, *width, *height));
    } else if (cmd == ops::kWindowStartDragging) {
        finish(begin_window_move(entry));
    } else if (cmd == ops::kAppVersion) {
        reply->answer(true, Json(context_.identity.version.text()));
    } else if (cmd == ops::kProcessRestart) {
        reply->answer(true, nullptr);
        relaunch_requested_ = true;
        request_exit(0);
    } else if (cmd == ops::kDialogOpen) {
        open_page_dialog(args.is_object() && args.contains("options") ? args["options"] : Json::object(), reply);
    } else if (cmd == ops::kOpenerOpenUrl) {
        auto url = page_arg<std::string>(args, "url", cmd);
        finish(url ? open_url(*url) : Status(unexpected(url.error())));
    } else if (cmd == ops::kShellOpen) {
        auto path = page_arg<std::string>(args, "path", cmd);
        if (!path) return refuse(path.error());
        if (!shell_open_allows(*path)) return refuse(Error(fmt::format("Not allowed to open path {}", *path)));
        finish(options_.launcher ? options_.launcher(*path) : spawn_xdg_open(*path));
    } else if (cmd == ops::kClipboardWriteText) {
        auto text = page_arg<std::string>(args, "text", cmd);
        finish(text ? write_clipboard_text(*text) : Status(unexpected(text.error())));
    } else {
        reply->answer(false, Json(fmt::format("Command {} not found", cmd)));
    }
}

// A move of the window with the pointer whose primary button is down (the
// press that reached a drag region of the page). The page's message arrives
// after the press; when the button is already up again there is nothing to
// drag and nothing starts, so no move can outlive the click.
Status GtkShell::begin_window_move(WindowEntry& entry) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(entry.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(entry.window));
    if (pointer == nullptr || root == nullptr) return fail("No pointer to drag the window with.");
    gint x = 0;
    gint y = 0;
    GdkModifierType buttons{};
    gdk_window_get_device_position(root, pointer, &x, &y, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return ok();
    gtk_window_begin_move_drag(GTK_WINDOW(entry.window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return ok();
}

// --- events

Status GtkShell::emit(std::string_view event, const Json& payload) {
    std::vector<EventListener> targets;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        for (const auto& [id, entry] : listeners_) {
            if (entry.first == event) targets.push_back(entry.second);
        }
    }
    for (auto& listener : targets) listener(payload);
    auto deliver = [this, name = std::string(event), text = to_json_compact(payload)] {
        deliver_to_pages(name, text, std::nullopt);
    };
    if (on_main()) {
        deliver();
    } else if (!post(std::move(deliver))) {
        return loop_ended_error();
    }
    return ok();
}

void GtkShell::deliver_to_pages(const std::string& event, const std::string& payload_text,
                                std::optional<std::string> only_label) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    for (const auto& [label, entry] : windows_) {
        if (only_label && *only_label != label) continue;
        if (!is_page_origin(webkit_web_view_get_uri(entry->view))) continue;
        webkit_web_view_call_async_javascript_function(entry->view, kDispatchBody, -1, args, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }
    g_variant_unref(args);
}

ListenerId GtkShell::listen(std::string_view event, EventListener listener) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::string(event), std::move(listener)));
    return id;
}

void GtkShell::unlisten(ListenerId id) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    listeners_.erase(id);
}

// --- file drag and drop (windows whose spec enables it)

namespace {
Json drop_payload(GtkSelectionData* data, gint x, gint y) {
    Json paths = Json::array();
    if (data != nullptr) {
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** it = uris; it != nullptr && *it != nullptr; ++it) {
            if (gchar* file = g_filename_from_uri(*it, nullptr, nullptr)) {
                paths.push_back(std::string(file));
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    Json out = Json::object();
    out["paths"] = std::move(paths);
    out["position"] = Json{{"x", x}, {"y", y}};
    return out;
}
}  // namespace

gboolean GtkShell::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    if (e->leave_source != 0) {
        g_source_remove(e->leave_source);
        e->leave_source = 0;
    }
    Json position = Json{{"x", x}, {"y", y}};
    if (!e->drag_inside) {
        e->drag_inside = true;
        Json payload = Json{{"paths", Json::array()}, {"position", position}};
        e->shell->deliver_to_pages(std::string(drag_drop_events::kEnter), to_json_compact(payload), e->label);
    } else {
        e->shell->deliver_to_pages(std::string(drag_drop_events::kOver),
                                   to_json_compact(Json{{"position", position}}), e->label);
    }
    return FALSE;  // the web view goes on with its own handling
}

void GtkShell::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    // GTK sends a leave right before a drop: wait a moment to tell them apart.
    if (e->leave_source != 0) g_source_remove(e->leave_source);
    e->leave_source = g_timeout_add(
        100,
        [](gpointer q) -> gboolean {
            auto* w = static_cast<WindowEntry*>(q);
            w->leave_source = 0;
            if (!w->dropping && w->drag_inside) {
                w->drag_inside = false;
                w->shell->deliver_to_pages(std::string(drag_drop_events::kLeave), "{}", w->label);
            }
            return G_SOURCE_REMOVE;
        },
        e);
}

gboolean GtkShell::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) {
    static_cast<WindowEntry*>(p)->dropping = true;
    return FALSE;
}

void GtkShell::on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint,
                                     guint, gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    if (!e->dropping) return;
    e->dropping = false;
    e->drag_inside = false;
    Json payload = drop_payload(data, x, y);
    for (const auto& path : payload["paths"]) e->shell->user_chosen_paths().remember(path.get<std::string>());
    e->shell->deliver_to_pages(std::string(drag_drop_events::kDrop), to_json_compact(payload), e->label);
}

// --- tray

namespace {
void on_tray_row(GtkMenuItem* item, gpointer p) {
    auto* t = static_cast<GtkShell::TrayEntry*>(p);
    const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "brindlex-row"));
    t->shell->activate_tray_row(t->model.id(), index);
}
void on_tray_secondary(GtkMenuItem*, gpointer p) {
    auto* t = static_cast<GtkShell::TrayEntry*>(p);
    t->shell->activate_tray_secondary(t->model.id());
}

// Hides the exported twin of the menu's last row from the hosts that read
// the menu over D-Bus; the row itself stays shown for the indicator.
void hide_last_row_from_hosts(AppIndicator* indicator) {
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (server == nullptr) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    if (root != nullptr) {
        GList* children = dbusmenu_menuitem_get_children(root);
        if (GList* last = g_list_last(children); last != nullptr) {
            dbusmenu_menuitem_property_set_bool(DBUSMENU_MENUITEM(last->data), DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
        }
        g_object_unref(root);
    }
    g_object_unref(server);
}

void build_tray_menu(GtkShell::TrayEntry& t) {
    // The indicator keeps no reference on its secondary target: let go of the
    // old one before the old menu (which owns it) is replaced and destroyed.
    if (t.secondary != nullptr) {
        app_indicator_set_secondary_activate_target(t.indicator, nullptr);
        t.secondary = nullptr;
    }
    GtkWidget* menu = gtk_menu_new();
    const TrayMenu& rows = t.model.menu_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        GtkWidget* item = rows[i].kind == TrayMenuItem::Kind::Separator
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(rows[i].text.c_str());
        if (rows[i].kind == TrayMenuItem::Kind::Item) {
            gtk_widget_set_sensitive(item, rows[i].enabled);
            g_object_set_data(G_OBJECT(item), "brindlex-row", GSIZE_TO_POINTER(i));
            g_signal_connect(item, "activate", G_CALLBACK(on_tray_row), &t);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    // The left-click action, offered as the secondary activation (middle
    // click). The indicator activates its target only when the target is a
    // shown item of its menu, and it calls the same signal that a chosen row
    // sends: the target is a closing separator of its own, which the hosts
    // are told not to show.
    t.secondary = gtk_separator_menu_item_new();
    g_signal_connect(t.secondary, "activate", G_CALLBACK(on_tray_secondary), &t);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), t.secondary);
    gtk_widget_show(t.secondary);
    app_indicator_set_menu(t.indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(t.indicator, t.secondary);
    hide_last_row_from_hosts(t.indicator);
}
}  // namespace

Status GtkShell::create_tray(const TraySpec& spec) {
    return on_main_sync<Status>(
        [this, spec]() -> Status {
            if (auto it = trays_.find(spec.id); it != trays_.end()) {
                TrayEntry& t = *it->second;
                t.model = TrayModel(spec);
                app_indicator_set_title(t.indicator, t.model.indicator_title().c_str());
                app_indicator_set_label(t.indicator, t.model.indicator_label().c_str(), "");
                build_tray_menu(t);
                return ok();
            }
            // The icon goes to a private folder of this user (no one else can
            // plant a link there), named as the indicator's icon.
            const std::string icon_name = "brindlex-tray-" + spec.id;
            if (icon_dir_.empty()) {
                const std::filesystem::path dir = runtime_dir() / "brindlex-icons";
                if (auto made = ensure_private_dir(dir)) {
                    icon_dir_ = dir;
                } else {
                    BRX_WARN(kTarget, "No folder for the tray icon: {}", made.error().message());
                }
            }
            if (!icon_dir_.empty() && !context_.default_window_icon.png.empty()) {
                if (auto written = write_file_durable(icon_dir_ / (icon_name + ".png"),
                                                      context_.default_window_icon.png, {.mode = 0600});
                    !written) {
                    BRX_WARN(kTarget, "Tray icon not written: {}", written.error().message());
                }
            }
            auto t = std::make_unique<TrayEntry>(spec);
            t->shell = this;
            t->indicator = app_indicator_new_with_path(("brindlex-" + spec.id).c_str(), icon_name.c_str(),
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       icon_dir_.c_str());
            if (t->indicator == nullptr) return fail("Failed to create the tray icon");
            app_indicator_set_title(t->indicator, t->model.indicator_title().c_str());
            app_indicator_set_label(t->indicator, t->model.indicator_label().c_str(), "");
            build_tray_menu(*t);
            app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
            trays_.emplace(spec.id, std::move(t));
            return ok();
        },
        loop_ended_error());
}

bool GtkShell::tray_exists(std::string_view id) {
    return on_main_sync<bool>([this, id = std::string(id)] { return trays_.find(id) != trays_.end(); }, false);
}

Status GtkShell::set_tray_menu(std::string_view id, const TrayMenu& menu) {
    return on_main_sync<Status>(
        [this, id = std::string(id), menu]() -> Status {
            auto it = trays_.find(id);
            if (it == trays_.end()) return failf("tray icon not found: {}", id);
            it->second->model.set_menu(menu);
            build_tray_menu(*it->second);
            return ok();
        },
        loop_ended_error());
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
    return on_main_sync<Status>(
        [this, id = std::string(id), tooltip = std::string(tooltip)]() -> Status {
            auto it = trays_.find(id);
            if (it == trays_.end()) return failf("tray icon not found: {}", id);
            it->second->model.set_tooltip(tooltip);
            app_indicator_set_title(it->second->indicator, it->second->model.indicator_title().c_str());
            return ok();
        },
        loop_ended_error());
}

void GtkShell::on_tray_menu_event(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    tray_menu_handler_ = std::move(handler);
}

void GtkShell::on_tray_icon_event(std::function<void(TrayIconEvent)> handler) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    tray_icon_handler_ = std::move(handler);
}

std::optional<TrayModel> GtkShell::tray_model(std::string_view id) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second->model;
}

void GtkShell::activate_tray_row(std::string_view id, std::size_t index) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    auto item = it->second->model.activate_row(index);
    if (!item) return;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        handler = tray_menu_handler_;
    }
    if (handler) handler(*item);
}

void GtkShell::activate_tray_secondary(std::string_view id) {
    if (trays_.find(id) == trays_.end()) return;
    std::function<void(TrayIconEvent)> handler;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        handler = tray_icon_handler_;
    }
    if (handler) handler(TrayModel::kSecondaryActivation);
}

// --- notifications, dialogs, clipboard, opener

// With the program's icon, and its identifier as the desktop entry, so that a
// desktop shows whose notification it is and can group or mute them.
void GtkShell::show_notification(std::string_view title, std::string_view body) {
    run_on_main([this, title = std::string(title), body = std::string(body)] {
        if (!notify_ready_) notify_ready_ = notify_init("Brindlex");
        if (!notify_ready_) return;
        if (!notification_icon_) {
            auto icon = install_app_icon(context_.default_window_icon.png);
            if (icon) {
                notification_icon_ = icon->string();
            } else {
                BRX_DEBUG(kTarget, "Notifications go without an icon: {}", icon.error().message());
                notification_icon_ = std::string();
            }
        }
        NotifyNotification* n = notify_notification_new(
            title.c_str(), body.c_str(), notification_icon_->empty() ? nullptr : notification_icon_->c_str());
        notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kAppIdentifier));
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            BRX_DEBUG(kTarget, "Notification not shown: {}", error != nullptr ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(n);
    });
}

Result<std::optional<std::filesystem::path>> GtkShell::pick_folder(const DialogOptions& options) {
    using R = Result<std::optional<std::filesystem::path>>;
    return on_main_sync<R>(
        [options]() -> R {
            GtkFileChooserNative* native = make_chooser(options, /*folder=*/true);
            std::optional<std::filesystem::path> out;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
                auto paths = chosen_paths(GTK_FILE_CHOOSER(native));
                if (!paths.empty()) out = paths.front();
            }
            g_object_unref(native);
            return out;
        },
        R(fail("The event loop has ended")));
}

Result<std::vector<std::filesystem::path>> GtkShell::pick_files(const DialogOptions& options) {
    using R = Result<std::vector<std::filesystem::path>>;
    return on_main_sync<R>(
        [this, options]() -> R {
            GtkFileChooserNative* native = make_chooser(options, /*folder=*/false);
            std::vector<std::filesystem::path> out;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
                out = chosen_paths(GTK_FILE_CHOOSER(native));
                for (const auto& path : out) user_chosen_paths().remember(path);
            }
            g_object_unref(native);
            return out;
        },
        R(fail("The event loop has ended")));
}

void GtkShell::open_page_dialog(const Json& options, std::shared_ptr<PendingReply> reply) {
    auto parsed = page_dialog_options(options);
    if (!parsed) {
        reply->answer(false, Json(parsed.error().message()));
        return;
    }
    const auto& [dialog, directory] = *parsed;
    GtkFileChooserNative* native = make_chooser(dialog, directory);
    struct Pending {
        std::shared_ptr<PendingReply> reply;
        bool multiple;
        // Files (not folders) the user picks are remembered as chosen.
        ChosenPaths* chosen;
    };
    auto pending = std::make_unique<Pending>(
        Pending{std::move(reply), dialog.multiple, directory ? nullptr : &user_chosen_paths()});
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
            auto* pend = static_cast<Pending*>(p);
            Json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                auto paths = chosen_paths(GTK_FILE_CHOOSER(d));
                if (pend->chosen != nullptr) {
                    for (const auto& path : paths) pend->chosen->remember(path);
                }
                if (pend->multiple) {
                    answer = Json::array();
                    for (const auto& path : paths) answer.push_back(path.string());
                } else if (!paths.empty()) {
                    answer = paths.front().string();
                }
            }
            pend->reply->answer(true, std::move(answer));
            g_idle_add(
                [](gpointer q) -> gboolean {
                    g_object_unref(q);
                    return G_SOURCE_REMOVE;
                },
                d);
        }),
        pending.release(), [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

Status GtkShell::write_clipboard_text(std::string_view text) {
    return on_main_sync<Status>(
        [text = std::string(text)]() -> Status {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return ok();
        },
        loop_ended_error());
}

Status GtkShell::write_clipboard_image(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return fail("image size does not match its pixel data");
    }
    return on_main_sync<Status>(
        [&image]() -> Status {
            GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
            GdkPixbuf* pixbuf =
                gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                          static_cast<int>(image.height), static_cast<int>(image.width * 4));
            g_bytes_unref(bytes);
            if (pixbuf == nullptr) return fail("Failed to build the clipboard image");
            gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
            g_object_unref(pixbuf);
            return ok();
        },
        loop_ended_error());
}

Status GtkShell::open_url(std::string_view url) {
    if (!context_.opener_scope.allows(url)) return failf("Not allowed to open url {}", url);
    return options_.launcher ? options_.launcher(url) : spawn_xdg_open(url);
}

// --- inspection

WebKitWebView* GtkShell::web_view(std::string_view label) {
    WindowEntry* e = find_window(label);
    return e != nullptr ? e->view : nullptr;
}

GtkWindow* GtkShell::gtk_window(std::string_view label) {
    WindowEntry* e = find_window(label);
    return e != nullptr ? GTK_WINDOW(e->window) : nullptr;
}

Status GtkShell::snapshot_png(std::string_view label, const std::filesystem::path& file) {
    WindowEntry* e = find_window(label);
    if (e == nullptr) return failf("window not found: {}", label);
    struct State {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
    } state;
    webkit_web_view_get_snapshot(
        e->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            auto* s = static_cast<State*>(p);
            GError* error = nullptr;
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error != nullptr) {
                s->error = error->message;
                g_error_free(error);
            }
            s->done = true;
        },
        &state);
    while (!state.done) g_main_context_iteration(nullptr, TRUE);
    if (state.surface == nullptr) return failf("Snapshot failed: {}", state.error);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const cairo_status_t st = cairo_surface_write_to_png(state.surface, file.c_str());
    cairo_surface_destroy(state.surface);
    if (st != CAIRO_STATUS_SUCCESS) return failf("Failed to write {}: {}", file.string(), cairo_status_to_string(st));
    return ok();
}

// --- joining the program

namespace {
std::shared_ptr<Shell> make_gtk_shell(const AppContext& context, DesktopShellOptions options) {
    if (!gtk_display_ready()) return nullptr;
    return std::make_shared<GtkShell>(context, std::move(options));
}
[[maybe_unused]] const bool kRegistered = register_desktop_shell_backend({&gtk_display_ready, &make_gtk_shell});
}  // namespace

}  // namespace brindlex::platform
