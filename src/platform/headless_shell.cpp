/*
 * Stands in for a desktop shell by keeping its state in maps and queues guarded by one mutex.
 * Operations that return a Status or Result consult failure() for a scripted error, and many
 * changes signal changed_, which run() and wait_for_event() sleep on. Handlers and listeners are
 * copied under the lock and called after its release, because the mutex is not recursive and they
 * may call back into the shell. run() makes its caller the main thread and executes the work
 * queued by run_on_main until request_exit or the closing of the last window sets an exit code.
 */
#include "platform/headless_shell.hpp"

#include <cstdlib>

#include "core/lock_rank.hpp"
#include "platform/app_context.hpp"

namespace brindlex::platform {

HeadlessShell::HeadlessShell(HeadlessMode mode) : mode_(mode) {}
HeadlessShell::~HeadlessShell() = default;

// Returns the scripted error for an operation, or nothing when it may go ahead. The caller must
// hold mutex_, since main_thread_ and failures_ are read here without locking.
std::optional<Error> HeadlessShell::failure(std::string_view operation) {
    // The desktop shell makes other threads wait for the main thread here
    // (events and notifications are posted without waiting, and the opener
    // starts its program on the calling thread).
    if (operation != "emit" && operation != "show_notification" && operation != "open_url" &&
        (!main_thread_ || *main_thread_ != std::this_thread::get_id())) {
        // While no loop runs, main_thread_ is empty, so the check then applies whichever thread is
        // calling.
        lock_rank::check_may_wait_for_main(operation);
    }
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return Error(it->second);
}

// Shared path of the simple window setters. A scripted failure is reported before the label is
// looked up, so it wins even for a window that does not exist. fn runs with mutex_ held and must
// only touch the state it is given; calling a public method of the shell from it would lock the
// mutex twice.
Status HeadlessShell::with_window(std::string_view op, std::string_view label,
                                  const std::function<void(WindowState&)>& fn) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure(op)) return unexpected(*f);
    auto it = windows_.find(label);
    if (it == windows_.end()) return failf("window not found: {}", label);
    fn(it->second);
    changed_.notify_all();
    return ok();
}

bool HeadlessShell::window_exists(std::string_view label) {
    std::lock_guard<std::mutex> l(mutex_);
    return windows_.find(label) != windows_.end();
}

std::vector<std::string> HeadlessShell::window_labels() {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<std::string> out;
    // windows_ is an ordered map, so the labels come out sorted, not in order of creation.
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
}

// Labels are unique: a second window with the same label is refused and the first stays as it was.
Status HeadlessShell::create_window(const WindowSpec& spec) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("create_window")) return unexpected(*f);
    if (windows_.find(spec.label) != windows_.end()) {
        return failf("a window with label `{}` already exists", spec.label);
    }
    WindowState state;
    // The spec keeps the values given at creation. Later calls change the separate fields below,
    // so after a resize width and spec.width can differ.
    state.spec = spec;
    state.visible = spec.visible;
    // A window created hidden does not start focused, even when its spec asks for focus.
    state.focused = spec.visible && spec.focus;
    state.focusable = spec.focusable;
    state.width = spec.width;
    state.height = spec.height;
    windows_.emplace(spec.label, std::move(state));
    changed_.notify_all();
    return ok();
}

Status HeadlessShell::show_window(std::string_view label) {
    // Neither restores a minimized window nor focuses it. After minimize_window and show_window,
    // is_window_visible still answers false until unminimize_window is called.
    return with_window("show_window", label, [](WindowState& w) { w.visible = true; });
}
Status HeadlessShell::hide_window(std::string_view label) {
    return with_window("hide_window", label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}
Status HeadlessShell::minimize_window(std::string_view label) {
    return with_window("minimize_window", label, [](WindowState& w) {
        w.minimized = true;
        w.focused = false;
    });
}
Status HeadlessShell::unminimize_window(std::string_view label) {
    return with_window("unminimize_window", label, [](WindowState& w) { w.minimized = false; });
}
Status HeadlessShell::focus_window(std::string_view label) {
    return with_window("focus_window", label, [](WindowState& w) {
        // A window that refuses focus is left unchanged, and the call still succeeds.
        if (w.focusable) w.focused = true;
    });
}
Status HeadlessShell::set_window_focusable(std::string_view label, bool focusable) {
    // Decides only what later focus_window calls do; focus that the window already has is kept.
    return with_window("set_window_focusable", label, [focusable](WindowState& w) { w.focusable = focusable; });
}
// Has its own lookup because with_window can return only a Status, and because a query has no
// change to signal.
Result<bool> HeadlessShell::is_window_visible(std::string_view label) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("is_window_visible")) return unexpected(*f);
    auto it = windows_.find(label);
    if (it == windows_.end()) return failf("window not found: {}", label);
    // A minimized window counts as not visible although its visible flag stays true, so
    // unminimizing it is enough to make this true again.
    return it->second.visible && !it->second.minimized;
}
Status HeadlessShell::set_window_size(std::string_view label, double width, double height) {
    return with_window("set_window_size", label, [=](WindowState& w) {
        w.width = width;
        w.height = height;
    });
}
Status HeadlessShell::set_visible_on_all_workspaces(std::string_view label, bool on) {
    return with_window("set_visible_on_all_workspaces", label, [on](WindowState& w) { w.on_all_workspaces = on; });
}

