// The setup step's coaching capture watch: once a second it decides whether
// a coaching session (a raid or a Mythic+ key the watcher follows, with
// pull recording wanted) should start the pull-recording buffer. This
// platform records no video, so the watch never starts it: it locks
// nothing, logs nothing and sends nothing, and it ends at the runtime's stop.
#pragma once

#include <stop_token>

#include "core/clock.hpp"
#include "core/sync.hpp"
#include "state/settings.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::app {

// Whether this platform records video (it does not).
inline constexpr bool kPlatformRecordsVideo = false;

// One turn: true, with the info line "Supported coaching session detected -
// starting pull recording buffer", when the platform records video, the
// `recordPulls` setting is on and the watcher is in a raid or key session.
// Without video nothing is locked. The settings are released before the
// watcher is locked.
bool coaching_capture_turn(bool records_video, const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::LogWatcher>& watcher);

// A turn, then a fresh 1 s sleep on `clock`, until `stop`.
void coaching_capture_task(const Shared<SettingsStore>& settings_store, const Shared<watcher::LogWatcher>& watcher,
                           Clock& clock, std::stop_token stop);

}  // namespace brindlex::app
