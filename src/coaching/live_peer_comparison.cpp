/*
 * Turns the raw peer comparison held by an auto-coaching card into a checked record, and writes
 * such a record back out as JSON. The path runs through kept_live_peer_comparison: it tests the
 * card's own preconditions, has the raw value read through the two field tables, then has the
 * record judged, and gives none at the first failure. Reading settles only the shape of the value;
 * whether its numbers and names make sense is decided by check_live_peer_comparison alone. The
 * JSON writer does no checking, so it relies on being given a record that has passed.
 */
#include "coaching/live_peer_comparison.hpp"

#include <array>
#include <cmath>
#include <set>

#include "coaching/raw_record.hpp"
#include "core/time_util.hpp"
#include "core/utf8.hpp"

namespace brindlex::coaching {

// Declared ahead of the field tables and outside the anonymous namespace, in the namespace of
// LivePeerAbility, where argument-dependent lookup can find it for the elements of `abilities`.
Status read_value(const RawJson& v, LivePeerAbility& out, const Path& at);

namespace {

using Ability = LivePeerAbility;
// Pairs each JSON key with its struct member. The order of the rows matters as well as the keys,
// because a record may also arrive as an array whose positions stand for the members; moving a row
// would change which member a position fills.
const std::array kAbilityFields = {
    BRX_RAW_FIELD(Ability, "spellId", true, spell_id),
    BRX_RAW_FIELD(Ability, "spellName", true, spell_name),
    BRX_RAW_FIELD(Ability, "playerCastEvents", true, player_cast_events),
    BRX_RAW_FIELD(Ability, "playerCastsPerMinute", true, player_casts_per_minute),
    BRX_RAW_FIELD(Ability, "topMedianCastsPerMinute", true, top_median_casts_per_minute),
    BRX_RAW_FIELD(Ability, "topP25CastsPerMinute", true, top_p25_casts_per_minute),
    BRX_RAW_FIELD(Ability, "topP75CastsPerMinute", true, top_p75_casts_per_minute),
    BRX_RAW_FIELD(Ability, "topDecileUsageShare", true, top_decile_usage_share),
    BRX_RAW_FIELD(Ability, "castEventKind", true, cast_event_kind),
};

using Comparison = LivePeerComparison;
// The same rule of order holds here. The keys are written out a second time by hand in
// live_peer_comparison_json, so a member added, renamed or moved here needs the same change there
// and in the struct.
const std::array kComparisonFields = {
    BRX_RAW_FIELD(Comparison, "schemaVersion", true, schema_version),
    BRX_RAW_FIELD(Comparison, "fightId", true, fight_id),
    BRX_RAW_FIELD(Comparison, "sessionId", true, session_id),
    BRX_RAW_FIELD(Comparison, "encounterIdx", true, encounter_idx),
    BRX_RAW_FIELD(Comparison, "playerName", true, player_name),
    BRX_RAW_FIELD(Comparison, "playerGuid", true, player_guid),
    BRX_RAW_FIELD(Comparison, "specId", true, spec_id),
    BRX_RAW_FIELD(Comparison, "specName", true, spec_name),
    BRX_RAW_FIELD(Comparison, "encounterId", true, encounter_id),
    BRX_RAW_FIELD(Comparison, "encounterName", true, encounter_name),
    BRX_RAW_FIELD(Comparison, "difficulty", true, difficulty),
    BRX_RAW_FIELD(Comparison, "patch", true, patch),
    BRX_RAW_FIELD(Comparison, "playerActiveMs", true, player_active_ms),
    BRX_RAW_FIELD(Comparison, "pullDurationMs", true, pull_duration_ms),
    BRX_RAW_FIELD(Comparison, "pullIsKill", true, pull_is_kill),
    BRX_RAW_FIELD(Comparison, "normalization", true, normalization),
    BRX_RAW_FIELD(Comparison, "castWindow", true, cast_window),
    BRX_RAW_FIELD(Comparison, "cohort", true, cohort),
    BRX_RAW_FIELD(Comparison, "rankMetric", true, rank_metric),
    BRX_RAW_FIELD(Comparison, "windowStartUtc", true, window_start_utc),
    BRX_RAW_FIELD(Comparison, "benchmarkUpdatedUtc", true, benchmark_updated_utc),
    BRX_RAW_FIELD(Comparison, "cohortParses", true, cohort_parses),
    BRX_RAW_FIELD(Comparison, "topDecileParses", true, top_decile_parses),
    BRX_RAW_FIELD(Comparison, "topDecilePlayers", true, top_decile_players),
    BRX_RAW_FIELD(Comparison, "buildMatched", true, build_matched),
    BRX_RAW_FIELD(Comparison, "durationMatched", true, duration_matched),
    BRX_RAW_FIELD(Comparison, "buttonPressClaimsAllowed", true, button_press_claims_allowed),
    BRX_RAW_FIELD(Comparison, "missedOpportunityClaimsAllowed", true, missed_opportunity_claims_allowed),
    BRX_RAW_FIELD(Comparison, "performanceCausationClaimsAllowed", true, performance_causation_claims_allowed),
    BRX_RAW_FIELD(Comparison, "abilities", true, abilities),
};

bool non_blank(std::string_view text) { return !is_blank(text); }

// Three dot-separated parts, each one or more ASCII digits that fit in 32 bits.
bool is_patch_text(std::string_view patch) {
    // Traced on "10.2.5": the parts "10", "2" and "5" are cut off in turn, the last one has no dot
    // after it and ends the loop, and the count of 3 passes.
    int parts = 0;
    for (;;) {
        const std::size_t dot = patch.find('.');
        const std::string_view part = patch.substr(0, dot);
        // Catches an empty text, "10..5" and also "10.2.": removing the last dot leaves an empty
        // rest, which comes round once more as an empty part.
        if (part.empty()) return false;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit rather than at the end, so `value` is at most 4294967295
            // before it is multiplied by ten and the 64-bit sum cannot overflow, however long the
            // part is. 4294967295 itself passes, 4294967296 does not.
            if (value > 0xFFFF'FFFFull) return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        patch.remove_prefix(dot + 1);
    }
    return parts == 3;
}

// The finite test is there for infinity, which would pass the comparison with zero; NaN fails
// both.
bool is_positive_rate(double rate) { return std::isfinite(rate) && rate > 0; }

// Judges one ability. `spells` carries the ids seen so far, so the caller must pass the same set
// for all abilities of one comparison and a fresh one for the next. `player_active_ms` is used as
// a divisor and must be above zero; the caller's rule 10 has ensured that.
bool ability_passes(const LivePeerAbility& a, std::int64_t player_active_ms, std::set<std::int32_t>& spells) {
    // The insertion both records the id and tests it: it reports false when the id is already in
    // the set, so a second ability with the same spell refuses the comparison.
    if (a.spell_id <= 0 || !spells.insert(a.spell_id).second) return false;
    if (!non_blank(a.spell_name) || a.player_cast_events <= 0) return false;
    for (const double rate : {a.player_casts_per_minute, a.top_median_casts_per_minute, a.top_p25_casts_per_minute,
                              a.top_p75_casts_per_minute}) {
        // This has to come before the quartile test below, where a NaN would compare false on both
        // sides and slip through.
        if (!is_positive_rate(rate)) return false;
    }
    // The rates must rise from lower quartile to median to upper quartile; equal neighbours pass.
    if (a.top_p25_casts_per_minute > a.top_median_casts_per_minute ||
        a.top_median_casts_per_minute > a.top_p75_casts_per_minute) {
        return false;
    }
    // NaN is neither below 0.5 nor above 1.0, so the two bounds alone would let it pass. Both
    // bounds themselves are accepted.
    if (!std::isfinite(a.top_decile_usage_share) || a.top_decile_usage_share < 0.5 || a.top_decile_usage_share > 1.0) {
        return false;
    }
    if (a.cast_event_kind != "cast_intent_unresolved") return false;
    // Works the rate out again from the cast count, to hold the sent rate against it. 25 casts in
    // 420000 active ms give 25 * 60000 / 420000, about 3.5714 per minute.
    const double counted =
        static_cast<double>(a.player_cast_events) * 60000.0 / static_cast<double>(player_active_ms);
    // Rounding to two decimals shifts a rate by at most 0.005, and the small rest leaves room for
    // floating-point error. With 3.5714 counted, a sent 3.57 passes and 3.58 does not.
    return std::fabs(a.player_casts_per_minute - counted) <= 0.00501;
}

}  // namespace

Status read_value(const RawJson& v, LivePeerAbility& out, const Path& at) {
    return read_record(v, out, kAbilityFields, "LivePeerAbility", Repeats::Refuse, at);
}

Result<LivePeerComparison> deserialize_live_peer_comparison(const RawJson& value) {
    // Runs over the raw value before any member is read, so a repeated key is the error reported
    // even when members are also missing or of the wrong kind.
    if (const std::string* repeated = find_repeated_key(value)) {
        return fail(fmt::format("duplicate field `{}`", *repeated));
    }
    LivePeerComparison out;
    BRX_TRY(read_record(value, out, kComparisonFields, "LivePeerComparison", Repeats::Refuse, Path{}));
    return out;
}

// The rules stop at the first failure and do not say which one it was. Some depend on earlier
// ones: rule 1 sets the minimum used by rule 15, and rule 10 keeps the divisor for rule 18 above
// zero.
bool check_live_peer_comparison(const LivePeerComparison& c, const AutoCoachingCard& card,
                                std::string_view session_id, std::int32_t encounter_idx) {
    // 1. The cohort and its minimum size.
    std::int32_t minimum_cohort = 0;
    // The cohort's name decides how many parses it must hold. The one tied to a single boss needs
    // 100, the wider one 200, and an unknown name is refused.
    if (c.cohort == "same_spec_difficulty_patch_kills") {
        minimum_cohort = 200;
    } else if (c.cohort == "same_boss_difficulty_spec_patch_kills") {
        minimum_cohort = 100;
    } else {
        return false;
    }
    // 2.
    if (c.schema_version != 1) return false;
    // 3. The expected identity.
    const std::string_view player_name = card.focal_player_name ? std::string_view(*card.focal_player_name) : "";
    // A missing player name has become empty text and fails here. Without these tests, two blank
    // identities would count as equal in rule 4.
    if (!non_blank(card.fight_id) || !non_blank(session_id) || !non_blank(player_name) || encounter_idx < 0) {
        return false;
    }
    // 4.
    if (c.fight_id != card.fight_id || c.session_id != session_id || c.encounter_idx != encounter_idx ||
        c.player_name != player_name) {
        return false;
    }
    // 5.
    if (!non_blank(c.player_guid) || (card.focal_player_guid && c.player_guid != *card.focal_player_guid)) return false;
    // 6.
    if (card.encounter) {
        // The encounter id is compared only when the card knows it, while the name must match
        // whenever the card has an encounter.
        if (card.encounter->encounter_id && c.encounter_id != *card.encounter->encounter_id) return false;
        if (c.encounter_name != card.encounter->encounter_name) return false;
    }
    // 7.
    if (c.spec_id <= 0 || c.encounter_id <= 0) return false;
    if (card.comparable_identity && c.spec_id != card.comparable_identity->focal_spec_id) return false;
    // 8.
    if (!non_blank(c.spec_name) || !non_blank(c.encounter_name) || !non_blank(c.difficulty)) return false;
    // 9.
    if (!is_patch_text(c.patch)) return false;
    // 10.
    if (c.player_active_ms < 60000 || c.player_active_ms > c.pull_duration_ms) return false;
    // 11-13.
    if (c.normalization != "raw_player_spell_cast_success_per_active_minute") return false;
    if (c.cast_window != "whole_pull_including_pre_pull") return false;
    if (c.rank_metric != "dps" && c.rank_metric != "hps") return false;
    // 14.
    if (c.build_matched || c.duration_matched || c.button_press_claims_allowed || c.missed_opportunity_claims_allowed ||
        c.performance_causation_claims_allowed) {
        // One set flag of the five is enough to refuse. An absent flag does not pass as false,
        // since every member is required when the record is read.
        return false;
    }
    // 15.
    if (c.cohort_parses < minimum_cohort || c.top_decile_parses < 10 || c.top_decile_players < 8 ||
        c.top_decile_parses != c.cohort_parses / 10 || c.top_decile_parses > c.cohort_parses ||
        c.top_decile_players > c.top_decile_parses) {
        // Integer division fixes the top tenth exactly: 200 and 209 parses both need 20, and 210
        // needs 21. One player may own several parses, so the players may be fewer than the
        // parses, but not fewer than 8.
        return false;
    }
    // 16.
    if (c.abilities.empty() || c.abilities.size() > 3) return false;
    // 17.
    const auto window_start = parse_rfc3339(c.window_start_utc);
    const auto benchmark_updated = parse_rfc3339(c.benchmark_updated_utc);
    // A time that cannot be parsed refuses the comparison, and so does a window that starts at the
    // very moment of the benchmark update.
    if (!window_start || !benchmark_updated || !(*window_start < *benchmark_updated)) return false;
    // 18.
    std::set<std::int32_t> spells;
    for (const auto& ability : c.abilities) {
        if (!ability_passes(ability, c.player_active_ms, spells)) return false;
    }
    return true;
}

std::optional<LivePeerComparison> kept_live_peer_comparison(const AutoCoachingCard& card, std::string_view session_id,
                                                            std::int32_t encounter_idx) {
    if (!card.peer_comparison) return std::nullopt;
    // An encounter on the card must belong to the polled pull. A card without one goes on, and the
    // session id and index inside the comparison are then what tie it to the pull.
    if (card.encounter &&
        (card.encounter->session_id != session_id || card.encounter->encounter_idx != encounter_idx)) {
        return std::nullopt;
    }
    if (!card.focal_player_name) return std::nullopt;
    auto comparison = deserialize_live_peer_comparison(*card.peer_comparison);
    // A value that cannot be read and one that breaks a rule end alike; the error text is dropped
    // here.
    if (!comparison || !check_live_peer_comparison(*comparison, card, session_id, encounter_idx)) return std::nullopt;
    return std::move(comparison).value();
}

Json live_peer_comparison_json(const LivePeerComparison& c) {
    // Starts as an array rather than a null value, so that an empty list would still be written as
    // a list.
    Json abilities = Json::array();
    for (const auto& a : c.abilities) {
        abilities.push_back(Json{
            {"spellId", a.spell_id},
            {"spellName", a.spell_name},
            {"playerCastEvents", a.player_cast_events},
            {"playerCastsPerMinute", a.player_casts_per_minute},
            {"topMedianCastsPerMinute", a.top_median_casts_per_minute},
            {"topP25CastsPerMinute", a.top_p25_casts_per_minute},
            {"topP75CastsPerMinute", a.top_p75_casts_per_minute},
            {"topDecileUsageShare", a.top_decile_usage_share},
            {"castEventKind", a.cast_event_kind},
        });
    }
    return Json{
        {"schemaVersion", c.schema_version},
        {"fightId", c.fight_id},
        {"sessionId", c.session_id},
        {"encounterIdx", c.encounter_idx},
        {"playerName", c.player_name},
        {"playerGuid", c.player_guid},
        {"specId", c.spec_id},
        {"specName", c.spec_name},
        {"encounterId", c.encounter_id},
        {"encounterName", c.encounter_name},
        {"difficulty", c.difficulty},
        {"patch", c.patch},
        {"playerActiveMs", c.player_active_ms},
        {"pullDurationMs", c.pull_duration_ms},
        {"pullIsKill", c.pull_is_kill},
        {"normalization", c.normalization},
        {"castWindow", c.cast_window},
        {"cohort", c.cohort},
        {"rankMetric", c.rank_metric},
        {"windowStartUtc", c.window_start_utc},
        {"benchmarkUpdatedUtc", c.benchmark_updated_utc},
        {"cohortParses", c.cohort_parses},
        {"topDecileParses", c.top_decile_parses},
        {"topDecilePlayers", c.top_decile_players},
        {"buildMatched", c.build_matched},
        {"durationMatched", c.duration_matched},
        {"buttonPressClaimsAllowed", c.button_press_claims_allowed},
        {"missedOpportunityClaimsAllowed", c.missed_opportunity_claims_allowed},
        {"performanceCausationClaimsAllowed", c.performance_causation_claims_allowed},
        {"abilities", std::move(abilities)},
    };
}

}  // namespace brindlex::coaching
