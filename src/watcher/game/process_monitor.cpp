/*
 * Polls the process list and turns changes of one running flag into reactions: an event and the
 * overlay when the game appears, a background drain and a hidden overlay when it goes. A look
 * without a change while the game runs lets the watch move to another installation. The loop works
 * on shared handles copied from the monitor, so it never locks the monitor itself, and it releases
 * the table and the flag before calling a hook or the election.
 */
#include "watcher/game/process_monitor.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "state/app_state.hpp"
#include "watcher/game/auto_start.hpp"
#include "watcher/logs/log_file_commands.hpp"
#include "watcher/logs/log_header.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kMonitorTarget = "brindlex_lib::process_monitor";
constexpr std::string_view kTarget = "brindlex_lib";
constexpr std::string_view kOverlay = "overlay";

// What one monitor loop holds: its own handles, never the monitor itself.
struct MonitorLoop {
    Shared<std::vector<platform::ProcessInfo>> system;
    Shared<bool> running;
    Shared<bool> monitoring;
    MonitorEnvironment env;
    platform::AppHandle app;
    Shared<LogWatcher> watcher;
    std::stop_token stop;
};

// Refreshes the process table and walks it up to the first game process.
bool look_for_game(const MonitorLoop& loop) {
    // The lock covers both the reading and the walk, so a refresh by the auto-start command cannot
    // change the table in between. The full table stays behind for follow_the_running_client.
    auto table = loop.system->lock();
    *table = loop.env.list_processes();
    for (const auto& process : *table) {
        if (const std::string* name = game_process_name_of(process)) {
            BRX_DEBUG(kMonitorTarget, "Found WoW process: {}", *name);
            return true;
        }
    }
    return false;
}

void on_game_started(const MonitorLoop& loop) {
    BRX_INFO(kTarget, "WoW started - emitting event");
    if (!loop.app) return;
    (void)loop.app->emit("wow-started", Json(nullptr));
    const auto& hooks = loop.env.hooks;
    // The user's choice to put the overlay away comes before its visibility, and a missing window
    // is not created here.
    if (!hooks || hooks->overlay_hidden_by_user() || !loop.app->window_exists(kOverlay)) return;
    const auto visible = loop.app->is_window_visible(kOverlay);
    // A visibility that cannot be read counts as hidden, so the overlay is raised.
    if (!visible || !*visible) hooks->raise_overlay(*loop.app);
}

void on_game_stopped(const MonitorLoop& loop) {
    BRX_INFO(kTarget, "WoW stopped - waiting for file watcher to drain before flushing");
    const auto& hooks = loop.env.hooks;
    if (!hooks || !loop.app) return;
    // The task captures its own copies because it may outlast this call. The drain thus does not
    // hold up the loop, and the overlay is hidden without waiting for it.
    loop.env.runtime->spawn([hooks, app = loop.app, watcher = loop.watcher] {
        hooks->drain_and_flush_on_game_exit(app, watcher);
    });
    hooks->reset_tray_attention(*loop.app);
    if (loop.app->window_exists(kOverlay)) (void)loop.app->hide_window(kOverlay);
}

// While the game runs on, the watch follows the player to another
// installation when the watched one's client has ended.
void follow_the_running_client(const MonitorLoop& loop) {
    if (!loop.watcher) return;
    RunningClients clients;
    {
        auto table = loop.system->lock();
        // The clients are copied out so that the table's lock ends before the election, which must
        // be called with no lock held.
        clients = running_clients_of(*table);
    }
    reelect_across_installations(loop.watcher, clients);
}

void run_monitor_loop(const MonitorLoop& loop) {
    {
        auto monitoring = loop.monitoring->lock();
        // Check and set happen under one lock, so of two loops started together just one goes on.
        if (*monitoring) {
            BRX_DEBUG(kMonitorTarget, "WoW process monitor is already running");
            return;
        }
        *monitoring = true;
    }
    Clock& clock = *loop.env.clock;
    // A periodic timer whose first tick is immediate; ticks missed by more
    // than one period (a suspended machine) are not made up.
    MonoTime next_tick = clock.mono();
    for (;;) {
        const bool now_running = look_for_game(loop);
        bool previous = false;
        {
            auto running = loop.running->lock();
            previous = *running;
            *running = now_running;
        }
        // The flag starts as false, so a game already running at the first look is treated as just
        // started. A game absent at that look causes no stop reaction.
        if (now_running != previous) {
            BRX_INFO(kMonitorTarget, "WoW process state changed: running={}", now_running);
            if (now_running) {
                on_game_started(loop);
            } else {
                on_game_stopped(loop);
            }
        } else if (now_running) {
            follow_the_running_client(loop);
        }
        if (!*loop.monitoring->lock()) return;

        next_tick += kMonitorInterval;
        const MonoTime now = clock.mono();
        // With looks due every 5 s, a look due at 5 but reached at 7 happens at once and the next
        // stays due at 10. Reached at 12, it is a full period late, so the schedule restarts with
        // a look at 17.
        if (next_tick + kMonitorInterval <= now) next_tick = now + kMonitorInterval;
        // A sleep cut short by the stop token ends the loop. The check below covers the case where
        // no sleep was due.
        if (next_tick > now && !clock.sleep_for(loop.stop, next_tick - now)) return;
        if (loop.stop.stop_requested()) return;
    }
}

}  // namespace

const std::string* game_process_name_of(const platform::ProcessInfo& process) noexcept {
    for (const auto& name : process.names) {
        if (is_game_process_name(name)) return &name;
    }
    return nullptr;
}

void start_monitoring(ProcessMonitor& monitor, const platform::AppHandle& app, const Shared<LogWatcher>& watcher) {
    Runtime& runtime = *monitor.env.runtime;
    MonitorLoop loop{monitor.system, monitor.running, monitor.monitoring, monitor.env, app, watcher,
                     runtime.stop_token()};
    // The task owns its handles, so it does not depend on the monitor reference passed in.
    runtime.spawn([loop = std::move(loop)] { run_monitor_loop(loop); });
}

bool is_wow_running(ProcessMonitor& monitor) { return *monitor.running->lock(); }

app::CommandResult is_wow_running_command(app::CommandContext& ctx) {
    auto monitor = ctx.app_state().game_monitor->lock();
    // The answer is the flag from the last look, without a new process reading, so it can lag
    // behind the game by about one interval.
    return Json(is_wow_running(*monitor));
}

}  // namespace brindlex::watcher
