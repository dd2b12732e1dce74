/*
 * Starts GTK on X11, builds and tears down the shared web context, runs the main loop and hands
 * work from other threads to it. gtk_display_ready() has to succeed before a GtkShell is built,
 * and the factory at the end keeps that order. Work from other threads goes through post(), which
 * shares a mutex and the loop_ended_ flag with run(), so a task is either queued in time to be run
 * or refused. request_exit() records the exit code and stops the loop; run() then drains the
 * queue, reports the exit events and restarts the program if a page asked for it.
 */
#include "platform/gtk_shell.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/executable.hpp"
#include "platform/gtk_bridge_script.hpp"
#include "platform/gtk_shell_internal.hpp"
#include "platform/paths.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace brindlex::platform {

namespace {
constexpr const char* kTarget = kGtkShellTarget;
constexpr double kMemoryPollSeconds = 120;

// GDK_BACKEND as the program found it: the web processes are told to use
// X11 as the program does, the programs it opens for the player are not.
std::optional<std::string>& inherited_backend() {
    // Stays empty when GDK_BACKEND was not set at all, which differs from being set to an empty
    // string: the first leaves the variable out of launch_environment(), the second passes
    // "GDK_BACKEND=" on.
    static std::optional<std::string> backend;
    return backend;
}

// The program's environment with GDK_BACKEND as it was inherited.
std::vector<std::string> launch_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the current entry, which gtk_display_ready() sets to x11 for the web processes. If
        // the program was started with GDK_BACKEND=wayland, the list ends with that value; if it
        // had none, the variable is absent.
        if (std::string_view(*e).starts_with("GDK_BACKEND=")) continue;
        env.emplace_back(*e);
    }
    if (inherited_backend()) env.push_back("GDK_BACKEND=" + *inherited_backend());
    return env;
}
}  // namespace

// Whether `uri` is a document of the page origin brindlex://localhost/.
bool is_page_origin(const char* uri) {
    // A web view that has loaded nothing yet has a null address, and that counts as a foreign
    // origin.
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool ok = scheme != nullptr && host != nullptr && std::string_view(scheme) == kPageScheme &&
                    std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
                    g_uri_get_userinfo(parsed) == nullptr;
    // scheme and host point into `parsed`, so it is released only after the comparison is done.
    g_uri_unref(parsed);
    return ok;
}

// Opens an address with xdg-open: an argument vector, never a shell.
Status spawn_xdg_open(std::string_view url) {
    // argv needs writable, null-terminated strings, and a string_view promises neither.
    std::string arg(url);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), arg.data(), nullptr};
    std::vector<std::string> env = launch_environment();
    // These pointers refer to the strings in `env`, so `env` must not grow or go away between here
    // and the spawn. The list ends with a null pointer, as the call expects.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // Returns the error number directly instead of setting errno, hence strerror(rc).
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data());
    if (rc != 0) return failf("Failed to start xdg-open: {}", std::strerror(rc));
    // Collects the child when it ends, so it does not remain as a zombie, without making the
    // caller wait. The exit status is dropped: success from this function means only that xdg-open
    // was started.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return ok();
}

// --- construction

bool gtk_display_ready() {
    // The first call does the work, and later calls return the stored outcome, also when it was a
    // failure. There is no second attempt.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // X11 only, also on a Wayland session (through XWayland): there a
        // window's position, keep-above, stick and skip-taskbar hold, so the
        // overlay stays above a fullscreen game on every workspace.
        if (const char* backend = std::getenv("GDK_BACKEND")) inherited_backend() = backend;
        // Takes effect only before the display is opened, so it has to precede gtk_init_check().
        // The inherited GDK_BACKEND is read before the g_setenv() below overwrites it.
        gdk_set_allowed_backends("x11");
        // Reports a missing display as false, where gtk_init() would end the program.
        ready = gtk_init_check(nullptr, nullptr);
        if (!ready) {
            if (inherited_backend() && !inherited_backend()->empty()) {
                BRX_WARN(kTarget, "No X11 display for GDK_BACKEND={}: the windows need GTK's X11 backend",
                         *inherited_backend());
            }
            return;
        }
        // The web processes open the display themselves: without the GPU they
        // would take the Wayland display first.
        g_setenv("GDK_BACKEND", "x11", TRUE);
    });
    return ready;
}

