// The replay events of a sealed pull and the label of a pull that left no
// recording, both read from the pull's buffered combat-log lines.
//
// Only lines of the events in the tier table give a replay event:
//   critical  UNIT_DIED, UNIT_DESTROYED
//   notable   SPELL_DISPEL, SPELL_STOLEN, SPELL_INTERRUPT
//   minor     SPELL_CAST_SUCCESS, SPELL_AURA_APPLIED, SPELL_AURA_REMOVED
//   boundary  ENCOUNTER_START, ENCOUNTER_END, CHALLENGE_MODE_START, CHALLENGE_MODE_END
// Fields are counted after the time stamp, field 0 being the event name; the
// text after the two-space separator is split at commas outside double
// quotes, and the quotes are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/recording_record.hpp"

namespace brindlex::session {

// The label of an incomplete pull when no encounter line names one.
inline constexpr std::string_view kIncompletePullLabel = "Incomplete pull";

// The severity of an event name ("critical", "notable", "minor",
// "boundary"), or none for an event outside the table.
std::optional<std::string_view> replay_event_severity(std::string_view event_name);

// One line's event, its time counted from `fight_start_utc_ms`: none when
// the line's time does not read, it has no two-space separator, or its event
// is outside the table. Source and target names written as nil are empty,
// such GUIDs (and missing or empty ones) none; the spell and its id only for
// SPELL_ and RANGE_ events (the id a signed decimal, else none); a boundary
// event names only its target (the encounter for ENCOUNTER_START and
// ENCOUNTER_END, the zone for CHALLENGE_MODE_START).
std::optional<replay::ReplayEvent> parse_replay_event(std::string_view line, std::int64_t fight_start_utc_ms);

// The events of every line that gives one, in line order.
std::vector<replay::ReplayEvent> build_replay_events(const std::vector<std::string>& lines,
                                                     std::int64_t fight_start_utc_ms);

// The name of the first line shaped like an encounter start or end line
// (encounter id, name, difficulty and group size, the three numbers above
// 0), untrimmed; "Incomplete pull" when that name is blank or no line is
// such a line.
std::string incomplete_pull_label(const std::vector<std::string>& lines);

}  // namespace brindlex::session
