// Combat-log line parsing: the event name, the parameter text, the comma
// fields, and typed records for the few events that drive the session state
// machine. Every function is pure and reentrant; none keeps state.
//
// A line (without its line end) reads
//     6/14/2025 21:07:33.512-4  ZONE_CHANGE,812,"Cinder Hall",8
// head, two spaces, event name, comma, parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/white_space.hpp"

namespace brindlex::watcher {

// The game flavour of a log or an installation.
enum class GameFlavor { Retail, Classic, ClassicEra, Forever };

// Remembers whether the last ZONE_CHANGE entered a Looking For Raid zone.
struct RaidContentEvidence {
    std::optional<std::int32_t> lfr_zone_id;

    friend bool operator==(const RaidContentEvidence&, const RaidContentEvidence&) = default;
};

struct ZoneChange {
    std::string zone_name;
    std::int32_t zone_id = 0;
    std::int32_t difficulty_id = 0;

    friend bool operator==(const ZoneChange&, const ZoneChange&) = default;
};

struct ChallengeModeStart {
    std::string zone_name;
    std::int32_t instance_id = 0;
    std::int32_t challenge_mode_id = 0;
    std::int32_t key_level = 0;

    friend bool operator==(const ChallengeModeStart&, const ChallengeModeStart&) = default;
};

// The fields shared by ENCOUNTER_START and ENCOUNTER_END lines; `trailing`
// is the fifth field as a number (the instance id of an ENCOUNTER_START).
struct EncounterEventFields {
    std::int32_t encounter_id = 0;
    std::string encounter_name;
    std::int32_t difficulty_id = 0;
    std::int32_t group_size = 0;
    std::optional<std::int32_t> trailing;

    friend bool operator==(const EncounterEventFields&, const EncounterEventFields&) = default;
};

struct EncounterEnd {
    std::int32_t encounter_id = 0;
    std::string encounter_name;
    std::int32_t difficulty_id = 0;
    std::int32_t group_size = 0;
    bool success = false;
    std::optional<std::int64_t> fight_time_ms;

    friend bool operator==(const EncounterEnd&, const EncounterEnd&) = default;
};

struct WorldMarkerPlaced {
    std::int32_t marker_id = 0;
    std::string line;  // the whole line that placed the marker

    friend bool operator==(const WorldMarkerPlaced&, const WorldMarkerPlaced&) = default;
};

// ---------------------------------------------------------------------------
// Small text helpers shared by the parser, the log clock and their callers.

// The Unicode white-space helpers live in core; the parser's callers find
// them here as before.
using brindlex::trim_white_space;
using brindlex::white_space_length_at;
using brindlex::white_space_length_before;

// The integer rule of combat-log fields: an optional leading "+" (or "-" for
// signed types) and one or more ASCII digits, nothing else, within the
// type's range. Anything else gives none.
template <typename T>
constexpr std::optional<T> parse_integer(std::string_view text) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '+') {
        i = 1;
    } else if (!text.empty() && text[0] == '-') {
        if constexpr (std::is_signed_v<T>) {
            negative = true;
            i = 1;
        } else {
            return std::nullopt;
        }
    }
    if (i == text.size()) return std::nullopt;
    T value = 0;
    for (; i < text.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
        const bool overflow = negative ? __builtin_sub_overflow(value, static_cast<T>(digit), &value)
                                       : __builtin_add_overflow(value, static_cast<T>(digit), &value);
        if (overflow) return std::nullopt;
    }
    return value;
}

// A name field without every leading and trailing double quote.
std::string_view unquote_name(std::string_view field) noexcept;

// ---------------------------------------------------------------------------
// The line form.

// Position of the first two consecutive spaces, or npos.
std::size_t find_line_separator(std::string_view line) noexcept;

// The text between the first two-space separator and the next comma. None
// without a separator or without a comma after it. A view into `line`.
std::optional<std::string_view> event_name(std::string_view line) noexcept;

