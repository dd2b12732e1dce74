/*
 * Runs the start-up steps on the calling thread and hands the long-running work to the runtime.
 * The replay library's upkeep ends and its store is installed before the tray is made, and the
 * tray is made before any task starts. Tasks and window handlers capture their own handles, since
 * they outlive the call that builds them.
 */
#include "app/setup.hpp"

#include "api/auth_tasks.hpp"
#include "app/autostart.hpp"
#include "app/coaching_capture.hpp"
#include "state/tray_menu.hpp"
#include "app/overlay.hpp"
#include "app/settings_init.hpp"
#include "app/update.hpp"
#include "app/windows.hpp"
#include "coach/exact_moment_turn_store.hpp"
#include "coach/focus_link.hpp"
#include "coach/focus_store.hpp"
#include "core/clock.hpp"
#include "forever_live/app/forever_live_app.hpp"
#include "session/capture_library_store.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/session_safety_net.hpp"
#include "platform/paths.hpp"
#include "replay/recording_index_file.hpp"
#include "replay/recording_removal.hpp"
#include "replay/startup_recovery.hpp"
#include "state/overlay_attention.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

void start_process_monitor_task(const platform::AppHandle& app, const Shared<watcher::ProcessMonitor>& game_monitor,
                                const Shared<watcher::LogWatcher>& watcher) {
    // The monitor stays locked for the whole call and is released on return. The watcher is passed
    // on as a handle, not locked here.
    auto monitor = game_monitor->lock();
    watcher::start_monitoring(*monitor, app, watcher);
}

std::vector<BackgroundTask> background_tasks(const platform::AppHandle& app, const AppState& state,
                                             std::stop_token stop) {
    // Local copies, so that the [=] lambdas below capture these handles and not a reference to
    // `state`, which need not outlive this call.
    const auto auth = state.auth_manager;
    const auto api = state.api;
    const auto watcher = state.watcher;
    const auto monitor = state.game_monitor;
    const auto uploader = state.uploader;
    const auto settings = state.settings_store;
    const auto manager = state.pending_upload_manager;
    // Read once under the watcher's lock, which the temporary guard gives up at the end of the
    // statement. The retrier works with this copy and would not see a later change of the member.
    const auto pending_dir = watcher->lock()->pending_upload_dir;

    // Entries that are handed `stop` can be ended through it; the others get no token and have to
    // return by themselves.
    std::vector<BackgroundTask> tasks;
    tasks.push_back({"forever_live_start", [=] { forever_live::start_forever_live(app, auth, settings); }});
    tasks.push_back({"give_watcher_app_handle", [=] { watcher::give_watcher_app_handle(app, watcher); }});
    tasks.push_back({"init_auth_manager_task", [=] { api::init_auth_manager_task(app, auth); }});
    tasks.push_back({"init_settings_task", [=] { init_settings_task(app, settings, watcher); }});
    tasks.push_back({"pending_upload_retrier",
                     [=] { session::pending_upload_retrier(app, pending_dir, manager, settings, api, system_clock(), stop); }});
    tasks.push_back({"token_refresh_task", [=] { api::token_refresh_task(app, auth, system_clock(), stop); }});
    tasks.push_back({"start_process_monitor_task", [=] { start_process_monitor_task(app, monitor, watcher); }});
    tasks.push_back(
        {"coaching_capture_task", [=] { coaching_capture_task(settings, monitor, watcher, system_clock(), stop); }});
    tasks.push_back({"session_safety_net",
                     [=] { session::session_safety_net(monitor, watcher, api, session::SafetyNetEnvironment{}, stop); }});
    tasks.push_back({"update_checker", [=] {
                         // Captures nothing: the checker passes its own handle in when it calls.
                         // The result is dropped, so a window that fails to open does not disturb
                         // the checker's loop.
                         const auto open_update_window = [](const platform::AppHandle& shell) {
                             (void)open_or_focus_window(*shell, WindowKind::Update, WindowErrors::Drop);
                         };
                         update_checker(app, monitor, open_update_window, system_clock(), stop);
                     }});
    return tasks;
}

void start_replay_library(const std::filesystem::path& recordings, const replay::CoachFocusLink& focus,
                          std::stop_token ending, std::shared_future<void> index_read) {
    // A default-constructed shared_future is not valid, and waiting on one is undefined, so this
    // is tested first. wait() rather than get() means that an exception stored by the reading
    // thread is not rethrown here.
    if (index_read.valid()) {
        index_read.wait();
    } else {
        replay::load_recording_index(recordings);
    }
    // These four steps take no token, so they run to their end even when `ending` has already been
    // requested.
    replay::recover_interrupted_attempts(recordings);
    coach::remove_coach_focus_staging_leftovers(recordings);
    coach::remove_turn_store_staging_leftovers(recordings);
    coach::warn_when_coach_focus_unreadable(recordings);
    // Their listings read what changed since the saved index; a large
    // library read cold takes seconds, which an ending program does not
    // wait for: each stops at once, and what it read is saved.
    replay::finish_interrupted_removals(recordings, ending);
    replay::log_startup_retention(replay::enforce_replay_retention(recordings, focus, ending));
    // Reached whether or not the listings were stopped, which is how the records they did read are
    // kept for the next start.
    replay::save_recording_index(recordings);
}

Status app_setup(const platform::AppHandle& app, const std::shared_ptr<AppState>& state, Runtime& runtime,
                 SetupOptions options) {
    // A menu-bar program on macOS; on Linux there is no activation policy.
    if (app->window_exists(kOverlayLabel)) (void)app->set_visible_on_all_workspaces(kOverlayLabel, true);

    // Runs to its end on this thread. The store that a seal writes through is installed only
    // afterwards, so no seal goes through it while staging leftovers are still being removed.
    start_replay_library(platform::recordings_dir(), coach::coach_focus_link(), options.ending,
                         options.library_index);
    // What a seal stores in the replay library, and where.
    session::install_capture_library_store(coach::coach_focus_link());

    // The upkeep is already done at this point, but no application entry, tray or task exists yet
    // when this fails.
    if (!options.window_icon_set) return fail("The default window icon must be set in the configuration file");
    install_application_entry_for_this_program();
    // The tray gets a plain pointer to `runtime`, which therefore has to outlive the tray's
    // handlers. `sign_in` and `shutdown` are moved out of `options` and must not be read from it
    // below.
    BRX_TRY(create_tray_icon(app, TrayServices{&runtime, std::move(options.sign_in), std::move(options.shutdown)}));

    for (auto& task : background_tasks(app, *state, runtime.stop_token())) runtime.spawn(std::move(task.body));

    if (app->window_exists(kOverlayLabel)) {
        // Weak: the shell keeps its handlers, and must not keep itself.
        std::weak_ptr<platform::Shell> weak = app;
        // Captures the settings handle alone, not `state`, so the handler does not keep the whole
        // AppState alive. An event that comes after the shell is gone is ignored.
        app->on_window_event(kOverlayLabel, [weak, settings = state->settings_store](platform::WindowEvent& event) {
            if (auto shell = weak.lock()) on_overlay_window_event(*shell, settings, event);
        });
    }
    return ok();
}

}  // namespace brindlex::app
