/*
 * Serves one cached token from a locked slot and refetches on expiry or force, holding the lock
 * throughout the fetch.
 */
#include "forever_live/token.hpp"

#include <algorithm>

#include "forever_live/saturating.hpp"

namespace brindlex::forever_live {

std::optional<std::string> ForeverTokenCache::get(bool force) {
    auto slot = slot_.lock();
    const bool expired = clock_.elapsed() >= slot->expiry;
    const bool fetch = !slot->fetched || (force && slot->token) || expired;
    if (!fetch) return slot->token;

    TokenFetch answer = provider_->fetch();
    const auto now = clock_.elapsed();
    const auto duration = std::max(answer.duration, std::chrono::seconds{0});
    // A token valid for 3600 s is held 3480 s, one valid for 100 s is held 30 s; without a token
    // the stated wait applies unchanged.
    const auto hold = answer.token ? std::max(duration - kTokenMargin, kMinTokenHold) : duration;
    slot->expiry = saturating_add(now, saturating_nanos(hold));
    slot->fetched = true;
    slot->token = std::move(answer.token);
    return slot->token;
}

}  // namespace brindlex::forever_live
