/*
 * Sorts difficulty ids and log lines into raid, dungeon or other content, using fixed lookups by
 * difficulty and one line check whose answer can also depend on the evidence its caller keeps from
 * earlier lines.
 */
#include "watcher/sessions/session_state.hpp"

#include "core/uuid.hpp"

namespace brindlex::watcher {

bool session::Raid::is_same_instance(std::int32_t zone) const noexcept {
    // An unset optional id matches nothing, while zone_id is compared even at its default of 0.
    return (instance_identity.zone_change_id && *instance_identity.zone_change_id == zone) ||
           (instance_identity.encounter_instance_id && *instance_identity.encounter_instance_id == zone) ||
           zone_id == zone;
}

std::string_view difficulty_name(std::int32_t difficulty_id) noexcept {
    switch (difficulty_id) {
        case 1: case 14: return "Normal";
        case 2: case 15: return "Heroic";
        case 3: case 4: return "Normal (10/25)";
        case 5: case 6: return "Heroic (10/25)";
        case 7: case 17: return "LFR";
        case 8: return "Mythic+";
        case 16: case 23: case 233: return "Mythic";
        case 24: return "Timewalking";
        case 205: return "Follower";
        default: return "Unknown";
    }
}

bool is_supported_raid_difficulty(std::int32_t difficulty_id) noexcept {
    switch (difficulty_id) {
        // None of these ids is also a dungeon difficulty; 9, 33 and 148 count as raids although
        // difficulty_name answers "Unknown" for them.
        case 3: case 4: case 5: case 6: case 7: case 9: case 14: case 15: case 16: case 33: case 148: case 233:
            return true;
        default:
            return false;
    }
}

bool is_dungeon_difficulty(std::int32_t difficulty_id) noexcept {
    switch (difficulty_id) {
        case 1: case 2: case 8: case 23: case 24: return true;
        default: return false;
    }
}

std::string_view kind_word(bool is_dungeon) noexcept { return is_dungeon ? "Dungeon" : "Raid"; }

bool is_raid_content_line(RaidContentEvidence& evidence, std::string_view line) {
    // Runs ahead of the early returns so that lines answering false still update the evidence.
    observe_zone_change(evidence, line);
    const auto event = event_name(line);
    if (!event) return false;
    if (*event == "ZONE_CHANGE") {
        const auto zone = parse_zone_change_fields(line);
        return zone && is_supported_raid_difficulty(zone->difficulty_id);
    }
    if (*event != "ENCOUNTER_START") return false;
    const auto encounter = parse_encounter_event_fields(line);
    if (!encounter) return false;
    if (is_supported_raid_difficulty(encounter->difficulty_id)) return true;
    // The encounter's trailing value must equal the remembered zone: with 2500 remembered, a
    // trailing 2500 passes, while 2501 or no remembered zone fails.
    return encounter->difficulty_id == 17 && encounter->encounter_id > 0 && encounter->trailing &&
           *encounter->trailing > 0 && evidence.lfr_zone_id && *evidence.lfr_zone_id == *encounter->trailing;
}

}  // namespace brindlex::watcher
