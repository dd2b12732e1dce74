#include "session/uploads_in_flight.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "capture/inflight_upload.hpp"
#include "core/sync.hpp"

namespace brindlex::session {
namespace {

Mutex<std::set<std::string>>& claimed() {
    static auto* set = new Mutex<std::set<std::string>>();
    return *set;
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
    s.changed.wait(lock, stop, [&] { return s.count == 0; });
}

UploadClaim::~UploadClaim() {
    if (id_) claimed().lock()->erase(*id_);
}

UploadClaim& UploadClaim::operator=(UploadClaim&& other) noexcept {
    if (this != &other) {
        if (id_) claimed().lock()->erase(*id_);
        id_ = std::exchange(other.id_, std::nullopt);
    }
    return *this;
}

std::optional<UploadClaim> claim_upload(const std::string& id) {
    if (!claimed().lock()->insert(id).second) return std::nullopt;
    return UploadClaim(id);
}

bool upload_claimed(const std::string& id) { return claimed().lock()->contains(id); }

void remember_session_binding(const std::string& live_session_id, const capture::CaptureSessionBinding& binding) {
    bindings().lock()->insert_or_assign(live_session_id, binding);
}

void await_session_uploads(const std::string& live_session_id, std::stop_token stop) {
    std::optional<capture::CaptureSessionBinding> binding;
    {
        auto map = bindings().lock();
        if (auto it = map->find(live_session_id); it != map->end()) binding = it->second;
    }
    if (binding) capture::await_notify_signal(*binding, std::move(stop));
}

}  // namespace brindlex::session
