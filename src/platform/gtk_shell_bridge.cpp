// The GTK shell's side of the pages: the page scheme answered from the page
// table, page calls (the program's commands and the shell's own operations)
// and events delivered to pages.
#include <libsoup/soup.h>

#include "core/log.hpp"
#include "platform/gtk_shell_internal.hpp"

namespace brindlex::platform {

namespace {

// The function the shell calls in a page to deliver one event; `name` and
// `payload` (JSON text) arrive as arguments.
constexpr const char* kDispatchBody =
    "const ipc = window.__BRINDLEX_IPC__; if (ipc) ipc.dispatch(name, payload); return null;";

// Reads a JSON field of a page call's arguments.
template <typename T>
Result<T> page_arg(const Json& args, std::string_view key, std::string_view cmd) {
    // Covers arguments that are no object as well as a missing key. A set_size call without a
    // width is answered with "invalid args `width` for command `plugin:window|set_size`: command
    // plugin:window|set_size missing required key width".
    if (!args.is_object() || !args.contains(key)) {
        return failf("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
    }
    // A key can be present and still hold no usable value: setSize() without a size makes NaN in
    // the page, which JSON writes as null, so it is the conversion here that decides.
    auto v = json_as<T>(args.at(std::string(key)));
    if (!v) return failf("invalid args `{}` for command `{}`: {}", key, cmd, v.error().message());
    return std::move(v).value();
}

}  // namespace

// --- page scheme

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Another host on the same scheme is refused like a missing page, before the page table is
    // asked.
    if (!is_page_origin(uri) || self->context_.pages == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse answer = answer_page_request(*self->context_.pages, path != nullptr ? path : "/", self->context_.csp);
    // The hook sees the answer before WebKit does, and once for each request that passed the
    // origin check.
    if (self->options_.on_page_served) self->options_.on_page_served(uri, answer);

    // Copies the body, because WebKit may read the stream after `answer` has gone out of scope.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    // The response takes ownership of the headers, which is why they alone are not released below.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps several headers of the same name, where replacing would leave just the last.
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // WebKit holds its own references for as long as it needs them; these lines give up the local
    // ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- the page bridge

void GtkShell::set_page_call_handler(PageCallHandler handler) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    page_call_handler_ = std::move(handler);
}

// Checks a message step by step, first the origin, then the type, then the JSON, and hands it on.
// It returns TRUE on each path, which tells WebKit that the reply is taken care of, now or later
// through `pending`.
gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
    auto* e = static_cast<WindowEntry*>(p);
    // Shared, so that a command which finishes later can still answer after this callback has
    // returned.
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
    // The returned text belongs to the caller and is freed as soon as it has been parsed.
    char* text = jsc_value_to_string(value);
    auto parsed = parse_json_strict(text != nullptr ? text : "");
    g_free(text);
    // The `||` chain stops at the first failure, so "cmd" is looked up only in an object that
    // contains it.
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        pending->answer(false, Json("Malformed page call."));
        return TRUE;
    }
    std::string cmd = (*parsed)["cmd"].get<std::string>();
    // A call without "args" is treated as one with an empty object, so page_arg() reports a
    // missing key.
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    e->shell->handle_page_message(*e, std::move(cmd), std::move(args), std::move(pending));
    return TRUE;
}

void GtkShell::handle_page_message(WindowEntry& entry, std::string cmd, Json args,
                                   std::shared_ptr<PendingReply> reply) {
    // Searching backwards from position 0 tests the start of the string only. Commands with this
    // prefix are the shell's own and need the access list's consent for this window's label; the
    // others go to the program's handler, with no such check here.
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
        // The handler is copied under the lock and called without it, so it may call shell methods
        // that take the same mutex, such as listen() or emit(), without deadlocking.
        std::lock_guard<std::mutex> l(handlers_mutex_);
        handler = page_call_handler_;
    }
    if (!handler) {
        reply->answer(false, Json(fmt::format("Command {} not found", cmd)));
        return;
    }
    // The callback owns a share of the reply, so the handler may answer after this function has
    // returned.
    handler(std::move(cmd), std::move(args), entry.label,
            [reply](bool ok, Json value) { reply->answer(ok, std::move(value)); });
}

