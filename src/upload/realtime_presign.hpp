// What the key and raid log uploads share: the slice text and its in-memory
// gzip, the realtime presign (POST /api/realtime/presign-upload) that names a
// new report and gives its storage address, and the error texts of the
// storage PUT.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::upload {

struct RealtimePresignRequest {
    std::string file_name;
    bool is_public = false;
    std::optional<std::string> live_session_id;
    std::vector<std::string> shared_guild_ids;
    // "private", "public" or "guild".
    std::string visibility;
};

struct PresignData {
    std::string report_id;
    std::string upload_url;
};

// The presign body, keys in byte-wise order: contentType, fileName, isPublic,
// liveSessionId (only with one), sharedGuildIds (only when not empty),
// visibility.
Json realtime_presign_body(const RealtimePresignRequest& request);

// Errors: "Failed to get presigned URL" (wrapping a failure before an
// answer), "Failed to get presigned URL: HTTP {status} - {body}", "Failed to
// parse presign response" (wrapping the reader's words).
Result<PresignData> request_realtime_presign(const api::ApiClient& api, const RealtimePresignRequest& request,
                                             std::stop_token stop = {});

// The lines joined with one line feed between them, none after the last.
std::string join_slice_lines(const std::vector<std::string>& lines);

// One gzip member at level 6: no name, modification time 0, OS byte 0xFF.
Result<std::string> gzip_slice(std::string_view text);

// The storage PUT's outcome for the key and raid uploads: a transport
// failure wrapped in "Failed to upload to S3", a status outside 2xx as
// "Failed to upload to S3: HTTP {status} - {body}".
Status storage_put_outcome(const Result<HttpResponse, HttpError>& sent);

}  // namespace brindlex::upload
