// The guilds of the signed-in player's characters: the service call GET
// /api/guilds/my and the page command `get_my_guilds` behind the guild
// sharing choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/result.hpp"
#include "state/commands.hpp"

namespace brindlex::api {

struct GuildInfo {
    std::string guild_id;
    std::string region;
    std::string realm_slug;
    std::string guild_name;
    std::int32_t character_count = 0;
    std::vector<std::string> character_names;
};

// {"data": [GuildInfo, …]}; unknown keys are dropped.
Result<std::vector<GuildInfo>> parse_guilds_response(std::string_view body);

// The six keys, in their order.
Json guild_json(const GuildInfo& guild);

// Sends the call on the caller's client (the command holds the `api` lock).
Result<std::vector<GuildInfo>> get_user_guilds(const ApiClient& api);

void register_guild_commands(app::CommandTable& table);

}  // namespace brindlex::api
