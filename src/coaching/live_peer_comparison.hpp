// The peer comparison of a live pull: for one to three of the player's
// abilities, the cast rate per active minute beside the rates of the top
// tenth of a benchmark cohort of ranked kills. The card holds it unread;
// it is read and judged here against the card and the polled pull, and only
// a comparison that passes every rule travels on to the overlay. Any
// failure drops the comparison and nothing else, silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coaching/auto_coaching_card.hpp"
#include "core/json.hpp"
#include "core/json_raw.hpp"
#include "core/result.hpp"

namespace brindlex::coaching {

struct LivePeerAbility {
    std::int32_t spell_id = 0;
    std::string spell_name;
    std::int32_t player_cast_events = 0;
    double player_casts_per_minute = 0;
    double top_median_casts_per_minute = 0;
    double top_p25_casts_per_minute = 0;
    double top_p75_casts_per_minute = 0;
    double top_decile_usage_share = 0;
    std::string cast_event_kind;
};

struct LivePeerComparison {
    std::int32_t schema_version = 0;
    std::string fight_id;
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::string player_name;
    std::string player_guid;
    std::int32_t spec_id = 0;
    std::string spec_name;
    std::int32_t encounter_id = 0;
    std::string encounter_name;
    std::string difficulty;
    std::string patch;
    std::int64_t player_active_ms = 0;
    std::int64_t pull_duration_ms = 0;
    bool pull_is_kill = false;
    std::string normalization;
    std::string cast_window;
    std::string cohort;
    std::string rank_metric;
    std::string window_start_utc;
    std::string benchmark_updated_utc;
    std::int32_t cohort_parses = 0;
    std::int32_t top_decile_parses = 0;
    std::int32_t top_decile_players = 0;
    bool build_matched = false;
    bool duration_matched = false;
    bool button_press_claims_allowed = false;
    bool missed_opportunity_claims_allowed = false;
    bool performance_causation_claims_allowed = false;
    std::vector<LivePeerAbility> abilities;
};

// Reads the held value: an object (unknown keys skipped) or an array of the
// 30 members in order; every member required, none null; a key repeated in
// any object of the value refuses it.
Result<LivePeerComparison> deserialize_live_peer_comparison(const RawJson& value);

// Whether the comparison passes every rule for the card it came with and the
// polled pull (live session id, encounter index).
bool check_live_peer_comparison(const LivePeerComparison& comparison, const AutoCoachingCard& card,
                                std::string_view session_id, std::int32_t encounter_idx);

// The card's comparison when the card's preconditions hold and it reads and
// passes the check; otherwise none.
std::optional<LivePeerComparison> kept_live_peer_comparison(const AutoCoachingCard& card, std::string_view session_id,
                                                            std::int32_t encounter_idx);

// The 30 members in order, `abilities` as objects of their 9 members;
// floating values that are not finite become null.
Json live_peer_comparison_json(const LivePeerComparison& comparison);

}  // namespace brindlex::coaching
