/*
 * Turns one line of a text log into a kind, a time and the few values later steps need, and turns
 * that time into Unix milliseconds. classify_line drives the first half: it repairs and strips the
 * text, lets match_envelope cut the time from the payload, has read_time check the ranges, then
 * hands the payload to the header rules or to classify_event. Both of those split the payload into
 * views through the fields vector of the caller's LineScratch, which the next line overwrites.
 * LineClock does the second half, asking a LocalZone for offsets when the line states none. It
 * keeps its last answers, since neighbouring lines tend to share a second.
 */
#include "forever_live/line_envelope.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace brindlex::forever_live {
namespace {

// The pattern pieces, joined as written into the three patterns.
#define BRX_WHITE_SPACE_CLASS R"([\t\n\x0B\x0C\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])"
// The same set as above, negated. is_white_space lists these code points once more for the
// hand-written readers, so a change to one of the three has to reach the others.
#define BRX_NON_WHITE_SPACE_CLASS R"([^\t\n\x0B\x0C\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])"
// holds_line_break tests for these same four characters by their UTF-8 bytes.
#define BRX_NON_LINE_BREAK_CLASS R"([^\n\r\x{2028}\x{2029}])"
// The kinds appear again in kGuidPrefixes and in find_guid_token's kKinds; the lists must stay
// equal.
#define BRX_UNIT_KINDS_GROUP R"((?:Player|Creature|Pet|Vehicle|GameObject|BattlePet|Corpse|00000000))"

// Ten groups in order: month, day, year, hour, minute, second, fraction, signed offset, two-digit
// tail, payload. match_envelope reads the same grammar by hand, so the two have to accept the same
// texts.
constexpr const char* kEnvelopePattern =
    R"(\A([0-9]{1,2})/([0-9]{1,2})(?:/([0-9]{4}))?)" BRX_WHITE_SPACE_CLASS
    R"(+([0-9]{1,2}):([0-9]{2}):([0-9]{2})\.([0-9]{1,6})(?:([+-][0-9]{1,2}(?::?[0-9]{2})?)|:([0-9]{2}))?)"
    BRX_WHITE_SPACE_CLASS R"({2,}()" BRX_NON_WHITE_SPACE_CLASS BRX_NON_LINE_BREAK_CLASS R"(*)\z)";
// The comma is part of the match, so a bare event name with no fields after it does not pass.
constexpr const char* kEventPrefixPattern =
    R"(\A(?:ENCOUNTER_START|ENCOUNTER_END|ZONE_CHANGE|SPELL_SUMMON|SPELL_CAST_SUCCESS))" BRX_WHITE_SPACE_CLASS "*,";
// Between 1 and 120 characters may follow the first "-"; find_guid_token keeps the same limit.
constexpr const char* kGuidTokenPattern = BRX_UNIT_KINDS_GROUP R"(-[A-Za-z0-9-]{1,120})";

#undef BRX_WHITE_SPACE_CLASS
#undef BRX_NON_WHITE_SPACE_CLASS
#undef BRX_NON_LINE_BREAK_CLASS
#undef BRX_UNIT_KINDS_GROUP

const re2::RE2& build_pattern(const char* pattern) {
    // RE2's own error log is turned off because the panic message below carries the error text.
    RE2::Options options;
    options.set_log_errors(false);
    auto* re = new re2::RE2(pattern, options);  // lives until the process ends
    if (!re->ok()) log::panic(fmt::format("a line pattern does not compile: {}", re->error()));
    return *re;
}

// The UTF-8 bytes of U+FEFF. classify_line drops them on the first line; on a later line they
// stay, and the envelope fails because it must begin with a digit.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHeaderEvent = "COMBAT_LOG_VERSION";
// The closing "-" belongs to the prefix, so a longer word that merely begins with "Pet" does not
// match. No prefix is the start of another, so at most one fits a text.
constexpr std::array<std::string_view, 8> kGuidPrefixes = {"Player-",     "Creature-",  "Pet-",    "Vehicle-",
                                                           "GameObject-", "BattlePet-", "Corpse-", "00000000-"};
// February has 29 days in every year.
constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of a leap year that lie before each month. Used for lines without a year, where 29 February
// is day 60 and 1 March is day 61.
constexpr std::array<std::int64_t, 12> kLeapYearDaysBefore = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True for an empty text, so the callers test for emptiness themselves.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A short run of digits (the envelope's groups hold at most six).
int small_number(std::string_view digits) {
    // An empty text gives 0, which read_time relies on when an offset has no minutes.
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The code point that starts at `s[0]` and its length in bytes (the text is
// valid UTF-8, or bytes outside are taken one by one).
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    // Reads s[0] unchecked, so the text must not be empty.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A stray continuation byte, a lead byte from 0xF8 up or a sequence cut off by the end comes
    // back as one raw byte, so a caller that steps by the length still moves on.
    if (n > s.size() || b0 >= 0xF8 || (b0 >= 0x80 && b0 < 0xC0)) return {b0, 1};
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each further byte adds six bits: E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return {c, n};
}

// The code point that ends the text and its length in bytes.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
    // The text must not be empty. The walk steps back over at most three continuation bytes, as a
    // code point has no more than four bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = first_code_point(s.substr(start));
    // If the sequence found does not end exactly at the end of the text, the last byte stands
    // alone, so a caller never cuts more than the text holds.
    if (start + n != s.size()) return {static_cast<unsigned char>(s.back()), 1};
    return {c, n};
}

bool is_white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto [c, n] = first_code_point(text.substr(at));
    length = n;
    return is_white_space(c);
}

// Skips a run of white space from `at`, counting its characters in `count`.
std::size_t white_space_run(std::string_view text, std::size_t at, std::size_t& count) {
    // The count is in characters, not bytes: one U+3000 moves `at` by three and `count` by one.
    // `count` is added to and not reset, so callers start it at 0.
    std::size_t n = 0;
    while (at < text.size() && is_white_space_at(text, at, n)) {
        at += n;
        ++count;
    }
    return at;
}

// Whether the text holds a line feed, a carriage return, U+2028 or U+2029.
bool holds_line_break(std::string_view text) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const auto breaks_at = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '\n' || c == '\r') return true;
        // The separators are E2 80 A8 and E2 80 A9. The size test covers the whole text, so a
        // sequence that runs over the end of a sixteen-byte block is still seen.
        return c == 0xE2 && i + 2 < size && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) == 0xA8 || static_cast<unsigned char>(data[i + 2]) == 0xA9);
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: only a line end or the lead byte of the two
    // separators is looked at closer.
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i lead = _mm_set1_epi8(static_cast<char>(0xE2));
    // Runs while a full block is left, so the load does not read past the end; it needs no
    // alignment.
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed), _mm_cmpeq_epi8(bytes, carriage_return)),
                         _mm_cmpeq_epi8(bytes, lead))));
        // Bit k of `hits` stands for byte i + k. The lowest set bit is tried, then cleared by
        // `hits & (hits - 1)`, since an E2 may begin some other character and the search must go
        // on.
        while (hits != 0) {
            if (breaks_at(i + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
            hits &= hits - 1;
        }
    }
#endif
    // The last bytes short of a full block, or the whole text when built without SSE2.
    for (; i < size; ++i) {
        if (breaks_at(i)) return true;
    }
    return false;
}

