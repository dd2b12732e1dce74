// What the encounter, key and raid uploads share: the slice text of a list
// of log lines, its gzip member with the fixed header (modification time 0,
// OS byte 0xFF), the realtime presign POST /api/realtime/presign-upload, and
// the presigned PUT of a gzip body held in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace brindlex::upload {

// The lines joined by single line feeds, none after the last.
std::string join_slice_lines(const std::vector<std::string>& lines);

// One gzip member at level 6 with the fixed header.
Result<std::string> gzip_compress(std::string_view data);

struct RealtimePresignRequest {
    std::string file_name;
    bool is_public = false;
    std::optional<std::string> live_session_id;
    std::vector<std::string> shared_guild_ids;
    std::string visibility;
};

// The body with its keys in byte-wise order: contentType, fileName,
// isPublic, liveSessionId (when given), sharedGuildIds (when not empty),
// visibility.
Json realtime_presign_body(const RealtimePresignRequest& request);

struct PresignData {
    std::string report_id;
    std::string upload_url;
};

// {"data": PresignData}; a report id that cannot stand in a URL path as one
// segment refuses the answer.
Result<PresignData> parse_realtime_presign_response(std::string_view body);

Result<PresignData> request_realtime_presign(const api::ApiClient& api, const RealtimePresignRequest& request);

// A PUT of `body` to the presigned address exactly as answered: no
// Authorization, Content-Type application/gzip, and Content-Encoding gzip
// when asked.
HttpRequest gzip_put(const std::string& upload_url, std::string body, bool content_encoding);

}  // namespace brindlex::upload
