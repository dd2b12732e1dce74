#include "watcher/logs/log_clock.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <limits>

#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Hours and optional minutes of an offset text ("4", "05:30"); none when
// malformed or out of range.
std::optional<std::int32_t> read_offset_minutes(std::string_view text, std::int32_t max_hours) noexcept {
    const std::size_t colon = detail::find_short(text, ':');
    const auto hours = parse_integer<std::int32_t>(text.substr(0, colon));
    if (!hours || *hours < 0 || *hours > max_hours) return std::nullopt;
    std::int32_t minutes = 0;
    if (colon != std::string_view::npos) {
        const std::string_view rest = text.substr(colon + 1);
        if (detail::find_short(rest, ':') != std::string_view::npos) return std::nullopt;  // no third piece
        const auto parsed = parse_integer<std::int32_t>(rest);
        if (!parsed || *parsed < 0 || *parsed > 59) return std::nullopt;
        minutes = *parsed;
    }
    return *hours * 60 + minutes;
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The machine's UTC offset at a Unix second, asked of the C library.
std::int32_t query_local_offset_minutes(std::int64_t unix_second) {
    // tzset makes a change of TZ since the last call count (localtime_r
    // alone reads TZ only once per process).
    ::tzset();
    const auto t = static_cast<std::time_t>(unix_second);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b) < 0) --q;
    return q;
}

// Seconds, milliseconds and offset of a seconds text.
struct SecondsParts {
    std::uint32_t seconds = 0;
    std::uint32_t millis = 0;
    std::optional<std::int32_t> offset_minutes;
};

// Seconds as the game writes them: "SS.mmm", alone or with a signed offset
// of one or two digits of hours ("33.512-4", "33.512+10"). These read the
// same by the general rules (parse_seconds_and_offset, then
// read_seconds_and_millis), which take every other form.
std::optional<SecondsParts> read_plain_seconds(std::string_view text) noexcept {
    const auto digit = [&](std::size_t i) { return is_ascii_digit(text[i]); };
    if (text.size() < 6 || !digit(0) || !digit(1) || text[2] != '.' || !digit(3) || !digit(4) || !digit(5)) {
        return std::nullopt;
    }
    const auto value = [&](std::size_t i) { return static_cast<std::uint32_t>(text[i] - '0'); };
    SecondsParts parts{value(0) * 10 + value(1), value(3) * 100 + value(4) * 10 + value(5), std::nullopt};
    if (text.size() == 6) return parts;
    const char sign = text[6];
    if ((sign != '-' && sign != '+') || text.size() > 9 || text.size() < 8 || !digit(7)) return std::nullopt;
    std::int32_t hours = static_cast<std::int32_t>(value(7));
    if (text.size() == 9) {
        if (!digit(8)) return std::nullopt;
        hours = hours * 10 + static_cast<std::int32_t>(value(8));
    }
    if (hours > 23) return std::nullopt;
    parts.offset_minutes = sign == '-' ? -hours * 60 : hours * 60;
    return parts;
}

// The same by the general rules; none when malformed.
std::optional<SecondsParts> read_seconds_parts(std::string_view text) noexcept {
    if (auto plain = read_plain_seconds(text)) return plain;
    const auto split = parse_seconds_and_offset(text);
    if (!split) return std::nullopt;
    const auto parts = detail::read_seconds_and_millis(split->seconds);
    if (!parts) return std::nullopt;
    return SecondsParts{parts->first, parts->second, split->offset_minutes};
}

// The head and the seconds of a line.
struct LineTimeParts {
    detail::LineHead head;
    SecondsParts seconds;
};

// Whether the `n` bytes at `a` and at `b` are the same (a head's few dozen
// bytes: eight at a time, inline).
inline bool log_clock_same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (word(a + i) != word(b + i)) return false;
        }
        return word(a + n - 8) == word(b + n - 8);  // the last eight, overlapping
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The last plain head read on this thread (see line_time_parts), and the
// instant it stands for with its milliseconds at 0 (see LogClock::head_utc_ms).
struct PlainHeadMemo {
    std::array<char, 48> bytes{};
    std::size_t size = 0;         // 0: none yet
    std::size_t seconds_at = 0;   // where the seconds begin ("SS.mmm...")
    LineTimeParts parts;
    // The instants of the head at millisecond 0, one for an even year and
    // one for an odd (a line without its year may be read in this year and
    // the one before): each in `year` with `offset`, when `has`; they lie
    // well within the 64-bit range.
    struct Instant {
        bool has = false;
        std::int64_t year = 0;
        std::int32_t offset = 0;
        std::int64_t ms = 0;
    };
    std::array<Instant, 2> instants{};
};
thread_local PlainHeadMemo log_clock_head_memo;