// Reads the envelope's values; none when one is out of range.
std::optional<LineTime> read_time(const EnvelopeGroups& g) {
    LineTime t;
    t.month = small_number(g.month);
    t.day_of_month = small_number(g.day);
    if (g.year) t.year = small_number(*g.year);
    t.hour = small_number(g.hour);
    t.minute = small_number(g.minute);
    t.second = small_number(g.second);
    // This test has to come before the next one, which uses the month as an index into kMonthDays.
    if (t.month < 1 || t.month > 12) return std::nullopt;
    if (t.day_of_month < 1 || t.day_of_month > kMonthDays[static_cast<std::size_t>(t.month - 1)]) return std::nullopt;
    // A second of 60 passes, as in a leap second; line_time_ms then counts it as the first second
    // of the next minute.
    if (t.hour >= 24 || t.minute >= 60 || t.second >= 61) return std::nullopt;

    const std::string_view fraction = g.fraction;
    if (g.signed_offset) {
        const int sign = g.signed_offset->front() == '-' ? -1 : 1;
        const std::string_view rest = g.signed_offset->substr(1);
        std::string_view hours = rest;
        std::string_view minutes;
        // With a colon the split is there; without one, three or four digits give their last two
        // to the minutes. "+5:30", "+530" and "+0530" all give 5 and 30, and "-7" leaves the
        // minutes empty.
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            hours = rest.substr(0, colon);
            minutes = rest.substr(colon + 1);
        } else if (rest.size() >= 3) {
            hours = rest.substr(0, rest.size() - 2);
            minutes = rest.substr(rest.size() - 2);
        }
        if (hours.empty() || hours.size() > 2 || !all_digits(hours)) return std::nullopt;
        if (!(minutes.empty() || (minutes.size() == 2 && all_digits(minutes)))) return std::nullopt;
        // The sign covers hours and minutes together: "-0330" is -(3 * 60 + 30) = -210.
        t.offset_minutes = sign * (small_number(hours) * 60 + small_number(minutes));
    } else if ((fraction.size() == 4 || fraction.size() == 5) && small_number(fraction.substr(3)) < 15 &&
               (!g.offset_tail || small_number(*g.offset_tail) < 60)) {
        // Without a sign, a fourth and fifth fraction digit with a value below 15 are offset hours
        // joined to the milliseconds, and the tail is their minutes. A fraction "1235" with tail
        // "30" means 123 ms and 5 * 60 + 30 = 330 minutes.
        t.offset_minutes = small_number(fraction.substr(3)) * 60 + (g.offset_tail ? small_number(*g.offset_tail) : 0);
    } else if (g.offset_tail) {
        // A tail has meaning only after such hours, so one that follows another fraction length,
        // or is 60 or more, rejects the line.
        return std::nullopt;
    }
    int ms = 0;
    // Takes three digits and fills missing ones with 0: "5" is 500 ms, "12" is 120 ms, and
    // "123456" is cut to 123 ms.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    t.millisecond = ms;
    return t;
}

