// The pull tracker of the session in progress, kept in the watcher's
// `pull_tracker` piece. It cuts a key's log into pulls: groups of enemies
// fought together. Outside boss encounters a pull opens when an enemy is
// damaged, takes in further enemies damaged within 30 s of its start, loses
// enemies as they die and closes when all of them are dead or nothing has
// happened in it for more than 8 s. A boss encounter is one pull from its
// ENCOUNTER_START to its ENCOUNTER_END. Every pull keeps its own lines.
//
// A pull keeps at most `PullLimits` of lines: a fight that runs on for hours
// (or a corrupt log) cannot take the memory; the lines after the limit are
// left out of the pull (the key's own buffer keeps them), except the line
// that ends a boss pull.
//
// All operations need exclusive access: callers hold the piece's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brindlex::watcher {

// How much one pull keeps.
struct PullLimits {
    std::size_t max_lines = 250'000;
    std::uint64_t max_bytes = 64ull * 1024 * 1024;
};

struct TrackedPull {
    // The pull's own combat-log lines, in arrival order.
    std::vector<std::string> lines;
    // Their bytes.
    std::uint64_t line_bytes = 0;
    // Lines were left out at the limits.
    bool truncated = false;
    // Every enemy that ever joined the pull (a boss pull: its pseudo GUID).
    std::unordered_set<std::string> enemy_guids;
    // Their names (a boss pull: the encounter name).
    std::set<std::string> enemy_names;
    // The enemies that have not died.
    std::unordered_set<std::string> alive_enemies;
    std::int64_t start_ms = 0;
    std::int64_t last_event_ms = 0;
    // Given when the pull closes (0 while open).
    std::uint32_t number = 0;
    bool closed = false;

    std::int64_t duration_ms() const noexcept { return last_event_ms - start_ms; }
};

// A closed pull with the running number `number_pulls` paired it with.
struct NumberedPull {
    std::uint32_t running_number = 0;
    TrackedPull pull;
};

class PullTracker {
public:
    // The boss pull opened by `start_boss_pull`, while it is open.
    std::optional<std::size_t> current_pull;
    // The open pulls, oldest first.
    std::vector<TrackedPull> pulls;
    // The lines every boss pull starts with (the key's header).
    std::vector<std::string> header_lines;
    // The number the next closed pull gets.
    std::uint32_t closed_count = 1;
    // Advanced by `number_pulls`.
    std::uint32_t numbering_count = 0;
    // Bosses of the key finished so far.
    std::uint32_t finished_bosses = 0;
    // What each pull keeps (a reset keeps them).
    PullLimits limits;

    // No pulls, numbering from 1, no boss pull, no header lines.
    void reset() {
        const PullLimits kept = limits;
        *this = PullTracker{};
        limits = kept;
    }

    bool has_boss_pull() const noexcept { return current_pull.has_value(); }

    // Appends the line to the boss pull in progress (and stamps its time).
    void record_line_in_current_pull(std::int64_t time_ms, std::string_view line);
    // Adds a damaged enemy to its pull, the latest pull started within 30 s,
    // or a new pull. True when a new pull was started.
    bool add_enemy_to_pull(std::int64_t time_ms, std::string_view guid, std::string_view name, std::string_view line);
    // Closes the pulls idle for more than 8 s, latest list position first.
    std::vector<TrackedPull> close_idle_pulls(std::int64_t now_ms);
    // Counts a death; gives the pull it emptied.
    std::optional<TrackedPull> on_unit_died(std::int64_t time_ms, std::string_view guid, std::string_view line);
    // Opens the boss pull "Boss-Encounter-{time}" with the header lines and the line.
    void start_boss_pull(std::int64_t time_ms, std::string_view line, std::string_view encounter_name);
    // Closes the boss pull (or, without one, the latest started open pull).
    std::optional<TrackedPull> end_boss_pull(std::int64_t time_ms, std::string_view line);
    // Closes every open pull, the last in the list first.
    std::vector<TrackedPull> close_open_pulls();
    // Closes the pull at `index`; nothing for an index outside the list.
    std::optional<TrackedPull> close_pull(std::size_t index);
    // Pairs each closed pull with the running numbering count.
    std::vector<NumberedPull> number_pulls(std::vector<TrackedPull> closed);
};

// The event is one of the damage events that engage a pull.
bool is_pull_damage_event(std::string_view event) noexcept;
// The event is exactly "UNIT_DIED".
bool is_unit_died(std::string_view event) noexcept;

struct DamageParties {
    std::string_view source_guid;
    std::string_view source_name;
    std::string_view dest_guid;
    std::string_view dest_name;
};
// Source (fields 0, 1) and destination (fields 4, 5) of a damage event's
// parameter text, names unquoted; none with fewer than 8 fields. Views into
// `params`.
std::optional<DamageParties> parse_damage_parties(std::string_view params) noexcept;

struct DeadUnit {
    std::string_view guid;
    std::string_view name;
};
// The unit a UNIT_DIED line reports dead. The game writes the dead unit as
// the destination (fields 4 and 5, after an empty source); a shorter
// parameter text of at least 2 fields names it in fields 0 and 1.
std::optional<DeadUnit> parse_unit_died(std::string_view params) noexcept;

// The GUID begins with "Creature-" or "Vehicle-".
bool is_npc_guid(std::string_view guid) noexcept;

// The name of a closed boss pull, or "Boss".
std::string encounter_name_or_boss(const TrackedPull& pull);

}  // namespace brindlex::watcher