void GtkShell::run_shell_operation(WindowEntry& entry, const std::string& cmd, const Json& args,
                                   const std::shared_ptr<PendingReply>& reply) {
    // A copy, because the posted close below uses the label when the entry may no longer exist.
    const std::string label = entry.label;
    // Maps an operation's outcome to the page: success resolves the promise with null, failure
    // rejects it with the error's text.
    auto finish = [&reply](const Status& st) {
        if (st) {
            reply->answer(true, nullptr);
        } else {
            reply->answer(false, Json(st.error().message()));
        }
    };
    auto refuse = [&reply](const Error& error) { reply->answer(false, Json(error.message())); };

    if (cmd == ops::kEventListen || cmd == ops::kEventUnlisten) {
        // Nothing is recorded for a page that listens: deliver_to_pages() sends events to the
        // pages regardless, and the script drops those for which it has no handler.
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
        // A bad argument is turned into a Status, so it takes the same way back to the page as a
        // failed operation.
        finish(focusable ? set_window_focusable(label, *focusable) : Status(unexpected(focusable.error())));
    } else if (cmd == ops::kWindowSetSize) {
        auto width = page_arg<double>(args, "width", cmd);
        auto height = page_arg<double>(args, "height", cmd);
        // Both values are read first, but only one error is reported: with both missing, the page
        // hears about the width.
        if (!width) return refuse(width.error());
        if (!height) return refuse(height.error());
        finish(set_window_size(label, *width, *height));
    } else if (cmd == ops::kWindowSetOpacity) {
        auto opacity = page_arg<double>(args, "opacity", cmd);
        finish(opacity ? set_window_opacity(label, *opacity) : Status(unexpected(opacity.error())));
    } else if (cmd == ops::kWindowStartDragging) {
        finish(begin_window_move(entry));
    } else if (cmd == ops::kAppVersion) {
        reply->answer(true, Json(context_.identity.version.text()));
    } else if (cmd == ops::kProcessRestart) {
        // Answered before the loop is told to stop. The flag is set before request_exit(), because
        // run() looks at it after the loop to decide on the restart.
        reply->answer(true, nullptr);
        relaunch_requested_ = true;
        request_exit(0);
    } else if (cmd == ops::kDialogOpen) {
        // The reply is passed on instead of answered here, so the page's promise stays open until
        // the dialog code answers it.
        open_page_dialog(args.is_object() && args.contains("options") ? args["options"] : Json::object(), reply);
    } else if (cmd == ops::kOpenerOpenUrl) {
        auto url = page_arg<std::string>(args, "url", cmd);
        finish(url ? open_url(*url) : Status(unexpected(url.error())));
    } else if (cmd == ops::kShellOpen) {
        auto path = page_arg<std::string>(args, "path", cmd);
        if (!path) return refuse(path.error());
        // The check comes before either way of opening, so a launcher set in the options does not
        // see a refused path.
        if (!shell_open_allows(*path)) return refuse(Error(fmt::format("Not allowed to open path {}", *path)));
        finish(options_.launcher ? options_.launcher(*path) : spawn_xdg_open(*path));
    } else if (cmd == ops::kClipboardWriteText) {
        auto text = page_arg<std::string>(args, "text", cmd);
        finish(text ? write_clipboard_text(*text) : Status(unexpected(text.error())));
    } else {
        // Reached by a command that the access list allows but that matches no operation above.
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
    // Asks for the position relative to the root window, since the move below expects screen
    // coordinates, and for the buttons as they are now, not as they were at the press.
    gdk_window_get_device_position(root, pointer, &x, &y, &buttons);
    // Counts as success, so the page's promise resolves although nothing moved.
    if ((buttons & GDK_BUTTON1_MASK) == 0) return ok();
    gtk_window_begin_move_drag(GTK_WINDOW(entry.window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return ok();
}

// --- events

Status GtkShell::emit(std::string_view event, const Json& payload) {
    // Calls the program's own listeners first, on the calling thread, and then sends the event to
    // the pages on the main thread. From another thread it does not wait for the pages.
    std::vector<EventListener> targets;
    {
        std::lock_guard<std::mutex> l(handlers_mutex_);
        for (const auto& [id, entry] : listeners_) {
            if (entry.first == event) targets.push_back(entry.second);
        }
    }
    // Runs on copies and without the lock, so a listener may call listen() or unlisten(). One that
    // is removed after the copy was made still receives this event.
    for (auto& listener : targets) listener(payload);
    // The payload is only borrowed, and the delivery may run after emit() has returned, so name
    // and JSON text are captured by value.
    auto deliver = [this, name = std::string(event), text = to_json_compact(payload)] {
        deliver_to_pages(name, text, std::nullopt);
    };
    if (on_main()) {
        deliver();
    } else if (!post(std::move(deliver))) {
        // By this point the listeners have already run; the failure concerns the pages only.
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
    // A new variant is floating, and the first call to receive it would take it over. Sinking it
    // here keeps it alive for all windows until the unref below.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
    for (const auto& [label, entry] : windows_) {
        if (only_label && *only_label != label) continue;
        // A window that has loaded nothing, or that shows some other origin, is passed over and
        // does not get the event later.
        if (!is_page_origin(webkit_web_view_get_uri(entry->view))) continue;
        // The length -1 means null-terminated text, and the null world is the page's own, where
        // the script defined __BRINDLEX_IPC__. There is no callback, so errors in the page go
        // unnoticed here.
        webkit_web_view_call_async_javascript_function(entry->view, kDispatchBody, -1, args, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }
    g_variant_unref(args);
}

ListenerId GtkShell::listen(std::string_view event, EventListener listener) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    // Ids count up from 1 and are not given out again, so an old id cannot remove a newer
    // listener.
    const ListenerId id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::string(event), std::move(listener)));
    return id;
}

void GtkShell::unlisten(ListenerId id) {
    std::lock_guard<std::mutex> l(handlers_mutex_);
    // An id that is unknown or already removed changes nothing.
    listeners_.erase(id);
}

}  // namespace brindlex::platform
