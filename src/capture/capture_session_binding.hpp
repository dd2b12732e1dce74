// The binding of one local session to its live session on the service. The
// session lifecycle makes one for every new session and keeps it in the
// session state; the live-session tasks bind it once the service has answered
// (or mark it resolved without an id); upload tasks register themselves on it
// and wait on it; sealing a recording reads it. Copies share everything: two
// bindings are the same binding when they share the same `state`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"

namespace brindlex::capture {

struct CaptureSessionBindingState {
    // The live session's id on the service, once known.
    std::optional<std::string> remote_session_id;
    // Set once it is settled whether a live id comes (with or without one).
    bool remote_session_resolution_complete = false;
    // The session's recordings still waiting for their live session id.
    std::vector<std::string> recording_ids;
    // Uploads of the session's logs that are still running; the session's
    // completion waits until this is 0.
    std::uint64_t pending_live_uploads = 0;
};

struct CaptureSessionBinding {
    std::shared_ptr<Mutex<CaptureSessionBindingState>> state =
        std::make_shared<Mutex<CaptureSessionBindingState>>(LockRank::CaptureBinding, std::in_place);
    // Woken after every change of `state` (after its lock is released).
    std::shared_ptr<Notify> ready = std::make_shared<Notify>();
    // The local session's own id (a random UUID v4), fixed for its life.
    std::shared_ptr<const std::string> client_session_id = std::make_shared<const std::string>(uuid_v4());

    bool same_binding(const CaptureSessionBinding& other) const { return state == other.state; }
    friend bool operator==(const CaptureSessionBinding& a, const CaptureSessionBinding& b) {
        return a.same_binding(b);
    }

    // Settles the binding without a live id when none was bound, then wakes
    // every waiter.
    void mark_resolved() const {
        {
            auto s = state->lock();
            if (!s->remote_session_id) s->remote_session_resolution_complete = true;
        }
        ready->notify_all();
    }
};

// Binds the binding to its live session id: set when none is bound yet,
// refused with a warning when another one is (nothing changes, nobody is
// woken). Then the resolution is complete, every recording waiting in
// `recording_ids` takes the id in the replay library (capture_library.hpp;
// one that fails is logged and the others go on), and every waiter is woken.
// An id that is blank after trimming is refused: waiters keep waiting.
// Holds the state lock throughout, the library lock under it per recording.
void bind_capture_session(const CaptureSessionBinding& binding, const std::string& live_session_id);

// The binding's live id as soon as it is there; nothing as soon as the
// binding is settled without one, when `timeout` has passed on `clock`
// (whose timer runs as a task on `runtime`), or at a stop of `stop`.
std::optional<std::string> await_capture_binding_with_timeout(const CaptureSessionBinding& binding,
                                                              std::chrono::nanoseconds timeout, Clock& clock,
                                                              Runtime& runtime, std::stop_token stop = {});

}  // namespace brindlex::capture
