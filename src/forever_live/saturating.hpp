// Time sums that stop at the largest value instead of wrapping: service
// answers (token validity, waits) may carry any number.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace brindlex::forever_live {

// `seconds` in nanoseconds, held at the largest count that fits.
inline std::chrono::nanoseconds saturating_nanos(std::chrono::seconds seconds) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (seconds.count() >= kMaxSeconds) return std::chrono::nanoseconds::max();
    if (seconds.count() <= -kMaxSeconds) return std::chrono::nanoseconds::min();
    return seconds;
}

inline std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
        return b.count() > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
    }
    return std::chrono::nanoseconds{sum};
}

// A time point `by` later, held at the clock's largest time point.
template <typename TimePoint>
TimePoint saturating_later(TimePoint at, std::chrono::seconds by) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    const auto sum = saturating_add(since, saturating_nanos(by));
    return TimePoint{std::chrono::duration_cast<typename TimePoint::duration>(sum)};
}

}  // namespace brindlex::forever_live
