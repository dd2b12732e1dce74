// The Mythic+ half of the session state machine: a CHALLENGE_MODE_START opens
// a key (from idle, or by turning a dungeon session into a key), a second
// start replaces the key, a start repeated after a relog continues a resumed
// key, raid content ends a key, the key's trash and boss pulls are cut by the
// pull tracker, and CHALLENGE_MODE_END closes the key and hands its log to the
// session lifecycle.
//
// The state machine calls these steps with the session state locked (the
// step's `state`); each takes the other pieces it needs in the documented
// order. The settings they read were copied before that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watcher/sessions/session_steps.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// A CHALLENGE_MODE_START that repeats the key resumed after a relog (same
// zone and level while one repetition is expected): the expectation is used
// up and true is given. Called before the session state is locked.
bool take_repeated_key_start(const WatchContext& ctx, const SessionLine& line);

// Ends the key in the step's state because its line shows raid content:
// completes its live session, seals its run recording, closes its open
// pulls without events and resets the tracker, drops its buffer, tells the
// player and leaves the state idle (no upload).
void end_key_for_raid_content(StateStep& step);

// Idle, CHALLENGE_MODE_START: a key opens when advanced logging is on.
void idle_key_start(StateStep& step);

// A dungeon session (`Raid`), CHALLENGE_MODE_START: the session's buffer is
// dropped and the key opens. The line is already in the raid buffer.
void dungeon_key_start(StateStep& step);

// MythicPlus, every line: a new or repeated start, else the line into the
// key's buffer, its pulls and bosses, and the key's end.
void key_line(StateStep& step, bool repeated_start);

// ---- The key's end line and its texts.

struct ChallengeModeEnd {
    std::int32_t instance_id = 0;
    bool success = false;
    std::int32_t key_level = 0;
    std::int64_t total_ms = 0;
    friend bool operator==(const ChallengeModeEnd&, const ChallengeModeEnd&) = default;
};

// Instance id (at least 1), success ("0" or "1"), key level and total ms
// (neither negative) from the parameter text; none when any breaks its rule.
std::optional<ChallengeModeEnd> parse_challenge_mode_end(std::string_view params) noexcept;

// "{} +{} complete in m:ss", "{} +{} complete" or "{} +{} not completed".
std::string mplus_result_label(std::string_view dungeon, std::int32_t key_level, bool success, std::int64_t total_ms);
// "M+ ended: {label} ({} lines)".
std::string mplus_end_summary(std::string_view dungeon, std::int32_t key_level, bool success, std::int64_t total_ms,
                              std::size_t line_count);

}  // namespace brindlex::watcher
