// The GTK shell's tray icons: an application indicator with its menu, and
// the left-click action offered as its secondary activation.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/gtk_shell_internal.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {

namespace {
constexpr const char* kTarget = kGtkShellTarget;
}  // namespace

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

void on_tray_menu_shown(GtkWidget*, gpointer p) {
    auto* t = static_cast<GtkShell::TrayEntry*>(p);
    if (t->secondary != nullptr) gtk_widget_hide(t->secondary);
}
void on_tray_menu_hidden(GtkWidget*, gpointer p) {
    auto* t = static_cast<GtkShell::TrayEntry*>(p);
    if (t->secondary == nullptr) return;
    gtk_widget_show(t->secondary);
    hide_last_row_from_hosts(t->indicator);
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
    // Where no StatusNotifier host runs (an XEmbed tray), the indicator pops
    // this GTK menu up itself: the closing separator is hidden while it is
    // open, and shown again (still hidden from hosts) once it has closed.
    g_signal_connect(menu, "show", G_CALLBACK(on_tray_menu_shown), &t);
    g_signal_connect(menu, "hide", G_CALLBACK(on_tray_menu_hidden), &t);
    app_indicator_set_menu(t.indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(t.indicator, t.secondary);
    hide_last_row_from_hosts(t.indicator);
}
}  // namespace

// Where no StatusNotifier host runs, the indicator falls back to a GTK status
// icon in an XEmbed tray, whose own handler of the middle click (the
// secondary activation) reads the status icon as a widget: a critical
// message, and the click does nothing. The shell takes the middle click of
// that icon (a GTK "GtkTrayIcon") before the status icon sees it, and runs
// the left-click action itself.
gboolean GtkShell::on_widget_realized(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer p) {
    if (n_values < 1) return TRUE;
    GObject* object = G_OBJECT(g_value_peek_pointer(&values[0]));
    if (object == nullptr || std::string_view(G_OBJECT_TYPE_NAME(object)) != "GtkTrayIcon") return TRUE;
    if (g_object_get_data(object, "brindlex-middle-click") != nullptr) return TRUE;
    g_object_set_data(object, "brindlex-middle-click", GINT_TO_POINTER(1));
    g_signal_connect(object, "event", G_CALLBACK(&GtkShell::on_xembed_icon_event), p);
    return TRUE;  // stays for icons made later (the indicator may make a new one)
}

gboolean GtkShell::on_xembed_icon_event(GtkWidget*, GdkEvent* event, gpointer p) {
    if (event == nullptr || (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) ||
        event->button.button != GDK_BUTTON_MIDDLE) {
        return FALSE;
    }
    auto* self = static_cast<GtkShell*>(p);
    // One tray icon: its click. (The program makes one.)
    if (event->type == GDK_BUTTON_RELEASE && self->trays_.size() == 1) {
        self->activate_tray_secondary(self->trays_.begin()->first);
    }
    return TRUE;
}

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
            if (realize_hook_ == 0) {
                realize_hook_ = g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
                                                           &GtkShell::on_widget_realized, this, nullptr);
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

GtkMenu* GtkShell::tray_menu(std::string_view id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : app_indicator_get_menu(it->second->indicator);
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

}  // namespace brindlex::platform

// Where no StatusNotifier host runs, the indicator makes a GTK status icon and
// names it at once. GTK names a status icon whose tray window already exists
// by hiding the window, unrealizing it and showing it again: the window
// manager request of the first window is still counted then, and the new
// window's updates are thawed once more than they were frozen (the
// "gdk_window_thaw_toplevel_updates" critical of every start beside an XEmbed
// tray). The name only sets the tray window's class; it keeps the program's
// own. This definition takes the place of GTK's for the indicator library,
// which alone calls it.
extern "C" void gtk_status_icon_set_name(GtkStatusIcon*, const gchar*) {}
