// What the GTK shell's source files share: the per-window and per-tray
// records, the answer channel of a page call, and small helpers. Private to
// src/platform/gtk_shell*.cpp.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <future>
#include <string>
#include <string_view>

#include "core/lock_rank.hpp"
#include "core/log.hpp"
#include "platform/gtk_shell.hpp"

namespace brindlex::platform {

inline constexpr const char* kGtkShellTarget = "brindlex_lib::shell";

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
    // painted after the first show: until then it would show black. A show
    // asked for while the page is still loading waits for the load
    // (`show_on_load`): the page is not there to paint yet. While that wait
    // runs, `reveal_wait` cancels the page call and `reveal_source` is the
    // time limit (of the load, then of the paint).
    bool painted = false;
    bool show_on_load = false;
    guint load_limit_ms = 0;   // DesktopShellOptions::page_load_limit
    guint paint_limit_ms = 0;  // DesktopShellOptions::first_paint_limit
    GCancellable* reveal_wait = nullptr;
    guint reveal_source = 0;
    guint reveal_tick = 0;  // counts the window's own frames once the page has painted
    int reveal_frames = 0;
    // The opacity a transparent window's page is drawn at, and the fade to
    // it: from `fade_from` at `fade_start` (frame clock time, microseconds)
    // to `opacity`, on the window's frames (`fade_tick`).
    double opacity = 1.0;
    double fade_from = 1.0;
    gint64 fade_start = 0;
    guint fade_tick = 0;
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

// Whether `uri` is a document of the page origin brindlex://localhost/.
bool is_page_origin(const char* uri);
// Opens an address with xdg-open: an argument vector, never a shell.
Status spawn_xdg_open(std::string_view url);
// Ends a window's wait for its first paint (the window may be going away).
void stop_reveal(GtkShell::WindowEntry& e);
// Ends a window's opacity fade where it stands.
void stop_fade(GtkShell::WindowEntry& e);

inline Status loop_ended_error() { return fail("The event loop has ended"); }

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

}  // namespace brindlex::platform
