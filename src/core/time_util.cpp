/*
 * Turns wall-clock times into UTC texts and Unix milliseconds, and reads RFC 3339 texts back into
 * instants. The formatters that take a time go through one split into civil fields, which starts
 * from the floored millisecond count, so they agree on rounding. Parsing walks a small cursor once
 * from left to right and checks the shape first; calendar and clock ranges are tested only after
 * the whole text has been consumed. Nothing here keeps state between calls.
 */
#include "core/time_util.hpp"

#include <chrono>

#include <fmt/format.h>

namespace brindlex {
namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day;
    int hour, minute, second;
    std::int64_t ms;
};

Civil split(WallTime time) {
    const auto ms_total = to_unix_ms(time);
    // Flooring to the day, not truncating, keeps the time of day from 0 to 86,399,999 ms before
    // 1970 too: -1 ms falls on 1969-12-31 with 86,399,999 ms left, which gives 23:59:59.999.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds{ms_total}));
    const year_month_day ymd{day};
    const auto in_day = milliseconds{ms_total} - duration_cast<milliseconds>(day.time_since_epoch());
    const auto ms_of_day = in_day.count();
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<int>(ms_of_day / 3'600'000),
                 static_cast<int>(ms_of_day / 60'000 % 60),
                 static_cast<int>(ms_of_day / 1000 % 60),
                 ms_of_day % 1000};
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Takes exactly `count` digits. On failure `out` is untouched, but the cursor stays where it
    // stopped, so the caller has to give up and not try another form.
    bool digits(int count, int& out) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
            value = value * 10 + (text_[pos_++] - '0');
        }
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Has no bounds check of its own: call it only after at_end() was false.
    void skip() { ++pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::int64_t to_unix_ms(WallTime time) {
    // A plain duration_cast would round towards zero and put times just before 1970 in the wrong
    // millisecond; half a millisecond before the epoch has to give -1.
    return floor<milliseconds>(time.time_since_epoch()).count();
}

WallTime from_unix_ms(std::int64_t ms) { return WallTime{duration_cast<WallTime::duration>(milliseconds{ms})}; }

std::string format_rfc3339(WallTime time) {
    const Civil c = split(time);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_rfc3339_millis(WallTime time) {
    const Civil c = split(time);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.ms);
}

std::string format_utc_compact(WallTime time) {
    const Civil c = split(time);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<std::string> format_minutes_seconds(std::int64_t duration_ms) {
    if (duration_ms <= 0) return std::nullopt;
    const std::int64_t seconds = duration_ms / 1000;
    // Minutes are not carried into hours, so 3,600,000 ms gives "60:00"; 999 ms gives "0:00".
    return fmt::format("{}:{:02}", duration_ms / 60'000, seconds % 60);
}

Result<Rfc3339Time> parse_rfc3339(std::string_view text) {
    auto invalid = [&] { return failf("invalid RFC 3339 date-time: \"{}\"", text); };
    Reader r(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!r.digits(4, y) || !r.literal('-') || !r.digits(2, mo) || !r.literal('-') || !r.digits(2, d)) {
        return invalid();
    }
    if (!(r.literal('T') || r.literal('t') || r.literal(' '))) return invalid();
    if (!r.digits(2, h) || !r.literal(':') || !r.digits(2, mi) || !r.literal(':') || !r.digits(2, s)) {
        return invalid();
    }
    std::uint32_t nanos = 0;
    if (r.literal('.')) {
        int count = 0;
        while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
            // Digits past the ninth are counted and skipped but not added, which also keeps
            // `nanos` below 1,000,000,000.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
            ++count;
            r.skip();
        }
        if (count == 0) return invalid();
        // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
        // eight times and becomes 500,000,000.
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    int offset_seconds = 0;
    if (!(r.literal('Z') || r.literal('z'))) {
        int sign = 0;
        if (r.literal('+')) {
            sign = 1;
        } else if (r.literal('-')) {
            sign = -1;
        } else {
            return invalid();
        }
        int oh = 0, om = 0;
        if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59) return invalid();
        offset_seconds = sign * (oh * 3600 + om * 60);
    }
    if (!r.at_end()) return invalid();

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the month does not have, such as February 30. Second 60 passes here and is
    // folded below.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return invalid();
    const bool leap = s == 60;
    if (leap) {
        s = 59;
        // The extra second goes into `nanos`, so 23:59:60.5 becomes second 59 with 1,500,000,000
        // and sorts after 23:59:59.9. The largest value, 1,999,999,999, still fits 32 bits.
        nanos += 1'000'000'000;
    }
    const std::int64_t day_seconds = sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400};
    // The offset is subtracted because local time is UTC plus offset: 20:04:05+02:00 is 18:04:05Z.
    return Rfc3339Time{day_seconds + h * 3600 + mi * 60 + s - offset_seconds, nanos};
}

Result<std::int64_t> parse_rfc3339_unix_ms(std::string_view text) {
    BRX_TRY_ASSIGN(auto t, parse_rfc3339(text));
    return t.unix_ms();
}

}  // namespace brindlex