// The header rules: event name, an all-digit version, then key/value pairs
// with ADVANCED_LOG_ENABLED 0 or 1, a dotted all-digit BUILD_VERSION of at
// least two parts and an all-digit PROJECT_ID.
bool header_is_valid(std::string_view payload, std::vector<std::string_view>& fields) {
    if (!split_fields(payload, fields)) return false;
    trim_fields(fields);
    if (fields.size() < 2 || fields[0] != kHeaderEvent) return false;
    if (fields[1].empty() || !all_digits(fields[1])) return false;
    if ((fields.size() - 2) % 2 != 0) return false;
    // The outer optional tells whether the key was seen, the inner one whether its value was more
    // than empty or nil. Both are needed for a valid header. A repeated key keeps its last value.
    std::optional<std::optional<std::string_view>> advanced, build, project;
    for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
        const std::string_view key = fields[i];
        // A key with an unknown name passes as long as it is made of capitals and underscores.
        if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
            return false;
        }
        const std::optional<std::string_view> value = unquote_field(fields[i + 1]);
        if (key == "ADVANCED_LOG_ENABLED") advanced = value;
        if (key == "BUILD_VERSION") build = value;
        if (key == "PROJECT_ID") project = value;
    }
    if (!advanced || !*advanced || (**advanced != "0" && **advanced != "1")) return false;
    if (!build || !*build) return false;
    std::size_t parts = 0;
    // Walks the parts between dots: "1.15.2" has three. An empty part, as in "1..2" or "1.",
    // fails.
    for (std::string_view rest = **build;;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || !all_digits(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts < 2) return false;
    return project && *project && !(*project)->empty() && all_digits(**project);
}

