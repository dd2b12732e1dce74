// The boss cheat sheet: a handful of short strategy lines for one encounter
// at one difficulty, for every role and per role, asked for by the overlay
// with `get_strategy_overlay` when a boss is pulled.
//
// The sheet comes from the service's public strategy pages (no bearer
// token): the short overlay form first, for each spelling of the difficulty
// in turn, then the full strategy. Lines are cleaned, the answer must be
// about the requested encounter, and every outcome is kept in the API
// client's cache: an hour for a sheet, ten minutes for "no sheet". A failed
// call caches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/strategy_overlay_cache.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "state/commands.hpp"

namespace brindlex::coaching {

using api::StrategyOverlay;

// What a fetch uses of the API client: its 30 s client and the shared cache.
struct StrategyOverlaySource {
    std::shared_ptr<HttpClient> client;
    Shared<api::StrategyOverlayCache> cache;
};

// The cheat sheet of one encounter at one difficulty: a fresh cached answer
// at once, else from the service (the API origin is read afresh for every
// request). Fails only when no sheet was found and a request or an answer
// failed; the error's message is that of the last failure.
Result<StrategyOverlay> get_strategy_overlay(const StrategyOverlaySource& source, std::int32_t encounter_id,
                                             std::string_view difficulty, const Clock& clock = system_clock());

// "{encounter id}:{difficulty}", the difficulty trimmed of white space and in
// ASCII lower case: " Mythic " and "mythic" share an entry.
std::string strategy_cache_key(std::int32_t encounter_id, std::string_view difficulty);

// The spellings of a difficulty to try, in order: as given (trimmed), in
// lower case with "-" for blanks, then the service's fallbacks ("mythic" →
// "mythic-keystone"; "normal" → "heroic", "mythic-keystone"). No two differ
// only in ASCII case; a blank difficulty gives none.
std::vector<std::string> strategy_difficulty_candidates(std::string_view difficulty);

// At most 4 lines, each with its white space runs folded to one blank and
// trimmed, none empty or longer than 78 characters, no two equal ignoring
// ASCII case (the first spelling is kept).
std::vector<std::string> normalize_role_lines(const std::vector<std::string>& lines);

// The command's answer: encounterId, bossName, difficulty, hasSheet, all,
// tank, healer, dps, in that order.
Json strategy_overlay_json(const StrategyOverlay& overlay);

// Registers `get_strategy_overlay`; cache freshness is measured on `clock`.
void register_strategy_commands(app::CommandTable& table, const Clock& clock = system_clock());

}  // namespace brindlex::coaching
