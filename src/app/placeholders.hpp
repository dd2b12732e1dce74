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

// --- quit and exit
// Video capture: stops the capture helper; nothing when none runs.
void stop_capture_helper();

}  // namespace brindlex::app::placeholder
