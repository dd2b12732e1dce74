// Line builders for the live pull tests: a WoW Forever head ("4/20
// 19:15:41.123" and two blanks) and the payloads the cutter looks at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <fmt/format.h>

#include "forever_live/cutter.hpp"
#include "forever_live/line_envelope.hpp"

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

// A zone at a fixed offset (UTC by default) and a fixed "now".
class FixedZone final : public forever_live::LocalZone {
public:
    explicit FixedZone(std::int32_t offset_seconds = 0, std::int64_t now_ms = kJune2025)
        : offset_(offset_seconds), now_ms_(now_ms) {}
    std::optional<std::int32_t> utc_offset_at(std::int64_t) const override { return offset_; }
    std::int64_t now_unix_ms() const override { return now_ms_; }

    static constexpr std::int64_t kJune2025 = 1'748'736'000'000;  // 2025-06-01 00:00 UTC

private:
    std::int32_t offset_;
    std::int64_t now_ms_;
};

// Feeds lines to a cutter the way the feed does (file offsets counted) and
// keeps what it cuts.
struct CutterHarness {
    std::shared_ptr<FixedZone> zone = std::make_shared<FixedZone>();
    forever_live::PullCutter cutter{zone};
    std::vector<forever_live::CutPull> cut;
    std::uint64_t offset = 0;

    void feed(const std::string& text) {
        offset += text.size();
        cutter.take_line(std::string_view(text), text.size(), offset, cut);
    }
    void feed_all(const std::vector<std::string>& lines) {
        for (const auto& l : lines) feed(l);
    }
    void missing(std::uint64_t length) {
        offset += length;
        cutter.take_line(std::nullopt, length, offset, cut);
    }
};

}  // namespace brindlex::live_test
