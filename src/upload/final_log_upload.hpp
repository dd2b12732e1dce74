// The uploads of a finished key and of a finished raid or dungeon session:
// each turns the log into a report through the realtime presign and one PUT
// to storage, and returns the report id; neither retries (the callers keep
// the log in the pending-upload store). The key's lines are compressed in
// memory; the session's gzip file is streamed from disk with its length
// announced. Also the report's guild visibility.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace brindlex::upload {

inline constexpr std::size_t kMinKeyLogLines = 100;

struct KeyLogUpload {
    std::vector<std::string> lines;
    std::string dungeon_name;
    std::int32_t key_level = 0;
    bool completed = false;
    bool is_public = false;
    std::optional<std::string> live_session_id;
    std::string visibility;
    std::vector<std::string> guild_ids;
};

struct RaidLogUpload {
    std::filesystem::path gz_path;
    std::string zone_name;
    bool is_public = false;
    std::optional<std::string> live_session_id;
    std::string visibility;
    std::vector<std::string> guild_ids;
};

// "mplus_{dungeon, blanks as _}_+{level}_{completed|incomplete}_{%Y%m%d_%H%M%S UTC}.txt.gz"
std::string mplus_object_name(std::string_view dungeon_name, std::int32_t key_level, bool completed, WallTime now);
// "raid_{zone, blanks as _}_{%Y%m%d_%H%M%S UTC}.txt.gz"
std::string raid_object_name(std::string_view zone_name, WallTime now);

// Refuses fewer than 100 lines ("Log too short ({} lines), skipping upload")
// without any request. `clock` dates the object name. A stop of `stop` ends
// the request under way (the presign or the PUT) with its error.
Result<std::string> upload_mplus_log(const api::ApiClient& api, const KeyLogUpload& upload,
                                     const Clock& clock = system_clock(), std::stop_token stop = {});

// Never changes, moves or deletes the file. `stop` as above.
Result<std::string> upload_raid_log(const api::ApiClient& api, const RaidLogUpload& upload,
                                    const Clock& clock = system_clock(), std::stop_token stop = {});

// Shares the report with the guilds (visibility "Guild"); an empty list sends
// nothing and succeeds.
Status set_report_guild_visibility(const api::ApiClient& api, const std::string& report_id,
                                   const std::vector<std::string>& guild_ids);

}  // namespace brindlex::upload
