/*
 * Keeps four process-wide records: the ids of logs being uploaded, the number of stores under way,
 * the number of holds on new uploads, and the bindings of live sessions. The first three are
 * driven by move-only guards that enter on creation and leave on destruction, so early returns and
 * exceptions undo them too. Leaving wakes the waiters, which check their condition again under the
 * same lock. The hold is only a flag to ask about: claim_upload does not look at it, so a pass
 * must check new_uploads_held itself.
 */
#include "session/uploads_in_flight.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "capture/inflight_upload.hpp"
#include "core/sync.hpp"

namespace brindlex::session {
namespace {

// The ids being uploaded, and their wake-up. A plain lock, never held while
// anything else is taken.
struct ClaimedIds {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::set<std::string> ids;
};

// Allocated once and never freed, so a claim dropped by a worker during process exit still finds a
// live mutex and set.
ClaimedIds& claimed() {
    static auto* ids = new ClaimedIds();
    return *ids;
}

void release_claim(const std::string& id) {
    ClaimedIds& c = claimed();
    {
        std::lock_guard lock(c.mutex);
        c.ids.erase(id);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    c.changed.notify_all();
}

std::atomic<int>& uploads_held() {
    static std::atomic<int> held{0};
    return held;
}

Mutex<std::map<std::string, capture::CaptureSessionBinding>>& bindings() {
    static auto* map = new Mutex<std::map<std::string, capture::CaptureSessionBinding>>();
    return *map;
}

// The number of stores under way, and its wake-up. A plain lock: it is taken
// under the session state (when a session leaves the watcher) and never
// held while anything else is taken.
struct StoresUnderWay {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::size_t count = 0;
};

StoresUnderWay& stores() {
    static auto* counted = new StoresUnderWay();
    return *counted;
}

void end_store() {
    StoresUnderWay& s = stores();
    {
        std::lock_guard lock(s.mutex);
        --s.count;
    }
    s.changed.notify_all();
}

}  // namespace

StoreUnderWay begin_store_under_way() {
    StoresUnderWay& s = stores();
    std::lock_guard lock(s.mutex);
    ++s.count;
    return StoreUnderWay();
}

StoreUnderWay& StoreUnderWay::operator=(StoreUnderWay&& other) noexcept {
    if (this != &other) {
        // The guard's own store ends before the other's is taken over. The exchange leaves the
        // source uncounted, so one begin is matched by exactly one end.
        if (counted_) end_store();
        counted_ = std::exchange(other.counted_, false);
    }
    return *this;
}

StoreUnderWay::~StoreUnderWay() {
    if (counted_) end_store();
}

bool stores_under_way() {
    StoresUnderWay& s = stores();
    std::lock_guard lock(s.mutex);
    return s.count > 0;
}

void await_stores_under_way(std::stop_token stop) {
    StoresUnderWay& s = stores();
    std::unique_lock lock(s.mutex);
    // A stop also ends this wait while the count is above zero, and the result is not reported; a
    // caller that must know asks stores_under_way afterwards.
    s.changed.wait(lock, stop, [&] { return s.count == 0; });
}

UploadClaim::~UploadClaim() {
    if (id_) release_claim(*id_);
}

UploadClaim& UploadClaim::operator=(UploadClaim&& other) noexcept {
    if (this != &other) {
        if (id_) release_claim(*id_);
        id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
}

std::optional<UploadClaim> claim_upload(const std::string& id) {
    ClaimedIds& c = claimed();
    std::lock_guard lock(c.mutex);
    // Test and entry are one step under the lock, so of two threads that claim the same id just
    // one gets a claim.
    if (!c.ids.insert(id).second) return std::nullopt;
    return UploadClaim(id);
}

bool upload_claimed(const std::string& id) {
    ClaimedIds& c = claimed();
    std::lock_guard lock(c.mutex);
    return c.ids.contains(id);
}

bool uploads_under_way() {
    ClaimedIds& c = claimed();
    std::lock_guard lock(c.mutex);
    return !c.ids.empty();
}

void await_uploads_under_way(std::stop_token stop) {
    ClaimedIds& c = claimed();
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, stop, [&] { return c.ids.empty(); });
}

NewUploadsHeld::NewUploadsHeld() { uploads_held().fetch_add(1); }

NewUploadsHeld::~NewUploadsHeld() {
    if (held_) uploads_held().fetch_sub(1);
}

bool new_uploads_held() { return uploads_held().load() > 0; }

void remember_session_binding(const std::string& live_session_id, const capture::CaptureSessionBinding& binding) {
    bindings().lock()->insert_or_assign(live_session_id, binding);
}

void await_session_uploads(const std::string& live_session_id, std::stop_token stop) {
    std::optional<capture::CaptureSessionBinding> binding;
    {
        // The binding is copied out and the map unlocked before the wait, which would otherwise
        // block remember_session_binding for as long as the uploads take.
        auto map = bindings().lock();
        if (auto it = map->find(live_session_id); it != map->end()) binding = it->second;
    }
    if (binding) capture::await_notify_signal(*binding, std::move(stop));
}

}  // namespace brindlex::session
