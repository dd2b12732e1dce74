#include "session/uploads_in_flight.hpp"

#include <map>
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

}  // namespace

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
