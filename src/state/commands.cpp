/*
 * Holds the fixed list of page commands, the table of their handlers and the dispatcher that runs
 * them. A call is looked up by name, and its mode decides whether it is answered on the spot, run
 * on the calling thread, spawned on the runtime or queued behind other serial calls. Its responder
 * travels with it and lets one answer through, even when the call is dropped without running.
 * Handlers must be set before calls arrive, since the dispatcher reads the table without a lock.
 */
#include "state/commands.hpp"

#include <deque>
#include <mutex>

#include "core/log.hpp"

namespace brindlex::app {

namespace {
constexpr std::string_view kTarget = "brindlex_lib";

// Runs a handler and answers with its outcome. A handler that throws is
// answered with the exception's text, so every call is answered once and a
// fault in one handler never reaches the page bridge or other calls.
void run_handler(const CommandHandler& handler, CommandContext& ctx, Responder& responder) {
    try {
        // The answer is given inside the try as well. Should the callback itself throw, the
        // failure is logged and the second answer below has no effect, because the responder
        // already counts as answered.
        responder.answer(handler(ctx));
    } catch (const std::exception& e) {
        BRX_ERROR(kTarget, "Command {} failed: {}", ctx.command(), exception_text(e));
        responder.answer(command_error(exception_text(e)));
    } catch (...) {
        BRX_ERROR(kTarget, "Command {} failed with an unknown exception", ctx.command());
        responder.answer(command_error(fmt::format("Command {} failed", ctx.command())));
    }
}

}  // namespace

// The one source of valid names and their modes: a command missing here cannot be given a handler
// and is answered as not found. The mode is a threading decision, so moving a slow command to Sync
// would block the thread that delivers the calls.
const std::vector<CommandInfo>& command_list() {
    using M = CommandMode;
    static const std::vector<CommandInfo> list = {
        // Application shell and state
        {"get_settings", M::Async},
        {"update_setting", M::Async},
        {"hide_overlay_by_user", M::Async},
        {"minimize_overlay", M::Async},
        {"show_overlay_passive", M::Async},
        {"update_overlay_opacity", M::Async},
        {"open_settings_window", M::Async},
        {"open_upload_window", M::Async},
        {"open_update_window", M::Async},
        {"set_autostart", M::Async},
        {"check_for_updates", M::Async},
        {"check_for_updates_detailed", M::Async},
        {"download_and_install_update", M::Async},
        {"is_dev_mode", M::Constant},
        // Combat-log watching
        {"start_watching", M::Async},
        {"stop_watching", M::Async},
        {"auto_start_log_watching", M::Async},
        {"get_watcher_status", M::Async},
        {"is_wow_running", M::Async},
        {"detect_wow_installations", M::Async},
        {"select_wow_folder", M::Async},
        {"detect_log_files", M::Async},
        {"analyze_log_file", M::Async},
        {"copy_to_clipboard", M::Async},
        // Session lifecycle and pending uploads
        {"end_session", M::Async},
        {"start_new_session", M::Async},
        {"pause_uploads", M::Async},
        {"resume_uploads", M::Async},
        // Service API client and sign-in
        {"authenticate", M::Async},
        {"logout", M::Async},
        {"get_auth_state", M::Async},
        {"get_my_guilds", M::Async},
        // Log uploads
        {"upload_file", M::Async},
        {"upload_and_wait", M::Async},
        {"get_report_status", M::Async},
        {"get_upload_progress", M::Async},
        {"get_all_uploads", M::Async},
        {"cancel_upload", M::Async},
        // Post-pull coaching
        {"get_strategy_overlay", M::Async},
        // Video capture
        // Both may wait up to 750 ms for the capture thread: never on the
        // main thread.
        {"recording_readiness", M::Async},
        {"capture_status", M::Async},
        // Replay library (their file work grows with the library: 1,000
        // recordings take seconds, so they leave the main thread)
        {"list_recordings", M::Serial},
        {"recording_storage_summary", M::Serial},
        {"set_recording_pinned", M::Serial},
        {"load_recording", M::Serial},
        {"delete_local_recording", M::Async},
        {"preview_recording_cleanup", M::Async},
        {"cleanup_recordings", M::Async},
        // Replay window services
        {"open_post_pull_replay", M::Async},
        {"take_pending_replay_open_target", M::Sync},
        {"open_replay_window", M::Async},
        {"hydrate_recording_tactical_replay", M::Async},
        {"hydrate_recording_coaching", M::Async},
        {"load_recording_coaching_history", M::Async},
        // Coach focus and exact-moment coaching
        {"set_coach_focus", M::Async},
        {"load_coach_focus", M::Async},
        {"clear_coach_focus", M::Async},
        {"prepare_exact_moment_coach", M::Async},
        {"list_exact_moment_coach_turns", M::Async},
        {"get_exact_moment_coach_availability", M::Async},
        {"submit_exact_moment_coach", M::Async},
        {"poll_exact_moment_coach", M::Async},
        {"resume_exact_moment_coach", M::Async},
        {"prepare_exact_moment_focus", M::Async},
        {"prepare_share_finding", M::Async},
        {"copy_share_finding_image", M::Async},
    };
    return list;
}

// --- Responder

struct Responder::State {
    std::mutex mutex;
    Callback callback;
    bool answered = false;
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>()) {
    state_->callback = std::move(callback);
}

Responder::~Responder() {
    // Covers a task that is destroyed before it runs, for example at shutdown: the page gets an
    // error instead of waiting forever. A responder whose state was moved away counts as answered
    // and stays silent.
    if (state_ && !answered()) {
        answer(command_error("the command ended without an answer"));
    }
}

void Responder::answer(CommandResult result) {
    if (!state_) return;
    Callback callback;
    {
        // The first caller marks the state and takes the callback in one locked step, so later or
        // concurrent answers return without effect. The callback runs after the lock is released,
        // so it may call back into the responder without deadlock.
        std::lock_guard<std::mutex> l(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        callback = std::move(state_->callback);
    }
    if (callback) callback(std::move(result));
}

bool Responder::answered() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->answered;
}

// --- CommandTable

CommandTable::CommandTable() {
    // Each listed command gets an entry from the start, with a placeholder handler until
    // set_handler replaces it. A known command without a handler therefore answers "not
    // available", which differs from the "not found" of an unknown name.
    for (const auto& info : command_list()) {
        std::string name(info.name);
        CommandHandler handler;
        if (info.mode == CommandMode::Constant) {
            handler = [](CommandContext&) -> CommandResult { return Json(false); };
        } else {
            handler = [name](CommandContext&) -> CommandResult {
                return command_error(fmt::format("Command {} is not available in this build yet", name));
            };
        }
        entries_.emplace(name, Entry{info.mode, std::move(handler)});
    }
}

void CommandTable::set_handler(std::string_view name, CommandHandler handler) {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        // The handler is dropped and only its name is kept, so a misspelt registration can be
        // noticed; the table never grows beyond the list.
        unknown_registrations_.emplace_back(name);
        return;
    }
    it->second.handler = std::move(handler);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// --- Dispatcher

struct Dispatcher::SerialQueue {
    // Guards both fields below. While draining is true one task owns the queue and will still look
    // at it again, so callers only append.
    std::mutex mutex;
    std::deque<Task> calls;
    bool draining = false;
};

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<AppState> state,
                       platform::AppHandle app, Runtime& runtime)
    : table_(std::move(table)), state_(std::move(state)), app_(std::move(app)), runtime_(runtime),
      serial_(std::make_shared<SerialQueue>()) {}

