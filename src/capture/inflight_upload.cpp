/*
 * Counts the uploads in flight for a session, in a number kept under the binding's lock, and lets
 * a waiter sleep until it reaches 0. Registering raises the count, and the move-only registration
 * lowers it once and signals the waiters.
 */
#include "capture/inflight_upload.hpp"

#include <chrono>
#include <utility>

namespace brindlex::capture {

void release_pending_live_upload(const CaptureSessionBinding& binding) {
    {
        auto state = binding.state->lock();
        // An extra release at 0 leaves the count at 0, and the waiters are still woken.
        if (state->pending_live_uploads > 0) --state->pending_live_uploads;
    }
    binding.ready->notify_all();
}

void await_notify_signal(const CaptureSessionBinding& binding, std::stop_token stop) {
    for (;;) {
        // Taken before the count is read, so a release in between still wakes us.
        const auto epoch = binding.ready->epoch();
        if (binding.state->lock()->pending_live_uploads == 0) return;
        if (stop.stop_requested()) return;
        // The one-second bound only sends the loop round to check the count and the stop again; it
        // does not end the wait.
        if (stop.stop_possible()) {
            binding.ready->wait_past_for(epoch, stop, std::chrono::seconds{1});
        } else {
            binding.ready->wait_past(epoch);
        }
    }
}

InflightUpload::InflightUpload(InflightUpload&& other) noexcept
    : binding_(other.binding_), held_(std::exchange(other.held_, false)) {}

InflightUpload& InflightUpload::operator=(InflightUpload&& other) noexcept {
    if (this != &other) {
        release();
        // The old registration has to be released first, because release() lowers the count of
        // whichever binding is stored here.
        binding_ = other.binding_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void InflightUpload::release() {
    // Clearing the flag first makes a second call, or the destructor of a moved-from object, do
    // nothing.
    if (!std::exchange(held_, false)) return;
    release_pending_live_upload(binding_);
}

InflightUpload register_inflight_upload(const CaptureSessionBinding& binding) {
    {
        auto state = binding.state->lock();
        ++state->pending_live_uploads;
    }
    return InflightUpload(binding);
}

}  // namespace brindlex::capture
