#include "app/shutdown.hpp"

#include <cstdio>
#include <cstdlib>

#include "capture/capture_thread.hpp"
#include "core/log.hpp"
#include "forever_live/app/forever_live_app.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/line_buffer.hpp"

namespace brindlex::app {
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

ShutdownSteps program_shutdown_steps(session::ShutdownFlushEnvironment flush) {
    ShutdownSteps steps;
    steps.has_session_to_flush = session::has_session_to_flush;
    steps.shutdown_flush = [flush = std::move(flush)](watcher::LogWatcher& watcher, const UploadSharing& sharing) {
        session::shutdown_flush(watcher, sharing, flush);
    };
    steps.stop_forever_live_sender = forever_live::stop_forever_live_sender;
    steps.stop_capture_helper = capture::stop_capture_helper;
    return steps;
}

void quit_from_tray(platform::Shell& shell, const ShutdownSteps& steps) {
    BRX_INFO(kTarget, "Quit requested from tray - flushing pending sessions");
    if (auto state = shell.managed<AppState>()) {
        // The settings rank before the watcher: read first.
        const UploadSharing sharing = upload_sharing_from_settings(state->settings_store);
        auto watcher = state->watcher->lock();
        if (steps.has_session_to_flush(*watcher)) {
            // Posted without waiting, so it may be shown under the lock.
            shell.show_notification("Uploading...", "Uploading log before closing");
        }
        steps.shutdown_flush(*watcher, sharing);
    }
    steps.stop_forever_live_sender();
    steps.stop_capture_helper();
    // The flush has read what it needed of the line buffers: their files go
    // with the process (the exit handling does the same for the event loop's
    // end).
    watcher::remove_all_buffer_files();
    std::fflush(nullptr);
    shell.exit_process(0);
    std::_Exit(0);  // not reached: the compiler does not carry [[noreturn]] through a virtual call
}

void ExitHandling::on_run_event(platform::RunEvent event) {
    if (event != platform::RunEvent::ExitRequested && event != platform::RunEvent::Exit) return;
    if (handled_.exchange(true)) return;
    BRX_INFO(kTarget, "App exiting - flushing pending raid/dungeon sessions");
    const UploadSharing sharing =
        settings_store_ ? upload_sharing_from_settings(*settings_store_) : UploadSharing::private_default();
    {
        auto watcher = watcher_->lock();
        steps_.shutdown_flush(*watcher, sharing);
        steps_.stop_forever_live_sender();
        steps_.stop_capture_helper();
    }
    // As after Quit: the line buffers' files go once the flush is done, also
    // when the process does not return from the event loop (a restart).
    watcher::remove_all_buffer_files();
}

}  // namespace brindlex::app
