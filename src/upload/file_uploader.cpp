/*
 * Uploads whole log files as reports and keeps a progress record for each under its upload id.
 * upload_file checks the file, publishes a first record and picks a single PUT or a multipart
 * upload by size; upload_and_set_visibility wraps it with guild sharing and the report link. The
 * running upload works on its own record and publishes copies of it, which replace the entry in
 * the shared map and go to the optional sender. Service calls go through call_service, which adds
 * the bearer token, while the PUT to storage uses the client directly.
 */
#include "upload/file_uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "api/api_client.hpp"
#include "core/fs.hpp"
#include "core/hosts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "upload/service_answers.hpp"
#include "upload/transfer.hpp"

namespace brindlex::upload {
namespace {

// The last component of a path as the player sees it: trailing separators
// and "." components do not count; none for a root or a path ending in "..".
std::optional<std::string> file_name_of(const std::string& path_text) {
    // Keeps the latest part that counts. "/logs/run.txt/." yields "/", "logs", "run.txt" and ".",
    // so the result is "run.txt"; "/logs/.." ends with ".." and gives none. An empty path has no
    // parts and gives none too.
    std::optional<std::filesystem::path> last;
    for (const auto& part : std::filesystem::path(path_text)) {
        const std::string& name = part.native();
        // A trailing separator shows up in the iteration as an empty part.
        if (name.empty() || name == ".") continue;
        last = part;
    }
    if (!last || last->native() == ".." || last->native() == "/") return std::nullopt;
    return path_to_utf8_lossy(*last);
}

struct StatResult {
    std::uint64_t size = 0;
};

// Follows symbolic links, so the size is that of the target. errno is read straight after the
// failed call, before anything else can overwrite it.
Result<StatResult> stat_path(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    return StatResult{static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Result<std::string> report_path_segment(std::string_view report_id) {
    // Checked before it is encoded, so an unsuitable id is refused and not turned into some other
    // segment.
    if (is_path_segment_id(report_id)) return url_encode_path_segment(report_id);
    return failf("the report id `{}` cannot stand in a URL path", report_id);
}

Json report_info_json(const ReportInfo& info) {
    Json out = Json::object();
    out["reportId"] = info.report_id;
    out["status"] = info.status;
    // Two cases stay distinct in the output: no metadata gives null, while metadata without a
    // session id gives an object whose uploadSessionId is null.
    if (info.metadata) {
        Json metadata = Json::object();
        metadata["uploadSessionId"] = json_or_null(info.metadata->upload_session_id);
        out["metadata"] = std::move(metadata);
    } else {
        out["metadata"] = nullptr;
    }
    out["zoneName"] = json_or_null(info.zone_name);
    out["difficulty"] = json_or_null(info.difficulty);
    out["keystoneLevel"] = json_or_null(info.keystone_level);
    out["instanceType"] = json_or_null(info.instance_type);
    return out;
}

Json upload_outcome_json(const UploadOutcome& outcome) {
    Json out = Json::object();
    out["reportId"] = outcome.report_id;
    out["reportUrl"] = outcome.report_url;
    out["status"] = outcome.status;
    out["uploadSessionId"] = json_or_null(outcome.upload_session_id);
    out["zoneName"] = json_or_null(outcome.zone_name);
    out["difficulty"] = json_or_null(outcome.difficulty);
    out["keystoneLevel"] = json_or_null(outcome.keystone_level);
    out["instanceType"] = json_or_null(outcome.instance_type);
    out["isForever"] = outcome.is_forever;
    return out;
}

// The runtime and the clock are kept as plain pointers to the caller's objects, so both must
// outlive the uploader. The token slot is shared, so a change made through another holder of it is
// seen here as well.
FileUploader::FileUploader(TokenSlot token, std::shared_ptr<HttpClient> client, ForeverLogProbe is_forever_log,
                           Runtime& runtime, Clock& clock)
    : token_(std::move(token)),
      uploads_(make_shared_ranked<std::map<std::string, UploadProgress>>(LockRank::UploadProgressMap)),
      client_(std::move(client)),
      is_forever_log_(std::move(is_forever_log)),
      runtime_(&runtime),
      clock_(&clock) {}

Result<std::shared_ptr<HttpClient>> FileUploader::build_client() {
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds{300};
    return HttpClient::build(options);
}

void FileUploader::set_token(std::string token) { *token_->lock() = std::move(token); }

void FileUploader::clear_token() { token_->lock()->reset(); }

Result<std::string> FileUploader::bearer_token() const {
    // Copies the token out and releases the slot's lock at the end of the statement, so the lock
    // is not held while a request runs.
    std::optional<std::string> token = *token_->lock();
    if (!token || token->empty()) return fail("No access token available");
    return std::move(*token);
}

Result<HttpResponse> FileUploader::call_service(const ServiceCall& call) const {
    // Fetched anew for each call, so a token replaced during a long upload is used from the next
    // service call on.
    BRX_TRY_ASSIGN(std::string token, bearer_token());
    auto response = client_->send(api::service_request(call.method, api::api_base_url() + call.path, token, call.body));
    if (!response) return unexpected(response.error().to_error().context(call.failed));
    if (!response->is_success()) return unexpected(http_status_error(call.refused, *response, StatusTextForm::Parenthesised));
    return std::move(response).value();
}

// Changes the caller's record as well as the published copy. Fields set earlier, such as the
// report id, stay in place, so a failure after the presign step still names its report.
void FileUploader::publish_failure(UploadProgress& record, const std::optional<ProgressSender>& progress,
                                   std::string error_message) {
    record.status = UploadStatus::Failed;
    record.error_message = std::move(error_message);
    publish_progress(record, progress);
}

// --- progress

void FileUploader::publish_progress(const UploadProgress& progress, const std::optional<ProgressSender>& sender) {
    (*uploads_->lock())[progress.upload_id] = progress;
    // The map's lock was released with the statement above, so a slow receiver cannot hold up
    // readers of the map.
    if (sender) sender->send(progress);
}

std::optional<UploadProgress> FileUploader::get_upload_progress(const std::string& upload_id) {
    auto uploads = uploads_->lock();
    auto it = uploads->find(upload_id);
    if (it == uploads->end()) return std::nullopt;
    // Returned as a copy made while the lock is held; a reference into the map could change or
    // vanish once it is released.
    return it->second;
}

// The list follows the map's key order, that is the upload ids as text, and not the order in which
// the uploads began.
std::vector<UploadProgress> FileUploader::get_all_uploads() {
    std::vector<UploadProgress> out;
    auto uploads = uploads_->lock();
    out.reserve(uploads->size());
    for (const auto& [id, progress] : *uploads) out.push_back(progress);
    return out;
}

Status FileUploader::cancel_upload(const std::string& upload_id) {
    auto uploads = uploads_->lock();
    auto it = uploads->find(upload_id);
    // The test for a missing entry has to come first, since the status is read through the
    // iterator. Unknown ids and entries in other states, such as Requesting or Complete, get the
    // same error.
    if (it == uploads->end() ||
        (it->second.status != UploadStatus::Queued && it->second.status != UploadStatus::Uploading)) {
        return fail("Upload not found or not cancellable");
    }
    it->second.status = UploadStatus::Cancelled;
    BRX_INFO(kLogTarget, "Upload cancelled: {}", upload_id);
    return ok();
}

// --- one whole file

Result<std::string> FileUploader::upload_file(const std::string& path, bool is_public,
                                              const std::optional<std::string>& visibility,
                                              const std::optional<std::vector<std::string>>& guild_ids,
                                              const std::optional<ProgressSender>& progress) {
    const std::string upload_id = uuid_v4();
    // This check and the name check run before the first publication, so a path refused here
    // leaves no entry in the progress map and sends nothing to the receiver.
    if (!stat_path(path)) return failf("File not found: {}", path);
    const auto file_name = file_name_of(path);
    if (!file_name) return fail("Invalid file name");
    // The size is read in a runtime task while this call waits for it. The task captures its own
    // copy of the path.
    auto size_read = runtime_->spawn_with_result([path] { return stat_path(path); });
    // Starts out as a failure, because get() can throw when the task ends without a value. The
    // empty handler below then leaves this text as the error to return.
    Result<StatResult> stat = fail("background task failed");
    try {
        stat = size_read.get();
    } catch (...) {
    }
    if (!stat) return unexpected(std::move(stat).error());
    const std::uint64_t size = stat->size;

    BRX_INFO(kLogTarget, "Starting upload: {} ({} bytes)", *file_name, size);
    UploadProgress record;
    record.upload_id = upload_id;
    record.file_name = *file_name;
    record.total_bytes = size;
    publish_progress(record, progress);

    // Holds references to path, visibility, guild_ids and progress, so the job must not outlive
    // this call or be handed to work that does.
    const UploadJob job{path, *file_name, size, is_public, visibility, guild_ids, progress};
    // The limit itself counts as large: 104'857'600 bytes go up in parts and 104'857'599 in one
    // PUT. The logged figure is rounded down, so 105'000'000 bytes show as 100 MB.
    if (size >= kMultipartThreshold) {
        BRX_INFO(kLogTarget, "Using multipart upload for large file ({} MB)", size / 1'048'576);
    } else {
        BRX_INFO(kLogTarget, "Using simple presigned URL upload");
    }
    record.status = UploadStatus::Requesting;
    publish_progress(record, progress);
    // The record is moved into the chosen path, which does all later publications, including that
    // of a failure.
    return size >= kMultipartThreshold ? upload_multipart(job, std::move(record))
                                       : upload_single(job, std::move(record));
}

Result<std::string> FileUploader::upload_single(const UploadJob& job, UploadProgress record) {
    // Wrapped in a lambda so that the early returns of the steps inside end up in one place below,
    // where the failure is logged and published before it is returned.
    auto presigned = [&]() -> Result<PresignResponse> {
        Json body = Json::object();
        body["fileName"] = job.file_name;
        body["contentType"] = std::string(kContentType);
        body["isPublic"] = job.is_public;
        add_sharing(body, job.visibility, job.guild_ids);
        BRX_TRY_ASSIGN(HttpResponse response, call_service({"POST", "/api/reports/presign", std::move(body),
                                                            "Failed to request presigned URL",
                                                            "Presign request failed"}));
        auto parsed = parse_presign_response(response.body);
        if (!parsed) return unexpected(std::move(parsed).error().context("Failed to parse presign response"));
        return parsed;
    }();
    if (!presigned) {
        // A reference into the error, so it must be used before the error is moved into the return
        // value.
        const std::string& message = presigned.error().message();
        BRX_ERROR(kLogTarget, "Failed to get presigned URL: {}", message);
        publish_failure(record, job.progress, fmt::format("Failed to request upload: {}", message));
        return unexpected(std::move(presigned).error());
    }

    // Set before the next publication, so those who watch the progress learn the report id while
    // the file is still being sent.
    record.report_id = presigned->report_id;
    record.status = UploadStatus::Uploading;
    publish_progress(record, job.progress);

    // A second lambda for the same reason: opening, reading, sending and a refusal by storage all
    // lead to the one failure branch below.
    auto sent = [&]() -> Status {
        BRX_TRY_ASSIGN(OpenedFile file, open_for_reading(job.path));
        BRX_INFO(kLogTarget, "Uploading {} bytes to S3...", file.size);
        HttpRequest request = storage_put(presigned->upload_url);
        // Shared between the body source and this scope. A failed file read also makes the send
        // fail, and this slot keeps the real cause apart from the transport error.
        auto read_error = std::make_shared<std::optional<Error>>();
        // The body borrows the raw descriptor, which `file` owns, so `file` has to stay open until
        // send returns.
        set_file_body(request, file.fd.get(), 0, file.size, read_error);
        auto response = client_->send(request);
        if (!response) {
            // The read error comes first, since the transport error would only be its consequence.
            if (*read_error) return unexpected(**read_error);
            return unexpected(response.error().to_error().context("Failed to upload to S3"));
        }
        if (!response->is_success()) return unexpected(http_status_error("S3 upload failed", *response, StatusTextForm::Parenthesised));
        return ok();
    }();
    if (!sent) {
        const std::string& message = sent.error().message();
        BRX_ERROR(kLogTarget, "Upload failed: {}", message);
        publish_failure(record, job.progress, fmt::format("Upload failed: {}", message));
        return unexpected(std::move(sent).error());
    }

    update_bytes_in_place(uploads_, record.upload_id, job.size, 100.0, job.progress);
    BRX_INFO(kLogTarget, "Upload complete: {} (Report: {})", job.file_name, record.report_id);
    record.status = UploadStatus::Complete;
    // Publishing replaces the whole map entry, and the local record has not followed the byte
    // updates made in place. Without these two values the finished entry would fall back to old
    // figures.
    record.bytes_uploaded = job.size;
    record.progress_percent = 100.0;
    publish_progress(record, job.progress);
    return record.report_id;
}

// --- sharing, links and report status

Status FileUploader::share_report_with_guilds(const std::string& report_id,
                                              const std::vector<std::string>& guild_ids) {
    BRX_INFO(kLogTarget, "Setting guild sharing for report {} with {} guilds", report_id, guild_ids.size());
    // Asked for up front, though call_service reads it again, so that a signed-out caller gets the
    // token error even when the report id is unusable.
    BRX_TRY(bearer_token());
    auto segment = report_path_segment(report_id);
    if (!segment) return unexpected(std::move(segment).error().context("Failed to update report visibility"));
    Json body = Json::object();
    body["sharedGuildIds"] = guild_ids;
    body["visibility"] = "Guild";
    BRX_TRY(call_service({"PATCH", fmt::format("/api/reports/{}/visibility", *segment), std::move(body),
                          "Failed to update report visibility", "Failed to update visibility"}));
    BRX_INFO(kLogTarget, "Updated report {} visibility to Guild", report_id);
    return ok();
}

Result<UploadOutcome> FileUploader::upload_and_set_visibility(const std::string& path,
                                                              const std::vector<std::string>& guild_ids,
                                                              const std::optional<std::string>& visibility,
                                                              const std::optional<ProgressSender>& progress,
                                                              bool is_public) {
    BRX_INFO(kLogTarget, "Starting upload: {}", path);
    // An empty std::function throws when called, so it is tested first. The answer is settled
    // before the upload starts and only affects the link and the isForever flag.
    const bool is_forever = is_forever_log_ && is_forever_log_(std::filesystem::path(path));
    std::optional<std::vector<std::string>> shared;
    // An empty list is passed on as absent, so upload_file is not given a list without entries.
    if (!guild_ids.empty()) shared = guild_ids;
    BRX_TRY_ASSIGN(std::string report_id, upload_file(path, is_public, visibility, shared, progress));
    BRX_INFO(kLogTarget, "Upload complete: {}", report_id);

    if (!guild_ids.empty()) {
        // By now the file is stored and the report exists, so a failed sharing call is only logged
        // and the caller still gets the report id and link.
        if (auto shared_ok = share_report_with_guilds(report_id, guild_ids); !shared_ok) {
            BRX_WARN(kLogTarget, "Failed to set guild sharing for report {}: {}", report_id,
                     shared_ok.error().message());
        }
    }

    // Only the id, the link and the flag are filled in below. The status keeps its default
    // "uploaded", and the optional fields stay empty, which upload_outcome_json writes as null.
    UploadOutcome outcome;
    // The id was checked when the service answered it.
    outcome.report_url = is_forever ? fmt::format("{}/journal/", hosts::kForeverWeb)
                                    : fmt::format("{}/report/{}/", api::web_base_url(),
                                                  url_encode_path_segment(report_id));
    // Moved only now, because the link above is built from it.
    outcome.report_id = std::move(report_id);
    outcome.is_forever = is_forever;
    return outcome;
}

Result<ReportInfo> FileUploader::get_report_status(const std::string& report_id) {
    // The same order as in share_report_with_guilds: a missing token is reported ahead of an
    // unusable id, and neither case sends a request.
    BRX_TRY(bearer_token());
    auto segment = report_path_segment(report_id);
    if (!segment) return unexpected(std::move(segment).error().context("Failed to get report status"));
    BRX_TRY_ASSIGN(HttpResponse response, call_service({"GET", "/api/reports/" + *segment, std::nullopt,
                                                        "Failed to get report status",
                                                        "Failed to get report status"}));
    // Reached only with a success status, so an error from here on means the answer's content
    // could not be read, and the added context says so.
    auto parsed = parse_report_response(response.body);
    if (!parsed) return unexpected(std::move(parsed).error().context("Failed to parse report response"));
    return parsed;
}

}  // namespace brindlex::upload
