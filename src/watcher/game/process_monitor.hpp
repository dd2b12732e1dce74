// Whether the game runs: a snapshot of the process list, the running flag and
// whether a monitor loop has been started; the monitor loop that keeps the
// flag up to date every 5 s and reacts when the game starts or stops, and,
// while it runs on, lets the watch follow the player to another installation
// when the watched one's client has ended (reelect_across_installations).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/game_process_name.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "platform/process_list.hpp"
#include "platform/shell.hpp"

namespace brindlex::watcher {

class LogWatcher;

// How often the monitor loop looks at the process list.
inline constexpr std::chrono::seconds kMonitorInterval{5};

// The first of a process's names that is a game process name, if any.
const std::string* game_process_name_of(const platform::ProcessInfo& process) noexcept;

// What the monitor's reactions need of the layers above the watcher; start-up
// fills it with the overlay's operations and the session lifecycle's drain,
// tests with a recording fake. Called with no lock held.
class GameMonitorHooks {
public:
    virtual ~GameMonitorHooks() = default;
    // The user put the overlay away (automatic showing respects it).
    virtual bool overlay_hidden_by_user() = 0;
    // Shows the overlay without taking the keyboard focus from the game.
    virtual void raise_overlay(platform::Shell& shell) = 0;
    // Clears the put-away mark and sets the tray tooltip back.
    virtual void reset_tray_attention(platform::Shell& shell) = 0;
    // The game stopped: finishes or holds the session being played, ends the
    // WoW Forever runs and tells the pages ("wow-stopped"). Runs as its own
    // background task; failures stay inside.
    virtual void drain_and_flush_on_game_exit(platform::AppHandle app, Shared<LogWatcher> watcher) = 0;
};

// The monitor's collaborators. Tests replace them (a manual clock, their own
// runtime, a recording fake of the hooks, a counting process-list reader).
struct MonitorEnvironment {
    Clock* clock = &system_clock();
    Runtime* runtime = &Runtime::shared();
    // Without hooks the loop keeps the flag and sends "wow-started", nothing more.
    std::shared_ptr<GameMonitorHooks> hooks;
    std::function<std::vector<platform::ProcessInfo>()> list_processes =
        [lister = std::make_shared<platform::ProcessLister>()] { return lister->list(); };
};

class ProcessMonitor {
public:
    explicit ProcessMonitor(MonitorEnvironment env = {})
        : system(make_shared_locked<std::vector<platform::ProcessInfo>>(env.list_processes())),
          running(make_shared_locked<bool>(false)),
          monitoring(make_shared_locked<bool>(false)),
          env(std::move(env)) {}

    // The machine's processes as the last refresh saw them.
    Shared<std::vector<platform::ProcessInfo>> system;
    // A game process was seen at the last look (written by the loop only).
    Shared<bool> running;
    // A monitor loop has been started (set once, never cleared).
    Shared<bool> monitoring;

    MonitorEnvironment env;

    // Reads the process list again into `system` (the caller holds its lock).
    void refresh(std::vector<platform::ProcessInfo>& table) const { table = env.list_processes(); }
};

// Spawns the monitor loop on the runtime with its own handles to the three
// members, the application handle and the watcher; returns at once. A loop
// started while another runs logs that and ends.
void start_monitoring(ProcessMonitor& monitor, const platform::AppHandle& app, const Shared<LogWatcher>& watcher);

// The running flag as the last look of the monitor loop left it.
bool is_wow_running(ProcessMonitor& monitor);

}  // namespace brindlex::watcher
