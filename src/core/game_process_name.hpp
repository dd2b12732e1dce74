// The names the game's clients run under, shared by the watcher's process
// monitor (is the game running?) and the capture helper program (which
// window is the game's?).
#pragma once

#include <array>
#include <string_view>

namespace brindlex {

// Matched whole, ASCII case ignored.
inline constexpr std::array<std::string_view, 14> GAME_PROCESS_NAMES = {
    "Wow.exe", "WowClassic.exe", "Wow-64.exe", "Wow",
    "WowClassic", "Wow-64", "WowT.exe", "WowB.exe",
    "WowT", "WowB", "World of Warcraft", "World of Warcraft Classic",
    "World of Warcraft Test", "World of Warcraft Beta",
};

// True when the name equals one of GAME_PROCESS_NAMES after ASCII case
// folding (no prefix or substring matches).
bool is_game_process_name(std::string_view name) noexcept;

}  // namespace brindlex
