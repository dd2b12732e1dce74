// Update check and install: the three page commands behind the Update
// window (`check_for_updates`, `check_for_updates_detailed`,
// `download_and_install_update`), the events that report to the pages, and
// the background `update_checker` that looks for a new version 10 s after
// start and then hourly, and opens the Update window when it finds one, but
// never while the game runs.
//
// Events: "update-available" {currentVersion, newVersion, body},
// "update-progress" {progress, total}, "update-status" (a text),
// "update-ready" (null), "update-error" (the bare error text). A failure to
// send an event or to open the window is ignored everywhere.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/commands.hpp"

namespace brindlex::watcher {
class ProcessMonitor;
}

namespace brindlex::app {

inline constexpr std::chrono::seconds UPDATE_FIRST_CHECK_DELAY{10};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{3600};
inline constexpr std::chrono::seconds UPDATE_PROMPT_DEFER_INTERVAL{60};

// The detailed check's default notes when the feed has none.
inline constexpr std::string_view kDefaultUpdateNotes = "New version available with improvements and bug fixes.";

// Registers check_for_updates, check_for_updates_detailed and
// download_and_install_update.
void register_update_commands(CommandTable& table);

// Broadcasts "update-error" with `error` as a JSON string.
Status emit_update_error(const platform::AppHandle& app, std::string_view error);

// Opens (or brings forward) the Update window, dropping every window error.
using OpenUpdateWindow = std::function<void(const platform::AppHandle&)>;

// The periodic checker, for the life of the process (until `stop`).
void update_checker(const platform::AppHandle& app, const Shared<watcher::ProcessMonitor>& game_monitor,
                    const OpenUpdateWindow& open_update_window, Clock& clock, std::stop_token stop);

// Starts update_checker on `runtime` and leaves it to run.
void start_update_checker(Runtime& runtime, const platform::AppHandle& app,
                          const Shared<watcher::ProcessMonitor>& game_monitor, OpenUpdateWindow open_update_window,
                          Clock& clock = system_clock());

}  // namespace brindlex::app