// The head and seconds of a line's head (the text before its separator), as
// read_head and read_seconds_parts read them. The lines a log writes within
// one second share their heads but for the three digits of milliseconds: a
// plain head (read_plain_line_head and read_plain_seconds) is kept per
// thread, and a head that differs from it only in those digits takes its
// reading with the new digits. `in_memo` tells whether the memo holds the
// head now (but for its milliseconds).
std::optional<LineTimeParts> line_time_parts(std::string_view head, bool& in_memo) noexcept {
    PlainHeadMemo& memo = log_clock_head_memo;
    in_memo = false;
    if (memo.size != 0 && memo.size == head.size()) {
        const std::size_t millis_at = memo.seconds_at + 3;
        const char* const bytes = head.data();
        if (std::memcmp(bytes, memo.bytes.data(), millis_at) == 0 && is_ascii_digit(bytes[millis_at]) &&
            is_ascii_digit(bytes[millis_at + 1]) && is_ascii_digit(bytes[millis_at + 2]) &&
            std::memcmp(bytes + millis_at + 3, memo.bytes.data() + millis_at + 3, head.size() - millis_at - 3) == 0) {
            LineTimeParts parts = memo.parts;
            parts.head.seconds = head.substr(memo.seconds_at);
            parts.seconds.millis = static_cast<std::uint32_t>(bytes[millis_at] - '0') * 100 +
                                   static_cast<std::uint32_t>(bytes[millis_at + 1] - '0') * 10 +
                                   static_cast<std::uint32_t>(bytes[millis_at + 2] - '0');
            in_memo = true;
            return parts;
        }
    }

    if (const auto plain = detail::read_plain_line_head(head)) {
        if (const auto seconds = read_plain_seconds(plain->seconds)) {
            const LineTimeParts parts{*plain, *seconds};
            if (head.size() <= memo.bytes.size()) {
                std::memcpy(memo.bytes.data(), head.data(), head.size());
                memo.size = head.size();
                memo.seconds_at = head.size() - plain->seconds.size();
                memo.parts = parts;
                memo.instants = {};
                in_memo = true;
            }
            return parts;
        }
    }
    const auto general = detail::read_head(head);
    if (!general) return std::nullopt;
    const auto seconds = read_seconds_parts(general->seconds);
    if (!seconds) return std::nullopt;
    return LineTimeParts{*general, *seconds};
}

}  // namespace

std::optional<SecondsAndOffset> parse_seconds_and_offset(std::string_view text) noexcept {
    // A signed offset: after the last "-", or without any "-" the last "+",
    // unless that sign is the first character.
    bool negative = true;
    std::size_t sign = text.rfind('-');
    if (sign == std::string_view::npos) {
        negative = false;
        sign = text.rfind('+');
    }
    if (sign != std::string_view::npos && sign != 0) {
        const auto minutes = read_offset_minutes(text.substr(sign + 1), 23);
        if (!minutes) return std::nullopt;
        return SecondsAndOffset{text.substr(0, sign), negative ? -*minutes : *minutes};
    }

    // An offset written without a sign right after a three-digit fraction
    // ("33.5122" is 33.512 at +2).
    const std::size_t dot = detail::find_short(text, '.');
    if (dot != std::string_view::npos && text.size() > dot + 4 && is_ascii_digit(text[dot + 1]) &&
        is_ascii_digit(text[dot + 2]) && is_ascii_digit(text[dot + 3])) {
        if (const auto minutes = read_offset_minutes(text.substr(dot + 4), 14)) {
            return SecondsAndOffset{text.substr(0, dot + 4), *minutes};
        }
    }
    return SecondsAndOffset{text, std::nullopt};
}

std::int32_t LogClock::machine_utc_offset_minutes() const { return offset_at(clock_->unix_ms()); }

std::int32_t LogClock::offset_at(std::int64_t now_ms) const {
    const std::int64_t second = floor_div(now_ms, 1000);
    constexpr std::int64_t kLimit = std::int64_t{1} << 47;  // what the packed form holds
    const bool cacheable = second > -kLimit && second < kLimit;
    if (cacheable) {
        const std::uint64_t packed = cached_offset_.load(std::memory_order_relaxed);
        if (packed != kEmpty && (static_cast<std::int64_t>(packed) >> 16) == second) {
            return static_cast<std::int16_t>(packed & 0xFFFF);
        }
    }
    const std::int32_t offset = query_local_offset_minutes(second);
    if (cacheable && offset >= std::numeric_limits<std::int16_t>::min() &&
        offset <= std::numeric_limits<std::int16_t>::max()) {
        const std::uint64_t packed =
            (static_cast<std::uint64_t>(second) << 16) | static_cast<std::uint16_t>(static_cast<std::int16_t>(offset));
        cached_offset_.store(packed, std::memory_order_relaxed);
    }
    return offset;
}

