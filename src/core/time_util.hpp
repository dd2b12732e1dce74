// UTC time texts and Unix milliseconds.
//
//   format_rfc3339(t)        "2025-06-01T18:04:05Z"
//   format_rfc3339_millis(t) "2025-06-01T18:04:05.123Z"
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace brindlex {

// UTC to the second (the fraction is dropped), suffix "Z".
std::string format_rfc3339(WallTime time);
// UTC to the millisecond (the rest is dropped), suffix "Z".
std::string format_rfc3339_millis(WallTime time);

// UTC to the second as "%Y%m%d_%H%M%S" ("20250102_030405"), for object names.
std::string format_utc_compact(WallTime time);

// A duration as whole minutes, a colon and the remaining whole seconds in two
// digits ("1:05" for 65,000 ms); nothing for 0 or less.
std::optional<std::string> format_minutes_seconds(std::int64_t duration_ms);

// Whole milliseconds since the Unix epoch (rounded down, also before 1970).
std::int64_t to_unix_ms(WallTime time);
WallTime from_unix_ms(std::int64_t ms);

// An instant read from an RFC 3339 text, exact to the nanosecond. A leap
// second (:60) keeps its place after :59 with `nanos` of one second or more.
struct Rfc3339Time {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanos = 0;

    // Milliseconds since the Unix epoch, rounded down.
    std::int64_t unix_ms() const { return unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000); }
    friend auto operator<=>(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// Reads "YYYY-MM-DD", then "T", "t" or a blank, then "hh:mm:ss" with an
// optional fraction (digits past the ninth are dropped), then "Z", "z" or a
// "+hh:mm"/"-hh:mm" offset. Anything else, also trailing text, is refused.
Result<Rfc3339Time> parse_rfc3339(std::string_view text);
// The same, as Unix milliseconds (rounded down).
Result<std::int64_t> parse_rfc3339_unix_ms(std::string_view text);

}  // namespace brindlex
