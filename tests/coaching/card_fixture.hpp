// Small coaching cards for the conversion, review and moment tests, built
// as JSON and read by the real reader.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "coaching/auto_coaching_card.hpp"
#include "core/json.hpp"

namespace brindlex::coaching::test {

// The conversion tests pass this session and the pull below to the converter, and card_json writes
// the same two into `encounter`. They have to agree for a receipt to be kept.
inline constexpr const char* kSession = "sess-1";
inline constexpr std::int32_t kPull = 3;
inline constexpr const char* kFight = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kBaselineFight = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kGuid = "Player-1-0001";

// Stands in for a SHA-256 in hex, which has 64 digits, so `c` should be a hex digit.
inline std::string hex64(char c) { return std::string(64, c); }

// A card of the pull above with its identities, no findings.
inline Json card_json() {
    return Json{
        {"fightId", kFight},
        {"status", "completed"},
        {"focalPlayerName", "Ayla"},
        {"focalPlayerGuid", kGuid},
        {"encounter", {{"sessionId", kSession}, {"encounterIdx", kPull}, {"encounterId", 2902}, {"encounterName", "Ulgrax"}}},
        {"comparableIdentity", {{"difficultyId", 15}, {"focalSpecId", 62}, {"gameEnvironment", 1}}},
        {"headline", " Keep casting "},
    };
}

// The blanks around the body and the action are deliberate: the tests expect "Body" and "Act"
// after conversion.
inline Json finding_json(std::string title, std::string accent = "red") {
    return Json{{"title", std::move(title)}, {"body", " Body "}, {"accent", std::move(accent)}, {"action", " Act "}};
}

// A receipt that holds for the card above, with rows of these ordinals.
inline Json receipt_json(std::initializer_list<std::int64_t> ordinals) {
    // Starts as an array so that an empty list of ordinals gives `[]` and not null.
    Json rows = Json::array();
    for (const auto o : ordinals) {
        // Time, label and citation all follow from the ordinal: 9 gives 9000, "Row 9" and
        // "event:9".
        rows.push_back({{"eventOrdinal", o}, {"fightTimeMs", o * 1000}, {"label", "Row " + std::to_string(o)},
                        {"citationId", "event:" + std::to_string(o)}});
    }
    // The fight and player are those of card_json; changing them on one side alone breaks the
    // match.
    return Json{{"schemaVersion", 1},
                {"fightId", kFight},
                {"playerGuid", kGuid},
                {"ruleId", "rule"},
                {"checkId", "check"},
                {"evidenceKind", "cast"},
                {"guideIdentitySha256", hex64('a')},
                {"applicationIdentitySha256", hex64('b')},
                {"partitionIdentitySha256", hex64('c')},
                {"applicableContractSetSha256", hex64('d')},
                {"evidenceRows", rows}};
}

// The key and status are passed through unchecked, so tests can use blank keys. Evidence times are
// left for the test to add.
inline Json progress_json(std::string key, std::string status, std::string title = "Progress",
                          std::string action = "Do better") {
    return Json{{"trackingKey", std::move(key)},
                {"ruleId", "rule"},
                {"unit", "pct"},
                {"status", std::move(status)},
                {"note", " A note "},
                {"finding", {{"title", std::move(title)}, {"action", std::move(action)}, {"successCriterion", " Win "}}}};
}

// Goes through text so that the card passes the same checks as received JSON.
inline AutoCoachingCard read_card(const Json& card) {
    const auto envelope = deserialize_auto_coaching_envelope(to_json_compact(Json{{"status", "completed"}, {"card", card}}));
    // ASSERT needs a function returning void, so a failure is recorded here and an empty card is
    // returned below.
    EXPECT_TRUE(envelope) << envelope.error().full();
    if (!envelope || !envelope->card) return {};
    return *envelope->card;
}

}  // namespace brindlex::coaching::test