// "Player-" followed by "-", digits and letters, longer than seven characters.
bool is_player_owner(std::string_view text) {
    constexpr std::string_view prefix = "Player-";
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](char c) { return c == '-' || is_ascii_alnum(c); });
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Classifies an event line by its first field; `parsed` holds the time and payload.
void classify_event(ParsedLine& parsed, std::vector<std::string_view>& fields) {
    // Leaving early, here or below, keeps the kind the line came in with, so a broken event counts
    // as an unclassified line and not as an error.
    if (!split_fields(parsed.payload, fields)) return;
    trim_fields(fields);
    // Present even for an empty payload, because a successful split yields at least one field.
    const std::string_view event = fields[0];
    const std::size_t n = fields.size();
    if (event == "ENCOUNTER_START") {
        if (n < 5) return;
        const auto id = parse_safe_int(fields[1]);
        if (!id || *id <= 0) return;
        parsed.kind = LineKind::EncounterStart;
        // Keeps the id as text. parse_safe_int has just read a number from this field, so the
        // empty fallback does not come into play.
        parsed.encounter_id = unquote_field(fields[1]).value_or(std::string_view());
        // An unreadable size leaves group_size empty but does not reject the start.
        parsed.group_size = parse_safe_int(fields[4]);
        if (n > 5) {
            if (const auto instance = parse_safe_int(fields[5]); instance && *instance >= 0) parsed.instance_id = instance;
        }
    } else if (event == "ENCOUNTER_END") {
        if (n < 6) return;
        parsed.kind = LineKind::EncounterEnd;
        // Unlike at the start, the id is not checked to be a number, and it is none for an empty
        // or nil field.
        parsed.encounter_id = unquote_field(fields[1]);
    } else if (event == "ZONE_CHANGE") {
        // Set before any field is read: a zone change counts even when its numbers cannot be read,
        // and zone_both_read tells whether both were.
        parsed.kind = LineKind::ZoneChange;
        if (n > 1) {
            if (const auto instance = parse_safe_int(fields[1]); instance && *instance >= 0) parsed.instance_id = instance;
        }
        if (n >= 4) {
            if (const auto difficulty = parse_safe_int(fields[3]); difficulty && *difficulty >= 0) {
                parsed.difficulty = difficulty;
            }
        }
        parsed.zone_both_read = parsed.instance_id.has_value() && parsed.difficulty.has_value();
    } else if (event == "SPELL_SUMMON") {
        const auto source = n > 1 ? unquote_field(fields[1]) : std::nullopt;
        const auto unit = n > 5 ? unquote_field(fields[5]) : std::nullopt;
        if (!source || !starts_with(*source, "Player-") || !unit || unit->empty()) return;
        parsed.kind = LineKind::Summon;
        const auto flags = n >= 4 ? parse_uint_field(fields[3]) : std::nullopt;
        // Tests the low three bits: 0x511 gives 1 and sets the mark, 0x518 gives 0 and does not.
        // Missing or unreadable flags set it too.
        parsed.summon_group = !flags || (*flags & 7) != 0;
        const auto spell = n > 9 ? parse_safe_int(fields[9]) : std::nullopt;
        // Comparing the unquoted values with the raw fields demands that both were written without
        // quotes. A summon that fails here keeps its kind, with summon_valid false and no unit.
        parsed.summon_valid = n >= 12 && *source == fields[1] && *unit == fields[5] && unit->size() <= 256 &&
                              is_unit_guid(*source) && is_unit_guid(*unit) && spell && *spell > 0;
        if (parsed.summon_valid) parsed.unit = *unit;
    } else if (event == "SPELL_CAST_SUCCESS") {
        const auto caster = n > 1 ? unquote_field(fields[1]) : std::nullopt;
        const auto target = n > 5 ? unquote_field(fields[5]) : std::nullopt;
        // The count of 31 also covers the direct reads of fields 9, 12 and 13 below.
        if (!caster || caster->empty() || n < 31 || *caster != fields[1]) return;
        if (!is_unit_guid(*caster) || starts_with(*caster, "Player-")) return;
        // A target that is empty or nil passes, as does the all-zero id.
        if (!is_unit_guid_or_zero(target)) return;
        const auto spell = parse_safe_int(fields[9]);
        if (!spell || *spell <= 0) return;
        // Field 12 must repeat the caster and field 13 must name a player; this pair is what makes
        // the cast an owner cast.
        if (fields[12] != *caster || !is_player_owner(fields[13])) return;
        parsed.kind = LineKind::OwnerCast;
        parsed.unit = *caster;
    }
}

}  // namespace

// The static inside each accessor compiles its pattern once, on the first call, and C++ makes
// other threads wait for that first call.
const re2::RE2& envelope_regex() {
    static const re2::RE2& re = build_pattern(kEnvelopePattern);
    return re;
}

const re2::RE2& event_prefix_regex() {
    static const re2::RE2& re = build_pattern(kEventPrefixPattern);
    return re;
}

const re2::RE2& guid_token_regex() {
    static const re2::RE2& re = build_pattern(kGuidTokenPattern);
    return re;
}

