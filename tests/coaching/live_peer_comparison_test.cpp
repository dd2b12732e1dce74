/*
 * Checks which peer comparisons may stay on a live coaching card, in two stages. Reading turns raw
 * JSON into a record and refuses repeated, missing or mistyped members; the check then holds the
 * record against the card, the session and the pull, and against limits on cohort, rates, dates
 * and claims. The table goes through `kept_live_peer_comparison`, the later tests call the stages
 * one by one. All start from a comparison and a card that agree, so `valid_comparison()` and
 * `base_card()` must be changed together.
 */
#include "coaching/live_peer_comparison.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace brindlex::coaching {
namespace {

// The comparison and the card both repeat this session and pull, and they are also what the check
// is asked about.
constexpr std::string_view kSession = "sess-1";
constexpr std::int32_t kPull = 3;

// A comparison that passes every rule for `base_card()` and the pull above.
Json valid_comparison() {
    // The numbers depend on each other: 10 casts in 120000 ms of active time, which is 2 minutes,
    // are 5.0 per minute, and 5.5 and 7.0 enclose the median of 6.0. Changing the cast count or
    // `playerActiveMs` alone breaks the rate.
    const Json ability = {
        {"spellId", 100},
        {"spellName", "Fireball"},
        {"playerCastEvents", 10},
        {"playerCastsPerMinute", 5.0},
        {"topMedianCastsPerMinute", 6.0},
        {"topP25CastsPerMinute", 5.5},
        {"topP75CastsPerMinute", 7.0},
        {"topDecileUsageShare", 0.8},
        {"castEventKind", "cast_intent_unresolved"},
    };
    // The 30 members stand in the order in which the array form is read, because the array test
    // takes its values from here in sequence. Adding or moving a member changes that test too.
    return Json{
        {"schemaVersion", 1},
        {"fightId", "fight-1"},
        {"sessionId", kSession},
        {"encounterIdx", kPull},
        {"playerName", "Ayla"},
        {"playerGuid", "Player-1-0001"},
        {"specId", 62},
        {"specName", "Arcane"},
        {"encounterId", 2902},
        {"encounterName", "Ulgrax"},
        {"difficulty", "Heroic"},
        {"patch", "11.0.7"},
        {"playerActiveMs", 120000},
        {"pullDurationMs", 150000},
        {"pullIsKill", false},
        {"normalization", "raw_player_spell_cast_success_per_active_minute"},
        {"castWindow", "whole_pull_including_pre_pull"},
        {"cohort", "same_spec_difficulty_patch_kills"},
        {"rankMetric", "dps"},
        {"windowStartUtc", "2025-01-01T00:00:00Z"},
        {"benchmarkUpdatedUtc", "2025-01-02T00:00:00Z"},
        {"cohortParses", 200},
        {"topDecileParses", 20},
        {"topDecilePlayers", 12},
        {"buildMatched", false},
        {"durationMatched", false},
        {"buttonPressClaimsAllowed", false},
        {"missedOpportunityClaimsAllowed", false},
        {"performanceCausationClaimsAllowed", false},
        {"abilities", Json::array({ability})},
    };
}

AutoCoachingCard base_card() {
    AutoCoachingCard card;
    card.fight_id = "fight-1";
    card.status = "completed";
    card.focal_player_name = "Ayla";
    card.focal_player_guid = "Player-1-0001";
    card.encounter = AutoCoachingEncounterIdentity{std::string(kSession), kPull, 2902, "Ulgrax"};
    // The 62 has to equal the comparison's `specId`; a card without this identity accepts another
    // spec.
    card.comparable_identity = AutoCoachingComparableIdentity{15, 62, 1};
    return card;
}

// Repeated keys survive this parse, which the duplicate test depends on. A parse error fails the
// expectation without stopping the test, so an empty value is returned in place of a result that
// is not there.
RawJson raw(std::string_view text) {
    auto value = parse_json_raw(text);
    EXPECT_TRUE(value) << value.error().full();
    return value ? std::move(value).value() : RawJson();
}

// Both changes are applied in each case, so a row can alter the comparison, the card or both;
// `kept` is the verdict on the pair.
struct LivePeerComparisonCase {
    const char* name;
    std::function<void(Json&)> comparison;
    std::function<void(AutoCoachingCard&)> card;
    bool kept;
};

// Returns a reference, so an assignment through it changes the comparison itself.
Json& ability(Json& c, std::size_t i = 0) { return c["abilities"][i]; }

TEST(LivePeerComparison, KeepsOnlyAComparisonThatPassesEveryRule) {
    // The generic parameter lets this one lambda fill both the comparison slot and the card slot.
    const auto none = [](auto&) {};
    // Many rows sit on either side of a limit. The top decile is the cohort divided by ten,
    // rounded down: 205 gives 20, while 19 and 21 are refused. The boss cohort of 100 lowers its
    // players to 8, the smallest number kept, since 12 would exceed its 10 top parses. A rate may
    // be 0.005 away from the computed 5.0, but not 0.0051. Dates are compared as instants:
    // 10:00+02:00 is 08:00Z and so lies before 09:00Z, although its text sorts later.
    const LivePeerComparisonCase cases[] = {
        {"valid", none, none, true},
        {"spec cohort of 199", [](Json& c) { c["cohortParses"] = 199; c["topDecileParses"] = 19; }, none, false},
        {"boss cohort of 100",
         [](Json& c) { c["cohort"] = "same_boss_difficulty_spec_patch_kills"; c["cohortParses"] = 100; c["topDecileParses"] = 10; c["topDecilePlayers"] = 8; },
         none, true},
        {"boss cohort of 99",
         [](Json& c) { c["cohort"] = "same_boss_difficulty_spec_patch_kills"; c["cohortParses"] = 99; c["topDecileParses"] = 9; },
         none, false},
        {"another cohort", [](Json& c) { c["cohort"] = "all_kills"; }, none, false},
        {"205 parses with 20", [](Json& c) { c["cohortParses"] = 205; }, none, true},
        {"205 parses with 21", [](Json& c) { c["cohortParses"] = 205; c["topDecileParses"] = 21; }, none, false},
        {"205 parses with 19", [](Json& c) { c["cohortParses"] = 205; c["topDecileParses"] = 19; }, none, false},
        {"7 top players", [](Json& c) { c["topDecilePlayers"] = 7; }, none, false},
        {"more players than parses", [](Json& c) { c["topDecilePlayers"] = 21; }, none, false},
        {"no abilities", [](Json& c) { c["abilities"] = Json::array(); }, none, false},
        {"four abilities",
         [](Json& c) {
             // Three more abilities make four, one over the limit. Their ids differ, so the rule
             // against a repeated spell is not what refuses them.
             for (int id : {101, 102, 103}) {
                 // A copy and not a reference, because `push_back` may move the array's elements.
                 Json a = c["abilities"][0];
                 a["spellId"] = id;
                 c["abilities"].push_back(a);
             }
         },
         none, false},
        {"three abilities",
         [](Json& c) {
             // One and two make three, the largest number of abilities that is kept.
             for (int id : {101, 102}) {
                 Json a = c["abilities"][0];
                 a["spellId"] = id;
                 c["abilities"].push_back(a);
             }
         },
         none, true},
        {"same spell twice", [](Json& c) { c["abilities"].push_back(c["abilities"][0]); }, none, false},
        {"active 59999 ms", [](Json& c) { c["playerActiveMs"] = 59999; c["pullDurationMs"] = 59999; }, none, false},
        {"active the whole pull", [](Json& c) { c["pullDurationMs"] = 120000; }, none, true},
        {"active beyond the pull", [](Json& c) { c["pullDurationMs"] = 119999; }, none, false},
        {"rate 5.005", [](Json& c) { ability(c)["playerCastsPerMinute"] = 5.005; }, none, true},
        {"rate 5.0051", [](Json& c) { ability(c)["playerCastsPerMinute"] = 5.0051; }, none, false},
        {"rate 0", [](Json& c) { ability(c)["playerCastsPerMinute"] = 0; }, none, false},
        {"equal percentiles",
         [](Json& c) { ability(c)["topP25CastsPerMinute"] = 6.0; ability(c)["topP75CastsPerMinute"] = 6.0; }, none, true},
        {"p25 above median", [](Json& c) { ability(c)["topP25CastsPerMinute"] = 6.5; }, none, false},
        {"usage share 0.5", [](Json& c) { ability(c)["topDecileUsageShare"] = 0.5; }, none, true},
        {"usage share 1.0", [](Json& c) { ability(c)["topDecileUsageShare"] = 1.0; }, none, true},
        {"usage share 0.49", [](Json& c) { ability(c)["topDecileUsageShare"] = 0.49; }, none, false},
        {"usage share 1.01", [](Json& c) { ability(c)["topDecileUsageShare"] = 1.01; }, none, false},
        {"usage share -0.1", [](Json& c) { ability(c)["topDecileUsageShare"] = -0.1; }, none, false},
        {"another cast kind", [](Json& c) { ability(c)["castEventKind"] = "cast_success"; }, none, false},
        {"window equal to update", [](Json& c) { c["windowStartUtc"] = c["benchmarkUpdatedUtc"]; }, none, false},
        {"window +02:00 before Z",
         [](Json& c) { c["windowStartUtc"] = "2025-01-01T10:00:00+02:00"; c["benchmarkUpdatedUtc"] = "2025-01-01T09:00:00Z"; },
         none, true},
        {"window not a date", [](Json& c) { c["windowStartUtc"] = "yesterday"; }, none, false},
        {"patch 11.0", [](Json& c) { c["patch"] = "11.0"; }, none, false},
        {"patch 11.0.7.1", [](Json& c) { c["patch"] = "11.0.7.1"; }, none, false},
        {"patch 11..7", [](Json& c) { c["patch"] = "11..7"; }, none, false},
        {"patch 11.0.x", [](Json& c) { c["patch"] = "11.0.x"; }, none, false},
        {"patch 11.0.4294967296", [](Json& c) { c["patch"] = "11.0.4294967296"; }, none, false},
        {"patch 11.0.4294967295", [](Json& c) { c["patch"] = "11.0.4294967295"; }, none, true},
        {"another session", [](Json& c) { c["sessionId"] = "sess-2"; }, none, false},
        {"another pull", [](Json& c) { c["encounterIdx"] = 4; }, none, false},
        {"another fight", [](Json& c) { c["fightId"] = "fight-2"; }, none, false},
        {"no focal player", none, [](AutoCoachingCard& card) { card.focal_player_name.reset(); }, false},
        {"card of another session", none, [](AutoCoachingCard& card) { card.encounter->session_id = "sess-2"; }, false},
        {"card of another pull", none, [](AutoCoachingCard& card) { card.encounter->encounter_idx = 4; }, false},
        {"card without encounter", none, [](AutoCoachingCard& card) { card.encounter.reset(); }, true},
        {"any spec without comparable identity", [](Json& c) { c["specId"] = 63; },
         [](AutoCoachingCard& card) { card.comparable_identity.reset(); }, true},
        {"another spec", [](Json& c) { c["specId"] = 63; }, none, false},
        {"blank GUID", [](Json& c) { c["playerGuid"] = "   "; }, [](AutoCoachingCard& card) { card.focal_player_guid.reset(); },
         false},
        {"any GUID without focal GUID", [](Json& c) { c["playerGuid"] = "Player-9"; },
         [](AutoCoachingCard& card) { card.focal_player_guid.reset(); }, true},
        {"unknown keys", [](Json& c) { c["extra"] = {{"a", 1}}; ability(c)["note"] = "x"; }, none, true},
        {"index 3.0", [](Json& c) { c["encounterIdx"] = 3.0; }, none, false},
        {"a null member", [](Json& c) { c["specName"] = nullptr; }, none, false},
        {"a missing member", [](Json& c) { c.erase("pullIsKill"); }, none, false},
        {"pull is a kill", [](Json& c) { c["pullIsKill"] = true; }, none, true},
        {"build matched", [](Json& c) { c["buildMatched"] = true; }, none, false},
        {"duration matched", [](Json& c) { c["durationMatched"] = true; }, none, false},
        {"button press claims", [](Json& c) { c["buttonPressClaimsAllowed"] = true; }, none, false},
        {"missed opportunity claims", [](Json& c) { c["missedOpportunityClaimsAllowed"] = true; }, none, false},
        {"causation claims", [](Json& c) { c["performanceCausationClaimsAllowed"] = true; }, none, false},
        {"hps", [](Json& c) { c["rankMetric"] = "hps"; }, none, true},
        {"tps", [](Json& c) { c["rankMetric"] = "tps"; }, none, false},
        {"schema 2", [](Json& c) { c["schemaVersion"] = 2; }, none, false},
        {"blank spec name", [](Json& c) { c["specName"] = "\u3000"; }, none, false},
    };
    // Each row gets a new comparison and card, so no change carries over to the next. Gaps in the
    // card are not treated alike: without an encounter, a comparable identity or a focal GUID that
    // match is dropped, but without a focal name the comparison is refused. A blank GUID is
    // refused even when the card has none to match.
    for (const auto& c : cases) {
        // Adds the row's name to a failure, which the loop would otherwise not show.
        SCOPED_TRACE(c.name);
        Json comparison = valid_comparison();
        c.comparison(comparison);
        AutoCoachingCard card = base_card();
        c.card(card);
        // The comparison passes through text, so the form of a value counts: 3.0 is written as a
        // fraction and refused as an index, and a null member refuses the whole comparison just as
        // a missing one does.
        card.peer_comparison = raw(to_json_compact(comparison));
        // Session and pull stay the same for all rows; a mismatch comes from the changed
        // comparison or card.
        const auto kept = kept_live_peer_comparison(card, kSession, kPull);
        EXPECT_EQ(kept.has_value(), c.kept);
    }
}

TEST(LivePeerComparison, ARepeatedKeyAnywhereRefusesTheReading) {
    std::string text = to_json_compact(valid_comparison());
    // The unchanged text has to read, so that the repeats added below are the cause of the
    // refusals.
    EXPECT_TRUE(deserialize_live_peer_comparison(raw(text)));
    // `substr(1)` drops the opening brace, and the new start brings its own together with an extra
    // `specId`. Both copies hold 62, so even equal values are refused.
    const std::string repeated_member = R"({"specId":62,)" + text.substr(1);
    EXPECT_EQ(deserialize_live_peer_comparison(raw(repeated_member)).error().message(), "duplicate field `specId`");
    // Unknown members are allowed, as the table shows, but what they contain is still searched:
    // `y` stands twice inside the unknown `x`.
    const std::string repeated_unknown = R"({"x":{"y":1,"y":2},)" + text.substr(1);
    EXPECT_EQ(deserialize_live_peer_comparison(raw(repeated_unknown)).error().message(), "duplicate field `y`");
}

TEST(LivePeerComparison, TheArrayFormNeedsEveryMember) {
    Json comparison = valid_comparison();
    Json array = Json::array();
    // Keeps the values and drops the names, in the abilities as well, so position alone tells
    // which member a value belongs to.
    for (auto& [key, value] : comparison.items()) {
        if (key == "abilities") {
            Json abilities = Json::array();
            for (auto& a : value) {
                Json row = Json::array();
                for (auto& [k, v] : a.items()) row.push_back(v);
                abilities.push_back(row);
            }
            array.push_back(abilities);
        } else {
            array.push_back(value);
        }
    }
    const auto read = deserialize_live_peer_comparison(raw(to_json_compact(array)));
    ASSERT_TRUE(read) << read.error().full();
    // This is the last element of the ability's row, so finding it in its field shows that the row
    // did not slip. The check below then needs the other checked values in place too.
    EXPECT_EQ(read->abilities.at(0).cast_event_kind, "cast_intent_unresolved");
    EXPECT_TRUE(check_live_peer_comparison(*read, base_card(), kSession, kPull));
    Json short_array = array;
    // Removes `abilities`, the last of the 30. A short array is refused with its length and not
    // filled up with defaults.
    short_array.erase(short_array.size() - 1);
    EXPECT_EQ(deserialize_live_peer_comparison(raw(to_json_compact(short_array))).error().message(),
              "invalid length 29, expected struct LivePeerComparison with 30 elements");
    Json long_array = array;
    // A 31st element is refused, unlike an unknown key in the object form.
    long_array.push_back(0);
    EXPECT_FALSE(deserialize_live_peer_comparison(raw(to_json_compact(long_array))));
}

}  // namespace
}  // namespace brindlex::coaching
