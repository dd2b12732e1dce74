/*
 * Turns upload progress into JSON and runs the queue between an upload and the pages. Both ends
 * share one state object, whose mutex guards the records, the sender count and the receiver's
 * flag. Records go from send() through receive() to upload_progress_relay, and a new record or a
 * lost sender wakes the receiver.
 */
#include "upload/upload_progress.hpp"

namespace brindlex::upload {

std::string_view to_string(UploadStatus status) noexcept {
    switch (status) {
        case UploadStatus::Queued:
            return "queued";
        case UploadStatus::Requesting:
            return "requesting";
        case UploadStatus::Uploading:
            return "uploading";
        case UploadStatus::Complete:
            return "complete";
        case UploadStatus::Failed:
            return "failed";
        case UploadStatus::Cancelled:
            return "cancelled";
    }
    return "failed";
}

Json upload_progress_json(const UploadProgress& progress) {
    Json out = Json::object();
    out["upload_id"] = progress.upload_id;
    out["report_id"] = progress.report_id;
    out["file_name"] = progress.file_name;
    out["bytes_uploaded"] = progress.bytes_uploaded;
    out["total_bytes"] = progress.total_bytes;
    out["progress_percent"] = progress.progress_percent;
    out["status"] = std::string(to_string(progress.status));
    out["error_message"] = progress.error_message ? Json(*progress.error_message) : Json(nullptr);
    return out;
}

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressQueueState> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> l(state_->mutex);
    ++state_->senders;
}

ProgressSender::ProgressSender(const ProgressSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard<std::mutex> l(state_->mutex);
    ++state_->senders;
}

// The count stays as it is: the share passes over, and `other`, now empty, has nothing to release.
ProgressSender::ProgressSender(ProgressSender&& other) noexcept : state_(std::move(other.state_)) {}

// Taken by value, so self-assignment works: with one sender, the copy makes the count 2, release()
// brings it back to 1, and the move leaves it there.
ProgressSender& ProgressSender::operator=(ProgressSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

ProgressSender::~ProgressSender() { release(); }

void ProgressSender::release() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        --state_->senders;
    }
    // Wakes a receiver that waits on an empty queue, so that it can see the count reach 0. The
    // pointer is reset only afterwards, as this may be the state's last owner.
    state_->changed.notify_all();
    state_.reset();
}

void ProgressSender::send(UploadProgress progress) const {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        // Read under the mutex that the receiver's destructor holds while it clears the queue, so
        // no record can slip in after that.
        if (!state_->receiver_alive) return;
        state_->items.push_back(std::move(progress));
    }
    state_->changed.notify_all();
}

ProgressReceiver::~ProgressReceiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
}

std::optional<UploadProgress> ProgressReceiver::receive() {
    std::unique_lock<std::mutex> l(state_->mutex);
    state_->changed.wait(l, [&] { return !state_->items.empty() || state_->senders == 0; });
    // What is left is handed out before the end is told: with two records and no sender, two calls
    // return them and the third returns empty.
    if (state_->items.empty()) return std::nullopt;
    UploadProgress next = std::move(state_->items.front());
    state_->items.pop_front();
    return next;
}

std::pair<ProgressSender, ProgressReceiver> make_progress_queue() {
    auto state = std::make_shared<detail::ProgressQueueState>();
    // The sender counts itself at once, so a receive before the first send waits instead of
    // ending.
    return {ProgressSender(state), ProgressReceiver(state)};
}

void upload_progress_relay(const platform::AppHandle& app, ProgressReceiver receiver) {
    while (auto next = receiver.receive()) {
        if (app) (void)app->emit("upload-progress", upload_progress_json(*next));
    }
}

}  // namespace brindlex::upload
