// The GTK shell's windows: creating, showing (once the page has painted),
// hiding where they stood, sizing, their events, navigation policy, and file
// drag and drop.
#include <algorithm>
#include <cmath>

#include "core/http.hpp"
#include "core/log.hpp"
#include "platform/gtk_bridge_script.hpp"
#include "platform/gtk_shell_internal.hpp"

namespace brindlex::platform {

namespace {

constexpr const char* kTarget = kGtkShellTarget;

std::string page_address(std::string_view url) {
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return fmt::format("{}/{}", kPageOrigin, url);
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

// --- showing a window once its page has painted

namespace {

// Resolves once the page has drawn a frame (the second animation frame
// begins after the first one was painted).
constexpr const char* kAfterPaintBody =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
}  // namespace

void stop_reveal(GtkShell::WindowEntry& e) {
    e.show_on_load = false;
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

namespace {

void reveal(GtkShell::WindowEntry& e) {
    stop_reveal(e);
    e.painted = true;
    gtk_widget_set_opacity(e.window, 1.0);
}

// `Then` (the next step of the show) after `ms`, unless stop_reveal comes first.
template <void (*Then)(GtkShell::WindowEntry&)>
void arm_reveal_limit(GtkShell::WindowEntry& e, guint ms) {
    e.reveal_source = g_timeout_add(
        ms,
        [](gpointer p) -> gboolean {
            auto* entry = static_cast<GtkShell::WindowEntry*>(p);
            entry->reveal_source = 0;
            Then(*entry);
            return G_SOURCE_REMOVE;
        },
        &e);
}

// Maps the window unseen and makes it opaque once its page has painted (or
// the time limit passed).
void show_once_painted(GtkShell::WindowEntry& e) {
    stop_reveal(e);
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
    arm_reveal_limit<reveal>(e, e.paint_limit_ms);  // a page that never paints still shows
}

// Shows the window; a transparent one is first shown at opacity 0 and made
// opaque once its page has painted. Asked before the page has loaded (the
// game-process monitor raises the overlay as the program starts), the
// window waits unmapped for the load: a page call made now would run in the
// blank document the view starts with, whose frames never come, and the
// window would stand mapped and unseen until the time limit (a black box
// where no compositor draws it transparent).
void show_after_first_paint(GtkShell::WindowEntry& e) {
    if (e.painted || !e.spec.transparent || e.reveal_wait != nullptr) {
        gtk_widget_show(e.window);
        return;
    }
    if (e.show_on_load) return;
    if (!webkit_web_view_is_loading(e.view)) {
        show_once_painted(e);
        return;
    }
    gtk_widget_set_opacity(e.window, 0.0);  // unseen, should anything map it meanwhile
    e.show_on_load = true;
    arm_reveal_limit<show_once_painted>(e, e.load_limit_ms);  // nor one that never loads
}

void on_page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* e = static_cast<GtkShell::WindowEntry*>(p);
    if (event == WEBKIT_LOAD_FINISHED && e->show_on_load) show_once_painted(*e);
}

}  // namespace

// --- how a transparent window draws its page

// WebKit keeps the page's pixels in a backing store of its own, drawn without
// the GPU, and merges each repainted part of the page over what that store
// held: a part that is not opaque keeps the old pixels under the new ones
// (a status text painted at 40 % over the one before). So the page of a
// transparent window is drawn opaque, and the window does what needs
// transparency itself, on each paint of GTK's own cleared buffer: it cuts the
// page to its rounded corners and draws it at the window's opacity.

namespace {

// After the web view has drawn: everything outside the rounded rectangle is
// made clear, its edge smooth.
gboolean cut_to_rounded_corners(GtkWidget* view, cairo_t* cr, gpointer p) {
    auto* e = static_cast<GtkShell::WindowEntry*>(p);
    const double r = e->spec.corner_radius;
    const double w = gtk_widget_get_allocated_width(view);
    const double h = gtk_widget_get_allocated_height(view);
    if (r <= 0 || w < 2 * r || h < 2 * r) return FALSE;
    cairo_save(cr);
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);  // keeps what lies inside, clears the rest
    cairo_fill(cr);
    cairo_restore(cr);
    return FALSE;
}

constexpr gint64 kFadeMicros = 200000;

}  // namespace

void stop_fade(GtkShell::WindowEntry& e) {
    if (e.fade_tick != 0) gtk_widget_remove_tick_callback(GTK_WIDGET(e.view), e.fade_tick);
    e.fade_tick = 0;
}

namespace {

// The page's opacity is the web view's: GTK draws the view at it into the
// window's buffer, which it clears before each paint.
void fade_to(GtkShell::WindowEntry& e, double opacity) {
    GtkWidget* view = GTK_WIDGET(e.view);
    const bool changed = opacity != e.opacity;
    e.opacity = opacity;
    if (!gtk_widget_get_mapped(view)) {
        stop_fade(e);
        gtk_widget_set_opacity(view, opacity);
        return;
    }
    if (!changed) return;
    e.fade_from = gtk_widget_get_opacity(view);
    e.fade_start = 0;  // the next frame's time
    if (e.fade_tick != 0) return;
    e.fade_tick = gtk_widget_add_tick_callback(
        view,
        [](GtkWidget* w, GdkFrameClock* clock, gpointer p) -> gboolean {
            auto* entry = static_cast<GtkShell::WindowEntry*>(p);
            const gint64 now = gdk_frame_clock_get_frame_time(clock);
            if (entry->fade_start == 0) entry->fade_start = now;
            const double t = std::min(1.0, double(now - entry->fade_start) / double(kFadeMicros));
            gtk_widget_set_opacity(w, entry->fade_from + (entry->opacity - entry->fade_from) * t);
            if (t < 1.0) return G_SOURCE_CONTINUE;
            entry->fade_tick = 0;
            return G_SOURCE_REMOVE;
        },
        &e, nullptr);
}

}  // namespace

Status GtkShell::set_window_opacity(std::string_view label, double opacity) {
    if (!std::isfinite(opacity) || opacity < 0 || opacity > 1) return failf("invalid window opacity {}", opacity);
    return window_op(label, [opacity](WindowEntry& e) {
        if (e.spec.transparent) fade_to(e, opacity);
    });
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
            const auto limit_ms = [](std::chrono::milliseconds limit) {
                return static_cast<guint>(std::clamp<std::int64_t>(limit.count(), 1, G_MAXUINT));
            };
            e->load_limit_ms = limit_ms(options_.page_load_limit);
            e->paint_limit_ms = limit_ms(options_.first_paint_limit);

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
            // The pages are small documents that change a few times a minute:
            // drawn without the GPU, their web process holds no GL surfaces
            // and driver buffers (about half its memory, and a little of its
            // time, for the overlay that stays open all evening).
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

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
                g_signal_connect_after(e->view, "draw", G_CALLBACK(cut_to_rounded_corners), e);
                g_signal_connect(e->view, "load-changed", G_CALLBACK(on_page_load_changed), e);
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
        if (e.show_on_load) stop_reveal(e);  // the show waiting for the load is called off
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
    stop_fade(*e);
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

}  // namespace brindlex::platform
