// The desktop shell on GTK3 + WebKitGTK 4.1.
//
// Threads: every GTK and WebKit call happens on the main thread (the thread
// that built the shell and runs run()). A Shell call from another thread is
// posted to the main thread and waits for its outcome; on the main thread it
// runs at once, so it never deadlocks. Once the event loop has ended, calls
// from other threads fail instead of waiting.
//
// Pages: one shared WebKitWebContext with a persistent data manager (local
// storage shared by all windows and kept across runs); the scheme "brindlex"
// (secure, CORS-enabled) answers from the page table with its policy header.
// Each web view has its own user content manager, so the label of a calling
// window comes from the web view the message arrived on, never from the
// message. The bridge answers only documents of brindlex://localhost/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop_shell.hpp"
#include "platform/gtk_tray_model.hpp"
#include "platform/shell.hpp"

namespace brindlex::platform {

class GtkShell final : public Shell {
public:
    // Call on the main thread after gtk_init_check succeeded.
    GtkShell(const AppContext& context, DesktopShellOptions options);
    ~GtkShell() override;

    bool window_exists(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Status create_window(const WindowSpec& spec) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status set_window_focusable(std::string_view label, bool focusable) override;
    Result<bool> is_window_visible(std::string_view label) override;
    Status set_window_size(std::string_view label, double width, double height) override;
    Status set_visible_on_all_workspaces(std::string_view label, bool on) override;
    // Draws a transparent window's page at `opacity` (0 to 1), fading to it
    // over 0.2 s while the window is on screen (plugin:window|set_opacity).
    Status set_window_opacity(std::string_view label, double opacity);
    Status close_window(std::string_view label) override;
    Status emit(std::string_view event, const Json& payload) override;
    ListenerId listen(std::string_view event, EventListener listener) override;
    void unlisten(ListenerId id) override;
    Status create_tray(const TraySpec& spec) override;
    bool tray_exists(std::string_view id) override;
    Status set_tray_menu(std::string_view id, const TrayMenu& menu) override;
    Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
    void show_notification(std::string_view title, std::string_view body) override;
    Result<std::optional<std::filesystem::path>> pick_folder(const DialogOptions& options) override;
    Result<std::vector<std::filesystem::path>> pick_files(const DialogOptions& options) override;
    Status write_clipboard_text(std::string_view text) override;
    Status write_clipboard_image(const RgbaImage& image) override;
    Status open_url(std::string_view url) override;
    void set_page_call_handler(PageCallHandler handler) override;
    int run(std::function<void(RunEvent)> on_run_event) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    [[noreturn]] void exit_process(int code) override;
    void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) override;
    void on_tray_menu_event(std::function<void(const std::string&)> handler) override;
    void on_tray_icon_event(std::function<void(TrayIconEvent)> handler) override;

    // --- inspection (tests; main thread)
    WebKitWebView* web_view(std::string_view label);
    GtkWindow* gtk_window(std::string_view label);
    std::optional<TrayModel> tray_model(std::string_view id);
    // The GTK menu of a tray icon (what an XEmbed tray pops up).
    GtkMenu* tray_menu(std::string_view id);
    // Activates a tray menu row / the secondary activation, as the indicator would.
    void activate_tray_row(std::string_view id, std::size_t index);
    void activate_tray_secondary(std::string_view id);
    // Writes a PNG of the window's page; the window must be shown.
    Status snapshot_png(std::string_view label, const std::filesystem::path& file);

    struct WindowEntry;
    struct TrayEntry;
    struct PendingReply;

private:
    bool on_main() const { return std::this_thread::get_id() == main_thread_; }
    // Queues `fn` for the main thread; false once the event loop has ended.
    bool post(std::function<void()> fn);
    // Runs `fn` on the main thread and waits for its result; `ended` is the
    // answer when the event loop has ended.
    template <typename R, typename F>
    R on_main_sync(F fn, R ended);

    WindowEntry* find_window(std::string_view label);
    Status window_op(std::string_view label, const std::function<void(WindowEntry&)>& fn);
    void destroy_entry(WindowEntry* entry);
    void deliver_to_pages(const std::string& event, const std::string& payload_text,
                          std::optional<std::string> only_label);
    void handle_page_message(WindowEntry& entry, std::string cmd, Json args, std::shared_ptr<PendingReply> reply);
    void run_shell_operation(WindowEntry& entry, const std::string& cmd, const Json& args,
                             const std::shared_ptr<PendingReply>& reply);
    void open_page_dialog(const Json& options, std::shared_ptr<PendingReply> reply);
    Status begin_window_move(WindowEntry& entry);
    void relaunch();
    void deliver_window_event(const std::string& label, WindowEvent& event);

    // GTK callbacks
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer entry);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer entry);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer entry);
    static void on_destroy(GtkWidget*, gpointer entry);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer entry);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer entry);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer entry);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer entry);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer entry);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer entry);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint info,
                                      guint time, gpointer entry);
    // The tray icon that the indicator shows in an XEmbed tray (see gtk_shell_tray.cpp).
    static gboolean on_widget_realized(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer self);
    static gboolean on_xembed_icon_event(GtkWidget*, GdkEvent* event, gpointer self);

    const AppContext& context_;
    DesktopShellOptions options_;
    std::thread::id main_thread_;
    std::string bridge_script_;

    WebKitWebContext* web_context_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    std::filesystem::path icon_dir_;

    // main thread only
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
    std::map<std::string, std::unique_ptr<TrayEntry>, std::less<>> trays_;
    gulong realize_hook_ = 0;  // finds the XEmbed tray icon once a tray exists
    bool notify_ready_ = false;
    // The icon file notifications carry (empty when it could not be written).
    std::optional<std::string> notification_icon_;
    bool loop_running_ = false;
    std::optional<int> exit_code_;
    bool relaunch_requested_ = false;

    // posting to the main thread
    std::mutex post_mutex_;
    bool loop_ended_ = false;

    // handlers and listeners (any thread)
    std::mutex handlers_mutex_;
    PageCallHandler page_call_handler_;
    std::map<std::string, std::function<void(WindowEvent&)>, std::less<>> window_handlers_;
    std::function<void(const std::string&)> tray_menu_handler_;
    std::function<void(TrayIconEvent)> tray_icon_handler_;
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
    ListenerId next_listener_ = 1;
};

// gtk_init_check, once per process, on the calling thread.
bool gtk_display_ready();

}  // namespace brindlex::platform
