/*
 * Turns the settings, the game monitor and the watcher's session into one recording wish and hands
 * it to the capture side, which keeps the current support and wish between calls. The setup
 * function has to run before the periodic task, because each turn starts from the support it
 * stored. A turn compares the new wish with the one before, so log lines and wake-ups follow
 * changes and not the clock.
 */
#include "app/coaching_capture.hpp"

#include <cstdlib>
#include <exception>

#include "capture/capture_launcher.hpp"
#include "capture/capture_thread.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kCoachingCaptureTarget = "brindlex_lib::capture_client";
constexpr auto kCoachingCaptureEvery = std::chrono::seconds{1};

bool coaching_session_recorded(const capture::RecordingWish& wish) {
    return wish.enabled && wish.game_running && wish.session_active;
}

}  // namespace

bool environment_names_x11_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

capture::RecordingSupport set_up_pull_recording(const std::filesystem::path& program_dir, bool display) {
    capture::RecordingSupport support = capture::detect_recording_support(program_dir, display);
    if (support.supported) {
        BRX_INFO(kCoachingCaptureTarget, "Pull recording can run here, with the helper {}", support.helper.string());
        // The lambda keeps its own copy of the helper path, since it is called after this
        // function's local support is gone. A start counts as successful only once the greeting
        // has succeeded too.
        capture::install_capture_helper_starter([helper = support.helper]() -> Status {
            auto started = capture::start_capture_helper(helper);
            if (!started) return unexpected(std::move(started).error());
            return capture::greet_capture_helper(started->hello);
        });
    } else {
        BRX_INFO(kCoachingCaptureTarget, "Pull recording cannot run here: {}", support.reason);
    }
    // Stored in both cases: when unsupported, the watch reads false here and its wish stays
    // disabled.
    capture::set_recording_support(support);
    return support;
}

bool coaching_capture_turn(bool supported, const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::ProcessMonitor>& game_monitor,
                           const Shared<watcher::LogWatcher>& watcher, const std::function<void()>& wake) {
    capture::RecordingWish wish;
    // The settings guard is a temporary and is released at the end of this statement, before the
    // monitor is locked.
    wish.enabled = supported && settings_store->lock()->settings.record_pulls;
    {
        auto monitor = game_monitor->lock();
        wish.game_running = watcher::is_wow_running(*monitor);
    }
    {
        auto w = watcher->lock();
        wish.session_active = !watcher::is_idle(*w->session_state->lock());
    }
    // Read before the new wish is stored; afterwards both would be equal and no start or end could
    // be recognised.
    const capture::RecordingWish before = capture::recording_wish();
    if (capture::set_recording_wish(wish)) {
        const bool recorded = coaching_session_recorded(wish);
        // With recording on and the game running, a session that begins turns this from false to
        // true and logs the start. Switching recording off in the middle of a session logs the end
        // as well, though the session goes on.
        if (recorded && !coaching_session_recorded(before)) {
            BRX_INFO(kCoachingCaptureTarget, "Supported coaching session detected - starting pull recording buffer");
        } else if (!recorded && coaching_session_recorded(before)) {
            BRX_INFO(kCoachingCaptureTarget, "Supported coaching session ended - stopping pull recording buffer");
        }
        // Nothing to tell a capture thread while recording is off and was off.
        if ((wish.enabled || before.enabled) && wake) wake();
    }
    return coaching_session_recorded(wish);
}

void coaching_capture_task(const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::ProcessMonitor>& game_monitor,
                           const Shared<watcher::LogWatcher>& watcher, Clock& clock, std::stop_token stop) {
    const auto wake = [] { (void)capture::send_capture_command(capture::WakeCommand{}); };
    while (!stop.stop_requested()) {
        // Caught inside the loop, so that a failed turn costs one second and does not end the
        // watch.
        try {
            (void)coaching_capture_turn(capture::recording_support().supported, settings_store, game_monitor, watcher,
                                        wake);
        } catch (const std::exception& e) {
            BRX_WARN(kCoachingCaptureTarget, "Capture stop task failed: {}", exception_text(e));
        }
        if (!clock.sleep_for(stop, kCoachingCaptureEvery)) return;
    }
}

}  // namespace brindlex::app