// Everything after the first comma that follows the separator. None in the
// same cases as `event_name`. A view into `line`.
std::optional<std::string_view> line_params(std::string_view line) noexcept;

// Both at once, for callers that need the two (one scan of the line), with
// the head before the separator.
struct EventAndParams {
    std::string_view event;
    std::string_view params;
    std::string_view head;
};
std::optional<EventAndParams> event_and_params(std::string_view line) noexcept;

// The text without every trailing carriage return and line feed.
std::string_view trim_line_end(std::string_view text) noexcept;

// Whether `word` occurs anywhere in `text`. The search looks for the byte
// at `anchor` of the word (choose one that is rare in combat-log lines) and
// compares the word whole where it finds it.
bool contains_word(std::string_view text, std::string_view word, std::size_t anchor) noexcept;

// The words the scans of a log look for anywhere in a line (not only as its
// event name).
struct LineWords {
    bool header = false;                // "COMBAT_LOG_VERSION"
    bool world_marker_placed = false;   // "WORLD_MARKER_PLACED"
    bool world_marker_removed = false;  // "WORLD_MARKER_REMOVED"
    bool zone_change = false;           // "ZONE_CHANGE"
};
LineWords find_line_words(std::string_view line) noexcept;

// ---------------------------------------------------------------------------
// Fields of a parameter text. A double-quoted run belongs to one field even
// when it holds commas; quotes stay in the field; every field is trimmed of
// white space. An empty text gives no fields; a text ending in a comma ends
// with an empty field.

std::vector<std::string> split_log_fields(std::string_view params);

// The same into `out`, reusing its capacity and the buffers of the strings
// already in it (for loops over many lines).
void split_log_fields(std::string_view params, std::vector<std::string>& out);

// The same as views into `params`: no text is copied. Every field is a
// substring of `params` (the quotes included), so this form never allocates
// once `out` has grown to the largest field count.
void split_log_fields(std::string_view params, std::vector<std::string_view>& out);

// Where a field of a LogFields record lies in its copy of the text.
struct LogFieldSpan {
    std::uint32_t offset;
    std::uint32_t size;
};

struct LogFieldsSplitter;

// The fields of one parameter text, owned: the text is copied once into the
// record's own buffer, and each field is a view into that copy (valid until
// the next split into the record). Meant to be reused line after line: once
// it has grown to the longest text and the most fields, a split allocates
// nothing. The split copies the text and finds its fields in one walk.
class LogFields {
public:
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::string_view operator[](std::size_t i) const noexcept {
        return std::string_view(text_.get() + spans_[i].offset, spans_[i].size);
    }

private:
    friend struct LogFieldsSplitter;
    using Span = LogFieldSpan;
    // The copy of the text, in whole blocks of 64 bytes.
    std::unique_ptr<char[]> text_;
    std::size_t text_room_ = 0;
    // Where each field lies in text_; the first count_ are used.
    std::unique_ptr<Span[]> spans_;
    std::size_t span_room_ = 0;
    std::size_t count_ = 0;
};

// The same fields into `out`.
void split_log_fields(std::string_view params, LogFields& out);

