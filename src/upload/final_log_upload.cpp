/*
 * Both uploads here run one chain: build an object name, presign for a report id and a storage
 * address, PUT the gzip bytes there, and return the id once the storage answer counts as a
 * success. An error at any step ends the call at once, so an id obtained from the presign is
 * dropped when a later step fails. No state is kept between calls. Guild sharing is a separate
 * request that needs an existing report id.
 */
#include "upload/final_log_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/time_util.hpp"
#include "core/utf8.hpp"
#include "upload/realtime_presign.hpp"
#include "upload/transfer.hpp"

namespace brindlex::upload {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::api_client";

// Replaces the space character alone, one for one: two spaces become two underscores, and tabs or
// slashes pass through unchanged.
std::string blanks_to_underscores(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == ' ') c = '_';
    }
    return out;
}

}  // namespace

std::string mplus_object_name(std::string_view dungeon_name, std::int32_t key_level, bool completed, WallTime now) {
    // "Black Keep", 12, true gives "mplus_Black_Keep_+12_completed_" followed by the UTC stamp and
    // ".txt.gz".
    return fmt::format("mplus_{}_+{}_{}_{}.txt.gz", blanks_to_underscores(dungeon_name), key_level,
                       completed ? "completed" : "incomplete", format_utc_compact(now));
}

std::string raid_object_name(std::string_view zone_name, WallTime now) {
    return fmt::format("raid_{}_{}.txt.gz", blanks_to_underscores(zone_name), format_utc_compact(now));
}

Result<std::string> upload_mplus_log(const api::ApiClient& api, const KeyLogUpload& upload, const Clock& clock,
                                     std::stop_token stop) {
    // Tested before the presign, so a short log costs no report id. With the limit at 100, 99
    // lines are refused and 100 go through.
    if (upload.lines.size() < kMinKeyLogLines) {
        return failf("Log too short ({} lines), skipping upload", upload.lines.size());
    }
    BRX_INFO(kTarget, "Uploading M+ log: {} +{} ({}) - {} lines", upload.dungeon_name, upload.key_level,
             upload.completed ? "completed" : "not completed", upload.lines.size());
    // The values are matched to the struct's fields by position, so reordering the fields of
    // RealtimePresignRequest means reordering them here and in upload_raid_log.
    const RealtimePresignRequest presign{
        mplus_object_name(upload.dungeon_name, upload.key_level, upload.completed, clock.now()), upload.is_public,
        upload.live_session_id, upload.guild_ids, upload.visibility};
    // The token is copied here because the PUT below still needs it; there it is moved.
    BRX_TRY_ASSIGN(PresignData data, request_realtime_presign(api, presign, stop));

    const std::string text = join_slice_lines(upload.lines);
    BRX_TRY_ASSIGN(std::string gz, gzip_slice(text));
    BRX_INFO(kTarget, "Compressed {} bytes to {} bytes for report {}", text.size(), gz.size(), data.report_id);

    HttpRequest put = storage_put(data.upload_url, kGzipContentType);
    // The compressed size is logged above, before this move hands the buffer to the request.
    put.body = std::move(gz);
    put.stop = std::move(stop);
    BRX_TRY(storage_put_outcome(api.clients().upload_client->send(put)));
    BRX_INFO(kTarget, "Successfully uploaded M+ log, report ID: {}", data.report_id);
    // A member of a local is not moved implicitly on return, so without std::move the id would be
    // copied.
    return std::move(data.report_id);
}

Result<std::string> upload_raid_log(const api::ApiClient& api, const RaidLogUpload& upload, const Clock& clock,
                                    std::stop_token stop) {
    BRX_INFO(kTarget, "Uploading final raid log from compressed file: {}", path_to_utf8_lossy(upload.gz_path));
    const RealtimePresignRequest presign{raid_object_name(upload.zone_name, clock.now()), upload.is_public,
                                         upload.live_session_id, upload.guild_ids, upload.visibility};
    // The presign comes before the file is looked at, so a missing file is reported after a report
    // id has been issued.
    BRX_TRY_ASSIGN(PresignData data, request_realtime_presign(api, presign, stop));

    struct stat info {};
    if (::stat(upload.gz_path.c_str(), &info) != 0) {
        return unexpected(Error(errno_text(errno)).context("Failed to get compressed file metadata"));
    }
    // This size becomes the length of the streamed body, so the file must not be shortened or
    // rewritten until the PUT has ended.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    BRX_INFO(kTarget, "Uploading {} bytes compressed data for report {}", size, data.report_id);
    UniqueFd fd(::open(upload.gz_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(Error(errno_text(errno)).context("Failed to open compressed file for upload"));

    HttpRequest put = storage_put(data.upload_url, kGzipContentType);
    // The request receives the bare descriptor while `fd` keeps ownership, so `fd` has to stay in
    // scope until send returns. Offset 0 with the full size covers the whole file.
    set_file_body(put, fd.get(), 0, size);
    put.stop = std::move(stop);
    BRX_TRY(storage_put_outcome(api.clients().upload_client->send(put)));
    BRX_INFO(kTarget, "Successfully uploaded final raid log, report ID: {}", data.report_id);
    return std::move(data.report_id);
}

Status set_report_guild_visibility(const api::ApiClient& api, const std::string& report_id,
                                   const std::vector<std::string>& guild_ids) {
    // With an empty list the report keeps the visibility it already has.
    if (guild_ids.empty()) return ok();
    BRX_INFO(kTarget, "Updating report {} visibility to Guild with {} guilds", report_id, guild_ids.size());
    Json body = Json::object();
    body["sharedGuildIds"] = guild_ids;
    body["visibility"] = "Guild";
    // The id is encoded as one path segment, so a slash inside it cannot add a level to the path.
    auto sent = api.send_with_refresh(
        *api.clients().default_client, "PATCH",
        fmt::format("{}/api/reports/{}/visibility", api::api_base_url(), url_encode_path_segment(report_id)), body);
    // No answer at all and an answer with a failing status are told apart by their texts; the
    // second carries the HTTP status.
    if (!sent) return unexpected(std::move(sent).error().context("Failed to update report visibility"));
    if (!sent->is_success()) return unexpected(http_status_error("Failed to update visibility", *sent));
    BRX_INFO(kTarget, "Updated report {} visibility to Guild", report_id);
    return ok();
}

}  // namespace brindlex::upload
