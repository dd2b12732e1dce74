// Line builders for the live pull tests: a WoW Forever head ("4/20
// 19:15:41.123" and two blanks) and the payloads the cutter looks at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brindlex::live_test {

inline constexpr std::string_view kHead = "4/20 19:15:41.123  ";
inline constexpr std::string_view kHunter = "Player-3674-0AB12C3D";
inline constexpr std::string_view kPet = "Pet-0-4233-2450-20355-165189-0101D7B3A5";
inline constexpr std::string_view kGuardian = "Creature-0-4233-2450-20355-99999-0001D7B3A5";
inline constexpr std::string_view kValidHeader =
    "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.3,PROJECT_ID,18";

// A whole line with the default head and a newline.
inline std::string line(std::string_view payload) { return fmt::format("{}{}\n", kHead, payload); }

// The head of a line at a given time of 20 April (no year, no offset).
inline std::string head_at(int hour, int minute, int second, int ms = 0) {
    return fmt::format("4/20 {}:{:02}:{:02}.{:03}  ", hour, minute, second, ms);
}

inline std::string encounter_start(int id, int group_size, int instance) {
    return fmt::format("ENCOUNTER_START,{},\"Boss {}\",16,{},{}", id, id, group_size, instance);
}
inline std::string encounter_end(int id) { return fmt::format("ENCOUNTER_END,{},\"Boss {}\",16,20,1", id, id); }
inline std::string zone_change(int instance, int difficulty) {
    return fmt::format("ZONE_CHANGE,{},\"Sanctum, of Domination\",{}", instance, difficulty);
}
inline std::string summon(std::string_view player, std::string_view unit, std::string_view flags) {
    return fmt::format("SPELL_SUMMON,{},\"Hunter-Realm\",{},0x0,{},\"Pet\",0xa28,0x0,883,\"Call Pet 1\",0x1", player,
                       flags, unit);
}
// A unit's SPELL_CAST_SUCCESS naming its owner, padded to `fields` fields.
inline std::string owner_cast(std::string_view caster, std::string_view owner, int fields = 31,
                              std::string_view info = {}) {
    std::string text = fmt::format(
        "SPELL_CAST_SUCCESS,{},\"Pet\",0x1114,0x0,0000000000000000,nil,0x80000000,0x80000000,17253,\"Bite\",0x1,{},{}",
        caster, info.empty() ? caster : info, owner);
    for (int n = 14; n < fields; ++n) text += ",0";
    return text;
}
inline std::string damage(std::string_view source, std::string_view target = "Creature-0-1-2-3-4-5") {
    return fmt::format("SPELL_DAMAGE,{},\"x\",0x512,0x0,{},\"y\",0xa48,0x0,1,\"Hit\",0x1,100", source, target);
}

}  // namespace brindlex::live_test
