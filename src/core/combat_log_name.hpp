// The file-name rule of a combat log, shared by the watcher (which finds
// logs) and the uploads (which send only logs, or files the user chose).
#pragma once

#include <string_view>

namespace brindlex {

// "WoWCombatLog…​.txt": UTF-8, exact prefix and ending, case-sensitive.
bool is_combat_log_name(std::string_view file_name) noexcept;

}  // namespace brindlex
