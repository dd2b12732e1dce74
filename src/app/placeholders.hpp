// Stand-ins for work of subsystems that are not part of the program yet,
// each with the name and the arguments of the operation it stands for, so
// that the setup step starts every background task in its place and the quit
// and exit paths run every step. A background task's stand-in logs that it
// started and ends; the others do nothing that their owner would not do when
// there is nothing to do. When an owner lands, its operation replaces the
// stand-in here and the stand-in goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/sync.hpp"
#include "state/settings.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app::placeholder {

// Logs "Background task {name} started" at info level under `brindlex_lib`.
void log_task_started(std::string_view name);

// --- background tasks of the setup step
// Video capture: once a second starts or stops the pull-recording buffer.
void coaching_capture_task(const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::ProcessMonitor>& game_monitor,
                           const Shared<watcher::LogWatcher>& watcher);

// --- replay library upkeep of the setup step (main thread, before the tray)
// Settles the capture attempts that a previous run left unfinished, under
// the library lock, and logs its counts. (No capture helper runs on this
// platform, so no attempt journal is written yet.)
void recover_interrupted_attempts(const std::filesystem::path& recordings_dir);
// Removes the oldest unpinned recordings until the library fits its budget
// and logs the outcome.
void enforce_replay_retention(const std::filesystem::path& recordings_dir);

// --- quit and exit
// Video capture: stops the capture helper; nothing when none runs.
void stop_capture_helper();

}  // namespace brindlex::app::placeholder
