/*
 * Carries the steps that the key and raid uploads have in common. A request struct becomes a JSON
 * body, is posted through the API client, and comes back as a report id with a storage address;
 * after the caller's PUT, storage_put_outcome reduces the response to a status. Joining and
 * compressing are pure text steps used by the key upload alone, since a raid log is already a gzip
 * file.
 */
#include "upload/realtime_presign.hpp"

#include <fmt/format.h>

#include "core/gzip.hpp"
#include "core/utf8.hpp"
#include "upload/service_answers.hpp"

namespace brindlex::upload {

Json realtime_presign_body(const RealtimePresignRequest& request) {
    Json body = Json::object();
    body["contentType"] = "application/gzip";
    body["fileName"] = request.file_name;
    body["isPublic"] = request.is_public;
    // Both optional keys are omitted when there is nothing to send, so the service sees no null
    // and no empty list.
    if (request.live_session_id) body["liveSessionId"] = *request.live_session_id;
    if (!request.shared_guild_ids.empty()) body["sharedGuildIds"] = request.shared_guild_ids;
    body["visibility"] = request.visibility;
    return body;
}

Result<PresignData> request_realtime_presign(const api::ApiClient& api, const RealtimePresignRequest& request,
                                             std::stop_token stop) {
    // The three failures below stay distinct: no answer, a failing status, and a successful answer
    // whose body cannot be parsed.
    auto sent = api.send_with_refresh(*api.clients().default_client, "POST",
                                      api::api_base_url() + "/api/realtime/presign-upload",
                                      realtime_presign_body(request), std::move(stop));
    if (!sent) return unexpected(std::move(sent).error().context("Failed to get presigned URL"));
    if (!sent->is_success()) return unexpected(http_status_error("Failed to get presigned URL", *sent));
    auto data = parse_realtime_presign_response(sent->body);
    if (!data) return unexpected(std::move(data).error().context("Failed to parse presign response"));
    return PresignData{std::move(data->report_id), std::move(data->upload_url)};
}

std::string join_slice_lines(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    // The extra byte per line leaves room for the separators; an empty list reserves nothing and
    // returns an empty text.
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text += lines[i];
    }
    return text;
}

Result<std::string> gzip_slice(std::string_view text) {
    // The options are positional: compression level first, then the OS byte.
    return gzip_compress(text, GzipOptions{6, std::uint8_t{0xFF}});
}

Status storage_put_outcome(const Result<HttpResponse, HttpError>& sent) {
    // The transport error must be ruled out first, because the status check dereferences the
    // response. It is converted to the general Error type so that context can be attached.
    if (!sent) return unexpected(sent.error().to_error().context("Failed to upload to S3"));
    if (!sent->is_success()) return unexpected(http_status_error("Failed to upload to S3", *sent));
    return ok();
}

}  // namespace brindlex::upload
