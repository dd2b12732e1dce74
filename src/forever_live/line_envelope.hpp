// The reading of one WoW Forever combat-log line for the pull cutter: the
// envelope (date, time, optional offset, two or more blanks, payload), the
// line's time in Unix milliseconds, the header line, and the five events the
// cutter looks at (ENCOUNTER_START, ENCOUNTER_END, ZONE_CHANGE, SPELL_SUMMON,
// SPELL_CAST_SUCCESS) with the fields it needs.
//
// Nothing here logs, throws or fails outward: a line that does not fit is
// Unparsed (with its time when the envelope fitted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace re2 {
class RE2;
}

namespace brindlex::forever_live {

// The patterns, built on first use and shared for the life of the process.
// They define the reading; the reading itself is done by hand with the same
// matching (match_envelope, matches_event_prefix, find_guid_token), which
// the tests and the fuzz target hold to the patterns.
const re2::RE2& envelope_regex();
const re2::RE2& event_prefix_regex();
const re2::RE2& guid_token_regex();

// The date and time written at the head of a line.
struct LineTime {
    std::optional<std::int64_t> year;
    int month = 1;
    int day_of_month = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    std::optional<std::int32_t> offset_minutes;

    friend bool operator==(const LineTime&, const LineTime&) = default;
};

// The envelope's groups on a line that matches `envelope_regex`: month,
// day, year, hour, minute, second, fraction, signed offset, offset minutes
// tail, payload. An absent group is none (told from an empty one).
struct EnvelopeGroups {
    std::string_view month, day;
    std::optional<std::string_view> year;
    std::string_view hour, minute, second, fraction;
    std::optional<std::string_view> signed_offset, offset_tail;
    std::string_view payload;
};
// None when the (decoded) line does not match the envelope. Read by hand,
// as the pattern reads it (the tests and the fuzz target hold the two to
// each other).
std::optional<EnvelopeGroups> match_envelope(std::string_view text);

// Whether a payload begins as `event_prefix_regex` asks: one of the five
// event names, white space, a comma. Read by hand, as the pattern reads it.
bool matches_event_prefix(std::string_view payload);

// The leftmost match of `guid_token_regex` in `text` that begins at `from`
// or after it (as the pattern takes it: the longest run of at most 120
// characters after the kind's "-"); none when there is none. Found by hand.
std::optional<std::string_view> find_guid_token(std::string_view text, std::size_t from);

enum class LineKind { Unparsed, Header, EncounterStart, EncounterEnd, ZoneChange, Summon, OwnerCast, TooLong };

// One line as read. Its texts are views into the line given to
// `classify_line` or into the scratch space passed with it, valid until
// either changes.
struct ParsedLine {
    LineKind kind = LineKind::Unparsed;
    std::optional<LineTime> time;  // present when the envelope fitted with valid values
    std::string_view payload;