// Asks for a close just as a user would, so the window's handler may refuse it. Success means that
// the request was made, not that the window is gone.
Status HeadlessShell::close_window(std::string_view label) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (auto f = failure("close_window")) return unexpected(*f);
        if (windows_.find(label) == windows_.end()) return failf("window not found: {}", label);
    }
    // Called after the block above has released mutex_, because user_close_window locks it again.
    user_close_window(label);
    return ok();
}

// Runs the close in steps: ask the handler, remove the window, report its destruction, then decide
// whether the program ends. It does not consult failure(), so a failure scripted for close_window
// has no effect on a direct call.
bool HeadlessShell::user_close_window(std::string_view label) {
    std::function<void(WindowEvent&)> handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (windows_.find(label) == windows_.end()) return false;
        if (auto it = window_handlers_.find(label); it != window_handlers_.end()) handler = it->second;
    }
    // The handler gets this event by reference, so setting prevent_close on it is seen below and
    // keeps the window.
    WindowEvent event{WindowEventKind::CloseRequested, std::string(label)};
    if (handler) handler(event);
    if (event.prevent_close) return false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        windows_.erase(windows_.find(label));
        changed_.notify_all();
    }
    // Sent after the removal, so a handler that asks window_exists for this label no longer finds
    // the window. The handler itself stays registered and would serve a new window with the same
    // label.
    WindowEvent destroyed{WindowEventKind::Destroyed, std::string(label)};
    if (handler) handler(destroyed);
    // As in the desktop shell: when the last window is gone while the loop
    // runs, the program exits.
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Checked after the Destroyed handler, which may have opened another window or requested
        // an exit. A code that is already set is kept, and without a running loop, as in tests
        // that never call run(), closing the last window sets none.
        if (windows_.empty() && main_thread_ && !exit_code_) {
            exit_code_ = 0;
            changed_.notify_all();
        }
    }
    return true;
}

// Delivers an event to the listeners registered under exactly this name, on the calling thread and
// before returning. With a scripted failure nothing is recorded and no listener hears of it.
Status HeadlessShell::emit(std::string_view event, const Json& payload) {
    std::vector<EventListener> targets;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (auto f = failure("emit")) return unexpected(*f);
        if (recording()) events_.push_back({std::string(event), payload});
        // Ids only grow and the map is ordered by id, so listeners are called in the order in
        // which they registered.
        for (const auto& [id, entry] : listeners_) {
            if (entry.first == event) targets.push_back(entry.second);
        }
        // Signalled before the listeners run, so a thread in wait_for_event may wake while they
        // are still working.
        changed_.notify_all();
    }
    // Works on copies, so a listener may call listen, unlisten or emit. One that is removed after
    // the copy was made still gets this event.
    for (auto& listener : targets) listener(payload);
    return ok();
}

ListenerId HeadlessShell::listen(std::string_view event, EventListener listener) {
    std::lock_guard<std::mutex> l(mutex_);
    const ListenerId id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::string(event), std::move(listener)));
    return id;
}

void HeadlessShell::unlisten(ListenerId id) {
    std::lock_guard<std::mutex> l(mutex_);
    // An unknown or already removed id is ignored.
    listeners_.erase(id);
}

Status HeadlessShell::create_tray(const TraySpec& spec) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("create_tray")) return unexpected(*f);
    // Unlike create_window, this replaces an existing tray with the same id, along with its menu
    // and tooltip.
    trays_[spec.id] = TrayState{spec};
    return ok();
}

bool HeadlessShell::tray_exists(std::string_view id) {
    std::lock_guard<std::mutex> l(mutex_);
    return trays_.find(id) != trays_.end();
}

Status HeadlessShell::set_tray_menu(std::string_view id, const TrayMenu& menu) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("set_tray_menu")) return unexpected(*f);
    auto it = trays_.find(id);
    if (it == trays_.end()) return failf("tray icon not found: {}", id);
    it->second.spec.menu = menu;
    return ok();
}

