/*
 * Groups combat-log lines into pulls by enemy GUID and time, and parses the damage and death
 * fields that feed this grouping. Open pulls sit in one list, and the boss pull is known only by
 * its index there, so pulls leave the list through close_pull, which keeps that index right and
 * hands out the closing number. Times come from the caller in milliseconds; nothing here reads a
 * clock, so idle pulls close only when close_idle_pulls is called.
 */
#include "watcher/sessions/pull_tracker.hpp"

#include <array>
#include <fmt/format.h>

#include "core/log.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::pull_tracker";
constexpr std::int64_t kJoinWindowMs = 30'000;
constexpr std::int64_t kIdleCloseMs = 8'000;

// Appends a line within the limits (the closing line of a boss pull always).
void keep_line(TrackedPull& pull, const PullLimits& limits, std::string_view line, bool always = false) {
    // The test runs before the line is added: with 249,999 lines one more fits, and the next is
    // left out. The byte limit may be reached exactly but not passed. The warning appears once per
    // pull, when `truncated` is first set.
    if (!always && (pull.lines.size() >= limits.max_lines || pull.line_bytes + line.size() > limits.max_bytes)) {
        if (!pull.truncated) {
            BRX_WARN(kTarget, "Pull with {} reached {} lines ({} bytes); its later lines are left out",
                     encounter_name_or_boss(pull), pull.lines.size(), pull.line_bytes);
        }
        pull.truncated = true;
        return;
    }
    pull.lines.emplace_back(line);
    pull.line_bytes += line.size();
}

// The time moves on even when the line itself is left out, so a pull at its limits still counts as
// active and is not closed as idle.
void stamp(TrackedPull& pull, const PullLimits& limits, std::int64_t time_ms, std::string_view line,
           bool always = false) {
    keep_line(pull, limits, line, always);
    pull.last_event_ms = time_ms;
}

// The open pull with the latest start among those `accept` admits; on equal
// starts the later one in the list.
template <typename Accept>
std::optional<std::size_t> latest_started(const std::vector<TrackedPull>& pulls, Accept accept) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pulls.size(); ++i) {
        if (!accept(pulls[i])) continue;
        if (!best || pulls[i].start_ms >= pulls[*best].start_ms) best = i;
    }
    return best;
}

}  // namespace

void PullTracker::record_line_in_current_pull(std::int64_t time_ms, std::string_view line) {
    if (current_pull) stamp(pulls[*current_pull], limits, time_ms, line);
}

bool PullTracker::add_enemy_to_pull(std::int64_t time_ms, std::string_view guid, std::string_view name,
                                    std::string_view line) {
    const std::string key(guid);
    // Known GUIDs are looked up before the join window, so an enemy stays in its pull however long
    // that lasts. One that already died still matches, but is not made alive again.
    for (auto& pull : pulls) {
        if (pull.enemy_guids.contains(key)) {
            stamp(pull, limits, time_ms, line);
            return false;
        }
    }
    // The window is measured from the pull's start, not its last event: with a start at 0, an
    // enemy hit at 30,000 ms joins and one hit at 30,001 ms opens a new pull.
    const auto joined =
        latest_started(pulls, [&](const TrackedPull& pull) { return time_ms - pull.start_ms <= kJoinWindowMs; });
    if (joined) {
        TrackedPull& pull = pulls[*joined];
        pull.enemy_guids.insert(key);
        pull.alive_enemies.insert(key);
        pull.enemy_names.emplace(name);
        stamp(pull, limits, time_ms, line);
        BRX_DEBUG(kTarget, "Added {} to existing pull (started {}ms ago)", name, time_ms - pull.start_ms);
        return false;
    }
    TrackedPull pull;
    pull.enemy_guids.insert(key);
    pull.alive_enemies.insert(key);
    pull.enemy_names.emplace(name);
    keep_line(pull, limits, line);
    pull.start_ms = pull.last_event_ms = time_ms;
    pulls.push_back(std::move(pull));
    BRX_INFO(kTarget, "Started new pull with {} at time {}", name, time_ms);
    return true;
}

std::vector<TrackedPull> PullTracker::close_idle_pulls(std::int64_t now_ms) {
    std::vector<TrackedPull> closed;
    // Runs from the back because close_pull erases the entry and shifts those after it. Exactly
    // 8,000 ms of silence keeps a pull open; 8,001 closes it.
    for (std::size_t i = pulls.size(); i-- > 0;) {
        if (now_ms - pulls[i].last_event_ms > kIdleCloseMs) {
            if (auto pull = close_pull(i)) closed.push_back(std::move(*pull));
        }
    }
    return closed;
}

std::optional<TrackedPull> PullTracker::on_unit_died(std::int64_t time_ms, std::string_view guid,
                                                     std::string_view line) {
    const std::string key(guid);
    for (std::size_t i = 0; i < pulls.size(); ++i) {
        TrackedPull& pull = pulls[i];
        if (!pull.enemy_guids.contains(key)) continue;
        // The GUID stays in `enemy_guids`, so later damage to the corpse still finds this pull.
        // With A and B alive, A's death gives nothing and B's closes the pull, its death line
        // included.
        pull.alive_enemies.erase(key);
        stamp(pull, limits, time_ms, line);
        if (pull.alive_enemies.empty()) return close_pull(i);
        return std::nullopt;
    }
    return std::nullopt;
}

