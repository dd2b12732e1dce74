/*
 * Feeds JSON texts to the envelope, service-answer and receipt readers and checks either the
 * values that come out or the exact refusal message. Small builders wrap a few members in a card
 * or metric receipt that already has its required fields, so a case shows just the part it tests.
 * Refusals name the path from the outermost value read, so the same mistake sits at `card` for the
 * envelope and at `data.card` for the service answer. The envelope keeps a finding's guide receipt
 * as raw JSON; that receipt has its own reader, which takes a repeated key where the envelope
 * reader refuses one.
 */
#include "coaching/auto_coaching_card.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindlex::coaching {
namespace {

// An envelope with a completed card holding `members` after its two required ones.
std::string card_with(std::string_view members) {
    // Doubled braces print as single ones, and `members` goes in as an argument, so braces inside
    // it need no doubling. The comma is written just when something follows: an empty `members`
    // closes the card right after its status, while `"baselineEncounterIdx":3` is added with a
    // comma in front.
    return fmt::format(R"({{"status":"completed","card":{{"fightId":"f","status":"completed"{}{}}}}})",
                       members.empty() ? "" : ",", members);
}

// Builds on card_with: a list of one metric receipt whose four fixed members are enough for it to
// read, followed by `members`. Errors from such a text therefore carry a path under
// `card.metricReceipts[0]`.
std::string receipt_with(std::string_view members) {
    return card_with(fmt::format(
        R"("metricReceipts":[{{"playerName":"P","trackingKey":"k","ruleId":"r","unit":"pct"{}{}}}])",
        members.empty() ? "" : ",", members));
}

// The members of a target apart from `logic`, so that a case can omit `logic` or give it an
// unknown value and be refused for that alone. It has no braces of its own; the caller's format
// string puts one pair around it.
constexpr std::string_view kTarget =
    R"("kind":"CastGap","applicabilityVersion":1,"valueIssueThreshold":5,"countIssueThreshold":2)";

// `name` labels the trace and also selects the UTF-8 row in the loop below, so it is more than a
// description. `text` is a whole envelope, and `error` is compared in full, path included.
struct RefusalCase {
    const char* name;
    std::string text;
    std::string error;  // empty: the envelope reads
};

// Null and absence are separate cases. `headline`, `encounter` and a progress `status` take null,
// while `findings` and a receipt's `direction` may be left out but refuse an explicit null. Keys
// and variant names match by exact case: `Status` is skipped as an unknown key, so the error is
// that `status` is missing, not that its name is wrong.
TEST(AutoCoachingEnvelope, ReadsOrRefusesWholeWithTheOuterText) {
    // Integers are judged by how they are written: 3 reads, 3.0 is a wrong type, and 2147483648,
    // one above the 32-bit maximum, is a wrong value. 99999999999999999999 fits no 64-bit integer,
    // so the message shows it as the floating point `1e+20`. A card may also come as an array: it
    // can stop after its two required elements, but one element is too short and fifteen are one
    // more than its 14 members.
    const RefusalCase cases[] = {
        {"pending without card", R"({"status":"pending"})", ""},
        {"null card", R"({"status":"completed","card":null})", ""},
        {"no status", R"({"card":null})", "missing field `status`"},
        {"status twice", R"({"status":"a","status":"b"})", "duplicate field `status`"},
        {"null envelope", "null", "invalid type: null, expected struct AutoCoachingEnvelope"},
        {"card without fightId", R"({"status":"completed","card":{"status":"completed","headline":"h"}})",
         "missing field `fightId` at card"},
        {"status in another case is unknown", R"({"status":"completed","card":{"fightId":"f","Status":"x"}})",
         "missing field `status` at card"},
        {"null findings", card_with(R"("findings":null)"), "invalid type: null, expected a sequence at card.findings"},
        {"null headline and encounter", card_with(R"("headline":null,"encounter":null)"), ""},
        {"integer index", card_with(R"("baselineEncounterIdx":3)"), ""},
        {"index 3.0", card_with(R"("baselineEncounterIdx":3.0)"),
         "invalid type: floating point `3.0`, expected i32 at card.baselineEncounterIdx"},
        {"index beyond 32 bits", card_with(R"("baselineEncounterIdx":2147483648)"),
         "invalid value: integer `2147483648`, expected i32 at card.baselineEncounterIdx"},
        {"index below 32 bits", card_with(R"("baselineEncounterIdx":-2147483649)"),
         "invalid value: integer `-2147483649`, expected i32 at card.baselineEncounterIdx"},
        {"index as text", card_with(R"("baselineEncounterIdx":"3")"),
         "invalid type: string \"3\", expected i32 at card.baselineEncounterIdx"},
        {"integer beyond every width", card_with(R"("findings":[{"title":"t","body":"b","accent":"a","evidenceVisual":{"kind":"k","label":"l","events":[{"timestampMs":99999999999999999999,"label":"x"}]}}])"),
         "invalid type: floating point `1e+20`, expected i64 at card.findings[0].evidenceVisual.events[0].timestampMs"},
        {"encounter id null", card_with(R"("encounter":{"sessionId":"s","encounterIdx":1,"encounterId":null,"encounterName":"n"})"), ""},
        {"encounter without name", card_with(R"("encounter":{"sessionId":"s","encounterIdx":1})"),
         "missing field `encounterName` at card.encounter"},
        {"comparable identity short", card_with(R"("comparableIdentity":{"difficultyId":1,"gameEnvironment":0})"),
         "missing field `focalSpecId` at card.comparableIdentity"},
        {"unknown nested keys, one repeated", card_with(R"("extra":{"nested":[1,2],"k":1,"k":{"k":2,"k":3}})"), ""},
        {"peer comparison of any form", card_with(R"("peerComparison":[1,{"a":1,"a":2}])"), ""},
        {"card as a short array", R"({"status":"completed","card":["f","completed"]})", ""},
        {"card array without status", R"({"status":"completed","card":["f"]})",
         "invalid length 1, expected struct AutoCoachingCard with 14 elements at card"},
        {"card array too long",
         R"({"status":"completed","card":["f","completed",null,null,null,null,null,[],null,false,null,null,[],[],0]})",
         "invalid length 15, expected struct AutoCoachingCard with 14 elements at card"},
        {"direction in another case", receipt_with(R"("direction":"higherIsBetter")"),
         "unknown variant `higherIsBetter`, expected `LowerIsBetter` or `HigherIsBetter` at "
         "card.metricReceipts[0].direction"},
        {"direction null", receipt_with(R"("direction":null)"),
         "invalid type: null, expected enum MetricDirection at card.metricReceipts[0].direction"},
        {"outcome as a unit object", receipt_with(R"("outcome":{"Issue":null})"), ""},
        {"outcome object with a value", receipt_with(R"("outcome":{"Issue":1})"),
         "invalid type: integer `1`, expected unit variant at card.metricReceipts[0].outcome"},
        {"outcome in lower case", receipt_with(R"("outcome":"issue")"),
         "unknown variant `issue`, expected one of `Unknown`, `Pass`, `Issue` at card.metricReceipts[0].outcome"},
        {"progress status unknown",
         card_with(R"("progress":[{"trackingKey":"k","ruleId":"r","unit":"u","status":"Worse"}])"),
         "unknown variant `Worse`, expected one of `FirstAttempt`, `New`, `StillOpen`, `Improved`, `Fixed` at "
         "card.progress[0].status"},
        {"progress status null", card_with(R"("progress":[{"trackingKey":"k","ruleId":"r","unit":"u","status":null}])"),
         ""},
        {"progress without unit", card_with(R"("progress":[{"trackingKey":"k","ruleId":"r"}])"),
         "missing field `unit` at card.progress[0]"},
        {"target with another logic",
         receipt_with(fmt::format(R"("target":{{{},"logic":"AllAxes"}})", kTarget)),
         "unknown variant `AllAxes`, expected `AnyAxisBelowIssueThreshold` at card.metricReceipts[0].target.logic"},
        {"target without logic", receipt_with(fmt::format(R"("target":{{{}}})", kTarget)),
         "missing field `logic` at card.metricReceipts[0].target"},
        {"count threshold 2.5",
         receipt_with(R"("target":{"kind":"CastGap","applicabilityVersion":1,"valueIssueThreshold":5,"countIssueThreshold":2.5,"logic":"AnyAxisBelowIssueThreshold"})"),
         "invalid type: floating point `2.5`, expected i32 at card.metricReceipts[0].target.countIssueThreshold"},
        {"evidence times unchecked", receipt_with(R"("evidenceTimestampsMs":[3000,-5,3000])"), ""},
        {"evidence time 1.5", receipt_with(R"("evidenceTimestampsMs":[1.5])"),
         "invalid type: floating point `1.5`, expected i64 at card.metricReceipts[0].evidenceTimestampsMs[0]"},
        {"evidence times null", receipt_with(R"("evidenceTimestampsMs":null)"),
         "invalid type: null, expected a sequence at card.metricReceipts[0].evidenceTimestampsMs"},
        {"finding without accent", card_with(R"("findings":[{"title":"t","body":"b"}])"),
         "missing field `accent` at card.findings[0]"},
        {"events null", card_with(R"("findings":[{"title":"t","body":"b","accent":"","evidenceVisual":{"kind":"k","label":"l","events":null}}])"),
         "invalid type: null, expected a sequence at card.findings[0].evidenceVisual.events"},
        {"event time 1500.0", card_with(R"("findings":[{"title":"t","body":"b","accent":"","evidenceVisual":{"kind":"k","label":"l","events":[{"timestampMs":1500.0,"label":"x","detail":"y"}]}}])"),
         "invalid type: floating point `1500.0`, expected i64 at card.findings[0].evidenceVisual.events[0].timestampMs"},
        {"finding repeated key", card_with(R"("findings":[{"title":"t","title":"u","body":"b","accent":""}])"),
         "duplicate field `title` at card.findings[0]"},
        {"deep nesting", card_with(std::string(R"("extra":)") + std::string(200, '[') + std::string(200, ']')),
         "nested deeper than 128 levels at line 1 column 200"},
        {"invalid UTF-8", card_with("\"headline\":\"\xC0\xAF\""), ""},  // replaced below
        // An unknown member is skipped whatever number it holds; a known one
        // refuses a number no double holds, naming it.
        {"number beyond every width", card_with(R"("extra":1e400)"), ""},
        {"integer of 5000 digits", card_with(R"("extra":[)" + std::string(5000, '3') + "]"), ""},
        {"index beyond every width", card_with(R"("baselineEncounterIdx":-1e400)"),
         "invalid type: floating point `-1e400`, expected i32 at card.baselineEncounterIdx"},
        {"trailing text", R"({"status":"pending"} x)", "trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure reported in this pass of the loop; without it the
        // output would not tell which text failed.
        SCOPED_TRACE(c.name);
        const auto envelope = deserialize_auto_coaching_envelope(c.text);
        // A view compares characters, whereas `==` on the plain pointers would compare addresses.
        const std::string_view name = c.name;
        // This row's `error` is empty, which otherwise means that the text reads, so the branch
        // has to come before the check of `error`. The row is found by its name, so both spellings
        // must stay the same.
        if (name == "invalid UTF-8") {
            ASSERT_FALSE(envelope);  // the parser's own words
            continue;
        }
        if (c.error.empty()) {
            // The streamed part is evaluated just on failure, so error() is not asked of an
            // envelope that was read. EXPECT lets the later rows still run.
            EXPECT_TRUE(envelope) << envelope.error().full();
        } else {
            // Leaves the whole test when the text was read after all, because the next line needs
            // an error to look at.
            ASSERT_FALSE(envelope);
            // Positions are part of the comparison and count from 1, so a change to card_with
            // moves them. In the deep row the envelope and the card are levels 1 and 2 and the
            // first `[` stands at column 74; 126 of them reach level 128 at column 199, and the
            // next one, at column 200, is refused. In the trailing text row the object ends at
            // column 20 and a blank follows, which puts `x` at 22.
            EXPECT_EQ(envelope.error().message(), c.error);
        }
    }
}

// Reads three minimal texts, for a card, a metric receipt and a progress item, and checks what
// omitted members become: an empty list, a zero, a fixed enum value or an empty optional.
TEST(AutoCoachingEnvelope, ACardOfItsRequiredFieldsTakesTheDefaults) {
    const auto envelope = deserialize_auto_coaching_envelope(card_with(""));
    ASSERT_TRUE(envelope) << envelope.error().full();
    // A null card reads without error too, so a successful envelope alone does not allow the
    // dereference below.
    ASSERT_TRUE(envelope->card);
    const AutoCoachingCard& card = *envelope->card;
    EXPECT_EQ(card.fight_id, "f");
    EXPECT_TRUE(card.findings.empty() && card.metric_receipts.empty() && card.progress.empty());
    EXPECT_FALSE(card.progression_evaluated);
    // One expectation covers the optional members together; a failure says that one of them is
    // set, but not which.
    EXPECT_FALSE(card.focal_player_name || card.focal_player_guid || card.encounter || card.comparable_identity ||
                 card.headline || card.peer_comparison || card.baseline_fight_id || card.baseline_encounter_idx);

    const auto receipt = deserialize_auto_coaching_envelope(receipt_with(""));
    ASSERT_TRUE(receipt);
    const auto& r = receipt->card->metric_receipts.at(0);
    // `count` is a plain number and falls back to 0, while `value` below stays empty, so an
    // unmeasured value can be told from a measured zero.
    EXPECT_EQ(r.count, 0);
    // These enum defaults hold for a missing key. For `direction` an explicit null is refused, as
    // the table above shows.
    EXPECT_EQ(r.direction, MetricDirection::LowerIsBetter);
    EXPECT_EQ(r.outcome, MetricOutcome::Unknown);
    EXPECT_EQ(r.evaluation_coverage, MetricCoverage::Incomplete);
    EXPECT_EQ(r.exposure_coverage, MetricCoverage::Incomplete);
    EXPECT_FALSE(r.value || r.target || r.spell_id || r.finding);

    // The status comes in its object form, where the variant is the key and null its content, and
    // has to mean the same as the text "New".
    const auto progress = deserialize_auto_coaching_envelope(
        card_with(R"("progress":[{"trackingKey":"k","ruleId":"r","unit":"u","status":{"New":null},"finding":{}}])"));
    ASSERT_TRUE(progress);
    const auto& p = progress->card->progress.at(0);
    EXPECT_EQ(p.status, ProgressStatus::New);
    EXPECT_EQ(p.current_count, 0);
    EXPECT_FALSE(p.baseline_count);
    // An empty object still makes a finding, with its three texts unset; it is not treated as if
    // the key were missing.
    ASSERT_TRUE(p.finding);
    EXPECT_FALSE(p.finding->title || p.finding->action || p.finding->success_criterion);
}

// A finding's receipt must keep the difference between a missing key and an explicit null, because
// the conversion takes no moments from the timeline when a null receipt is held. The peer
// comparison makes no such difference.
TEST(AutoCoachingEnvelope, KeepsAHeldReceiptAndPeerComparisonAsGiven) {
    // Three findings: one without the receipt key, one with it set to null, and one written as an
    // array, whose ninth element is the receipt.
    const auto envelope = deserialize_auto_coaching_envelope(card_with(
        R"("findings":[{"title":"a","body":"b","accent":"red"},{"title":"a","body":"b","accent":"red","guideFindingReceipt":null},)"
        R"(["a","b","red",null,null,null,null,null,{"x":1,"x":2}]],"peerComparison":null)"));
    ASSERT_TRUE(envelope) << envelope.error().full();
    const auto& findings = envelope->card->findings;
    EXPECT_FALSE(findings[0].guide_finding_receipt);
    ASSERT_TRUE(findings[1].guide_finding_receipt);
    // The optional is set and holds a JSON null, which is not the same as an empty optional.
    EXPECT_TRUE(findings[1].guide_finding_receipt->is_null());
    ASSERT_TRUE(findings[2].guide_finding_receipt);
    // Both `x` keys survive, so the receipt is kept as it was written and not folded into a map
    // with unique keys.
    EXPECT_EQ(findings[2].guide_finding_receipt->keys(), (std::vector<std::string>{"x", "x"}));
    EXPECT_FALSE(envelope->card->peer_comparison);
}

// The outer answer follows the envelope's rule on repeats: `data` given twice is refused, while
// repeated keys inside `meta` are skipped over.
TEST(AutoCoachingEnvelope, ReadsTheServiceAnswerAroundIt) {
    EXPECT_TRUE(read_auto_coaching_response(R"({"meta":{"a":1,"a":2},"data":{"status":"pending"}})"));
    EXPECT_EQ(read_auto_coaching_response(R"({"data":{"status":"pending"},"data":{"status":"x"}})").error().message(),
              "duplicate field `data`");
    EXPECT_EQ(read_auto_coaching_response(R"({"meta":1})").error().message(), "missing field `data`");
    // Unlike a card, the outer answer is not accepted as an array, even when its single element
    // looks like usable data.
    EXPECT_EQ(read_auto_coaching_response(R"([{"status":"x"}])").error().message(),
              "invalid type: sequence, expected struct ApiResponse");
    // The card is read whatever the status says, so a broken card refuses a pending answer as
    // well.
    EXPECT_EQ(read_auto_coaching_response(R"({"data":{"status":"pending","card":{}}})").error().message(),
              "missing field `fightId` at data.card");
}

// Long texts and control characters are no reason to refuse a card. A length limit applies just to
// the text quoted in an error.
TEST(AutoCoachingEnvelope, HostileTextsKeepOnlyTheirForm) {
    const std::string huge(10 * 1024 * 1024, 'x');
    const auto envelope = deserialize_auto_coaching_envelope(
        card_with(fmt::format(R"("headline":"{}","focalPlayerName":"\u0001\u0085 ")", huge)));
    ASSERT_TRUE(envelope);
    // All 10485760 bytes must arrive; the headline is not shortened on reading.
    EXPECT_EQ(envelope->card->headline->size(), huge.size());
    // A long text in an error is cut.
    const auto refused = deserialize_auto_coaching_envelope(card_with(fmt::format(R"("baselineEncounterIdx":"{}")", huge)));
    ASSERT_FALSE(refused);
    // The message would otherwise quote the whole 10 MiB value it refuses.
    EXPECT_LT(refused.error().message().size(), 200u);
}

// The first nine of a receipt's 11 members, in the order its array form uses. The text has no
// opening brace and ends in a comma, so the user must add the brace in front and at least one
// member behind.
constexpr std::string_view kReceiptHead =
    R"("schemaVersion":1,"fightId":"f","playerGuid":"g","ruleId":"r","checkId":"c","evidenceKind":"k",)"
    R"("guideIdentitySha256":"a","applicationIdentitySha256":"b","partitionIdentitySha256":"c",)";

// Unlike a card, a receipt or an evidence row written as an array must have its full length, 11 or
// 4 elements; no trailing element may be left out. The contract set must be present but may be an
// empty text, so the reader does not check its form.
TEST(GuideFindingReceipt, ReadsObjectsAndArraysOfExactLength) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Still open at the end: a case adds the remaining members and the closing brace. The schema
    // cases do without it, since a bad `schemaVersion` is reported before the missing fields.
    const std::string base = std::string("{") + std::string(kReceiptHead);
    const Case cases[] = {
        {"null", "null", "invalid type: null, expected struct GuideFindingReceiptV1"},
        {"text", R"("text")", "invalid type: string \"text\", expected struct GuideFindingReceiptV1"},
        {"number", "42", "invalid type: integer `42`, expected struct GuideFindingReceiptV1"},
        {"empty array", "[]", "invalid length 0, expected struct GuideFindingReceiptV1 with 11 elements"},
        {"no contract set", base + R"("evidenceRows":[]})", "missing field `applicableContractSetSha256`"},
        {"empty contract set", base + R"("applicableContractSetSha256":"","evidenceRows":[]})", ""},
        {"no rows", base + R"("applicableContractSetSha256":""})", "missing field `evidenceRows`"},
        {"schema -1", R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at schemaVersion"},
        {"schema 1.0", R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at schemaVersion"},
        {"schema beyond 32 bits", R"({"schemaVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at schemaVersion"},
        {"row of 4", base + R"("applicableContractSetSha256":"","evidenceRows":[[3,12000,"Interrupt","c1"]]})", ""},
        {"row of 3", base + R"("applicableContractSetSha256":"","evidenceRows":[[3,12000,"Interrupt"]]})",
         "invalid length 3, expected struct GuideFindingEvidenceRowV1 with 4 elements at evidenceRows[0]"},
        {"row of 5", base + R"("applicableContractSetSha256":"","evidenceRows":[[3,12000,"Interrupt","c1",0]]})",
         "invalid length 5, expected struct GuideFindingEvidenceRowV1 with 4 elements at evidenceRows[0]"},
        {"row ordinal 3.5",
         base + R"("applicableContractSetSha256":"","evidenceRows":[{"eventOrdinal":3.5,"fightTimeMs":1,"label":"l","citationId":"c"}]})",
         "invalid type: floating point `3.5`, expected i64 at evidenceRows[0].eventOrdinal"},
        {"row without citation",
         base + R"("applicableContractSetSha256":"","evidenceRows":[{"eventOrdinal":3,"fightTimeMs":1,"label":"l"}]})",
         "missing field `citationId` at evidenceRows[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = parse_json_raw(c.text);
        // Parsing must succeed for each row, so the errors compared below come from the receipt
        // reader and not from the parser.
        ASSERT_TRUE(value);
        const auto receipt = read_guide_finding_receipt(*value);
        if (c.error.empty()) {
            EXPECT_TRUE(receipt) << receipt.error().full();
        } else {
            ASSERT_FALSE(receipt);
            EXPECT_EQ(receipt.error().message(), c.error);
        }
    }
    // The largest 32-bit unsigned value, one below the refused 4294967296, in a receipt of exactly
    // 11 elements. Its row is an object with an unknown key `x`, which is skipped.
    const auto max = parse_json_raw(
        R"([4294967295,"f","g","r","c","k","a","b","c","d",[{"eventOrdinal":1,"fightTimeMs":2,"label":"l","citationId":"c","x":0}]])");
    ASSERT_TRUE(max);
    const auto receipt = read_guide_finding_receipt(*max);
    ASSERT_TRUE(receipt) << receipt.error().full();
    EXPECT_EQ(receipt->schema_version, 4294967295u);
    EXPECT_EQ(receipt->evidence_rows.at(0).citation_id, "c");
}

// The receipt reader differs here from the envelope reader, which refuses a known key that is
// repeated.
TEST(GuideFindingReceipt, ARepeatedKeyCountsOnceWithItsLastValue) {
    // `checkId` and `ruleId` already stand in the shared head as "c" and "r" and are given again
    // here. The first `eventOrdinal` has the wrong type, yet the receipt reads: a value that a
    // later one replaces is not checked.
    const auto value = parse_json_raw(std::string("{") + std::string(kReceiptHead) +
                                      R"("checkId":"first-was-c","applicableContractSetSha256":"d","evidenceRows":[)"
                                      R"({"eventOrdinal":"bad","eventOrdinal":7,"fightTimeMs":1,"label":"l","citationId":"c"}],)"
                                      R"("ruleId":"last"})");
    ASSERT_TRUE(value);
    const auto receipt = read_guide_finding_receipt(*value);
    ASSERT_TRUE(receipt) << receipt.error().full();
    EXPECT_EQ(receipt->rule_id, "last");
    EXPECT_EQ(receipt->check_id, "first-was-c");
    EXPECT_EQ(receipt->evidence_rows.at(0).event_ordinal, 7);
}

}  // namespace
}  // namespace brindlex::coaching
