// The written forms of a game flavour: its JSON name (commands and events),
// its display name (shown to the player), its name in our own log messages
// and the flavour folder the game writes its logs into.
#pragma once

#include <array>
#include <string_view>

#include "core/json.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {

inline constexpr std::array<GameFlavor, 4> kAllFlavors = {GameFlavor::Retail, GameFlavor::Classic,
                                                          GameFlavor::ClassicEra, GameFlavor::Forever};

// "retail", "classic", "classic_era", "forever".
std::string_view flavor_json_text(GameFlavor flavor) noexcept;
// The same as a JSON string value.
Json flavor_json_name(GameFlavor flavor);
// "Retail", "Classic", "Classic Era", "WoW Forever".
std::string_view flavor_display_name(GameFlavor flavor) noexcept;
// "Retail", "Classic", "ClassicEra", "Forever".
std::string_view flavor_log_name(GameFlavor flavor) noexcept;
// "_retail_", "_classic_", "_classic_era_", "_forever_".
std::string_view flavor_folder(GameFlavor flavor) noexcept;

}  // namespace brindlex::watcher
