// The orderly end: the tray's Quit and the event loop's exit handling. Both
// flush what the session lifecycle still holds (two bounded waits of at most
// 10 s), end the live pull thread (at most 4 s) and stop the capture helper,
// so that as little as possible is left for the next launch.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "session/shutdown_flush.hpp"
#include "state/settings.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::app {

// The steps of the end that belong to other subsystems.
struct ShutdownSteps {
    // Whether a session is open or held (called with the watcher locked).
    std::function<bool(watcher::LogWatcher&)> has_session_to_flush;
    // The bounded shutdown flush (called with the watcher locked), with the
    // upload sharing read before the watcher was locked.
    std::function<void(watcher::LogWatcher&, const app::UploadSharing&)> shutdown_flush;
    std::function<void()> stop_forever_live_sender;
    std::function<void()> stop_capture_helper;
};

// The program's own steps; the flush's bounded waits run on `flush`'s runtime
// and clock (the shared runtime and the system clock by default).
ShutdownSteps program_shutdown_steps(session::ShutdownFlushEnvironment flush = {});

// Quit from the tray (main thread): logs "Quit requested from tray - flushing
// pending sessions", shows "Uploading..." / "Uploading log before closing"
// when there is a session to flush, flushes under the watcher's lock,
// releases it, ends the live pull thread and stops the capture helper,
// removes the line buffers' files and this run's folder, then ends the
// process with status 0. The exit handling below does not run.
[[noreturn]] void quit_from_tray(platform::Shell& shell, const ShutdownSteps& steps);

// The event loop's run-event handler. The first exit-requested or exit event
// runs the exit handling once: "App exiting - flushing pending raid/dungeon
// sessions", then under the watcher's lock the flush, the live pull thread's
// end and the capture helper's stop; then, the lock released, it removes the
// line buffers' files and this run's folder (before a restart, too). It
// never prevents the exit.
class ExitHandling {
public:
    // Without a settings store the flush shares privately and uploads nothing.
    ExitHandling(Shared<watcher::LogWatcher> watcher, ShutdownSteps steps,
                 std::optional<Shared<SettingsStore>> settings_store = std::nullopt)
        : watcher_(std::move(watcher)), steps_(std::move(steps)), settings_store_(std::move(settings_store)) {}

    void on_run_event(platform::RunEvent event);

private:
    Shared<watcher::LogWatcher> watcher_;
    ShutdownSteps steps_;
    std::optional<Shared<SettingsStore>> settings_store_;
    std::atomic<bool> handled_{false};
};

}  // namespace brindlex::app
