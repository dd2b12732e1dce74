/*
 * Changes one member at a time in a stored recording record and compares the exact error, or its
 * absence, when the record is read again. It then reads and writes reviews, moments and receipts
 * directly, to fix which members are written, in what order, and how null is treated. The error
 * texts are compared whole, so a change of wording or of the path in them fails here.
 */
#include "replay/coaching_records.hpp"

#include <gtest/gtest.h>

#include "replay/recording_record.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {

// The reading rules of the seven review and moment records, on the full
// record fixture (whose review holds a guide receipt and whose moments hold
// a marker): the lenient records skip unknown keys, the guide records refuse
// them and with them the whole recording record.
TEST(CoachingRecords, ReadingRulesOfTheSevenRecords) {
    // The fixture has to parse, since the result is used without a check. Each case starts from
    // this unchanged document.
    const Json base = *parse_json_strict(test::read_data("record-full.json"));
    // The prefixes end in a slash so that a member name can simply be appended. The moment prefix
    // uses index 1 because that moment carries the marker.
    const std::string V = "/coachingReview/";
    const std::string F = V + "findings/0/";
    const std::string G = F + "guideFindingReceipt/";
    const std::string K = "/coachingMoments/1/";
    struct Case {
        std::string name;
        std::string pointer;
        std::optional<Json> value;  // none: the member removed
        std::string error;          // empty: read
    };
    // Null is accepted for an encounter, a receipt and a marker, which may be absent, but not for
    // lists, the flag or text in a receipt. The number cases sit on the edges of the types:
    // -2147483648 and 2147483647 fit 32 signed bits and 2147483648 does not, while 4294967296 is
    // one more than 32 unsigned bits hold. A time of 1.0 is refused even though it is a whole
    // number, because it is written as a floating-point value.
    const Case cases[] = {
        {"a review without findings", V + "findings", std::nullopt, "missing field `findings` at coachingReview"},
        {"a finding without severity", F + "severity", std::nullopt,
         "missing field `severity` at coachingReview.findings[0]"},
        {"a finding without title", F + "title", std::nullopt, "missing field `title` at coachingReview.findings[0]"},
        {"a finding without action", F + "action", std::nullopt, "missing field `action` at coachingReview.findings[0]"},
        {"an evidence moment without its time", F + "evidenceMoments/1/fightTimeMs", std::nullopt,
         "missing field `fightTimeMs` at coachingReview.findings[0].evidenceMoments[1]"},
        {"an evidence moment without its label", F + "evidenceMoments/0/label", std::nullopt,
         "missing field `label` at coachingReview.findings[0].evidenceMoments[0]"},
        {"a moment without its time", K + "fightTimeMs", std::nullopt, "missing field `fightTimeMs` at coachingMoments[1]"},
        {"a moment without its title", K + "title", std::nullopt, "missing field `title` at coachingMoments[1]"},
        {"a moment without its label", K + "evidenceLabel", std::nullopt,
         "missing field `evidenceLabel` at coachingMoments[1]"},
        {"a moment without its action", K + "action", std::nullopt, "missing field `action` at coachingMoments[1]"},
        {"a moment without its severity", K + "severity", std::nullopt, "missing field `severity` at coachingMoments[1]"},
        {"a receipt without its kind", G + "evidenceKind", std::nullopt,
         "missing field `evidenceKind` at coachingReview.findings[0].guideFindingReceipt"},
        {"a receipt with an extra key", G + "note", Json("x"),
         "unknown field `note`, expected one of `schemaVersion`, `fightId`, `playerGuid`, `ruleId`, `checkId`, "
         "`evidenceKind`, `guideIdentitySha256`, `applicationIdentitySha256`, `partitionIdentitySha256`, "
         "`applicableContractSetSha256`, `evidenceRows` at coachingReview.findings[0].guideFindingReceipt"},
        {"a receipt key in another letter case", G + "FightId", Json("x"),
         "unknown field `FightId`, expected one of `schemaVersion`, `fightId`, `playerGuid`, `ruleId`, `checkId`, "
         "`evidenceKind`, `guideIdentitySha256`, `applicationIdentitySha256`, `partitionIdentitySha256`, "
         "`applicableContractSetSha256`, `evidenceRows` at coachingReview.findings[0].guideFindingReceipt"},
        {"a row with an extra key", G + "evidenceRows/1/x", Json(1),
         "unknown field `x`, expected one of `eventOrdinal`, `fightTimeMs`, `label`, `citationId` at "
         "coachingReview.findings[0].guideFindingReceipt.evidenceRows[1]"},
        {"a row without its citation", G + "evidenceRows/0/citationId", std::nullopt,
         "missing field `citationId` at coachingReview.findings[0].guideFindingReceipt.evidenceRows[0]"},
        {"a marker with an extra key", K + "guideFindingMarker/extra", Json::array(),
         "unknown field `extra`, expected one of `schemaVersion`, `fightId`, `playerGuid`, `ruleId`, `checkId`, "
         "`evidenceKind`, `guideIdentitySha256`, `applicationIdentitySha256`, `partitionIdentitySha256`, "
         "`applicableContractSetSha256`, `evidenceRowCount`, `eventOrdinal`, `citationId` at "
         "coachingMoments[1].guideFindingMarker"},
        {"a marker without its count", K + "guideFindingMarker/evidenceRowCount", std::nullopt,
         "missing field `evidenceRowCount` at coachingMoments[1].guideFindingMarker"},
        {"an extra key in the review", V + "extra", Json{{"a", 1}}, ""},
        {"an extra key in a finding", F + "extra", Json(1), ""},
        {"an extra key in an evidence moment", F + "evidenceMoments/0/extra", Json(1), ""},
        {"an extra key in a moment", K + "extra", Json(1), ""},
        {"a review key in another letter case", V + "FightId", Json("x"), ""},
        {"a null encounter", V + "encounter", Json(nullptr), ""},
        {"a null receipt", F + "guideFindingReceipt", Json(nullptr), ""},
        {"a null marker", K + "guideFindingMarker", Json(nullptr), ""},
        {"null evidence moments", F + "evidenceMoments", Json(nullptr),
         "invalid type: null, expected a sequence at coachingReview.findings[0].evidenceMoments"},
        {"null progression flag", V + "progressionHydrated", Json(nullptr),
         "invalid type: null, expected a boolean at coachingReview.progressionHydrated"},
        {"null findings", V + "findings", Json(nullptr), "invalid type: null, expected a sequence at coachingReview.findings"},
        {"null rows", G + "evidenceRows", Json(nullptr),
         "invalid type: null, expected a sequence at coachingReview.findings[0].guideFindingReceipt.evidenceRows"},
        {"a null receipt member", G + "ruleId", Json(nullptr),
         "invalid type: null, expected a string at coachingReview.findings[0].guideFindingReceipt.ruleId"},
        {"baseline pull number at the smallest", V + "baselinePullNumber", Json(-2147483648LL), ""},
        {"baseline pull number beyond the largest", V + "baselinePullNumber", Json(2147483648LL),
         "invalid value: integer `2147483648`, expected i32 at coachingReview.baselinePullNumber"},
        {"baseline index at the largest", V + "baselineEncounterIdx", Json(2147483647), ""},
        {"baseline index beyond the largest", V + "baselineEncounterIdx", Json(2147483648LL),
         "invalid value: integer `2147483648`, expected i32 at coachingReview.baselineEncounterIdx"},
        {"receipt schema -1", G + "schemaVersion", Json(-1),
         "invalid value: integer `-1`, expected u32 at coachingReview.findings[0].guideFindingReceipt.schemaVersion"},
        {"receipt schema 2^32", G + "schemaVersion", Json(4294967296LL),
         "invalid value: integer `4294967296`, expected u32 at "
         "coachingReview.findings[0].guideFindingReceipt.schemaVersion"},
        {"marker row count -1", K + "guideFindingMarker/evidenceRowCount", Json(-1),
         "invalid value: integer `-1`, expected u64 at coachingMoments[1].guideFindingMarker.evidenceRowCount"},
        {"a negative moment time", K + "fightTimeMs", Json(-40), ""},
        {"a negative end time", F + "evidenceMoments/1/endFightTimeMs", Json(-1), ""},
        {"a time of 1.0", K + "endFightTimeMs", Json(1.0),
         "invalid type: floating point `1.0`, expected i64 at coachingMoments[1].endFightTimeMs"},
        {"an ordinal of 1.0", G + "evidenceRows/0/eventOrdinal", Json(1.0),
         "invalid type: floating point `1.0`, expected i64 at "
         "coachingReview.findings[0].guideFindingReceipt.evidenceRows[0].eventOrdinal"},
        {"a finding as a string", F, Json("x"),
         "invalid type: string \"x\", expected struct CoachingReviewFinding at coachingReview.findings[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One case replaces a whole finding and passes the bare prefix. With its last slash, a
        // JSON pointer would name a member with an empty key inside the finding, so the slash is
        // cut off: /coachingReview/findings/0/ becomes /coachingReview/findings/0.
        const std::string pointer = c.pointer.back() == '/' ? c.pointer.substr(0, c.pointer.size() - 1) : c.pointer;
        // The changed document is turned into text and read as a complete recording record. That
        // is why a fault deep in a receipt refuses the whole record, and why the paths in the
        // errors start at the record's top level.
        test::expect_outcome(deserialize_recording_record(to_json_compact(test::with_member(base, pointer, c.value))),
                             c.error);
    }
}

// A review needs only its findings list; other members take their defaults when read and are still
// written out. The duplicate at the end is reported at column 35, the opening quote of the second
// fightId: the outer key, colon and brace end at 19, the first member at 33 and the comma at 34.
TEST(CoachingRecords, ABareReviewIsCompleteAndWrittenWithEveryMember) {
    auto review = read_coaching_review(*parse_json_strict(R"({"findings": []})"));
    ASSERT_TRUE(review.has_value());
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there is a review. Both are checked before the double dereference below.
    ASSERT_TRUE(review->has_value());
    EXPECT_EQ(**review, CoachingReview{});
    Json object = Json::object();
    write_coaching_review_json(object, "review", *review);
    // Comparing the text and not the parsed value also fixes the order of the members and shows
    // that empty lists and nulls are written, not left out.
    EXPECT_EQ(to_json_pretty(object["review"]),
              "{\n"
              "  \"headline\": null,\n"
              "  \"playerName\": null,\n"
              "  \"playerGuid\": null,\n"
              "  \"encounter\": null,\n"
              "  \"fightId\": null,\n"
              "  \"baselineFightId\": null,\n"
              "  \"baselinePullNumber\": null,\n"
              "  \"baselineEncounterIdx\": null,\n"
              "  \"progressionHydrated\": false,\n"
              "  \"metricReceipts\": [],\n"
              "  \"exactComparablePullResults\": [],\n"
              "  \"findings\": []\n"
              "}");
    write_coaching_review_json(object, "none", std::nullopt);
    EXPECT_EQ(object["none"], nullptr);
    // Null is a successful read that yields no review, unlike the number in the next check, which
    // is an error.
    EXPECT_EQ(*read_coaching_review(Json(nullptr)), std::nullopt);
    // Read on its own, the review has no path to report, so the message ends without the "at" part
    // seen in the record cases.
    EXPECT_EQ(read_coaching_review(Json(1)).error().message(), "invalid type: integer `1`, expected struct CoachingReview");

    // Two fightId members refuse the review, even both null.
    EXPECT_EQ(deserialize_recording_record(R"({"coachingReview":{"fightId":null,"fightId":null,"findings":[]}})")
                  .error()
                  .message(),
              "duplicate field `fightId` at line 1 column 35");
}

TEST(CoachingRecords, MomentsKeepTheirOrderAndAMarkerComesFromItsReceiptRow) {
    auto record = deserialize_recording_record(test::read_data("record-full.json"));
    ASSERT_TRUE(record.has_value());
    std::vector<CoachingMoment> moments = record->coaching_moments;
    // Reversed, the moments are no longer in the order of the fixture. If writing or reading
    // sorted them, the comparison below would fail.
    std::reverse(moments.begin(), moments.end());
    Json object = Json::object();
    write_coaching_moments_json(object, "moments", moments);
    auto again = read_coaching_moments(object["moments"]);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, moments);
    // The list of moments has no absent state, so null is an error here although a null review is
    // accepted.
    EXPECT_EQ(read_coaching_moments(Json(nullptr)).error().message(), "invalid type: null, expected a sequence");

    // A reference into the record, which has to stay alive and unchanged while the receipt is
    // used. The fixture must hold a receipt in its first finding.
    const auto& receipt = *record->coaching_review->findings.at(0).guide_finding_receipt;
    GuideFindingMarkerV1 marker = GuideFindingMarkerV1::from_receipt_row(receipt, receipt.evidence_rows.at(0));
    // The count is the number of rows in the receipt, while ordinal and citation come from the one
    // row passed in. The hashes are copied from the receipt.
    EXPECT_EQ(marker.evidence_row_count, 2u);
    EXPECT_EQ(marker.event_ordinal, 7);
    EXPECT_EQ(marker.citation_id, "event:7");
    EXPECT_EQ(marker.application_identity_sha256, receipt.application_identity_sha256);
    Json finding = Json::object();
    // The function chooses the member name itself, so the caller passes only the object to write
    // into.
    write_guide_finding_receipt_field(finding, receipt);
    // Both sides are compact text, so the written receipt has to match the fixture in member order
    // as well as in values.
    EXPECT_EQ(to_json_compact(finding["guideFindingReceipt"]),
              to_json_compact((*parse_json_strict(test::read_data("record-full.json")))["coachingReview"]["findings"][0]
                                                                                      ["guideFindingReceipt"]));
}

}  // namespace
}  // namespace brindlex::replay