std::optional<std::int64_t> LogClock::days_of(std::int64_t year, std::uint32_t month, std::uint32_t day) const {
    // Cached for years 0 to 65535 and real dates: the key (16 bits of year, 4
    // of month, 5 of day) and the days (which then fit in 32 bits) in one word.
    const bool cacheable = year >= 0 && year <= 0xFFFF && month <= 12 && day <= 31;
    const std::uint64_t key = (static_cast<std::uint64_t>(year) << 9) | (std::uint64_t{month} << 5) | day;
    std::atomic<std::uint64_t>& slot = cached_days_[year & 1];
    if (cacheable) {
        const std::uint64_t packed = slot.load(std::memory_order_relaxed);
        if (packed != kEmpty && (packed >> 32) == key) {
            return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(packed)));
        }
    }
    const auto days = detail::days_from_civil(year, month, day);
    if (days && cacheable) {
        slot.store((key << 32) | static_cast<std::uint32_t>(static_cast<std::int32_t>(*days)), std::memory_order_relaxed);
    }
    return days;
}

std::int64_t LogClock::year_at(std::int64_t unix_ms) const {
    // Cached by day, for the years 0 to 65535.
    const std::int64_t day = floor_div(unix_ms, detail::kDayMs);
    const bool cacheable = day >= 0 && day < (std::int64_t{1} << 40);
    if (cacheable) {
        const std::uint64_t packed = cached_year_.load(std::memory_order_relaxed);
        if (packed != kEmpty && static_cast<std::int64_t>(packed >> 16) == day) {
            return static_cast<std::int64_t>(packed & 0xFFFF);
        }
    }
    const std::int64_t year = detail::utc_year_of(unix_ms);
    if (cacheable && year >= 0 && year <= 0xFFFF) {
        cached_year_.store((static_cast<std::uint64_t>(day) << 16) | static_cast<std::uint64_t>(year),
                           std::memory_order_relaxed);
    }
    return year;
}

std::optional<std::int64_t> LogClock::line_utc_ms(std::string_view line) const {
    const std::size_t separator = find_line_separator(line);
    if (separator == std::string_view::npos) return std::nullopt;
    return head_utc_ms(line.substr(0, separator));
}

std::optional<std::int64_t> LogClock::head_utc_ms(std::string_view head_text) const {
    // The line of a second already read: the kept instant of its head plus
    // its milliseconds, in the year and offset it is read in now.
    if (const std::optional<std::int64_t> kept = kept_head_utc_ms(head_text)) return kept;
    return read_head_utc_ms(head_text);
}

