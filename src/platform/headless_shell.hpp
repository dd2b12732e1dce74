// The shell without a display: windows, tray and clipboard are kept as
// state; in tests, emitted events, notifications, opened addresses and
// dialog requests are also kept as records to read. Dialog answers are
// scripted. Any operation can be made to fail.
//
// A headless run of the program (HeadlessMode::Program) keeps no records:
// over a long run they would only grow. Native listeners still hear every
// event.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.hpp"

namespace brindlex::platform {

enum class HeadlessMode {
    Test,     // records what happens; exit_process throws HeadlessExit
    Program,  // records nothing; exit_process ends the process
};

class HeadlessShell final : public Shell {
public:
    struct WindowState {
        WindowSpec spec;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        bool focusable = true;
        bool on_all_workspaces = false;
        double width = 0;
        double height = 0;
    };
    struct EmittedEvent {
        std::string name;
        Json payload;
    };
    struct Notification {
        std::string title;
        std::string body;
    };
    struct TrayState {
        TraySpec spec;
    };
    struct DialogRequest {
        enum class Kind { Folder, Files };
        Kind kind;
        DialogOptions options;
    };

    explicit HeadlessShell(HeadlessMode mode = HeadlessMode::Test);
    ~HeadlessShell() override;

    // Shell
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
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    [[noreturn]] void exit_process(int code) override;
    void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) override;
    void on_tray_menu_event(std::function<void(const std::string&)> handler) override;
    void on_tray_icon_event(std::function<void(TrayIconEvent)> handler) override;

    // --- running as the program's shell: the "main thread" is the caller of
    // run(); it executes posted work until request_exit. Returns the exit code.
    int run(std::function<void(RunEvent)> on_run_event) override;

    // Simulates a page of window `window_label` calling a command.
    void page_call(std::string name, Json args, std::string window_label, PageAnswer answer);

    // --- inspection (tests)
    std::optional<WindowState> window(std::string_view label);
    std::vector<EmittedEvent> events();
    std::vector<EmittedEvent> events_named(std::string_view name);
    // Waits until an event of that name has been emitted `count` times.
    bool wait_for_event(std::string_view name, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds{10});
    void clear_events();
    std::vector<Notification> notifications();
    std::optional<TrayState> tray(std::string_view id);
    std::optional<std::string> clipboard_text();
    std::optional<RgbaImage> clipboard_image();
    std::vector<std::string> opened_urls();
    // The options of every folder and file dialog asked for, in order.
    std::vector<DialogRequest> dialog_requests();

    // --- scripting (tests)
    // The next folder dialogs answer these, in order (nullopt = cancelled).
    void script_folder_answer(std::optional<std::filesystem::path> answer);
    void script_files_answer(std::vector<std::filesystem::path> answer);
    // Makes the named operation ("show_window", "is_window_visible", "emit",
    // "set_tray_tooltip", ...) fail with `message` until cleared.
    void fail_operation(std::string operation, std::string message);
    void clear_failures();
    // Simulates user actions: returns whether the close went ahead.
    bool user_close_window(std::string_view label);
    void user_tray_menu(const std::string& item_id);
    void user_tray_icon(TrayIconEvent event);
    // The user drops files on a window: they become chosen paths, and the
    // drop event is emitted with its paths.
    void user_drop_files(const std::vector<std::filesystem::path>& paths);
    // Whether exit_process was called, and with which code. exit_process in
    // headless tests throws HeadlessExit instead of ending the process.
    struct HeadlessExit {
        int code;
    };

private:
    std::optional<Error> failure(std::string_view operation);
    Status with_window(std::string_view op, std::string_view label, const std::function<void(WindowState&)>& fn);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, WindowState, std::less<>> windows_;
    std::vector<EmittedEvent> events_;
    std::vector<Notification> notifications_;
    std::map<std::string, TrayState, std::less<>> trays_;
    std::optional<std::string> clipboard_text_;
    std::optional<RgbaImage> clipboard_image_;
    std::vector<std::string> opened_urls_;
    std::vector<DialogRequest> dialog_requests_;
    std::deque<std::optional<std::filesystem::path>> folder_answers_;
    std::deque<std::vector<std::filesystem::path>> files_answers_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
    ListenerId next_listener_ = 1;
    std::map<std::string, std::function<void(WindowEvent&)>, std::less<>> window_handlers_;
    std::function<void(const std::string&)> tray_menu_handler_;
    std::function<void(TrayIconEvent)> tray_icon_handler_;
    PageCallHandler page_call_handler_;

    // main-thread emulation
    std::deque<std::function<void()>> posted_;
    std::optional<std::thread::id> main_thread_;
    std::optional<int> exit_code_;
    const HeadlessMode mode_;
    bool recording() const { return mode_ == HeadlessMode::Test; }
};

}  // namespace brindlex::platform
