// The setup step: the one piece of start-up that runs inside the event loop,
// once, on the main thread, as soon as the loop is ready. It puts the overlay
// on every workspace, creates the tray icon, starts every background task of
// the program in a fixed order and attaches the overlay's window handler.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "app/shutdown.hpp"
#include "app/tray.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "replay/focus_protection.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

struct SetupOptions {
    // Whether the generated context carries the default window icon, the
    // tray icon's image. Without it the setup fails.
    bool window_icon_set = true;
    TraySignIn sign_in = program_sign_in();
    ShutdownSteps shutdown = program_shutdown_steps();
    // Requested when the program is asked to end (a termination signal)
    // while the setup step may still run: the library's start-up upkeep
    // gives up its reading then, so the end comes at once.
    std::stop_token ending;
    // The saved index of the replay library, read early on another thread;
    // the upkeep waits for it (unset: the upkeep reads it itself).
    std::shared_future<void> library_index;
};

// The replay library's start-up upkeep, before anything else writes it:
// the index saved by the last run is taken (replay/recording_index_file;
// when `index_read` is valid, another thread reads it and it is waited for);
// the start-up recovery settles interrupted attempts and removes every
// library writer's staging leftovers; the staging leftovers of Tonight's
// focus and of the exact-moment turn store go; an unreadable focus file is
// named in one warning; then removals a killed run left half done are
// finished, tactical caches without a record dropped, retention applied and
// logged, and the index saved for the next start. Once `ending` is
// requested, the listings (which read every record changed since the saved
// index) stop at once: nothing more is finished or removed, and what was
// read is saved.
void start_replay_library(const std::filesystem::path& recordings, const replay::CoachFocusLink& focus,
                          std::stop_token ending, std::shared_future<void> index_read = {});

struct BackgroundTask {
    std::string_view name;
    Task body;
};

// The background tasks in their start order, each with its own copies of
// the references it needs: forever_live_start, give_watcher_app_handle,
// init_auth_manager_task, init_settings_task, pending_upload_retrier,
// token_refresh_task, start_process_monitor_task, coaching_capture_task,
// session_safety_net, update_checker. The periodic ones run until `stop`.
std::vector<BackgroundTask> background_tasks(const platform::AppHandle& app, const AppState& state,
                                             std::stop_token stop);

// Runs once; a failure (the tray icon cannot be made) ends the program, and
// no task has started then. Tasks are started on `runtime` and left to run.
Status app_setup(const platform::AppHandle& app, const std::shared_ptr<AppState>& state, Runtime& runtime,
                 SetupOptions options = {});

// Starts the game-process monitor's loop with the monitor locked; the
// monitor returns at once.
void start_process_monitor_task(const platform::AppHandle& app, const Shared<watcher::ProcessMonitor>& game_monitor,
                                const Shared<watcher::LogWatcher>& watcher);

}  // namespace brindlex::app
