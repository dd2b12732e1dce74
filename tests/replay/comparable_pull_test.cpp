/*
 * Tests the coaching records of comparable pulls: the checks on a record already read, the strict
 * reading of its JSON, and the writing back to text. The JSON tests start from the base review of
 * one shared data file, change a copy and pass it through read_coaching_review, since the records
 * are read as parts of a review. The outcome is compared with an exact error text, where empty
 * stands for success, or with the exact JSON expected. The finder and variant tests need no file.
 */
#include "replay/comparable_pull.hpp"

#include <gtest/gtest.h>

#include "replay/coaching_records.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {

// The review of a case: a copy of the base review with the case's changes.
Json case_review(const Json& base, const Json& c) {
    Json review = base;
    if (c.contains("set")) {
        // Each key is a JSON pointer. The non-const operator[] adds a missing object member, so a
        // case can bring in a field as well as replace one.
        for (const auto& [pointer, value] : c["set"].items()) review[Json::json_pointer(pointer)] = value;
    }
    if (c.contains("remove")) {
        for (const auto& pointer_text : c["remove"]) {
            const Json::json_pointer pointer(pointer_text.get<std::string>());
            // Erasing an absent key does nothing, so the last part of a pointer must be spelt
            // exactly to have an effect. It is passed as text, so the parent has to be an object,
            // not an array.
            review.at(pointer.parent_pointer()).erase(pointer.back());
        }
    }
    return review;
}