Status HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("set_tray_tooltip")) return unexpected(*f);
    auto it = trays_.find(id);
    if (it == trays_.end()) return failf("tray icon not found: {}", id);
    it->second.spec.tooltip = std::string(tooltip);
    return ok();
}

void HeadlessShell::show_notification(std::string_view title, std::string_view body) {
    std::lock_guard<std::mutex> l(mutex_);
    // There is no result to carry an error, so a scripted failure just drops the notification.
    if (failure("show_notification")) return;
    if (recording()) notifications_.push_back({std::string(title), std::string(body)});
    changed_.notify_all();
}

Result<std::optional<std::filesystem::path>> HeadlessShell::pick_folder(const DialogOptions& options) {
    std::lock_guard<std::mutex> l(mutex_);
    // Recorded before the failure check, so tests also see the dialogs that were made to fail.
    if (recording()) dialog_requests_.push_back({DialogRequest::Kind::Folder, options});
    if (auto f = failure("pick_folder")) return unexpected(*f);
    // Without a scripted answer the dialog counts as cancelled. A scripted nullopt means the same
    // but uses up its place in the queue, while a scripted failure returns earlier and leaves the
    // queue alone.
    if (folder_answers_.empty()) return std::optional<std::filesystem::path>{};
    auto answer = folder_answers_.front();
    folder_answers_.pop_front();
    return answer;
}

Result<std::vector<std::filesystem::path>> HeadlessShell::pick_files(const DialogOptions& options) {
    std::lock_guard<std::mutex> l(mutex_);
    if (recording()) dialog_requests_.push_back({DialogRequest::Kind::Files, options});
    if (auto f = failure("pick_files")) return unexpected(*f);
    if (files_answers_.empty()) return std::vector<std::filesystem::path>{};
    auto answer = files_answers_.front();
    files_answers_.pop_front();
    // Marks the files as chosen by the user before the caller gets them, as user_drop_files does
    // for dropped files.
    for (const auto& path : answer) user_chosen_paths().remember(path);
    return answer;
}

Status HeadlessShell::write_clipboard_text(std::string_view text) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("write_clipboard_text")) return unexpected(*f);
    clipboard_text_ = std::string(text);
    // The clipboard holds either text or an image, so writing one clears the other.
    clipboard_image_.reset();
    return ok();
}

Status HeadlessShell::write_clipboard_image(const RgbaImage& image) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("write_clipboard_image")) return unexpected(*f);
    // RGBA takes four bytes per pixel: a 2 by 3 image needs exactly 24. Casting the width first
    // makes the multiplication use std::size_t. A mismatch returns before anything is stored, so
    // the old content stays.
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return fail("image size does not match its pixel data");
    }
    clipboard_image_ = image;
    clipboard_text_.reset();
    return ok();
}

Status HeadlessShell::open_url(std::string_view url) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto f = failure("open_url")) return unexpected(*f);
    // Nothing is launched. In Program mode the call succeeds without leaving a trace.
    if (recording()) opened_urls_.emplace_back(url);
    return ok();
}

void HeadlessShell::set_page_call_handler(PageCallHandler handler) {
    std::lock_guard<std::mutex> l(mutex_);
    page_call_handler_ = std::move(handler);
}

// The handler runs on the calling thread with the lock released, so a command may use the shell.
// Without a handler the page is answered at once with a failure that names the command.
void HeadlessShell::page_call(std::string name, Json args, std::string window_label, PageAnswer answer) {
    PageCallHandler handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        handler = page_call_handler_;
    }
    if (!handler) {
        answer(false, Json(fmt::format("Command {} not found", name)));
        return;
    }
    handler(std::move(name), std::move(args), std::move(window_label), std::move(answer));
}

// Queues fn only when a loop runs on another thread. Otherwise fn has finished when this returns,
// and on the main thread it runs ahead of work that is still queued.
void HeadlessShell::run_on_main(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (main_thread_ && *main_thread_ != std::this_thread::get_id()) {
            posted_.push_back(std::move(fn));
            changed_.notify_all();
            return;
        }
    }
    // No loop is running (tests), or we are on the main thread already.
    fn();
}

void HeadlessShell::request_exit(int code) {
    std::lock_guard<std::mutex> l(mutex_);
    // A later request replaces the code as long as run() has not read it. If the code is set
    // before run() starts, the loop ends on its first pass.
    exit_code_ = code;
    changed_.notify_all();
}

void HeadlessShell::exit_process(int code) {
    // std::_Exit runs no destructors or atexit handlers, and the loop gets no chance to send its
    // exit events. Test mode throws instead, so the test process survives.
    if (mode_ == HeadlessMode::Program) std::_Exit(code);
    throw HeadlessExit{code};
}

