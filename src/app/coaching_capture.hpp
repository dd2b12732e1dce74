// Pull recording's side of start-up and the setup step's coaching capture
// watch.
//
// At start-up `set_up_pull_recording` decides whether recording can run in
// this run (the helper "brindlex-capture" beside the program, an X11
// display) and hands the capture side the helper's starter. Once a second
// the watch works out what the program wants of recording: `recordPulls` on
// where it can run, whether a game client runs, and whether the watcher
// follows a supported session (a raid, dungeon or key); the capture thread
// starts, arms, disarms and stops the helper after it (capture_arming.hpp),
// and the watcher claims pulls only while recording is wanted.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "capture/capture_arming.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "state/settings.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

// Whether the environment names an X11 display (DISPLAY set, not empty):
// the helper records the game's window through the X server.
bool environment_names_x11_display();

// Detects the support (the helper in `program_dir`; `display`: an X11
// display, DISPLAY), stores it for the capture side, installs the helper's
// starter when it is supported, and answers it.
capture::RecordingSupport set_up_pull_recording(const std::filesystem::path& program_dir, bool display);

// One turn: the wish from `supported`, the settings, the game monitor and the
// watcher's session, handed to the capture side; a change that concerns
// recording calls `wake` (the capture thread acts on it). The settings, the
// monitor and the watcher are locked one after the other, never together.
// Logs "Supported coaching session detected - starting pull recording
// buffer" when a supported session with recording on begins, and "Supported
// coaching session ended - stopping pull recording buffer" when it ends.
// True while such a session runs.
bool coaching_capture_turn(bool supported, const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::ProcessMonitor>& game_monitor,
                           const Shared<watcher::LogWatcher>& watcher, const std::function<void()>& wake);

// A turn (with the support stored at start-up, waking the process-wide
// capture thread), then a fresh 1 s sleep on `clock`, until `stop`.
void coaching_capture_task(const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::ProcessMonitor>& game_monitor,
                           const Shared<watcher::LogWatcher>& watcher, Clock& clock, std::stop_token stop);

}  // namespace brindlex::app
