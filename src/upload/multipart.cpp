// The multipart upload of a file of 100 MiB or more: initiate on the service,
// one PUT per 10 MiB part to its presigned address (at most four at a time,
// each part retried on its own), then complete, or abort after a failure.
//
// The parts are taken in the answer's order by at most four workers on the
// runtime, so a file of any size costs four threads and four streamed
// transfers, never a buffer per part. The upload waits for the parts' results
// in that order and stops waiting at the first failure; the workers are not
// stopped by it: they go on with the remaining parts, their attempts and
// retries, and still report their bytes in the map entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "api/api_client.hpp"
#include "core/log.hpp"
#include "upload/file_uploader.hpp"
#include "upload/service_answers.hpp"
#include "upload/transfer.hpp"

namespace brindlex::upload {
namespace {

struct CompletedPart {
    std::string e_tag;
    std::uint32_t part_number = 0;
};

// What one multipart upload's workers share.
struct Parts {
    // Fixed before the workers start.
    std::string path;
    std::string upload_id;
    std::uint64_t file_size = 0;
    std::vector<PartPresignedUrl> urls;
    std::shared_ptr<HttpClient> client;
    UploadMap uploads;
    std::optional<ProgressSender> progress;
    Clock* clock = nullptr;
    std::stop_token stop;

    // Scheduling: the next part to take, the results by position, the
    // workers still alive (a worker the runtime drops unrun counts as gone).
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    int workers_alive = 0;
    std::vector<std::optional<Status>> results;

    std::mutex completed_mutex;
    std::vector<CompletedPart> completed;
    std::mutex bytes_mutex;
    std::uint64_t bytes = 0;
};

// Lives inside a worker's task: gone once the task has run or been dropped.
class WorkerLife {
public:
    explicit WorkerLife(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
    WorkerLife(const WorkerLife&) = delete;
    WorkerLife& operator=(const WorkerLife&) = delete;
    ~WorkerLife() {
        {
            std::lock_guard<std::mutex> l(parts_->mutex);
            --parts_->workers_alive;
        }
        parts_->changed.notify_all();
    }

private:
    std::shared_ptr<Parts> parts_;
};

// The entity tag of a successful part PUT: only tab and visible ASCII, the
// surrounding double quotes removed.
Result<std::string> entity_tag(const HttpResponse& response) {
    auto value = response.header("etag");
    if (!value) return fail("No ETag in response");
    for (const char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return fail("Invalid ETag header");
    }
    std::string_view tag = *value;
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    return std::string(tag);
}

// One attempt: the part's bytes streamed from the file to its address.
Result<std::string> attempt_part(const Parts& parts, const PartPresignedUrl& part, const PartRange& range) {
    BRX_TRY_ASSIGN(OpenedFile file, open_for_reading(parts.path));
    if (file.size < range.offset + range.length) return fail("early eof");
    HttpRequest request = storage_put(part.upload_url);
    auto read_error = std::make_shared<std::optional<Error>>();
    set_file_body(request, file.fd.get(), range.offset, range.length, read_error);
    auto response = parts.client->send(request);
    if (!response) {
        if (*read_error) return unexpected(**read_error);
        return unexpected(response.error().to_error().context("Failed to upload part to S3"));
    }
    if (!response->is_success()) return unexpected(http_status_error("Part upload failed", *response, StatusTextForm::Parenthesised));
    return entity_tag(*response);
}

Status upload_part(Parts& parts, const PartPresignedUrl& part) {
    const PartRange range = part_range(part.part_number, parts.file_size);
    for (int retry = 0;; ++retry) {
        auto attempt = attempt_part(parts, part, range);
        if (attempt) {
            {
                std::lock_guard<std::mutex> l(parts.completed_mutex);
                parts.completed.push_back({std::move(attempt).value(), part.part_number});
            }
            {
                // The map entry is set while the count is held, so parts that
                // finish together never move the progress backwards.
                std::lock_guard<std::mutex> l(parts.bytes_mutex);
                parts.bytes += range.length;
                const double percent =
                    static_cast<double>(parts.bytes) / static_cast<double>(parts.file_size) * 100.0;
                update_bytes_in_place(parts.uploads, parts.upload_id, parts.bytes, percent, parts.progress);
            }
            BRX_INFO(kLogTarget, "Part {}/{} uploaded ({} bytes)", part.part_number, parts.urls.size(),
                     range.length);
            return ok();
        }
        if (retry == kPartRetries) return unexpected(std::move(attempt).error());
        BRX_WARN(kLogTarget, "Retrying part {} (attempt {}/{}): {}", part.part_number, retry + 1, kPartRetries,
                 attempt.error().message());
        if (!parts.clock->sleep_for(parts.stop, std::chrono::seconds{retry + 1})) {
            return unexpected(std::move(attempt).error());
        }
    }
}

void run_worker(Parts& parts) {
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> l(parts.mutex);
            if (parts.next >= parts.urls.size()) return;
            index = parts.next++;
        }
        Status result;
        try {
            result = upload_part(parts, parts.urls[index]);
        } catch (const std::exception& e) {
            result = unexpected(Error(e.what()).context("Task panicked"));
        } catch (...) {
            result = unexpected(Error("unknown exception").context("Task panicked"));
        }
        {
            std::lock_guard<std::mutex> l(parts.mutex);
            parts.results[index] = std::move(result);
        }
        parts.changed.notify_all();
    }
}

// Waits for the parts' results in the answer's order: the first failure
// ends the waiting.
Status wait_for_parts(Parts& parts) {
    std::unique_lock<std::mutex> l(parts.mutex);
    Status outcome;
    for (std::size_t i = 0; i < parts.urls.size(); ++i) {
        parts.changed.wait(l, [&] { return parts.results[i].has_value() || parts.workers_alive == 0; });
        if (!parts.results[i]) {
            outcome = unexpected(Error("the part upload was stopped before it ended").context("Task panicked"));
            break;
        }
        if (!*parts.results[i]) {
            outcome = *parts.results[i];
            break;
        }
    }
    return outcome;
}

}  // namespace

