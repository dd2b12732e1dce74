// libFuzzer target over the combat-log line parser and the log clock. Every
// input is one line. Besides "never crash, hang or read out of bounds" it
// checks what must hold for any line:
//   - the event name and the parameters are views into the line, present
//     together, and the parameters follow the name's comma;
//   - the forms of split_log_fields agree with each other and with a plain
//     character-by-character splitter;
//   - the integer rule agrees with std::from_chars on sign-and-digit texts;
//   - line times never go backwards and parsed records keep their ranges.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::watcher;

void check(bool ok) {
    if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The splitting rule as written: one character at a time.
std::vector<std::string> plain_split(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string current;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            current += c;
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back(trim_white_space(current));
            current.clear();
        } else {
            current += c;
        }
    }
    out.emplace_back(trim_white_space(current));
    return out;
}

template <typename T>
void check_integer_rule(std::string_view text) {
    const auto parsed = parse_integer<T>(text);
    // Reference: sign-and-digits texts through from_chars (which refuses "+").
    std::string_view digits = text;
    bool plus = false;
    if (!digits.empty() && digits[0] == '+') {
        plus = true;
        digits.remove_prefix(1);
    }
    bool shaped = !digits.empty();
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        const bool minus_first = i == 0 && c == '-' && !plus && std::numeric_limits<T>::is_signed;
        if (!(c >= '0' && c <= '9') && !minus_first) shaped = false;
    }
    if (digits == "-") shaped = false;
    if (!shaped) {
        check(!parsed);
        return;
    }
    T value{};
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool ok = result.ec == std::errc{} && result.ptr == digits.data() + digits.size();
    check(parsed.has_value() == ok);
    if (ok) check(*parsed == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    // Event name and parameters.
    const auto name = event_name(line);
    const auto params = line_params(line);
    check(name.has_value() == params.has_value());
    if (name) {
        check(within(*name, line) && within(*params, line));
        check(name->data() + name->size() + 1 == params->data());
        check(name->find(',') == std::string_view::npos);
        const auto both = event_and_params(line);
        check(both && both->event == *name && both->params == *params);
    }
    const std::size_t separator = find_line_separator(line);
    check(separator == std::string_view::npos || (separator + 1 < size && line.substr(separator, 2) == "  "));

    // Fields, every way and against the plain rule.
    const std::vector<std::string> fields = split_log_fields(line);
    check(fields == plain_split(line));
    std::vector<std::string> reused = {"stale", "buffers", std::string(100, 'x')};
    split_log_fields(line, reused);
    check(reused == fields);
    std::vector<std::string_view> views;
    split_log_fields(line, views);
    check(views.size() == fields.size());
    for (std::size_t i = 0; i < views.size(); ++i) check(within(views[i], line) && views[i] == fields[i]);
    // The record, with SSE2 and with AVX2 (where the processor has it).
    for (const auto split : {detail::split_log_fields_sse2, detail::split_log_fields_avx2}) {
        static LogFields record;  // reused from input to input, as line after line
        split(line, record);
        check(record.size() == fields.size());
        for (std::size_t i = 0; i < record.size(); ++i) check(record[i] == fields[i]);
    }

    // Records.
    if (const auto zone = parse_zone_change_fields(line)) {
        check(zone->zone_id >= 0 && zone->difficulty_id >= 0 && (zone->zone_id > 0 || zone->difficulty_id == 0));
        check(parse_zone_change_id(line) == std::pair(zone->zone_id, zone->difficulty_id));
    } else {
        check(!parse_zone_change_id(line));
    }
    if (const auto key = parse_challenge_mode_start(line)) {
        check(key->instance_id >= 1 && key->challenge_mode_id >= 1 && key->key_level >= 1);
    }
    if (const auto end = parse_encounter_end(line)) {
        check(end->encounter_id >= 1 && end->difficulty_id >= 1 && end->group_size >= 1);
        check(!end->fight_time_ms || *end->fight_time_ms >= 0);
    }
    if (const auto marker = parse_world_marker_placed(line)) check(marker->line == line);
    (void)parse_world_marker_removed(line);
    (void)is_challenge_mode_start(line);
    RaidContentEvidence evidence{7};
    observe_zone_change(evidence, line);
    check(!evidence.lfr_zone_id || *evidence.lfr_zone_id > 0);
    if (size >= 4) {
        std::int32_t id = 0;
        std::memcpy(&id, data, sizeof id);
        for (const auto flavor : {GameFlavor::Retail, GameFlavor::Classic, GameFlavor::ClassicEra, GameFlavor::Forever}) {
            (void)is_supported_difficulty(id, flavor);
        }
    }

    // Times, on a clock at the turn of a year and on one in mid-year.
    static const ManualClock new_year{WallTime{std::chrono::milliseconds{1'798'761'630'000}}};
    static const ManualClock mid_year{WallTime{std::chrono::milliseconds{1'781'611'200'000}}};
    for (const ManualClock* clock : {&new_year, &mid_year}) {
        (void)parse_line_timestamp(line, *clock);
        const LogClock log_clock{*clock};
        const auto instant = log_clock.line_utc_ms(line);
        for (const std::int64_t previous :
             {std::int64_t{0}, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              std::int64_t{1'798'761'630'000}}) {
            const std::int64_t at_least = log_clock.line_time_ms_at_least(line, previous);
            check(at_least > previous || previous == std::numeric_limits<std::int64_t>::max());
            if (instant && *instant > previous) check(at_least == *instant);
        }
    }
    if (const auto split = parse_seconds_and_offset(line)) {
        check(line.substr(0, split->seconds.size()) == split->seconds);
        check(!split->offset_minutes || (*split->offset_minutes >= -1439 && *split->offset_minutes <= 1439));
    }

    // Small helpers.
    const std::string_view trimmed_end = trim_line_end(line);
    check(line.substr(0, trimmed_end.size()) == trimmed_end);
    check(within(trim_white_space(line), line));
    check(within(unquote_name(line), line));
    check_integer_rule<std::int32_t>(line);
    check_integer_rule<std::uint32_t>(line);
    check_integer_rule<std::int64_t>(line);
    return 0;
}