// (Kept out of head_utc_ms, whose lines mostly take the kept instant.)
__attribute__((noinline)) std::optional<std::int64_t> LogClock::read_head_utc_ms(std::string_view head_text) const {
    bool in_memo = false;
    const auto time = line_time_parts(head_text, in_memo);
    if (!time) return std::nullopt;
    const detail::LineHead* const head = &time->head;
    const SecondsParts* const parts = &time->seconds;

    // The clock is read only when the line lacks its year or its offset.
    std::optional<std::int64_t> now;
    const auto now_ms = [&] {
        if (!now) now = clock_->unix_ms();
        return *now;
    };

    const std::int64_t year = head->year ? *head->year : year_at(now_ms());
    const std::int32_t offset = parts->offset_minutes ? *parts->offset_minutes : offset_at(now_ms());

    // The instant at millisecond `millis` in year `y`; none when the date
    // or time does not exist or the value does not fit.
    const auto instant_at = [&](std::int64_t y, std::uint32_t millis) -> std::optional<std::int64_t> {
        const auto days = days_of(y, head->month, head->day);
        if (!days) return std::nullopt;
        const auto local = detail::wall_ms_on_day(*days, *head, parts->seconds, millis);
        if (!local) return std::nullopt;
        std::int64_t result = 0;
        if (__builtin_sub_overflow(*local, std::int64_t{offset} * 60'000, &result)) return std::nullopt;
        return result;
    };
    // A line of the same second as the memo's head (the same head but for
    // its milliseconds), in the same year and offset, is the memo's instant
    // plus its milliseconds: the same value by the same rule.
    PlainHeadMemo& memo = log_clock_head_memo;
    const auto instant = [&](std::int64_t y) -> std::optional<std::int64_t> {
        if (!in_memo) return instant_at(y, parts->millis);
        PlainHeadMemo::Instant& kept = memo.instants[static_cast<std::size_t>(y & 1)];
        if (!kept.has || kept.year != y || kept.offset != offset) {
            const auto second = instant_at(y, 0);
            constexpr std::int64_t kFar = std::int64_t{1} << 62;  // far from the limits, so adding ms cannot overflow
            kept.has = second && *second > -kFar && *second < kFar;
            if (!kept.has) return instant_at(y, parts->millis);
            kept.year = y;
            kept.offset = offset;
            kept.ms = *second;
        }
        return kept.ms + parts->millis;
    };

    const auto result = instant(year);
    if (!result || head->year) return result;
    // Without a year the line belongs to this year, unless that puts it more
    // than a day ahead of now: a "12/31" line read on January 1 was written
    // in the year before.
    if (now_ms() <= kInt64Max - detail::kDayMs && *result > now_ms() + detail::kDayMs) return instant(year - 1);
    return result;
}

std::int64_t LogClock::line_time_ms_at_least(std::string_view line, std::int64_t previous) const {
    const std::int64_t floor = previous == kInt64Max ? kInt64Max : previous + 1;
    const auto own = line_utc_ms(line);
    const std::int64_t t = own ? *own : clock_->unix_ms();
    return t > floor ? t : floor;
}

std::optional<std::int64_t> LogClock::kept_head_utc_ms(std::string_view head) const {
    const PlainHeadMemo& memo = log_clock_head_memo;
    if (memo.size == 0 || memo.size != head.size()) return std::nullopt;
    const std::size_t millis_at = memo.seconds_at + 3;
    const char* const bytes = head.data();
    if (!log_clock_same_bytes(bytes, memo.bytes.data(), millis_at) || !is_ascii_digit(bytes[millis_at]) ||
        !is_ascii_digit(bytes[millis_at + 1]) || !is_ascii_digit(bytes[millis_at + 2]) ||
        !log_clock_same_bytes(bytes + millis_at + 3, memo.bytes.data() + millis_at + 3, head.size() - millis_at - 3)) {
        return std::nullopt;
    }
    const std::int64_t millis = (bytes[millis_at] - '0') * 100 + (bytes[millis_at + 1] - '0') * 10 + (bytes[millis_at + 2] - '0');
    const std::optional<std::int32_t>& written_year = memo.parts.head.year;
    const std::optional<std::int32_t>& written_offset = memo.parts.seconds.offset_minutes;
    // The clock is read only when the line lacks its year or its offset.
    const std::int64_t now = written_year && written_offset ? 0 : clock_->unix_ms();
    std::int64_t year = written_year ? *written_year : year_at(now);
    const std::int32_t offset = written_offset ? *written_offset : offset_at(now);
    const PlainHeadMemo::Instant* instant = &memo.instants[static_cast<std::size_t>(year & 1)];
    if (!instant->has || instant->year != year || instant->offset != offset) return std::nullopt;
    const std::int64_t result = instant->ms + millis;
    if (written_year || now > kInt64Max - detail::kDayMs || result <= now + detail::kDayMs) return result;
    // More than a day ahead of now: the year before (see read_head_utc_ms).
    --year;
    instant = &memo.instants[static_cast<std::size_t>(year & 1)];
    if (!instant->has || instant->year != year || instant->offset != offset) return std::nullopt;
    return instant->ms + millis;
}

const LogClock& system_log_clock() {
    static const LogClock clock{system_clock()};
    return clock;
}

std::optional<std::int64_t> log_line_utc_ms(std::string_view line, const LogClock& clock) {
    return clock.line_utc_ms(line);
}

std::int64_t line_time_ms_at_least(std::string_view line, std::int64_t previous, const LogClock& clock) {
    return clock.line_time_ms_at_least(line, previous);
}

std::optional<std::int64_t> log_line_utc_ms(std::string_view line, const Clock& clock) {
    if (&clock == &system_clock()) return system_log_clock().line_utc_ms(line);
    return LogClock{clock}.line_utc_ms(line);
}

std::int64_t line_time_ms_at_least(std::string_view line, std::int64_t previous, const Clock& clock) {
    if (&clock == &system_clock()) return system_log_clock().line_time_ms_at_least(line, previous);
    return LogClock{clock}.line_time_ms_at_least(line, previous);
}

}  // namespace brindlex::watcher