// The first N fields of a parameter text into `out` (same field rule as
// above, as views into `params`); gives how many were found (at most N).
template <std::size_t N>
std::size_t leading_fields(std::string_view params, std::array<std::string_view, N>& out) noexcept {
    std::size_t count = 0;
    std::size_t begin = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= params.size() && count < N; ++i) {
        if (i < params.size()) {
            if (params[i] == '"') quoted = !quoted;
            if (params[i] != ',' || quoted) continue;
        }
        out[count++] = trim_white_space(params.substr(begin, i - begin));
        begin = i + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Record parsers. None of them looks at the event name: callers test it first.

std::optional<ZoneChange> parse_zone_change_fields(std::string_view line);
// The zone id and the difficulty id of a ZONE_CHANGE line.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_zone_change_id(std::string_view line) noexcept;

bool is_challenge_mode_start(std::string_view line) noexcept;
std::optional<ChallengeModeStart> parse_challenge_mode_start(std::string_view line);
std::optional<EncounterEnd> parse_encounter_end(std::string_view line);
// Id, name (quotes removed), difficulty and group size of an encounter line
// with more than three fields, and the fifth field when it is a number.
std::optional<EncounterEventFields> parse_encounter_event_fields(std::string_view line);
std::optional<WorldMarkerPlaced> parse_world_marker_placed(std::string_view line);
std::optional<std::int32_t> parse_world_marker_removed(std::string_view line) noexcept;

// Updates the LFR zone memory from a line: at a ZONE_CHANGE into a zone above
// 0 with difficulty 17 it holds that zone, at every other ZONE_CHANGE none.
// Lines of other events leave it unchanged.
void observe_zone_change(RaidContentEvidence& evidence, std::string_view line);

// Whether the watcher tracks zones of this difficulty for this flavour.
bool is_supported_difficulty(std::int32_t difficulty_id, GameFlavor flavor) noexcept;

// The line's wall-clock time as milliseconds counted as if it were UTC,
// whatever offset the line states (pull timing: only differences matter).
// A head without a year takes the current UTC year of `clock`, or the year
// before when the date would otherwise lie more than a day in the future.
std::optional<std::int64_t> parse_line_timestamp(std::string_view line, const Clock& clock = system_clock());

// ---------------------------------------------------------------------------
// The head of a line, shared by `parse_line_timestamp` and the log clock.

namespace detail {

// string_view::find for the few bytes of a line head: a plain loop beats a
// library call there.
inline std::size_t find_short(std::string_view text, char c, std::size_t from = 0) noexcept {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == c) return i;
    }
    return std::string_view::npos;
}

struct LineHead {
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    std::optional<std::int32_t> year;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::string_view seconds;  // the seconds text, with any fraction and offset
};

// Reads the date, hour and minute of the head; none when they are malformed.
std::optional<LineHead> read_line_head(std::string_view line) noexcept;
// The same of a head already cut off its line (the text before the separator).
std::optional<LineHead> read_head(std::string_view head) noexcept;

// The same for a head (the text before the separator) of the form the game
// writes, "M/D[/YYYY] H:M:" (one or two digits, a year of at most four), one
// space, and seconds of printable ASCII without white space; none for every
// other head, which only the general rule of read_line_head reads.
std::optional<LineHead> read_plain_line_head(std::string_view head) noexcept;

// Seconds and milliseconds of a seconds text without offset ("33", "33.5",
// "33.5123"); none when malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_seconds_and_millis(std::string_view seconds) noexcept;

// Days from 1970-01-01 to a proleptic Gregorian date; none when the date does
// not exist.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept;

// The calendar year (UTC) of a Unix millisecond instant.
std::int64_t utc_year_of(std::int64_t unix_ms) noexcept;

// Milliseconds from 1970-01-01 00:00:00 to the date and time counted as UTC;
// none when the date or time does not exist or the value does not fit.
std::optional<std::int64_t> wall_ms(std::int64_t year, const LineHead& head, std::uint32_t seconds,
                                    std::uint32_t millis) noexcept;
// The same for a date already turned into days since 1970-01-01.
std::optional<std::int64_t> wall_ms_on_day(std::int64_t days, const LineHead& head, std::uint32_t seconds,
                                           std::uint32_t millis) noexcept;

inline constexpr std::int64_t kDayMs = 86'400'000;

// The two ways of split_log_fields into a record, for the tests: with SSE2,
// and with AVX2 (SSE2 where the processor has no AVX2).
void split_log_fields_sse2(std::string_view params, LogFields& out);
void split_log_fields_avx2(std::string_view params, LogFields& out);

}  // namespace detail

}  // namespace brindlex::watcher