// For "4/9 20:15:03.1235:30  ZONE_CHANGE,1" the groups are 4, 9, no year, 20, 15, 03, fraction
// 1235, tail 30 and the payload from "Z" on. Values are not checked here; that is read_time's
// part.
std::optional<EnvelopeGroups> match_envelope(std::string_view text) {
    // The envelope pattern, read by hand in one walk: each run of digits and
    // of white space is taken whole (what may follow each one is neither),
    // so a run's length decides at once whether the pattern can go on.
    const std::size_t size = text.size();
    std::size_t at = 0;
    const auto followed_by = [&](std::size_t i, char c) { return i < size && text[i] == c; };
    // A run of `least` to `most` digits at `at` and, unless `then` is 0, the
    // character `then` after it; `at` moves past both.
    const auto digits = [&](std::size_t least, std::size_t most, char then) -> std::optional<std::string_view> {
        std::size_t end = at;
        while (end < size && is_digit(text[end])) ++end;
        const std::size_t n = end - at;
        // The whole run is measured, so "123/" fails as a month instead of matching its first two
        // digits. A failed read leaves `at` where it was.
        if (n < least || n > most || (then != 0 && !followed_by(end, then))) return std::nullopt;
        const std::string_view run = text.substr(at, n);
        at = end + (then != 0 ? 1 : 0);
        return run;
    };
    const auto blanks = [&] {
        std::size_t count = 0;
        at = white_space_run(text, at, count);
        return count;
    };
    EnvelopeGroups g;
    // Month and day, one or two digits each, then an optional four-digit
    // year; white space; hour (one or two digits), minute and second (two);
    // a fraction of one to six digits.
    const auto month = digits(1, 2, '/');
    // Each read depends on the one before, because after a failure `at` does not stand at the next
    // number.
    const auto day = month ? digits(1, 2, 0) : std::nullopt;
    if (!day) return std::nullopt;
    // A slash after the day commits to a year: anything but exactly four digits ends the match.
    if (followed_by(at, '/')) {
        ++at;
        g.year = digits(4, 4, 0);
        if (!g.year) return std::nullopt;
    }
    if (blanks() < 1) return std::nullopt;
    const auto hour = digits(1, 2, ':');
    const auto minute = hour ? digits(2, 2, ':') : std::nullopt;
    const auto second = minute ? digits(2, 2, '.') : std::nullopt;
    const auto fraction = second ? digits(1, 6, 0) : std::nullopt;
    if (!fraction) return std::nullopt;
    g.month = *month;
    g.day = *day;
    g.hour = *hour;
    g.minute = *minute;
    g.second = *second;
    g.fraction = *fraction;
    // A signed offset: one or two digits of hours, then two of minutes
    // after an optional colon (or three or four digits without it); or a
    // colon and a two-digit tail.
    if (followed_by(at, '+') || followed_by(at, '-')) {
        // Remembers the place of the sign, as the offset group includes it and read_time looks at
        // its first character.
        const std::size_t from = at++;
        std::size_t end = at;
        while (end < size && is_digit(text[end])) ++end;
        // Looks past the digits first to choose the form: "+5:30" takes the colon branch, "+0530"
        // the other.
        const bool colon = followed_by(end, ':');
        const bool fits = colon ? digits(1, 2, ':') && digits(2, 2, 0) : digits(1, 4, 0).has_value();
        if (!fits) return std::nullopt;
        g.signed_offset = text.substr(from, at - from);
    } else if (followed_by(at, ':')) {
        ++at;
        g.offset_tail = digits(2, 2, 0);
        if (!g.offset_tail) return std::nullopt;
    }
    // Two or more blanks, then a payload that begins with a character that
    // is no white space and holds no line break.
    if (blanks() < 2 || at == size) return std::nullopt;
    // The blanks were taken whole and text is left, so the payload begins with a character that is
    // no white space.
    g.payload = text.substr(at);
    if (holds_line_break(g.payload)) return std::nullopt;
    return g;
}

bool matches_event_prefix(std::string_view payload) {
    // The event prefix pattern, by hand: no name is the start of another, so
    // at most one can begin the payload.
    static constexpr std::string_view kNames[] = {"ENCOUNTER_START", "ENCOUNTER_END", "ZONE_CHANGE", "SPELL_SUMMON",
                                                  "SPELL_CAST_SUCCESS"};
    // A cheap look at the first letter, which turns most other payloads away before a name is
    // compared.
    if (payload.empty() || (payload[0] != 'E' && payload[0] != 'Z' && payload[0] != 'S')) return false;
    for (const std::string_view name : kNames) {
        if (!payload.starts_with(name)) continue;
        std::size_t blanks = 0;
        // Blanks before the comma are allowed, as in "ZONE_CHANGE ,1"; trim_fields later removes
        // them, so classify_event still finds the plain name.
        const std::size_t at = white_space_run(payload, name.size(), blanks);
        return at < payload.size() && payload[at] == ',';
    }
    return false;
}

