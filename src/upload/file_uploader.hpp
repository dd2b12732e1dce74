// The whole-file uploader: one per process, kept in the `uploader` member of
// AppState. It holds its own access-token slot, its own HTTP client (300 s
// per request) and the map of this run's whole-file uploads with their
// progress.
//
// A file below 100 MiB goes to the service's storage in one PUT to a
// presigned address; a larger one in parts of 10 MiB, at most four at a
// time, each part retried on its own. The file is read as it is sent, piece
// by piece, so memory stays flat whatever its size.
//
// Callers hold the `uploader` lock for a whole call. Inside it the token slot
// and the progress map are each locked for one operation at a time, never
// together and never across a request. Part uploads run on the runtime and
// hold their own shares of the map and the client, never the uploader lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "upload/upload_progress.hpp"

namespace brindlex::upload {

using TokenSlot = Shared<std::optional<std::string>>;
using UploadMap = Shared<std::map<std::string, UploadProgress>>;

// Whether a combat log was written by WoW Forever. The flavour detection
// lives with the log headers in the watcher, above this layer: start-up hands
// it in (tests give their own).
using ForeverLogProbe = std::function<bool(const std::filesystem::path&)>;

// Files of this size or more go up in parts.
inline constexpr std::uint64_t kMultipartThreshold = 104'857'600;
inline constexpr std::uint64_t kPartSize = 10'485'760;
inline constexpr std::uint32_t kPartSizeMb = 10;
inline constexpr int kPartConcurrency = 4;
inline constexpr int kPartRetries = 3;
inline constexpr std::string_view kLogTarget = "brindlex_lib::file_uploader";

// The report record of GET /api/reports/{id}.
struct ReportInfo {
    struct Metadata {
        std::optional<std::string> upload_session_id;
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    std::string report_id;
    std::string status;
    std::optional<Metadata> metadata;
    std::optional<std::string> zone_name;
    std::optional<std::string> difficulty;
    std::optional<std::int32_t> keystone_level;
    std::optional<std::string> instance_type;
    friend bool operator==(const ReportInfo&, const ReportInfo&) = default;
};

// reportId, status, metadata ({uploadSessionId} or null), zoneName,
// difficulty, keystoneLevel, instanceType, in this order; absent is null.
Json report_info_json(const ReportInfo& info);

// The result of an upload with guild sharing and its report link.
struct UploadOutcome {
    std::string report_id;
    std::string report_url;
    std::string status = "uploaded";
    std::optional<std::string> upload_session_id;
    std::optional<std::string> zone_name;
    std::optional<std::string> difficulty;
    std::optional<std::int32_t> keystone_level;
    std::optional<std::string> instance_type;
    bool is_forever = false;
    friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

// reportId, reportUrl, status, uploadSessionId, zoneName, difficulty,
// keystoneLevel, instanceType, isForever, in this order; absent is null.
Json upload_outcome_json(const UploadOutcome& outcome);

// A report id as one percent-encoded URL path segment; refused when it
// cannot stand there as one segment (`is_path_segment_id`, core/http).
Result<std::string> report_path_segment(std::string_view report_id);

class FileUploader {
public:
    // `runtime` runs the part uploads; `clock` times the waits between a
    // part's attempts. Without a probe no log counts as WoW Forever.
    FileUploader(TokenSlot token, std::shared_ptr<HttpClient> client, ForeverLogProbe is_forever_log = {},
                 Runtime& runtime = Runtime::shared(), Clock& clock = system_clock());

    // The uploader's own client: 300 s per request.
    static Result<std::shared_ptr<HttpClient>> build_client();

    // Replaces the token.
    void set_token(std::string token);
    // Empties the slot (signed out): requests then fail before sending
    // anything, so none carries an empty bearer token.
    void clear_token();
    const TokenSlot& token_slot() const { return token_; }
    const std::shared_ptr<HttpClient>& client() const { return client_; }
    const UploadMap& uploads() const { return uploads_; }
    Runtime& runtime() const { return *runtime_; }

    // Uploads one file and answers the service's report id. `path` is used
    // exactly as given (also in the "File not found: {}" text).
    Result<std::string> upload_file(const std::string& path, bool is_public,
                                    const std::optional<std::string>& visibility,
                                    const std::optional<std::vector<std::string>>& guild_ids,
                                    const std::optional<ProgressSender>& progress);

    // Uploads, shares the report with `guild_ids` when there are any, and
    // builds the report link.
    Result<UploadOutcome> upload_and_set_visibility(const std::string& path,
                                                    const std::vector<std::string>& guild_ids,
                                                    const std::optional<std::string>& visibility,
                                                    const std::optional<ProgressSender>& progress, bool is_public);

    // PATCH /api/reports/{id}/visibility with the guild ids and "Guild".
    Status share_report_with_guilds(const std::string& report_id, const std::vector<std::string>& guild_ids);

    // GET /api/reports/{id}.
    Result<ReportInfo> get_report_status(const std::string& report_id);

    // Stores a copy under its id (replacing the entry), then sends a copy.
    void publish_progress(const UploadProgress& progress, const std::optional<ProgressSender>& sender);
    std::optional<UploadProgress> get_upload_progress(const std::string& upload_id);
    std::vector<UploadProgress> get_all_uploads();
    // Marks a queued or uploading entry cancelled. Nothing reads the mark:
    // a running transfer goes on, and its next publication replaces it.
    Status cancel_upload(const std::string& upload_id);

private:
    struct MultipartUpload;
    struct PartJob;

    // One upload's inputs, as upload_file checked them.
    struct UploadJob {
        const std::string& path;
        std::string file_name;
        std::uint64_t size = 0;
        bool is_public = false;
        const std::optional<std::string>& visibility;
        const std::optional<std::vector<std::string>>& guild_ids;
        const std::optional<ProgressSender>& progress;
    };
    // The record arrives published as "requesting".
    Result<std::string> upload_single(const UploadJob& job, UploadProgress record);
    Result<std::string> upload_multipart(const UploadJob& job, UploadProgress record);
    Status abort_multipart(const std::string& report_id, const std::string& upload_id, const std::string& key);

    // The token for a service call; "No access token available" when the
    // slot is empty (or holds the empty text: it is never sent).
    Result<std::string> bearer_token() const;
    // One call to the service at `path` (after the API base URL) with the
    // bearer token and, when given, a JSON body. No token, a transport
    // failure (`failed`, around the cause) and a status outside 200 to 299
    // ("{refused} ({status}): {body}") are errors.
    struct ServiceCall {
        std::string_view method;
        std::string path;
        std::optional<Json> body;
        std::string failed;
        std::string_view refused;
    };
    Result<HttpResponse> call_service(const ServiceCall& call) const;
    // Publishes the record as failed with `error_message`.
    void publish_failure(UploadProgress& record, const std::optional<ProgressSender>& progress,
                         std::string error_message);

    TokenSlot token_;
    UploadMap uploads_;
    std::shared_ptr<HttpClient> client_;
    ForeverLogProbe is_forever_log_;
    Runtime* runtime_;
    Clock* clock_;
};

}  // namespace brindlex::upload
