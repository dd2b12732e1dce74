// Whether the game runs: a snapshot of the process list, the running flag and
// whether a monitor loop has been started.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "core/sync.hpp"
#include "platform/process_list.hpp"

namespace brindlex::watcher {

// The names the game's clients run under, matched whole, ASCII case ignored.
inline constexpr std::array<std::string_view, 14> GAME_PROCESS_NAMES = {
    "Wow.exe", "WowClassic.exe", "Wow-64.exe", "Wow",
    "WowClassic", "Wow-64", "WowT.exe", "WowB.exe",
    "WowT", "WowB", "World of Warcraft", "World of Warcraft Classic",
    "World of Warcraft Test", "World of Warcraft Beta",
};

// True when the name equals one of GAME_PROCESS_NAMES after ASCII case
// folding (no prefix or substring matches).
bool is_game_process_name(std::string_view name) noexcept;

// The first of a process's names that is a game process name, if any.
const std::string* game_process_name_of(const platform::ProcessInfo& process) noexcept;

class ProcessMonitor {
public:
    ProcessMonitor()
        : system(make_shared_locked<std::vector<platform::ProcessInfo>>(platform::list_processes())),
          running(make_shared_locked<bool>(false)),
          monitoring(make_shared_locked<bool>(false)) {}

    Shared<std::vector<platform::ProcessInfo>> system;
    Shared<bool> running;
    Shared<bool> monitoring;
};

// The running flag as the last look of the monitor loop left it.
bool is_wow_running(ProcessMonitor& monitor);

}  // namespace brindlex::watcher
