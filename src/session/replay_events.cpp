/*
 * Turns combat-log lines into replay events and finds a label for a pull. A line is checked for
 * its time and separator, split into fields and looked up by event name in a fixed table, whose
 * tier then decides which field positions are read. The list builder runs that parser over each
 * line and skips those without an event. The label search is separate and relies on the watcher's
 * encounter parser.
 */
#include "session/replay_events.hpp"

#include <array>
#include <limits>
#include <utility>

#include "core/white_space.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::session {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kReplayEventTiers = {{
    {"UNIT_DIED", "critical"},
    {"UNIT_DESTROYED", "critical"},
    {"SPELL_DISPEL", "notable"},
    {"SPELL_STOLEN", "notable"},
    {"SPELL_INTERRUPT", "notable"},
    {"SPELL_CAST_SUCCESS", "minor"},
    {"SPELL_AURA_APPLIED", "minor"},
    {"SPELL_AURA_REMOVED", "minor"},
    {"ENCOUNTER_START", "boundary"},
    {"ENCOUNTER_END", "boundary"},
    {"CHALLENGE_MODE_START", "boundary"},
    {"CHALLENGE_MODE_END", "boundary"},
}};

// The text split at commas outside double quotes; the quotes are dropped.
std::vector<std::string> replay_event_fields(std::string_view text) {
    // Starting with one empty field keeps the result from ever being empty, so fields[0] can be
    // read even for empty text. For example, A,"b,c", gives three fields: A, then b,c, then an
    // empty one.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// An index past the end reads as empty, so callers need no length check for short lines. The view
// points into the vector and must not outlive it.
std::string_view replay_event_field(const std::vector<std::string>& fields, std::size_t index) {
    return index < fields.size() ? std::string_view(fields[index]) : std::string_view{};
}

std::string replay_event_name_field(const std::vector<std::string>& fields, std::size_t index) {
    const std::string_view name = replay_event_field(fields, index);
    return name == "nil" ? std::string() : std::string(name);
}

std::optional<std::string> replay_event_guid_field(const std::vector<std::string>& fields, std::size_t index) {
    const std::string_view guid = replay_event_field(fields, index);
    if (guid.empty() || guid == "nil") return std::nullopt;
    return std::string(guid);
}

bool replay_event_is_player(const std::vector<std::string>& fields, std::size_t index) {
    return replay_event_field(fields, index).starts_with("Player-");
}

// Negative for a line before the fight start: 1000 against 1500 gives -500. A difference too large
// for the type is clamped to the limit on its own side.
std::int64_t replay_event_time(std::int64_t line_ms, std::int64_t fight_start_ms) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(line_ms, fight_start_ms, &difference)) return difference;
    return line_ms < fight_start_ms ? std::numeric_limits<std::int64_t>::min()
                                    : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::optional<std::string_view> replay_event_severity(std::string_view event_name) {
    for (const auto& [name, severity] : kReplayEventTiers) {
        if (name == event_name) return severity;
    }
    return std::nullopt;
}

std::optional<replay::ReplayEvent> parse_replay_event(std::string_view line, std::int64_t fight_start_utc_ms) {
    const auto line_ms = watcher::log_line_utc_ms(line);
    const std::size_t separator = watcher::find_line_separator(line);
    // The npos test must come before the substr below, since npos + 2 would wrap round to 1 and
    // cut the line in the wrong place.
    if (!line_ms || separator == std::string_view::npos) return std::nullopt;
    const std::vector<std::string> fields = replay_event_fields(line.substr(separator + 2));
    const auto severity = replay_event_severity(fields[0]);
    if (!severity) return std::nullopt;

    replay::ReplayEvent event;
    event.fight_time_ms = replay_event_time(*line_ms, fight_start_utc_ms);
    event.event_type = fields[0];
    event.severity = std::string(*severity);
    event.source_is_player = replay_event_is_player(fields, 1);
    event.target_is_player = replay_event_is_player(fields, 5);
    // Boundary events return before the name and GUID reads, because their target sits at another
    // position. CHALLENGE_MODE_END matches neither branch, so its target is left unset.
    if (*severity == "boundary") {
        if (event.event_type == "ENCOUNTER_START" || event.event_type == "ENCOUNTER_END") {
            event.target = std::string(replay_event_field(fields, 2));
        } else if (event.event_type == "CHALLENGE_MODE_START") {
            event.target = std::string(replay_event_field(fields, 1));
        }
        return event;
    }
    event.source = replay_event_name_field(fields, 2);
    event.source_guid = replay_event_guid_field(fields, 1);
    event.target = replay_event_name_field(fields, 6);
    event.target_guid = replay_event_guid_field(fields, 5);
    if (event.event_type.starts_with("SPELL_") || event.event_type.starts_with("RANGE_")) {
        event.spell = std::string(replay_event_field(fields, 10));
        // fields[9] is indexed directly and so needs ten fields, while the name above goes through
        // the bounds-checked helper. Exactly ten fields give an id but an empty name.
        if (fields.size() >= 10) event.spell_id = watcher::parse_integer<std::int64_t>(fields[9]);
    }
    return event;
}

std::vector<replay::ReplayEvent> build_replay_events(const std::vector<std::string>& lines,
                                                     std::int64_t fight_start_utc_ms) {
    std::vector<replay::ReplayEvent> events;
    for (const std::string& line : lines) {
        if (auto event = parse_replay_event(line, fight_start_utc_ms)) events.push_back(std::move(*event));
    }
    return events;
}

std::string incomplete_pull_label(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const auto fields = watcher::parse_encounter_event_fields(line);
        if (!fields || fields->encounter_id <= 0 || fields->difficulty_id <= 0 || fields->group_size <= 0) continue;
        // A blank name ends the search instead of moving on, so a later line with a proper name is
        // not considered and the default label is returned.
        if (trim_white_space(fields->encounter_name).empty()) break;
        return fields->encounter_name;
    }
    return std::string(kIncompletePullLabel);
}

}  // namespace brindlex::session
