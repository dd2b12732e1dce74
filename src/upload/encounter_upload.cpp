/*
 * Sends one encounter's log lines to storage as gzip and then tells the live session under which
 * key they lie. The lines are joined and compressed once; each attempt then asks for a presigned
 * address and PUTs the same bytes there. An attempt fails when either of these steps fails, and
 * the loop keeps the latest error to return if no attempt succeeds. Nothing is kept between calls,
 * so a caller that tries again starts from the compression.
 */
#include "upload/encounter_upload.hpp"

#include <chrono>
#include <optional>

#include "api/live_sessions.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "upload/realtime_presign.hpp"
#include "upload/transfer.hpp"

namespace brindlex::upload {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::api_client";

// A failed call and an answer that cannot be parsed both come back as errors, so the loop in
// upload_encounter treats them alike, as one failed attempt.
Result<EncounterPresignResponse> presign_encounter(const api::ApiClient& api, std::string_view session_id,
                                                   std::int32_t encounter_idx, const std::stop_token& stop) {
    Json body = Json::object();
    body["encounterIdx"] = encounter_idx;
    BRX_TRY_ASSIGN(std::string answer,
                   api::call_service(api, *api.clients().default_client,
                                     {"POST", api::live_session_url(session_id, "/presign-encounter"),
                                      std::move(body), "Failed to get presigned URL", {}, stop}));
    auto presign = parse_encounter_presign_response(answer);
    if (!presign) return unexpected(std::move(presign).error().context("Failed to parse presign response"));
    return presign;
}

// The PUT of the gzip body to the address exactly as answered: no
// Authorization, Content-Type application/gzip, Content-Encoding gzip.
HttpRequest encounter_put(const std::string& upload_url, std::string body, const std::stop_token& stop) {
    HttpRequest request = storage_put(upload_url, kGzipContentType);
    request.headers.emplace_back("Content-Encoding", "gzip");
    request.body = std::move(body);
    request.stop = stop;
    return request;
}

// The notice's outcome is only logged.
void notify_encounter_uploaded(const api::ApiClient& api, std::string_view session_id, std::int32_t encounter_idx,
                               const std::string& s3_key, const std::stop_token& stop) {
    Json body = Json::object();
    body["encounterIdx"] = encounter_idx;
    body["s3Key"] = s3_key;
    auto sent = api.send_with_refresh(*api.clients().default_client, "POST",
                                      api::live_session_url(session_id, "/encounter-uploaded"), body, stop);
    if (!sent) {
        const Error error = std::move(sent).error().context("Failed to notify encounter uploaded");
        BRX_WARN(kTarget, "Failed to notify backend of upload: {}", error.message());
        return;
    }
    // A reply with an error status arrives as a value, not as an error, so it needs this second
    // check to be logged.
    if (!sent->is_success()) {
        BRX_WARN(kTarget, "{}", http_status_error("Failed to notify encounter uploaded", *sent).message());
    }
}

}  // namespace

Result<EncounterPresignResponse> parse_encounter_presign_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    BRX_TRY_ASSIGN(Json record, api::service_record_object(data, "PresignResponse", {"uploadUrl", "s3Key"}));
    JsonObjectReader reader(record);
    EncounterPresignResponse out;
    out.upload_url = reader.required<std::string>("uploadUrl");
    out.s3_key = reader.required<std::string>("s3Key");
    // The record is handed out only once the reader reports success; before that, the two fields
    // must not be relied on.
    BRX_TRY(reader.finish());
    return out;
}

Error upload_attempts_exhausted_error() {
    return Error::format("Upload failed after {} attempts", kEncounterUploadAttempts);
}

Result<std::string> upload_encounter(const api::ApiClient& api, std::string_view live_session_id,
                                     std::int32_t encounter_idx, std::string_view encounter_name,
                                     const std::vector<std::string>& lines, Clock& clock, std::stop_token stop) {
    BRX_INFO(kTarget, "Uploading encounter {} ({}) with {} lines", encounter_idx, encounter_name, lines.size());
    // Joined and compressed ahead of the loop, since the bytes are the same for each attempt. A
    // compression failure returns at once, with no request made and no retry.
    const std::string text = join_slice_lines(lines);
    BRX_TRY_ASSIGN(const std::string gzip, gzip_slice(text));
    BRX_INFO(kTarget, "Compressed {} bytes to {} bytes", text.size(), gzip.size());

    std::optional<Error> last_error;
    for (int attempt = 1; attempt <= kEncounterUploadAttempts; ++attempt) {
        // Affects only the wording of the retry message below, not whether or how long the loop
        // waits.
        bool put_failed = false;
        auto presign = presign_encounter(api, live_session_id, encounter_idx, stop);
        if (!presign) {
            BRX_WARN(kTarget, "Failed to get presigned URL (attempt {}): {}", attempt, presign.error().message());
            last_error = std::move(presign).error();
        } else {
            put_failed = true;
            // The gzip goes in as a copy, because a later attempt has to send the same bytes
            // again.
            auto put = api.clients().upload_client->send(encounter_put(presign->upload_url, gzip, stop));
            if (!put) {
                BRX_WARN(kTarget, "S3 upload request failed (attempt {}): {}", attempt, put.error().message);
                last_error = put.error().to_error();
            } else if (!put->is_success()) {
                BRX_WARN(kTarget, "{}",
                         http_status_error(fmt::format("S3 upload failed (attempt {})", attempt), *put).message());
                last_error = http_status_error("S3 upload failed", *put);
            } else {
                // Sent only after storage answered with a success status, so the live session is
                // not told of a key whose PUT failed.
                notify_encounter_uploaded(api, live_session_id, encounter_idx, presign->s3_key, stop);
                BRX_INFO(kTarget, "Successfully uploaded encounter {} to {} (attempt {})", encounter_idx,
                         presign->s3_key, attempt);
                // Moved out last, because the notice and the log line above still read the key.
                return std::move(presign->s3_key);
            }
        }
        // Leaves before the wait: after the last attempt there is nothing to wait for, and after a
        // stop request no further attempt is wanted.
        if (attempt == kEncounterUploadAttempts || stop.stop_requested()) break;
        // Doubles with each attempt: 1 << 0 is 1 s after the first and 1 << 1 is 2 s after the
        // second. The third has already left the loop above.
        const int wait_s = 1 << (attempt - 1);
        if (put_failed) {
            BRX_INFO(kTarget, "Retrying upload in {}s...", wait_s);
        } else {
            BRX_INFO(kTarget, "Retrying in {}s...", wait_s);
        }
        // A false answer ends the loop early, and the error of the attempt just made is returned.
        if (!clock.sleep_for(stop, std::chrono::seconds{wait_s})) break;
    }
    // Each failing pass stores an error before it can leave the loop, so the general text below
    // serves only a loop that made no pass, as an attempt count of 0 would give.
    if (last_error) return unexpected(std::move(*last_error));
    return unexpected(upload_attempts_exhausted_error());
}

}  // namespace brindlex::upload
