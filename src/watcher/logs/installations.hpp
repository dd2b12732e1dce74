// Game installations and their combat logs. An installation folder holds one
// flavour folder per game flavour ("_retail_", "_classic_", "_classic_era_",
// a WoW Forever folder under any name), each with a "Logs" folder the game
// writes its combat logs into. Nothing here fails: a folder or file that
// cannot be read only leaves its candidate out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/combat_log_name.hpp"
#include "core/json.hpp"
#include "core/xdg.hpp"  // expand_home
#include "watcher/logs/game_flavor.hpp"

namespace brindlex::watcher {

// One detected installation of one flavour.
struct WowInstallation {
    std::filesystem::path base_path;  // the install root, or the folder the player chose
    std::filesystem::path logs_dir;   // "Logs" of the flavour folder; may be missing for WoW Forever
    GameFlavor flavor = GameFlavor::Retail;

    friend bool operator==(const WowInstallation&, const WowInstallation&) = default;
};

// {"basePath", "flavor", "logsDir", "displayPath"}, paths as UTF-8 text
// (invalid bytes replaced); "displayPath" is the base path as the player
// reads it, the home folder written "~".
Json installation_json(const WowInstallation& installation);

// The newest combat log of one installation.
struct InstallationLog {
    std::filesystem::path log_path;
    WowInstallation installation;
    std::filesystem::file_time_type modified;
};

// Whether a path's metadata (symbolic links followed) can be read.
bool metadata_readable(const std::filesystem::path& path);

// The most recently modified combat log of a folder (by the entries' own
// times, links not followed); ties keep the listing order.
std::optional<std::filesystem::path> newest_combat_log(const std::filesystem::path& folder);

std::optional<InstallationLog> newest_log_of_installation(const WowInstallation& installation);

// A folder named "_forever_" in any case, or one whose ".flavor.info"
// mentions "wowf" in any case.
bool is_forever_folder(const std::filesystem::path& folder);

// A WoW Forever folder, or a "_classic_beta_" folder whose newest log has a
// WoW Forever header.
bool is_forever_candidate(const std::filesystem::path& folder);

// The WoW Forever folders directly under an installation root, in path order.
// A "_classic_beta_" folder counts only when there is no real one.
std::vector<WowInstallation> scan_forever_folders(const std::filesystem::path& root);

// The install roots in the order they are searched: the game folder the
// player chose (when given), "/Applications/World of Warcraft",
// "~/Applications/World of Warcraft", the Wine prefix and the default Lutris
// prefix, then the game folders ("drive_c/Program Files (x86)/World of
// Warcraft", then "drive_c/Program Files/World of Warcraft") that exist in
// the prefixes of Lutris, Bottles and Steam's Proton (launcher_wine_prefixes).
// A root that names the same folder as an earlier one (compared lexically
// normal, without a trailing separator, links resolved where the folder
// exists) is left out; a trailing separator is dropped.
std::vector<std::filesystem::path> install_roots(const std::optional<std::string>& chosen_folder = std::nullopt);

// The installations under the given roots: per root the retail, classic and
// classic era "Logs" folders that exist, then its WoW Forever folders.
std::vector<WowInstallation> find_installations_in(const std::vector<std::filesystem::path>& roots);

// The installations under install_roots(chosen_folder).
std::vector<WowInstallation> find_wow_installations(const std::optional<std::string>& chosen_folder = std::nullopt);

}  // namespace brindlex::watcher
