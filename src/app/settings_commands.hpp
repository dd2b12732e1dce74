// The page commands that read and change the settings (`get_settings`,
// `update_setting`) and switch launch at login (`set_autostart`), with the
// hand-over of the recording quality to the capture side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/commands.hpp"
#include "state/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::app {

// Registers get_settings, update_setting and set_autostart.
void register_settings_commands(CommandTable& table);

// Changes one key of `settings` from a page's JSON value. Refuses (with the
// message the page sees) a key that pages cannot change, a value of the wrong
// kind and an unaccepted string; a refused change leaves `settings` as it was.
Status set_setting_value(AppSettings& settings, std::string_view key, const Json& value);

// The items of `items` (an array) that are strings, in their order.
std::vector<std::string> collect_shared_guild_ids(const Json& items);

// Hands the recording quality to the capture preferences and refreshes the
// capture arm-wanted flag. The two capture locks are never held together.
void apply_record_quality(RecordQuality quality);

}  // namespace brindlex::app
