// The Wine prefixes that game launchers keep on Linux, in which the game may
// be installed: Lutris (each game's file names its prefix), Bottles (one
// folder per bottle) and Steam's Proton (one prefix per game under each
// Steam library). Each launcher is looked for in its own folders and in its
// Flatpak's. Nothing here fails: a folder or file that cannot be read, or a
// file not in the form its reader knows, only leaves its prefixes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::watcher {

// Bounds on what the search reads: the entries taken from one listed folder,
// and the size of one Lutris game file or Steam library list.
inline constexpr std::size_t kMaxLauncherFolderEntries = 1024;
inline constexpr std::uint64_t kMaxLutrisGameFileBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxSteamLibraryListBytes = 1024 * 1024;

// The "prefix" of the "game" section of a Lutris game file (YAML, as Lutris
// writes it: block mappings, plain or quoted scalars). None when the file
// names none, names it twice, or is not in that form.
std::optional<std::string> lutris_game_prefix(std::string_view yaml);

// The folders of the Steam libraries a "libraryfolders.vdf" lists, in file
// order: each numbered entry's "path" (or, in the older form, the entry's
// own text). None when the text is not such a list (quoted keys and values,
// braces and comments only).
std::optional<std::vector<std::string>> steam_library_folders(std::string_view vdf);

// The Wine prefixes under the home folder, in this order: Lutris (the game
// files of ~/.config/lutris/games, ~/.local/share/lutris/games, then those of
// its Flatpak), Bottles (~/.local/share/bottles/bottles/<name>, then its
// Flatpak's), Steam's Proton (steamapps/compatdata/<id>/pfx of every library
// of the native Steam, then of its Flatpak's). Each launcher's folders in
// name order; a prefix named twice is given once.
std::vector<std::filesystem::path> launcher_wine_prefixes(const std::filesystem::path& home);

}  // namespace brindlex::watcher
