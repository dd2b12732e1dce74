// The GTK shell's notifications, file dialogs, clipboard and opener.
#include <libnotify/notify.h>

#include <cctype>

#include "core/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/gtk_shell_internal.hpp"
#include "platform/page_dialog.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {

namespace {

// Puts desktop notifications, native file choosers, clipboard writes and the opening of addresses
// behind GtkShell methods. GTK work is moved to the main thread: a notification is queued and
// forgotten, while the folder and file pickers and the clipboard writers block their caller until
// the main thread has a result. The page's dialog instead returns at once and answers later
// through its PendingReply. Both kinds of dialog build their chooser and read its result through
// the same two helpers.
constexpr const char* kTarget = kGtkShellTarget;

// Returns a chooser that is not yet shown. The caller owns its reference and must unref it,
// because closing a native dialog does not free it.
GtkFileChooserNative* make_chooser(const DialogOptions& options, bool folder) {
    const char* title = !options.title.empty() ? options.title.c_str() : (folder ? "Select Folder" : "Open File");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title, nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
        "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path) {
        std::error_code ec;
        // A directory is opened as the starting folder; any other path is taken as a file to
        // preselect. The error_code overload makes an unreadable path count as not a directory
        // instead of throwing.
        if (std::filesystem::is_directory(*options.default_path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
        }
    }
    for (const auto& folder : options.shortcut_folders) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) continue;
        GError* error = nullptr;
        // A refused shortcut is only logged, so the dialog still opens without it.
        if (!gtk_file_chooser_add_shortcut_folder(chooser, folder.c_str(), &error)) {
            BRX_DEBUG(kTarget, "The dialog does not offer {}: {}", folder.string(),
                      error != nullptr ? error->message : "unknown error");
        }
        if (error != nullptr) g_error_free(error);
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) {
            // GTK matches these patterns case-sensitively, so "png" yields "*.png" and "*.PNG". An
            // extension without letters, such as "001", gives the same string twice and is added
            // once.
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

// Copies each name into a path before freeing it. GTK hands over both the strings and the list,
// and g_slist_free releases only the list cells.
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

}  // namespace

// --- notifications, dialogs, clipboard, opener

// With the program's icon, and its identifier as the desktop entry, so that a
// desktop shows whose notification it is and can group or mute them.
void GtkShell::show_notification(std::string_view title, std::string_view body) {
    // The views are copied into strings because the lambda may run after the caller's text is
    // gone.
    run_on_main([this, title = std::string(title), body = std::string(body)] {
        // A failed notify_init leaves the flag false, so the next notification tries again.
        if (!notify_ready_) notify_ready_ = notify_init("Brindlex");
        if (!notify_ready_) return;
        // Unset means the icon has not been tried yet; an empty string means it failed. Storing
        // the empty string keeps later notifications from retrying the install and logging again.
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
        // The new variant is floating and the hint takes it over, so it needs no unref here.
        notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kAppIdentifier));
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            BRX_DEBUG(kTarget, "Notification not shown: {}", error != nullptr ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(n);
    });
}

// A cancelled dialog gives an empty optional inside a successful result; an error means the event
// loop has ended. The dialog runs a nested main loop, so other main-thread events are still
// handled while it is open.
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

// Cancelling gives an empty list, not an error.
Result<std::vector<std::filesystem::path>> GtkShell::pick_files(const DialogOptions& options) {
    using R = Result<std::vector<std::filesystem::path>>;
    return on_main_sync<R>(
        [this, options]() -> R {
            GtkFileChooserNative* native = make_chooser(options, /*folder=*/false);
            std::vector<std::filesystem::path> out;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
                out = chosen_paths(GTK_FILE_CHOOSER(native));
                // Unlike pick_folder, each picked file is recorded as chosen by the user before
                // the list is returned.
                for (const auto& path : out) user_chosen_paths().remember(path);
            }
            g_object_unref(native);
            return out;
        },
        R(fail("The event loop has ended")));
}

// Must be called on the main thread, as it touches GTK directly without a hop. It does not wait
// for the user: the response handler sends the answer.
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
    // The signal closure takes this record over and deletes it when the handler is disconnected.
    // If that happens before any response, dropping the last PendingReply reference sends the
    // error answer from its destructor.
    auto pending = std::make_unique<Pending>(
        Pending{std::move(reply), dialog.multiple, directory ? nullptr : &user_chosen_paths()});
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
            auto* pend = static_cast<Pending*>(p);
            // Cancelling still answers with ok true and a null value. After an accept, two files
            // with multiple set give an array of two strings; without multiple, the answer is one
            // plain string.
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
            // The dialog's reference is dropped from an idle callback, so it is not released in
            // the middle of its own response signal. This also frees the pending record along with
            // the closure.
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
            // The length is passed explicitly, and GTK keeps its own copy of the text.
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return ok();
        },
        loop_ended_error());
}

Status GtkShell::write_clipboard_image(const RgbaImage& image) {
    // A 2 by 3 image must carry exactly 24 bytes, four per pixel. The 16384 limit keeps the row
    // stride at or below 65536, well inside the int that GdkPixbuf takes, and widening to size_t
    // comes before the multiplication.
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return fail("image size does not match its pixel data");
    }
    // The image can be captured by reference because this call waits for the lambda to finish.
    return on_main_sync<Status>(
        [&image]() -> Status {
            // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy,
            // so the local one can go at once.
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
    // The scope check comes before the choice of opener, so it covers a configured launcher as
    // well as xdg-open.
    if (!context_.opener_scope.allows(url)) return failf("Not allowed to open url {}", url);
    return options_.launcher ? options_.launcher(url) : spawn_xdg_open(url);
}

}  // namespace brindlex::platform
