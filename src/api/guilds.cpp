/*
 * Fetches the player's guilds from the service and answers them to the page as a JSON array. The
 * response text is unwrapped, checked and turned into GuildInfo records, which are then written
 * out again under the same key names. A failure at any of these steps reaches the page as a
 * command error.
 */
#include "api/guilds.hpp"

#include "state/app_state.hpp"

namespace brindlex::api {
namespace {

Result<GuildInfo> read_guild(const Json& value) {
    BRX_TRY_ASSIGN(Json record, service_record_object(value, "GuildInfo",
                                                      {"guildId", "region", "realmSlug", "guildName",
                                                       "characterCount", "characterNames"}));
    JsonObjectReader reader(record);
    GuildInfo guild;
    guild.guild_id = reader.required<std::string>("guildId");
    guild.region = reader.required<std::string>("region");
    guild.realm_slug = reader.required<std::string>("realmSlug");
    guild.guild_name = reader.required<std::string>("guildName");
    guild.character_count = reader.required<std::int32_t>("characterCount");
    guild.character_names = reader.required<std::vector<std::string>>("characterNames");
    // The reads above yield plain values, so the record counts as valid only once `finish()` has
    // succeeded.
    BRX_TRY(reader.finish());
    return guild;
}

}  // namespace

// One unreadable guild fails the whole list, so a caller does not get a partial one. An empty
// array is a success with no guilds.
Result<std::vector<GuildInfo>> parse_guilds_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json data, api_response_data(body));
    if (!data.is_array()) return fail(json_detail::invalid_type(data, "a sequence"));
    std::vector<GuildInfo> guilds;
    guilds.reserve(data.size());
    for (const Json& item : data) {
        BRX_TRY_ASSIGN(GuildInfo guild, read_guild(item));
        guilds.push_back(std::move(guild));
    }
    return guilds;
}

// These keys match the ones `read_guild` takes from the service; the page sees these names, so
// renaming one changes its answer.
Json guild_json(const GuildInfo& guild) {
    Json out = Json::object();
    out["guildId"] = guild.guild_id;
    out["region"] = guild.region;
    out["realmSlug"] = guild.realm_slug;
    out["guildName"] = guild.guild_name;
    out["characterCount"] = guild.character_count;
    out["characterNames"] = guild.character_names;
    return out;
}

Result<std::vector<GuildInfo>> get_user_guilds(const ApiClient& api) {
    BRX_TRY_ASSIGN(std::string body, call_service(api, *api.clients().default_client,
                                                  {"GET", api_base_url() + "/api/guilds/my", std::nullopt,
                                                   "Failed to get user guilds", "Failed to get guilds"}));
    auto guilds = parse_guilds_response(body);
    if (!guilds) return unexpected(std::move(guilds).error().context("Failed to parse guilds response"));
    return guilds;
}

void register_guild_commands(app::CommandTable& table) {
    table.set_handler("get_my_guilds", [](app::CommandContext& ctx) -> app::CommandResult {
        // The lambda limits the `api` lock to the service call and its parsing; the error and the
        // JSON answer are built after its release.
        Result<std::vector<GuildInfo>> guilds = [&] {
            auto api = ctx.app_state().api->lock();
            return get_user_guilds(*api);
        }();
        if (!guilds) return app::command_error(guilds.error());
        Json answer = Json::array();
        for (const auto& guild : *guilds) answer.push_back(guild_json(guild));
        return answer;
    });
}

}  // namespace brindlex::api