Result<std::string> FileUploader::upload_multipart(const UploadJob& job, UploadProgress record) {
    auto initiated = [&]() -> Result<InitiateMultipartResponse> {
        Json body = Json::object();
        body["fileName"] = job.file_name;
        body["fileSizeBytes"] = job.size;
        body["contentType"] = std::string(kContentType);
        body["isPublic"] = job.is_public;
        body["partSizeMb"] = kPartSizeMb;
        add_sharing(body, job.visibility, job.guild_ids);
        BRX_TRY_ASSIGN(HttpResponse response,
                       call_service({"POST", "/api/reports/multipart/initiate", std::move(body),
                                     "Failed to initiate multipart upload", "Initiate multipart failed"}));
        auto parsed = parse_initiate_response(response.body, job.size);
        if (!parsed) {
            return unexpected(std::move(parsed).error().context("Failed to parse initiate multipart response"));
        }
        return parsed;
    }();
    if (!initiated) {
        const std::string& message = initiated.error().message();
        BRX_ERROR(kLogTarget, "Failed to initiate multipart upload: {}", message);
        publish_failure(record, job.progress, fmt::format("Failed to initiate upload: {}", message));
        return unexpected(std::move(initiated).error());
    }
    const InitiateMultipartResponse& answer = *initiated;

    record.report_id = answer.report_id;
    record.status = UploadStatus::Uploading;
    publish_progress(record, job.progress);
    BRX_INFO(kLogTarget, "Multipart upload initiated: {} parts for report {}", answer.total_parts,
             answer.report_id);

    auto parts = std::make_shared<Parts>();
    parts->path = job.path;
    parts->upload_id = record.upload_id;
    parts->file_size = job.size;
    parts->urls = answer.part_urls;
    parts->client = client_;
    parts->uploads = uploads_;
    parts->progress = job.progress;
    parts->clock = clock_;
    parts->stop = runtime_->stop_token();
    parts->results.resize(parts->urls.size());
    const int workers = static_cast<int>(std::min<std::size_t>(kPartConcurrency, parts->urls.size()));
    parts->workers_alive = workers;
    for (int i = 0; i < workers; ++i) {
        runtime_->spawn([parts, life = std::make_shared<WorkerLife>(parts)] { run_worker(*parts); });
    }
    Status parts_done = wait_for_parts(*parts);

    auto fail_after_open = [&](const Error& error, std::string_view record_text) {
        if (auto aborted = abort_multipart(answer.report_id, answer.upload_id, answer.key); !aborted) {
            BRX_WARN(kLogTarget, "Failed to abort multipart upload: {}", aborted.error().message());
        }
        publish_failure(record, job.progress, fmt::format("{}: {}", record_text, error.message()));
    };
    if (!parts_done) {
        BRX_ERROR(kLogTarget, "Failed to upload parts: {}", parts_done.error().message());
        fail_after_open(parts_done.error(), "Upload failed");
        return unexpected(std::move(parts_done).error());
    }

    std::vector<CompletedPart> completed;
    {
        std::lock_guard<std::mutex> l(parts->completed_mutex);
        completed = parts->completed;
    }
    std::stable_sort(completed.begin(), completed.end(),
                     [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });

    auto completed_ok = [&]() -> Status {
        Json list = Json::array();
        for (const auto& part : completed) list.push_back(Json{{"partNumber", part.part_number}, {"eTag", part.e_tag}});
        Json body = Json::object();
        body["reportId"] = answer.report_id;
        body["uploadId"] = answer.upload_id;
        body["key"] = answer.key;
        body["parts"] = std::move(list);
        BRX_TRY(call_service({"POST", "/api/reports/multipart/complete", std::move(body),
                              "Failed to complete multipart upload", "Complete multipart failed"}));
        return ok();
    }();
    if (!completed_ok) {
        BRX_ERROR(kLogTarget, "Failed to complete multipart upload: {}", completed_ok.error().message());
        fail_after_open(completed_ok.error(), "Failed to complete upload");
        return unexpected(std::move(completed_ok).error());
    }

    BRX_INFO(kLogTarget, "Multipart upload complete: {} (Report: {})", job.file_name, answer.report_id);
    record.status = UploadStatus::Complete;
    record.bytes_uploaded = job.size;
    record.progress_percent = 100.0;
    publish_progress(record, job.progress);
    return answer.report_id;
}

Status FileUploader::abort_multipart(const std::string& report_id, const std::string& upload_id,
                                     const std::string& key) {
    Json body = Json::object();
    body["reportId"] = report_id;
    body["uploadId"] = upload_id;
    body["key"] = key;
    BRX_TRY(call_service({"POST", "/api/reports/multipart/abort", std::move(body), "Failed to abort multipart upload",
                          "Abort multipart failed"}));
    BRX_INFO(kLogTarget, "Multipart upload aborted: {}", report_id);
    return ok();
}

}  // namespace brindlex::upload