// The cases are kept once, in a data file the replay page's tests read too.
TEST(ComparablePullChecks, EveryCaseOfTheSharedTable) {
    const Json doc = test::data_json("comparable-pull-cases.json");
    ASSERT_TRUE(doc.contains("cases"));
    for (const Json& c : doc["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        auto review = read_coaching_review(case_review(doc["baseReview"], c));
        // The result is nested: the outer layer fails when the JSON is refused, the inner one is
        // empty when there is no review. Both must hold, so a case's error has to come from its
        // check and not from the reading.
        ASSERT_TRUE(review.has_value()) << review.error().message();
        ASSERT_TRUE(review->has_value());
        const std::string check = c["check"].get<std::string>();
        Status outcome = ok();
        if (check == "result") {
            outcome = validate_comparable_pull_result((*review)->exact_comparable_pull_results.at(0));
        } else if (check == "receipt") {
            outcome = validate_coaching_metric_receipt((*review)->metric_receipts.at(0));
        } else {
            // A check name that is none of the three ends the test here instead of running as a
            // contract check.
            ASSERT_EQ(check, "contract");
            outcome = validate_comparable_pull_contract(**review);
        }
        // A null error means the check must pass. The member has to be present even then, because
        // operator[] on a const Json needs the key to exist.
        test::expect_outcome(outcome, c["error"].is_null() ? "" : c["error"].get<std::string>());
    }
}

TEST(ComparablePullChecks, FindersAnswerOnlyAUniqueMatch) {
    std::vector<CoachingMetricReceiptV1> receipts(3);
    receipts[0].tracking_key = "a";
    receipts[1].tracking_key = "b";
    receipts[2].tracking_key = "b";
    EXPECT_EQ(find_unique_metric_by_tracking_key(receipts, "a"), &receipts[0]);
    // Two receipts carry "b", and a doubled key is answered like an absent one, with null, not
    // with the first match.
    EXPECT_EQ(find_unique_metric_by_tracking_key(receipts, "b"), nullptr);
    EXPECT_EQ(find_unique_metric_by_tracking_key(receipts, "A"), nullptr);
    std::vector<ExactComparablePullResultV1> results(2);
    results[0].tracking_key = "x";
    results[1].tracking_key = "y";
    EXPECT_EQ(find_unique_result_by_tracking_key(results, "y"), &results[1]);
    EXPECT_EQ(find_unique_result_by_tracking_key({}, "y"), nullptr);
}

// The strict reading of the five records, through the review that holds
// them; each refusal refuses the review.
TEST(ComparablePullRecords, ReadingRefusesWhatTheRecordsDoNotList) {
    const Json doc = test::data_json("comparable-pull-cases.json");
    const std::string R = "/exactComparablePullResults/0/";
    const std::string M = "/metricReceipts/0/";
    struct Case {
        std::string name;
        std::string pointer;
        std::optional<Json> value;  // none: remove the member
        std::string error;          // empty: read
    };
    // Absent and null are separate cases: spellId may be either, evidenceFightTimeMs may be absent
    // but not null. Number kinds matter one way: 3 is read as a floating value, but 3.0 is refused
    // as an i32 count. 2147483648 is one past the i32 maximum, while -2147483648 is its minimum
    // and still fits. Schema version 2 and evidence times 5, 3, 3 are read, so the reading judges
    // their type and not their meaning.
    const Case cases[] = {
        {"no spell", M + "spellId", std::nullopt, ""},
        {"a null spell", M + "spellId", Json(nullptr), ""},
        {"no evidence list", M + "evidenceFightTimeMs", std::nullopt, ""},
        {"a null evidence list", M + "evidenceFightTimeMs", Json(nullptr),
         "invalid type: null, expected a sequence at metricReceipts[0].evidenceFightTimeMs"},
        {"a key in another letter case", M + "SpellId", Json(1),
         "unknown field `SpellId`, expected one of `schemaVersion`, `playerName`, `playerGuid`, `trackingKey`, `ruleId`, "
         "`spellId`, `value`, `unit`, `count`, `direction`, `outcome`, `comparableIdentity`, `target`, "
         "`fightDurationMs`, `eligibleExposureMs`, `opportunityCount`, `evidenceFightTimeMs` at metricReceipts[0]"},
        {"an extra key in an identity", R + "comparableIdentity/season", Json(1),
         "unknown field `season`, expected one of `difficultyId`, `focalSpecId`, `gameEnvironment` at "
         "exactComparablePullResults[0].comparableIdentity"},
        {"an extra key in the encounter", "/encounter/zone", Json("x"),
         "unknown field `zone`, expected one of `sessionId`, `encounterIdx`, `encounterId`, `encounterName` at encounter"},
        {"a missing count", M + "count", std::nullopt, "missing field `count` at metricReceipts[0]"},
        {"a missing target member", R + "target/logic", std::nullopt,
         "missing field `logic` at exactComparablePullResults[0].target"},
        {"a count of 3.0", M + "count", Json(3.0),
         "invalid type: floating point `3.0`, expected i32 at metricReceipts[0].count"},
        {"a value of 3", M + "value", Json(3), ""},
        {"schema version -1", M + "schemaVersion", Json(-1),
         "invalid value: integer `-1`, expected u32 at metricReceipts[0].schemaVersion"},
        {"schema version 2", R + "schemaVersion", Json(2), ""},
        {"encounter index 2147483648", "/encounter/encounterIdx", Json(2147483648LL),
         "invalid value: integer `2147483648`, expected i32 at encounter.encounterIdx"},
        {"encounter index -2147483648", "/encounter/encounterIdx", Json(-2147483648LL), ""},
        {"a kind in another case", R + "target/kind", Json("castGap"),
         "unknown variant `castGap`, expected `ResourceOvercap` or `CastGap` at exactComparablePullResults[0].target.kind"},
        {"another logic", M + "target/logic", Json("AllAxes"),
         "unknown variant `AllAxes`, expected `AnyAxisBelowIssueThreshold` at metricReceipts[0].target.logic"},
        {"higher is better", M + "direction", Json("HigherIsBetter"), ""},
        {"an unknown status", R + "status", Json("Regressed"),
         "unknown variant `Regressed`, expected one of `New`, `StillOpen`, `Improved`, `Fixed` at "
         "exactComparablePullResults[0].status"},
        {"an unknown outcome", M + "outcome", Json("issue"),
         "unknown variant `issue`, expected `Pass` or `Issue` at metricReceipts[0].outcome"},
        {"a null threshold", R + "target/valueIssueThreshold", Json(nullptr),
         "invalid type: null, expected f64 at exactComparablePullResults[0].target.valueIssueThreshold"},
        {"null receipts", "/metricReceipts", Json(nullptr), "invalid type: null, expected a sequence at metricReceipts"},
        {"no encounter", "/encounter", Json(nullptr), ""},
        {"descending evidence is read unchanged", M + "evidenceFightTimeMs", Json{5, 3, 3}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is const, so one case's change can't reach the next.
        test::expect_outcome(read_coaching_review(test::with_member(doc["baseReview"], c.pointer, c.value)), c.error);
    }
}

TEST(ComparablePullRecords, WrittenBackWithEveryMemberAndFloatsInShortestForm) {
    const Json doc = test::data_json("comparable-pull-cases.json");
    Json review = doc["baseReview"];
    // Both optional members are left out here, to see them written back as null and as an empty
    // list.
    review["metricReceipts"][0].erase("spellId");
    review["metricReceipts"][0].erase("evidenceFightTimeMs");
    // An integer in a floating member is accepted on reading and must come back as 3.0.
    review["metricReceipts"][0]["value"] = 3;
    review["exactComparablePullResults"][0]["baselineValue"] = 0.1;
    auto read = read_coaching_review(review);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const Json receipt = metric_receipt_json((*read)->metric_receipts.at(0));
    EXPECT_EQ(to_json_compact(receipt),
              R"({"schemaVersion":1,"playerName":"Aelwen","playerGuid":"Player-1305-0A1B2C3D",)"
              R"("trackingKey":"cast-gap:judgment","ruleId":"rotation.cast_gaps","spellId":null,"value":3.0,"unit":"seconds",)"
              R"("count":5,"direction":"LowerIsBetter","outcome":"Issue",)"
              R"("comparableIdentity":{"difficultyId":16,"focalSpecId":62,"gameEnvironment":1},)"
              R"("target":{"kind":"CastGap","applicabilityVersion":2,"valueIssueThreshold":8.0,)"
              R"("countIssueThreshold":3,"logic":"AnyAxisBelowIssueThreshold"},"fightDurationMs":300000,)"
              R"("eligibleExposureMs":250000,"opportunityCount":40,"evidenceFightTimeMs":[]})");
    EXPECT_EQ(to_json_pretty(receipt).find("\"evidenceFightTimeMs\": []") != std::string::npos, true);

    std::string page;
    write_comparable_pull_result_json(page, (*read)->exact_comparable_pull_results.at(0));
    // Built from doc, which the changes to review did not touch, so the new baselineValue has to
    // be set again. The texts are then compared whole, member order included.
    Json expected = doc["baseReview"]["exactComparablePullResults"][0];
    expected["baselineValue"] = 0.1;
    EXPECT_EQ(page, to_json_compact(expected));
    // The search covers string values too, so the base result must hold no text with a space in
    // it.
    EXPECT_EQ(page.find(' '), std::string::npos);
    EXPECT_EQ((*read)->exact_comparable_pull_results.at(0).clone(), (*read)->exact_comparable_pull_results.at(0));
}

// The full text is compared: a small first letter, a trailing space or an empty text is refused,
// and the message quotes the input as it came. One choice is listed alone, two are joined by "or".
TEST(ComparablePullRecords, VariantMatchersAreExactAndListTheirTexts) {
    EXPECT_EQ(*read_metric_direction_variant("LowerIsBetter"), MetricDirection::LowerIsBetter);
    EXPECT_EQ(*read_metric_direction_variant("HigherIsBetter"), MetricDirection::HigherIsBetter);
    EXPECT_EQ(read_metric_direction_variant("lowerIsBetter").error().message(),
              "unknown variant `lowerIsBetter`, expected `LowerIsBetter` or `HigherIsBetter`");
    EXPECT_EQ(*read_metric_kind_variant("ResourceOvercap"), MetricTargetKind::ResourceOvercap);
    EXPECT_EQ(read_metric_kind_variant("CastGap ").error().message(),
              "unknown variant `CastGap `, expected `ResourceOvercap` or `CastGap`");
    EXPECT_EQ(read_metric_logic_variant("").error().message(),
              "unknown variant ``, expected `AnyAxisBelowIssueThreshold`");
}

}  // namespace
}  // namespace brindlex::replay