std::optional<std::string_view> find_guid_token(std::string_view text, std::size_t from) {
    // The unit token pattern, by hand. A token's kind holds no "-", so the
    // leftmost token ends its kind at the first "-" (from `from` on) that
    // has a kind right before it and a token character right after it; of
    // the kinds that end there (BattlePet and Pet), the longer begins first.
    static constexpr std::string_view kKinds[] = {"Player",    "Creature", "Pet",    "Vehicle", "GameObject",
                                                  "BattlePet", "Corpse",   "00000000"};
    const auto token_char = [](char c) { return c == '-' || is_ascii_alnum(c); };
    const char* const data = text.data();
    const std::size_t size = text.size();
    // `from` is a hard left edge: a kind that begins before it does not count. There is no word
    // border, so "xPlayer-12" yields "Player-12".
    for (std::size_t search = from; search < size;) {
        const void* found = std::memchr(data + search, '-', size - search);
        if (found == nullptr) return std::nullopt;
        const auto dash = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // Moved on before the tests, so that each `continue` goes to the next dash and the loop
        // ends.
        search = dash + 1;
        if (dash + 1 >= size || !token_char(data[dash + 1])) continue;
        std::size_t start = std::string_view::npos;
        for (const std::string_view kind : kKinds) {
            // The first test also keeps the subtraction from wrapping below zero. For
            // "BattlePet-1" the dash is at 9; Pet would start at 6 and BattlePet at 0, and the
            // smaller start wins in either order.
            if (dash >= from + kind.size() && dash - kind.size() < start &&
                std::memcmp(data + dash - kind.size(), kind.data(), kind.size()) == 0) {
                start = dash - kind.size();
            }
        }
        if (start == std::string_view::npos) continue;
        // The loop stops once 120 characters after the dash are taken; a longer run is cut there.
        std::size_t end = dash + 1;
        while (end < size && end - dash <= 120 && token_char(data[end])) ++end;
        return text.substr(start, end - start);
    }
    return std::nullopt;
}

std::size_t utf16_length(std::string_view utf8) {
    // Counts by lead bytes, so it expects valid UTF-8, which classify_line sees to first.
    std::size_t units = 0;
    for (char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) ++units;  // a lead byte or ASCII starts a code point
        if (b >= 0xF0) ++units;           // past U+FFFF: a surrogate pair
    }
    return units;
}

ParsedLine classify_line(std::string_view line, std::uint64_t line_count, LineScratch& scratch) {
    ParsedLine parsed;
    std::string_view text = line;
    if (!is_valid_utf8(text)) {
        // The repaired copy lives in the scratch and not in a local, since the views cut from it
        // are used after this block. The next line that needs repair replaces it.
        scratch.decoded = to_utf8_lossy(text);
        text = scratch.decoded;
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Valid UTF-8 has at least as many bytes as UTF-16 units, so the byte size settles short lines
    // without counting. The line feed is already off, while a byte order mark and a carriage
    // return still count.
    if (text.size() > kMaxLineUtf16Units && utf16_length(text) > kMaxLineUtf16Units) {
        parsed.kind = LineKind::TooLong;
        return parsed;
    }
    if (line_count == 1 && starts_with(text, kBom)) text.remove_prefix(kBom.size());
    // Must follow the removal of the line feed, or the carriage return of a "\r\n" end would not
    // be the last character.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (trim_white_space(text).empty()) return parsed;

    const auto groups = match_envelope(text);
    if (!groups) return parsed;
    parsed.time = read_time(*groups);
    if (!parsed.time) return parsed;
    parsed.payload = groups->payload;

    // The name must end here, at the payload's end or at a comma, so that a longer event name is
    // not taken for the header.
    if (starts_with(parsed.payload, kHeaderEvent) &&
        (parsed.payload.size() == kHeaderEvent.size() || parsed.payload[kHeaderEvent.size()] == ',')) {
        parsed.kind = LineKind::Header;
        // A header that breaks the rules keeps the kind Header, with header_valid false, so
        // callers can tell it from other lines.
        parsed.header_valid = header_is_valid(parsed.payload, scratch.fields);
        return parsed;
    }
    // Other events stop here with time and payload set, which spares them the cost of splitting.
    if (!matches_event_prefix(parsed.payload)) return parsed;
    classify_event(parsed, scratch.fields);
    return parsed;
}

// --- field readers

bool split_fields(std::string_view text, std::vector<std::string_view>& out) {
    // Fields keep their quotes and brackets: A,"x,y",(1,2) gives three. They are views into
    // `text`, which must outlive them. After a false return `out` may hold some fields and is not
    // to be used.
    out.clear();
    // The closing brackets still awaited, innermost last, so "([)]" fails on the ")".
    std::vector<char> brackets;
    bool quoted = false;
    std::size_t start = 0;
    std::size_t commas = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                // A backslash at the very end steps past the text; the loop stops and the open
                // quote makes the split fail.
                ++i;  // protects the next character
            } else if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    ++i;  // "" stands for one quote
                } else {
                    quoted = false;
                }
            }
            continue;
        }
        switch (c) {
            case '"':
                quoted = true;
                break;
            case '(':
                brackets.push_back(')');
                break;
            case '[':
                brackets.push_back(']');
                break;
            case '{':
                brackets.push_back('}');
                break;
            case ')':
            case ']':
            case '}':
                if (brackets.empty() || brackets.back() != c) return false;
                brackets.pop_back();
                break;
            case ',':
                // Commas inside brackets neither split nor count toward the limit.
                if (!brackets.empty()) break;
                if (++commas > kMaxSplittingCommas) return false;
                out.push_back(text.substr(start, i - start));
                start = i + 1;
                break;
            default:
                break;
        }
    }
    if (quoted || !brackets.empty()) return false;
    // The rest after the last comma, empty or not: "A," gives two fields and an empty text gives
    // one.
    out.push_back(text.substr(start));
    return true;
}

