// The watcher's page commands in-process: the command fixture with the
// watcher's handlers registered and the AppState members they use.
#pragma once

#include "support/command_fixture.hpp"
#include "watcher/logs/log_file_commands.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::test {

class WatcherFixture : public CommandFixture {
public:
    WatcherFixture() {
        watcher::register_log_file_commands(table());
        state().watcher = make_shared_ranked<watcher::LogWatcher>(
            LockRank::Watcher, make_shared_locked<std::optional<std::filesystem::path>>());
        // No process at all: tests never see what else runs on the machine.
        state().game_monitor = make_shared_ranked<watcher::ProcessMonitor>(
            LockRank::GameMonitor,
            watcher::MonitorEnvironment{.list_processes = [] { return std::vector<platform::ProcessInfo>{}; }});
    }
};

}  // namespace brindlex::test
