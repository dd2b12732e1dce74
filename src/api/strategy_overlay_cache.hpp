// The boss cheat sheets the service answered, kept in memory by the API
// client for the whole run (shared by every copy of the client). Only the
// cheat sheet command (src/coaching) reads and writes it; the record lives
// here so that the client names nothing above its own layer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace brindlex::api {

// A boss cheat sheet: a few short lines for one encounter at one difficulty,
// for every role and per role.
struct StrategyOverlay {
    std::int32_t encounter_id = 0;
    std::string boss_name;  // empty when unknown
    std::string difficulty;
    bool has_sheet = false;  // whether one of the four lists holds a line
    std::vector<std::string> all;
    std::vector<std::string> tank;
    std::vector<std::string> healer;
    std::vector<std::string> dps;

    friend bool operator==(const StrategyOverlay&, const StrategyOverlay&) = default;
};

// An answer as stored, with the monotonic instant of its storing.
struct StrategyOverlayCacheEntry {
    StrategyOverlay overlay;
    MonoTime stored_at{};
};

// Keyed "{encounter id}:{difficulty}"; entries are replaced, never removed.
using StrategyOverlayCache = std::map<std::string, StrategyOverlayCacheEntry, std::less<>>;

}  // namespace brindlex::api
