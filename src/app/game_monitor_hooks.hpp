// What the game-process monitor's reactions reach above the watcher: the
// overlay's put-away mark, raising it, resetting the tray's attention, and
// the session lifecycle's drain when the game stops.
#pragma once

#include <memory>

#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

std::shared_ptr<watcher::GameMonitorHooks> make_game_monitor_hooks();

}  // namespace brindlex::app
