// The live access token: the live pull service does not accept the main
// sign-in token, so a short-lived live token is fetched with it (by the
// provider the start installs), held until 120 s before it expires, and not
// asked for again during the wait that follows a failed fetch.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/sync.hpp"

namespace brindlex::forever_live {

// One fetch's answer: a token with its validity as the service stated it,
// or no token with the wait before the next fetch may be tried.
struct TokenFetch {
    std::optional<std::string> token;
    std::chrono::seconds duration{0};
};

class ForeverTokenProvider {
public:
    virtual ~ForeverTokenProvider() = default;
    virtual TokenFetch fetch() = 0;
};

// The time since the live start; never goes backwards.
class MonotonicClock {
public:
    explicit MonotonicClock(const Clock& clock) : clock_(&clock), start_(clock.mono()) {}
    std::chrono::nanoseconds elapsed() const {
        const auto since = clock_->mono() - start_;
        return since.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(since)
                                 : std::chrono::nanoseconds{0};
    }

private:
    const Clock* clock_;
    MonoTime start_;
};

// A token is held for its validity less 120 s, but at least 30 s.
inline constexpr std::chrono::seconds kTokenMargin{120};
inline constexpr std::chrono::seconds kMinTokenHold{30};

class ForeverTokenCache {
public:
    ForeverTokenCache(std::shared_ptr<ForeverTokenProvider> provider, MonotonicClock clock)
        : provider_(std::move(provider)), clock_(clock) {}

    // The held token, fetched first when none was ever fetched, when it has
    // expired, or (with `force`) when one is held. During the wait after a
    // failed fetch: no token and no fetch, whatever `force` says. Callers
    // wait for a fetch that is running.
    std::optional<std::string> get(bool force);

private:
    struct Slot {
        bool fetched = false;
        std::optional<std::string> token;
        std::chrono::nanoseconds expiry{0};  // on `clock_`
    };

    std::shared_ptr<ForeverTokenProvider> provider_;
    MonotonicClock clock_;
    Mutex<Slot> slot_;
};

}  // namespace brindlex::forever_live