int HeadlessShell::run(std::function<void(RunEvent)> on_run_event) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Set before Ready is reported, so work that other threads post during that callback is
        // queued for this thread instead of running on theirs.
        main_thread_ = std::this_thread::get_id();
    }
    if (on_run_event) on_run_event(RunEvent::Ready);
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        // The condition is tested before sleeping, so work or an exit request that came in earlier
        // is not missed.
        changed_.wait(l, [&] { return exit_code_.has_value() || !posted_.empty(); });
        // The queue is emptied before the exit code is looked at, so work posted ahead of
        // request_exit still runs, as does work posted by that work.
        while (!posted_.empty()) {
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            // Released while fn runs, so fn can call the shell and other threads can keep posting.
            l.unlock();
            fn();
            l.lock();
        }
        if (exit_code_) break;
    }
    const int code = *exit_code_;
    l.unlock();
    if (on_run_event) {
        on_run_event(RunEvent::ExitRequested);
        on_run_event(RunEvent::Exit);
    }
    std::lock_guard<std::mutex> relock(mutex_);
    // From here on run_on_main executes its function directly again.
    main_thread_.reset();
    return code;
}

void HeadlessShell::on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) {
    std::lock_guard<std::mutex> l(mutex_);
    // Each label has one handler, and a new one replaces it. The window need not exist yet.
    window_handlers_[std::string(label)] = std::move(handler);
}

void HeadlessShell::on_tray_menu_event(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> l(mutex_);
    tray_menu_handler_ = std::move(handler);
}

void HeadlessShell::on_tray_icon_event(std::function<void(TrayIconEvent)> handler) {
    std::lock_guard<std::mutex> l(mutex_);
    tray_icon_handler_ = std::move(handler);
}

void HeadlessShell::user_tray_menu(const std::string& item_id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        handler = tray_menu_handler_;
    }
    if (handler) handler(item_id);
}

void HeadlessShell::user_tray_icon(TrayIconEvent event) {
    std::function<void(TrayIconEvent)> handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        handler = tray_icon_handler_;
    }
    if (handler) handler(event);
}

// Paths are marked as chosen before the event goes out, so a listener can rely on that. The drop
// position is fixed at 0, 0, and an error scripted for emit is ignored.
void HeadlessShell::user_drop_files(const std::vector<std::filesystem::path>& paths) {
    Json names = Json::array();
    for (const auto& path : paths) {
        user_chosen_paths().remember(path);
        names.push_back(path.string());
    }
    (void)emit(drag_drop_events::kDrop, Json{{"paths", std::move(names)}, {"position", Json{{"x", 0}, {"y", 0}}}});
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events() {
    std::lock_guard<std::mutex> l(mutex_);
    // Returns a copy, so the caller can walk through it while other threads go on emitting.
    return events_;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events_named(std::string_view name) {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

// Counts the recorded events, including those from before the call: with two already there and a
// count of 3, one more ends the wait. Returns false on timeout. In Program mode nothing is
// recorded, so only a count of 0 can succeed.
bool HeadlessShell::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n >= count;
    });
}

void HeadlessShell::clear_events() {
    std::lock_guard<std::mutex> l(mutex_);
    events_.clear();
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() {
    std::lock_guard<std::mutex> l(mutex_);
    return notifications_;
}

std::optional<HeadlessShell::TrayState> HeadlessShell::tray(std::string_view id) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HeadlessShell::clipboard_text() {
    std::lock_guard<std::mutex> l(mutex_);
    return clipboard_text_;
}

std::optional<RgbaImage> HeadlessShell::clipboard_image() {
    std::lock_guard<std::mutex> l(mutex_);
    return clipboard_image_;
}

std::vector<std::string> HeadlessShell::opened_urls() {
    std::lock_guard<std::mutex> l(mutex_);
    return opened_urls_;
}

std::vector<HeadlessShell::DialogRequest> HeadlessShell::dialog_requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return dialog_requests_;
}

void HeadlessShell::script_folder_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    folder_answers_.push_back(std::move(answer));
}

void HeadlessShell::script_files_answer(std::vector<std::filesystem::path> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    files_answers_.push_back(std::move(answer));
}

void HeadlessShell::fail_operation(std::string operation, std::string message) {
    std::lock_guard<std::mutex> l(mutex_);
    // Scripting the same operation again replaces its message. The failure repeats on each call
    // until clear_failures, which lifts all of them at once.
    failures_[std::move(operation)] = std::move(message);
}

void HeadlessShell::clear_failures() {
    std::lock_guard<std::mutex> l(mutex_);
    failures_.clear();
}

}  // namespace brindlex::platform
