// The progress of one whole-file upload, its JSON form (the payload of
// "upload-progress"), and the unbounded queue that carries copies of it from
// an upload to the relay task that emits them to the pages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "platform/shell.hpp"

namespace brindlex::upload {

enum class UploadStatus : std::uint8_t { Queued, Requesting, Uploading, Complete, Failed, Cancelled };

// "queued", "requesting", "uploading", "complete", "failed", "cancelled".
std::string_view to_string(UploadStatus status) noexcept;

struct UploadProgress {
    std::string upload_id;
    // Empty until the service has named the report.
    std::string report_id;
    std::string file_name;
    std::optional<std::string> error_message;
    std::uint64_t bytes_uploaded = 0;
    std::uint64_t total_bytes = 0;
    double progress_percent = 0.0;
    UploadStatus status = UploadStatus::Queued;

    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// upload_id, report_id, file_name, bytes_uploaded, total_bytes,
// progress_percent, status, error_message (null when absent), in this order.
Json upload_progress_json(const UploadProgress& progress);

namespace detail {
struct ProgressQueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<UploadProgress> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// The sending end of a progress queue. Copies share the queue; the receiver
// sees the end once every copy is gone. A send never waits, and a copy sent
// after the receiver has gone is dropped.
class ProgressSender {
public:
    explicit ProgressSender(std::shared_ptr<detail::ProgressQueueState> state);
    ProgressSender(const ProgressSender& other);
    ProgressSender(ProgressSender&& other) noexcept;
    ProgressSender& operator=(ProgressSender other) noexcept;
    ~ProgressSender();

    void send(UploadProgress progress) const;

private:
    void release();
    std::shared_ptr<detail::ProgressQueueState> state_;
};

class ProgressReceiver {
public:
    explicit ProgressReceiver(std::shared_ptr<detail::ProgressQueueState> state) : state_(std::move(state)) {}
    ProgressReceiver(ProgressReceiver&&) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
    ProgressReceiver(const ProgressReceiver&) = delete;
    ProgressReceiver& operator=(const ProgressReceiver&) = delete;
    ~ProgressReceiver();

    // The next record in the order sent; empty once every sender is gone and
    // nothing is left.
    std::optional<UploadProgress> receive();

private:
    std::shared_ptr<detail::ProgressQueueState> state_;
};

// A new unbounded first-in first-out queue.
std::pair<ProgressSender, ProgressReceiver> make_progress_queue();

// The relay task's body: emits every record of the queue as
// "upload-progress" in order, until the queue ends. A failed emission is
// dropped and the loop goes on.
void upload_progress_relay(const platform::AppHandle& app, ProgressReceiver receiver);

}  // namespace brindlex::upload
