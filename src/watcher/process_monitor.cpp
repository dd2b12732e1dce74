/*
 * Answers whether the game runs from the flag held in a ProcessMonitor, and matches process names
 * against the fixed list. Neither lookup here refreshes the process list.
 */
#include "watcher/process_monitor.hpp"

#include <algorithm>

#include "state/app_state.hpp"
#include "core/ascii.hpp"
#include "watcher/log_file_commands.hpp"
#include "watcher/log_header.hpp"

namespace brindlex::watcher {

bool is_game_process_name(std::string_view name) noexcept {
    return std::any_of(GAME_PROCESS_NAMES.begin(), GAME_PROCESS_NAMES.end(),
                       [name](std::string_view entry) { return equals_ignore_ascii_case(name, entry); });
}

const std::string* game_process_name_of(const platform::ProcessInfo& process) noexcept {
    for (const auto& name : process.names) {
        // The pointer refers into the caller's process entry and is valid only as long as that
        // entry's names are unchanged.
        if (is_game_process_name(name)) return &name;
    }
    return nullptr;
}

bool is_wow_running(ProcessMonitor& monitor) { return *monitor.running->lock(); }

app::CommandResult is_wow_running_command(app::CommandContext& ctx) {
    auto monitor = ctx.app_state().game_monitor->lock();
    return Json(is_wow_running(*monitor));
}

}  // namespace brindlex::watcher
