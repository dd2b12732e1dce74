// The log clock: turns the local wall-clock time at the head of a combat-log
// line into Unix milliseconds. A written UTC offset is honoured; without one
// the machine's own offset (at the moment of reading) is assumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace brindlex::watcher {

// A seconds text with its UTC offset taken off.
struct SecondsAndOffset {
    std::string_view seconds;                    // the seconds text without the offset
    std::optional<std::int32_t> offset_minutes;  // minutes east of UTC; none when the text has no offset

    friend bool operator==(const SecondsAndOffset&, const SecondsAndOffset&) = default;
};

// Splits a seconds text ("33.512-4", "33.512+05:30", "33.5122", "33.5") into
// the seconds and the offset. None when a signed offset is malformed.
std::optional<SecondsAndOffset> parse_seconds_and_offset(std::string_view text) noexcept;

// Reads line times against a wall clock. Keeps the machine's UTC offset for
// at most one second of that clock, so that a log of millions of lines does
// not ask the C library for every line. Safe to use from any thread.
class LogClock {
public:
    explicit LogClock(const Clock& clock = system_clock()) noexcept : clock_(&clock) {}
    LogClock(const LogClock& other) noexcept
        : clock_(other.clock_), cached_offset_(other.cached_offset_.load(std::memory_order_relaxed)) {}
    LogClock& operator=(const LogClock& other) noexcept {
        clock_ = other.clock_;
        cached_offset_.store(other.cached_offset_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    const Clock& clock() const noexcept { return *clock_; }

    // The machine's UTC offset in whole minutes (truncated toward zero) at
    // the clock's current time, from the local time zone (TZ honoured).
    std::int32_t machine_utc_offset_minutes() const;

    // Unix milliseconds of a line; none when its head cannot be read.
    std::optional<std::int64_t> line_utc_ms(std::string_view line) const;
    // The same of a line's head (the text before its separator), for a
    // caller that has found the separator already.
    std::optional<std::int64_t> head_utc_ms(std::string_view head) const;

    // The line's instant (or the current time when it has none), raised to
    // at least previous + 1.
    std::int64_t line_time_ms_at_least(std::string_view line, std::int64_t previous) const;

private:
    // head_utc_ms of a head that the thread's last plain head (kept with its
    // instant) holds but for its milliseconds; none when it does not.
    std::optional<std::int64_t> kept_head_utc_ms(std::string_view head) const;
    // head_utc_ms of every other head.
    std::optional<std::int64_t> read_head_utc_ms(std::string_view head) const;
    std::int32_t offset_at(std::int64_t now_ms) const;
    // Days since 1970-01-01 of a date; none when it does not exist.
    std::optional<std::int64_t> days_of(std::int64_t year, std::uint32_t month, std::uint32_t day) const;
    // The calendar year (UTC) of an instant.
    std::int64_t year_at(std::int64_t unix_ms) const;

    const Clock* clock_;
    // The second of the clock the offset was read at (high 48 bits) and the
    // offset in minutes (low 16 bits); kEmpty when nothing is cached.
    mutable std::atomic<std::uint64_t> cached_offset_{kEmpty};
    // The last dates read (year, month and day in the high 32 bits) and
    // their days (low 32 bits), one for an even year and one for an odd: the
    // lines of a log come a day at a time, and a line without its year may
    // be tried in this year and the one before.
    mutable std::atomic<std::uint64_t> cached_days_[2] = {kEmpty, kEmpty};
    // The day (high bits) and the year (low 16 bits) of the last year_at.
    mutable std::atomic<std::uint64_t> cached_year_{kEmpty};

    static constexpr std::uint64_t kEmpty = std::uint64_t{1} << 63;
};

// The log clock on the system clock, for the whole process.
const LogClock& system_log_clock();

std::optional<std::int64_t> log_line_utc_ms(std::string_view line, const LogClock& clock = system_log_clock());
std::int64_t line_time_ms_at_least(std::string_view line, std::int64_t previous,
                                   const LogClock& clock = system_log_clock());

// The same on any wall clock. Apart from the system clock (which shares the
// process-wide cache) these ask the C library for the machine's offset on
// every call that needs it: loops over many lines keep a LogClock.
std::optional<std::int64_t> log_line_utc_ms(std::string_view line, const Clock& clock);
std::int64_t line_time_ms_at_least(std::string_view line, std::int64_t previous, const Clock& clock);

}  // namespace brindlex::watcher
