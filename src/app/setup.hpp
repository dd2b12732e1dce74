// The setup step: the one piece of start-up that runs inside the event loop,
// once, on the main thread, as soon as the loop is ready. It puts the overlay
// on every workspace, creates the tray icon, starts every background task of
// the program in a fixed order and attaches the overlay's window handler.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "app/shutdown.hpp"
#include "app/tray.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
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
};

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