// Keeps a reference to `context`, which must therefore outlive the shell, and takes the calling
// thread as the main thread that on_main() compares against.
GtkShell::GtkShell(const AppContext& context, DesktopShellOptions options)
    : context_(context), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    std::string asset_base = context_.local_asset_origin;
    if (options_.assets) {
        // The scope is set before the address of the asset server goes into the page script. With
        // a server present, its origin and token replace the context's own local_asset_origin.
        options_.assets->set_scope(context_.asset_scope);
        asset_base = options_.assets->origin() + "/" + options_.assets->token();
    }
    bridge_script_ = bridge_script(asset_base, context_.recording);

    // value_or() evaluates its argument first, so app_data_dir() is called even when web_data_dir
    // is given.
    const std::filesystem::path dir = options_.web_data_dir.value_or(app_data_dir() / "webview");
    const std::string data_dir = (dir / "data").string();
    const std::string cache_dir = (dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    // The web processes look at their memory use every two minutes rather
    // than every few seconds: the pages are small and change little.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    // Both properties can be set only at construction, so they are passed to g_object_new(). The
    // context keeps its own copy of the settings and its own reference to the data manager, and
    // the local ones are released right after.
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                   "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    // This model switches WebKit's caching off to save memory.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // WebKit keeps the raw `this` for each later request, and no destroy callback is given, so the
    // shell has to outlive the pages loaded through this context.
    webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    const std::string& png = context_.default_window_icon.png;
    if (!png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // The loader takes the bytes in one piece, and only a successful close marks the image as
        // complete. An icon that cannot be decoded leaves icon_ null, and the shell goes on
        // without a default icon.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
                // The loader owns the pixbuf and is released below, so icon_ takes a reference of
                // its own, which the destructor gives back.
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
        // Handlers carry the raw entry pointer. They are disconnected before the window is
        // destroyed, so that signals sent during the destruction do not call back into the shell
        // while it walks windows_.
        g_signal_handlers_disconnect_by_data(entry->content, entry.get());
        g_signal_handlers_disconnect_by_data(entry->view, entry.get());
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        // A source that is still pending would otherwise fire with an entry that windows_.clear()
        // has freed. Zero means that none is pending.
        if (entry->leave_source != 0) g_source_remove(entry->leave_source);
        stop_reveal(*entry);
        gtk_widget_destroy(entry->window);
    }
    windows_.clear();
    for (auto& [id, tray] : trays_) {
        if (GtkMenu* menu = app_indicator_get_menu(tray->indicator)) {
            // The menu and its rows are GTK objects that others may still hold, so each handler
            // that carries the tray pointer is removed before trays_ is cleared. g_list_free()
            // frees only the list, not the rows.
            g_signal_handlers_disconnect_by_data(menu, tray.get());
            GList* rows = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* it = rows; it != nullptr; it = it->next) g_signal_handlers_disconnect_by_data(it->data, tray.get());
            g_list_free(rows);
        }
        app_indicator_set_secondary_activate_target(tray->indicator, nullptr);
        // Hides the icon before the reference is dropped.
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(tray->indicator);
    }
    trays_.clear();
    // An emission hook listens to "realize" for the whole widget class and carries `this`, so it
    // would go on calling a destroyed shell.
    if (realize_hook_ != 0) {
        g_signal_remove_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), realize_hook_);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            // The mark is cleared only on windows where a handler of this shell was found, so mark
            // and handler go together.
            if (g_signal_handlers_disconnect_by_data(it->data, this) > 0) {
                g_object_set_data(G_OBJECT(it->data), "brindlex-middle-click", nullptr);
            }
        }
        g_list_free(toplevels);
    }
    if (icon_ != nullptr) g_object_unref(icon_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

// --- main thread

bool GtkShell::post(std::function<void()> fn) {
    // The lock covers both the check and the queueing. Without it run() could set loop_ended_ in
    // between, and the task would be accepted but perhaps not run.
    std::lock_guard<std::mutex> l(post_mutex_);
    if (loop_ended_) return false;
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    // Default priority puts the task ahead of GTK's redraws, which idle priority would not. The
    // source runs once, and its destroy callback deletes the function whether or not it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
}

// Does not wait when called from another thread, and the work is dropped once the loop has ended.
// On the main thread `fn` has finished when this returns.
void GtkShell::run_on_main(std::function<void()> fn) {
    if (on_main()) {
        fn();
        return;
    }
    if (!post(std::move(fn))) BRX_DEBUG(kTarget, "Main-thread work dropped: the event loop has ended");
}


int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
    // An exit requested before run() skips the loop, but the exit events below are still reported.
    if (!exit_code_) {
        loop_running_ = true;
        // Posted rather than called, so that Ready is handled inside the running loop, where a
        // request_exit() can stop it.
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
        // From now on post() refuses work on the main thread too, so handlers of the two exit
        // events cannot queue any. run_on_main() still runs theirs directly.
        loop_ended_ = true;
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (on_run_event) {
        on_run_event(RunEvent::ExitRequested);
        on_run_event(RunEvent::Exit);
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Comes last, after the exit handlers and the work they caused. If the restart fails, run()
    // carries on and returns the exit code, which is 0 when none was recorded.
    if (relaunch_requested_) relaunch();
    return exit_code_.value_or(0);
}

void GtkShell::request_exit(int code) {
    auto quit = [this, code] {
        // The first code wins: after request_exit(3), a request_exit(0) leaves 3 in place.
        if (!exit_code_) exit_code_ = code;
        // gtk_main_quit() needs a running loop. Before run() the recorded code alone is enough.
        if (loop_running_) gtk_main_quit();
    };
    if (on_main()) {
        quit();
    } else {
        post(std::move(quit));
    }
}

// Ends the process at once, without destructors, atexit handlers or exit events.
void GtkShell::exit_process(int code) { std::_Exit(code); }

void GtkShell::relaunch() {
    BRX_INFO(kTarget, "Restarting the application");
    // A successful exec replaces the process and does not come back, so a return is treated as a
    // failure and logged.
    const Error error = exec_current_executable();
    BRX_ERROR(kTarget, "Failed to restart the application: {}", error.message());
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
    // Lives on this stack frame while WebKit holds a pointer to it. That holds because the loop
    // below does not leave the function before the callback has set `done`; meanwhile other
    // main-thread events are handled too.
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
    // The error is ignored on purpose: a directory that could not be made shows up as a failed
    // write below, and a bare file name has no parent to create.
    std::filesystem::create_directories(file.parent_path(), ec);
    const cairo_status_t st = cairo_surface_write_to_png(state.surface, file.c_str());
    // Released before the status is looked at, so the failing path frees it as well.
    cairo_surface_destroy(state.surface);
    if (st != CAIRO_STATUS_SUCCESS) return failf("Failed to write {}: {}", file.string(), cairo_status_to_string(st));
    return ok();
}

// --- joining the program

namespace {
std::shared_ptr<Shell> make_gtk_shell(const AppContext& context, DesktopShellOptions options) {
    // Null means that there is no display to build a shell on.
    if (!gtk_display_ready()) return nullptr;
    return std::make_shared<GtkShell>(context, std::move(options));
}
// Registers both functions as a side effect of initializing a constant that nothing here reads,
// hence maybe_unused.
[[maybe_unused]] const bool kRegistered = register_desktop_shell_backend({&gtk_display_ready, &make_gtk_shell});
}  // namespace

}  // namespace brindlex::platform
