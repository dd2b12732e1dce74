/*
 * Keeps the written forms of the game flavours in one fixed table, which the accessors reach
 * through names_of(), differing only in the field they return.
 */
#include "watcher/logs/game_flavor.hpp"

namespace brindlex::watcher {
namespace {

struct FlavorNames {
    std::string_view json;
    std::string_view display;
    std::string_view log;
    std::string_view folder;
};

const FlavorNames& names_of(GameFlavor flavor) noexcept {
    static constexpr std::array<FlavorNames, 4> table = {{
        {"retail", "Retail", "Retail", "_retail_"},
        {"classic", "Classic", "Classic", "_classic_"},
        {"classic_era", "Classic Era", "ClassicEra", "_classic_era_"},
        {"forever", "WoW Forever", "Forever", "_forever_"},
    }};
    // The enum value is the row index, so the row order must follow GameFlavor's values from 0 and
    // a new flavour needs its own row.
    return table[static_cast<std::size_t>(flavor)];
}

}  // namespace

std::string_view flavor_json_text(GameFlavor flavor) noexcept { return names_of(flavor).json; }
Json flavor_json_name(GameFlavor flavor) { return Json(std::string(names_of(flavor).json)); }
std::string_view flavor_display_name(GameFlavor flavor) noexcept { return names_of(flavor).display; }
std::string_view flavor_log_name(GameFlavor flavor) noexcept { return names_of(flavor).log; }
std::string_view flavor_folder(GameFlavor flavor) noexcept { return names_of(flavor).folder; }

}  // namespace brindlex::watcher
