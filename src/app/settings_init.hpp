// The settings initialisation task of the setup step: loads the settings
// file, hands the recording quality to the capture side, restores paused
// uploads in the watcher and makes the login item agree with the setting.
#pragma once

#include "state/settings.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::app {

// Runs once at start-up (the setup step spawns it). Holds the store's lock
// from start to end; while holding it, takes the watcher's lock and then its
// `uploads_paused` lock, in that order. Failures are logged, never returned.
// The data folder and the login item come from the environment, so `app` is
// not consulted here.
void init_settings_task(const platform::AppHandle& app, const Shared<SettingsStore>& settings_store,
                        const Shared<watcher::LogWatcher>& watcher);

}  // namespace brindlex::app