void Dispatcher::run_serially(Task call) {
    {
        std::lock_guard<std::mutex> l(serial_->mutex);
        serial_->calls.push_back(std::move(call));
        // If B arrives while A runs, B is appended and this returns; the task that ran A takes B
        // next. Only a call that finds no drain under way starts a task.
        if (serial_->draining) return;
        serial_->draining = true;
    }
    // One task drains the queue in order; a call queued while it runs is
    // taken by the same task, so calls never overtake one another.
    runtime_.spawn([queue = serial_] {
        // The task shares ownership of the queue, so the queue outlives the dispatcher if calls
        // are still waiting.
        for (;;) {
            Task next;
            {
                std::lock_guard<std::mutex> l(queue->mutex);
                // The empty check and the reset of draining happen under one lock. A call pushed
                // just before is seen here, and one pushed just after finds draining false and
                // starts a new task, so none is left behind.
                if (queue->calls.empty()) {
                    queue->draining = false;
                    return;
                }
                next = std::move(queue->calls.front());
                queue->calls.pop_front();
            }
            // Runs without the lock, so new calls can be queued meanwhile. The loop relies on
            // run_handler catching what handlers throw, because draining is cleared only when the
            // queue is found empty.
            next();
        }
    });
}

bool Dispatcher::invoke_handler(CommandCall call, Responder& responder) {
    const CommandTable::Entry* entry = table_->find(call.name);
    // Returns with the responder untouched, so that handle can still answer with it.
    if (entry == nullptr) return false;

    switch (entry->mode) {
        case CommandMode::Constant:
            // Answered without consulting the table's handler, so setting a handler for a Constant
            // command changes nothing for the page.
            responder.answer(Json(false));
            return true;
        case CommandMode::Sync: {
            // Runs to its end on the calling thread, so the answer is given before this returns.
            // Such handlers must be short.
            CommandContext ctx(state_, app_, std::move(call.name), std::move(call.window), std::move(call.args));
            run_handler(entry->handler, ctx, responder);
            return true;
        }
        case CommandMode::Async:
        case CommandMode::Serial: {
            auto handler = entry->handler;  // the table is fixed; a copy keeps the task independent
            // The task owns copies or moved values of all it needs, as the caller's objects may be
            // gone when it runs. From here on call and responder are empty; only entry may still
            // be read, for the mode below.
            Task task([handler = std::move(handler), state = state_, app = app_, call = std::move(call),
                       responder = std::move(responder), stop = runtime_.stop_token()]() mutable {
                CommandContext ctx(state, app, std::move(call.name), std::move(call.window), std::move(call.args),
                                   stop);
                run_handler(handler, ctx, responder);
            });
            if (entry->mode == CommandMode::Serial) {
                run_serially(std::move(task));
            } else {
                runtime_.spawn(std::move(task));
            }
            return true;
        }
    }
    return false;
}

void Dispatcher::handle(CommandCall call, Responder responder) {
    // Copied first, because the call is moved away before the error text needs its name.
    std::string name = call.name;
    if (!invoke_handler(std::move(call), responder)) {
        responder.answer(command_error(fmt::format("Command {} not found", name)));
    }
}

}  // namespace brindlex::app
