/*
 * Prepares log text for storage and handles the presign exchange around it. Lines are joined into
 * one text, which is compressed to a gzip member; the presign request then yields a report id and
 * an address, and gzip_put builds the PUT for that address without sending it. The functions share
 * no state, so the caller sets the order and passes the results along.
 */
#include "upload/log_slices.hpp"

#include "core/gzip.hpp"
#include "core/json.hpp"

namespace brindlex::upload {

std::string join_slice_lines(const std::vector<std::string>& lines) {
    std::string text;
    std::size_t size = 0;
    // Counts one line feed per line, one more than is written: "ab" and "c" reserve 5 bytes and
    // fill 4. The single reservation spares regrowth while appending.
    for (const auto& line : lines) size += line.size() + 1;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

Result<std::string> gzip_compress(std::string_view data) {
    // The leading :: selects the outer namespace's function, which does the compression, rather
    // than this wrapper of the same name.
    auto member = ::brindlex::gzip_compress(data, GzipOptions{.level = 6, .os_byte = 0xFF});
    if (!member) return unexpected(std::move(member).error().context("Failed to finish gzip compression"));
    return member;
}

Json realtime_presign_body(const RealtimePresignRequest& request) {
    Json body = Json::object();
    body["contentType"] = "application/gzip";
    body["fileName"] = request.file_name;
    body["isPublic"] = request.is_public;
    // An absent session id or an empty guild list leaves its key out altogether, rather than
    // sending null or an empty array.
    if (request.live_session_id) body["liveSessionId"] = *request.live_session_id;
    if (!request.shared_guild_ids.empty()) body["sharedGuildIds"] = request.shared_guild_ids;
    body["visibility"] = request.visibility;
    return body;
}

// Unwraps the answer in stages: the data value, then the record with its two named fields, then
// the strings. Each stage returns its own error, and finish() is checked before the strings are
// used.
Result<PresignData> parse_realtime_presign_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    BRX_TRY_ASSIGN(Json record, api::service_record_object(data, "PresignData", {"reportId", "uploadUrl"}));
    JsonObjectReader reader(record);
    PresignData out;
    out.report_id = reader.required<std::string>("reportId");
    out.upload_url = reader.required<std::string>("uploadUrl");
    BRX_TRY(reader.finish());
    // Report ids are placed in request paths, so an unsuitable one is refused here, before
    // anything is uploaded under it.
    if (!is_path_segment_id(out.report_id)) {
        return failf("invalid value: string \"{}\", expected a report id that can stand in a URL path",
                     out.report_id);
    }
    return out;
}

Result<PresignData> request_realtime_presign(const api::ApiClient& api, const RealtimePresignRequest& request) {
    BRX_TRY_ASSIGN(std::string body,
                   api::call_service(api, *api.clients().default_client,
                                     {"POST", api::api_base_url() + "/api/realtime/presign-upload",
                                      realtime_presign_body(request), "Failed to get presigned URL"}));
    // Parse errors gain their own context below; a failed service call has already returned
    // through the macro above.
    auto data = parse_realtime_presign_response(body);
    if (!data) return unexpected(std::move(data).error().context("Failed to parse presign response"));
    return data;
}

// Takes the body by value and moves it into the request, so a caller that moves its buffer in
// avoids a copy.
HttpRequest gzip_put(const std::string& upload_url, std::string body, bool content_encoding) {
    HttpRequest request;
    request.method = "PUT";
    request.url = upload_url;
    request.headers.emplace_back("Content-Type", "application/gzip");
    if (content_encoding) request.headers.emplace_back("Content-Encoding", "gzip");
    request.body = std::move(body);
    return request;
}

}  // namespace brindlex::upload