std::optional<std::vector<std::string_view>> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    if (!split_fields(text, fields)) return std::nullopt;
    return fields;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, n] = first_code_point(text);
        if (!is_white_space(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Whole code points matter here: "à" is C3 A0, and a look at the last byte alone would
        // take A0 for a no-break space and cut the letter in two.
        const auto [c, n] = last_code_point(text);
        if (!is_white_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

void trim_fields(std::vector<std::string_view>& fields) {
    for (auto& field : fields) {
        // Fast path: most fields have no white space at either end.
        if (field.empty()) continue;
        const auto front = static_cast<unsigned char>(field.front());
        const auto back = static_cast<unsigned char>(field.back());
        // Bytes 0x21 to 0x7F are no white space. From 0x80 up a byte may belong to a wider blank,
        // so the slow path decides.
        const bool plain_front = front > 0x20 && front < 0x80;
        const bool plain_back = back > 0x20 && back < 0x80;
        if (plain_front && plain_back) continue;
        field = trim_white_space(field);
    }
}

std::optional<std::string_view> unquote_field(std::string_view field) {
    // Empty and nil mean no value, while a quoted empty field gives an empty text. Callers that
    // need content test for that as well.
    if (field.empty() || field == "nil") return std::nullopt;
    if (field.front() == '"') field.remove_prefix(1);
    if (!field.empty() && field.back() == '"') field.remove_suffix(1);
    return field;
}

std::optional<std::int64_t> parse_safe_int(std::string_view field) {
    const auto text = unquote_field(field);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Checked after leading zeros are gone and before the sum: sixteen digits fit in 64 bits, so
    // the loop cannot overflow and the exact limit can be tested afterwards.
    if (digits.size() > 16) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value > kMaxSafeInteger) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint64_t> parse_uint_field(std::string_view field) {
    const auto text = unquote_field(field);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    std::uint64_t value = 0;
    // A bare "0x" falls through to the decimal branch and fails there on the "x".
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        if (s.size() > 8) return std::nullopt;
        for (char c : s) {
            int digit;
            if (is_digit(c)) {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return value;
    }
    // Ten decimal digits may exceed 32 bits but fit the 64-bit result. A sign is refused.
    if (s.empty() || s.size() > 10 || !all_digits(s)) return std::nullopt;
    for (char c : s) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

bool is_unit_guid(std::string_view text) {
    for (std::string_view prefix : kGuidPrefixes) {
        if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
            return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                               [](char c) { return c == '-' || is_ascii_alnum(c); });
        }
    }
    return false;
}

bool is_unit_guid_or_zero(std::optional<std::string_view> text) {
    // No value counts as acceptable; callers that need an id use is_unit_guid.
    return !text || *text == "0000000000000000" || is_unit_guid(*text);
}

// --- time

std::int64_t days_from_civil(std::int64_t year, int month) {
    // Years are counted from March, which puts the leap day at the end, so January and February
    // belong to the year before.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division cuts toward zero; taking 399 off first makes it round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Gives the first day of the month, counted from 1970-01-01, so callers add the day less one.
    // January 1970: y is 1969, era 4, yoe 369, and 306 + 584388 + 134685 + 92 - 3 - 719468 = 0.
    return ((month + 9) % 12 * 153 + 2) / 5 + era * 146'097 + yoe * 365 + yoe / 4 - yoe / 100 - 719'468;
}

std::int64_t line_day_number(const LineTime& time) {
    // Two different scales: days since 1970 with a year, 1 to 366 without one. Numbers from the
    // two kinds of line cannot be compared.
    if (time.year) return days_from_civil(*time.year, time.month) + time.day_of_month - 1;
    return time.day_of_month + kLeapYearDaysBefore[static_cast<std::size_t>(time.month - 1)];
}

// Keeps a pointer, so the clock must outlive the zone. localtime_r is not required to load the
// time zone itself, hence the tzset call.
SystemLocalZone::SystemLocalZone(const Clock& clock) : clock_(&clock) { ::tzset(); }

std::optional<std::int32_t> SystemLocalZone::utc_offset_at(std::int64_t unix_seconds) const {
    // time_t may be narrower than 64 bits, so the range is checked before the cast.
    if (unix_seconds < std::numeric_limits<std::time_t>::min() || unix_seconds > std::numeric_limits<std::time_t>::max()) {
        return std::nullopt;
    }
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    // Seconds east of UTC, with daylight saving time included.
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int64_t SystemLocalZone::now_unix_ms() const { return clock_->unix_ms(); }

namespace {

// The instants a local reading may stand for: both offsets a day around it
// are tried, and each kept when the zone has that offset at that instant.
std::optional<std::int64_t> resolve_exact(const LocalZone& zone, std::int64_t local) {
    constexpr std::int64_t kDay = 86'400;
    std::optional<std::int64_t> best;
    for (const std::int64_t probe : {local - kDay, local + kDay}) {
        const auto offset = zone.utc_offset_at(probe);
        if (!offset) continue;
        const std::int64_t candidate = local - *offset;
        const auto at_candidate = zone.utc_offset_at(candidate);
        // When clocks go back from +2 h to +1 h, the repeated 02:30 fits both offsets and the
        // earlier instant wins. When they go forward, a skipped 02:30 fits neither and the result
        // is empty.
        if (at_candidate && *at_candidate == *offset && (!best || candidate < *best)) best = candidate;
    }
    return best;
}

}  // namespace

std::optional<std::int64_t> local_to_unix_seconds(const LocalZone& zone, std::int64_t local_seconds) {
    if (const auto exact = resolve_exact(zone, local_seconds)) return exact;
    // A local time in a gap (clocks set forward): the offset three hours later.
    constexpr std::int64_t kLater = 10'800;
    const auto later = resolve_exact(zone, local_seconds + kLater);
    if (!later) return std::nullopt;
    // If +1 h becomes +2 h and 02:30 is skipped, 05:30 resolves with 7200 seconds, so 02:30
    // becomes 00:30 UTC.
    const std::int64_t offset = local_seconds + kLater - *later;
    return local_seconds - offset;
}

std::optional<std::int64_t> LineClock::resolve_local(std::int64_t local_seconds) {
    // A failed lookup is remembered too, so an empty answer can come from here.
    if (cached_local_ && *cached_local_ == local_seconds) return cached_unix_;
    cached_unix_ = local_to_unix_seconds(*zone_, local_seconds);
    cached_local_ = local_seconds;
    return cached_unix_;
}

std::int64_t LineClock::current_year() {
    const std::int64_t now_ms = zone_->now_unix_ms();
    // Rounds down for times before 1970 as well: -1 ms belongs to second -1, not 0.
    const std::int64_t now_second = now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000;
    if (now_second == year_for_second_) return cached_year_;
    // Without an offset from the zone the year is taken in UTC.
    const std::int64_t local = now_second + zone_->utc_offset_at(now_second).value_or(0);
    // Civil year of the local day (the inverse of days_from_civil).
    const std::int64_t days = (local >= 0 ? local : local - 86'399) / 86'400;
    // Moves day 0 to 1 March of year 0, so that leap days fall at the end of the counted years.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March: 0 is March, 10 is January, 11 is February.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so one is added back. Day 0 gives
    // yoe 369, era 4 and month 1, hence 369 + 1600 + 1 = 1970.
    cached_year_ = yoe + era * 400 + (month <= 2 ? 1 : 0);
    year_for_second_ = now_second;
    return cached_year_;
}

std::optional<std::int64_t> LineClock::line_time_ms(const LineTime& time) {
    const auto for_year = [&](std::int64_t year) -> std::optional<std::int64_t> {
        // 29 February passes read_time in any year; in a common year this sum lands on 1 March.
        const std::int64_t days = days_from_civil(year, time.month) + time.day_of_month - 1;
        const std::int64_t seconds = days * 86'400 + time.hour * 3600 + time.minute * 60 + time.second;
        if (time.offset_minutes) {
            // An offset in the line makes the zone needless: 12:00 at 330 minutes is 06:30 UTC.
            return seconds * 1000 + time.millisecond - std::int64_t{*time.offset_minutes} * 60'000;
        }
        const auto unix_seconds = resolve_local(seconds);
        if (!unix_seconds) return std::nullopt;
        return *unix_seconds * 1000 + time.millisecond;
    };
    if (time.year) return for_year(*time.year);
    constexpr std::int64_t kAhead = 15'552'000'000;  // 180 days
    const std::int64_t year = current_year();
    const auto ms = for_year(year);
    // A line without a year is first read in the current one. On 2 January a line of 12/31 would
    // lie about 363 days ahead, so it goes to last year; one up to 180 days ahead stays.
    if (ms && *ms - zone_->now_unix_ms() > kAhead) return for_year(year - 1);
    return ms;
}

}  // namespace brindlex::forever_live