    // EncounterStart (always present, may be empty) and EncounterEnd.
    std::optional<std::string_view> encounter_id;
    std::optional<std::int64_t> group_size;   // EncounterStart
    std::optional<std::int64_t> instance_id;  // EncounterStart, ZoneChange (at least 0)
    std::optional<std::int64_t> difficulty;   // ZoneChange (at least 0)
    bool zone_both_read = false;              // ZoneChange: instance id and difficulty read
    bool summon_valid = false;                // Summon
    bool summon_group = false;                // Summon: the summoner belongs to the group
    std::string_view unit;                    // Summon (when valid): the summoned unit; OwnerCast: the caster
    bool header_valid = false;                // Header
};

// Reusable buffers of `classify_line`: a line that is not valid UTF-8 is
// decoded into `decoded`, and the payload's fields are split into `fields`.
struct LineScratch {
    std::string decoded;
    std::vector<std::string_view> fields;
};

// Reads one line as received (its newline included). `line_count` is the
// line's number since the cutter's last reset: a byte order mark is dropped
// from line 1 only.
ParsedLine classify_line(std::string_view line, std::uint64_t line_count, LineScratch& scratch);

// Lines longer than this many UTF-16 code units are TooLong.
inline constexpr std::size_t kMaxLineUtf16Units = 1'048'576;
// How many UTF-16 code units the UTF-8 text holds.
std::size_t utf16_length(std::string_view utf8);

// --- field readers

// Splits at commas outside double quotes and outside (), [] and {}. Inside
// quotes a backslash protects the next character and "" stands for one
// quote; a closing bracket must match the innermost open one. An unmatched
// bracket, an unclosed quote or more than 16,384 splitting commas give
// false (none). The fields keep their quotes.
bool split_fields(std::string_view text, std::vector<std::string_view>& out);
std::optional<std::vector<std::string_view>> split_fields(std::string_view text);
inline constexpr std::size_t kMaxSplittingCommas = 16'384;
// Trims white space (the envelope's white-space class) at both ends of each field.
void trim_fields(std::vector<std::string_view>& fields);
std::string_view trim_white_space(std::string_view text);
// An empty field and nil give none; otherwise one leading and one trailing
// double quote are removed, each when present.
std::optional<std::string_view> unquote_field(std::string_view field);
// After unquoting: an optional "-", then 1 to 16 digits after leading zeros,
// with a value of at most 2^53 - 1.
std::optional<std::int64_t> parse_safe_int(std::string_view field);
inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;
// After unquoting: "0x"/"0X" and 1 to 8 hexadecimal digits, or 1 to 10 decimal digits.
std::optional<std::uint64_t> parse_uint_field(std::string_view field);
// One of the unit GUID prefixes ("Player-", "Creature-", "Pet-", "Vehicle-",
// "GameObject-", "BattlePet-", "Corpse-", "00000000-"), then one or more
// of "-", digits and ASCII letters.
bool is_unit_guid(std::string_view text);
// True for none, for "0000000000000000" and for a unit GUID.
bool is_unit_guid_or_zero(std::optional<std::string_view> text);

// --- time

// Days from 1970-01-01 to the first day of the month (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, int month);
// The day number of a line's date: with a year, the days since 1970-01-01;
// without, the day of the year counted in a leap year (1 for January 1).
std::int64_t line_day_number(const LineTime& time);

// The local time zone of the lines that carry no offset, and the wall clock
// "now" the year rule reads.
class LocalZone {
public:
    virtual ~LocalZone() = default;
    // The zone's offset from UTC in seconds at the instant `unix_seconds`;
    // none when it cannot be told.
    virtual std::optional<std::int32_t> utc_offset_at(std::int64_t unix_seconds) const = 0;
    virtual std::int64_t now_unix_ms() const = 0;
};

// The C library's local zone (it honours TZ, read when this is built) and
// the given wall clock.
class SystemLocalZone final : public LocalZone {
public:
    explicit SystemLocalZone(const Clock& clock);
    std::optional<std::int32_t> utc_offset_at(std::int64_t unix_seconds) const override;
    std::int64_t now_unix_ms() const override;

private:
    const Clock* clock_;
};

// The instant of a local date-time given as seconds since 1970 of its wall
// reading: of two instants the earlier; a time in a gap is read with the
// offset the zone has three hours later; none when the zone cannot tell.
std::optional<std::int64_t> local_to_unix_seconds(const LocalZone& zone, std::int64_t local_seconds);

// Line times to Unix milliseconds, with small caches for the runs of lines
// that share one second. Not thread-safe; one per cutter.
class LineClock {
public:
    explicit LineClock(const LocalZone& zone) : zone_(&zone) {}

    // A line without a year takes the zone's current year, or the year
    // before when that would lie more than 180 days ahead of now. A line
    // without an offset goes through the zone.
    std::optional<std::int64_t> line_time_ms(const LineTime& time);

    const LocalZone& zone() const { return *zone_; }

private:
    std::optional<std::int64_t> resolve_local(std::int64_t local_seconds);
    std::int64_t current_year();

    const LocalZone* zone_;
    std::optional<std::int64_t> cached_local_;
    std::optional<std::int64_t> cached_unix_;
    std::int64_t year_for_second_ = INT64_MIN;
    std::int64_t cached_year_ = 1970;
};

}  // namespace brindlex::forever_live
