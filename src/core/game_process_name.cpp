/*
 * Compares the name with each whole table entry, so "wow.EXE" matches while "Wow.exe.bak" does
 * not.
 */
#include "core/game_process_name.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace brindlex {

bool is_game_process_name(std::string_view name) noexcept {
    return std::any_of(GAME_PROCESS_NAMES.begin(), GAME_PROCESS_NAMES.end(),
                       [name](std::string_view entry) { return equals_ignore_ascii_case(name, entry); });
}

}  // namespace brindlex
