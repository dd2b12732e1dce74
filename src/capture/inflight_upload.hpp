// In-flight registration: every upload of a session's logs (encounter, key,
// final session log) registers itself on the session's binding before it is
// spawned and releases the registration when it ends, whatever the outcome.
// While one registration exists the binding's `pending_live_uploads` is above
// 0; whoever completes the session's live session waits for it to fall to 0.
//
// It lives with the binding, below the watcher, because the line processor
// registers encounter uploads itself; the session lifecycle above uses it too.
#pragma once

#include <stop_token>

#include "capture/capture_session_binding.hpp"

namespace brindlex::capture {

// Lowers `pending_live_uploads` by one under the binding's lock, then wakes
// every waiter (after the lock is released, so a waiter that wakes reads the
// new count). Used by the registration below and by the live-session tasks.
void release_pending_live_upload(const CaptureSessionBinding& binding);

// Returns once the binding's `pending_live_uploads` is 0 (at once when it
// already is), or at a stop of `stop`. No time limit of its own.
void await_notify_signal(const CaptureSessionBinding& binding, std::stop_token stop = {});

// One unit of a binding's `pending_live_uploads`. Move-only; released once,
// when `release` is called or the owner drops it.
class InflightUpload {
public:
    InflightUpload(InflightUpload&& other) noexcept;
    InflightUpload& operator=(InflightUpload&& other) noexcept;
    InflightUpload(const InflightUpload&) = delete;
    InflightUpload& operator=(const InflightUpload&) = delete;
    ~InflightUpload() { release(); }

    void release();
    // The registered binding (shared, not duplicated).
    const CaptureSessionBinding& binding() const { return binding_; }

private:
    friend InflightUpload register_inflight_upload(const CaptureSessionBinding& binding);
    explicit InflightUpload(CaptureSessionBinding binding) : binding_(std::move(binding)), held_(true) {}

    CaptureSessionBinding binding_;
    bool held_ = false;
};

// Raises `pending_live_uploads` by one under the binding's lock and returns
// the registration that lowers it again.
[[nodiscard]] InflightUpload register_inflight_upload(const CaptureSessionBinding& binding);

}  // namespace brindlex::capture