void PullTracker::start_boss_pull(std::int64_t time_ms, std::string_view line, std::string_view encounter_name) {
    const std::string pseudo_guid = fmt::format("Boss-Encounter-{}", time_ms);
    TrackedPull pull;
    pull.enemy_guids.insert(pseudo_guid);
    pull.alive_enemies.insert(pseudo_guid);
    pull.enemy_names.emplace(encounter_name);
    for (const auto& header : header_lines) keep_line(pull, limits, header);
    keep_line(pull, limits, line);
    pull.start_ms = pull.last_event_ms = time_ms;
    pulls.push_back(std::move(pull));
    current_pull = pulls.size() - 1;
    BRX_INFO(kTarget, "Started boss pull for {} at time {}, idx={}", encounter_name, time_ms, *current_pull);
}

std::optional<TrackedPull> PullTracker::end_boss_pull(std::int64_t time_ms, std::string_view line) {
    // The index is cleared first, so close_pull has no boss index left to adjust.
    std::optional<std::size_t> index = std::exchange(current_pull, std::nullopt);
    if (!index) index = latest_started(pulls, [](const TrackedPull&) { return true; });
    if (!index) return std::nullopt;
    stamp(pulls[*index], limits, time_ms, line, true);
    return close_pull(*index);
}

std::vector<TrackedPull> PullTracker::close_open_pulls() {
    std::vector<TrackedPull> closed;
    closed.reserve(pulls.size());
    while (!pulls.empty()) {
        if (auto pull = close_pull(pulls.size() - 1)) closed.push_back(std::move(*pull));
    }
    return closed;
}

std::optional<TrackedPull> PullTracker::close_pull(std::size_t index) {
    if (index >= pulls.size()) return std::nullopt;
    TrackedPull pull = std::move(pulls[index]);
    pulls.erase(pulls.begin() + static_cast<std::ptrdiff_t>(index));
    // Erasing shifts later entries down by one: with the boss pull at index 2, closing index 0
    // makes it 1, while closing index 3 changes nothing.
    if (current_pull) {
        if (*current_pull == index) {
            current_pull.reset();
        } else if (*current_pull > index) {
            --*current_pull;
        }
    }
    pull.number = closed_count++;
    pull.closed = true;
    BRX_INFO(kTarget, "Closed pull {} with {} enemies, {} lines, duration {}ms", pull.number, pull.enemy_guids.size(),
             pull.lines.size(), pull.duration_ms());
    return pull;
}

// This count starts at 0 and is separate from the closing number, which starts at 1.
std::vector<NumberedPull> PullTracker::number_pulls(std::vector<TrackedPull> closed) {
    std::vector<NumberedPull> numbered;
    numbered.reserve(closed.size());
    for (auto& pull : closed) numbered.push_back({numbering_count++, std::move(pull)});
    return numbered;
}

bool is_pull_damage_event(std::string_view event) noexcept {
    static constexpr std::array<std::string_view, 8> kEvents{
        "SWING_DAMAGE",         "RANGE_DAMAGE",        "SPELL_DAMAGE",          "DAMAGE_SPLIT",
        "DAMAGE_SHIELD",        "SWING_DAMAGE_LANDED", "ENVIRONMENTAL_DAMAGE", "SPELL_PERIODIC_DAMAGE"};
    // Every one of them holds "DAMAGE": most lines stop at that test.
    if (event.find("DAMAGE") == std::string_view::npos) return false;
    // Whole names must match: "SPELL_DAMAGE_SUPPORT" passes the quick test above but is refused
    // here.
    for (const auto name : kEvents) {
        if (event == name) return true;
    }
    return false;
}

bool is_unit_died(std::string_view event) noexcept { return event == "UNIT_DIED"; }

std::optional<DamageParties> parse_damage_parties(std::string_view params) noexcept {
    std::array<std::string_view, 8> fields;
    if (leading_fields(params, fields) < 8) return std::nullopt;
    return DamageParties{fields[0], unquote_name(fields[1]), fields[4], unquote_name(fields[5])};
}

std::optional<DeadUnit> parse_unit_died(std::string_view params) noexcept {
    std::array<std::string_view, 6> fields;
    const std::size_t count = leading_fields(params, fields);
    if (count >= 6) return DeadUnit{fields[4], unquote_name(fields[5])};
    if (count >= 2) return DeadUnit{fields[0], unquote_name(fields[1])};
    return std::nullopt;
}

bool is_npc_guid(std::string_view guid) noexcept {
    return guid.starts_with("Creature-") || guid.starts_with("Vehicle-");
}

std::string encounter_name_or_boss(const TrackedPull& pull) {
    // The set is sorted, so with several names this is the first in byte order, not the first
    // enemy hit.
    return pull.enemy_names.empty() ? std::string("Boss") : *pull.enemy_names.begin();
}

}  // namespace brindlex::watcher
