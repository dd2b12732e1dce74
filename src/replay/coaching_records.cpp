/*
 * Converts a pull's coaching review, its findings, their guide evidence and its coaching moments
 * between JSON and structs. On reading, each read_value overload hands its record's member table
 * to json_record::read_members. Writing does not use those tables but spells the keys out again,
 * so a table and its writer have to change together. Receipts and markers share a ten-member head,
 * written by one helper, and from_receipt_row derives a marker from a receipt and one of its rows.
 * The lookup by tracking key at the end gives up when two findings share the key.
 */
#include "replay/coaching_records.hpp"

#include <array>

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// An entry gives the struct, the JSON key, a flag and the field it fills. In these tables the flag
// is false for the std::optional fields and for members whose default can stand for absence, such
// as an empty list or false.
const std::array kRowMembers = {
    BRX_JSON_MEMBER(GuideFindingEvidenceRowV1, "eventOrdinal", true, event_ordinal),
    BRX_JSON_MEMBER(GuideFindingEvidenceRowV1, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(GuideFindingEvidenceRowV1, "label", true, label),
    BRX_JSON_MEMBER(GuideFindingEvidenceRowV1, "citationId", true, citation_id),
};

using Receipt = GuideFindingReceiptV1;
// The first ten entries fill fields inherited from GuideReceiptHead. The same ten keys stand in
// kMarkerMembers and guide_receipt_head_json, so a field added to the head has to go into all
// three. Receipts and markers refuse unknown keys, so a key that is written but not listed here
// would make the program's own output fail to read.
const std::array kReceiptMembers = {
    BRX_JSON_MEMBER(Receipt, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Receipt, "fightId", true, fight_id),
    BRX_JSON_MEMBER(Receipt, "playerGuid", true, player_guid),
    BRX_JSON_MEMBER(Receipt, "ruleId", true, rule_id),
    BRX_JSON_MEMBER(Receipt, "checkId", true, check_id),
    BRX_JSON_MEMBER(Receipt, "evidenceKind", true, evidence_kind),
    BRX_JSON_MEMBER(Receipt, "guideIdentitySha256", true, guide_identity_sha256),
    BRX_JSON_MEMBER(Receipt, "applicationIdentitySha256", true, application_identity_sha256),
    BRX_JSON_MEMBER(Receipt, "partitionIdentitySha256", true, partition_identity_sha256),
    BRX_JSON_MEMBER(Receipt, "applicableContractSetSha256", true, applicable_contract_set_sha256),
    BRX_JSON_MEMBER(Receipt, "evidenceRows", true, evidence_rows),
};

using Marker = GuideFindingMarkerV1;
// In place of the rows a marker keeps their number and the ordinal and citation of one row. The
// row's time and label are not in it; a moment carries a time of its own.
const std::array kMarkerMembers = {
    BRX_JSON_MEMBER(Marker, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Marker, "fightId", true, fight_id),
    BRX_JSON_MEMBER(Marker, "playerGuid", true, player_guid),
    BRX_JSON_MEMBER(Marker, "ruleId", true, rule_id),
    BRX_JSON_MEMBER(Marker, "checkId", true, check_id),
    BRX_JSON_MEMBER(Marker, "evidenceKind", true, evidence_kind),
    BRX_JSON_MEMBER(Marker, "guideIdentitySha256", true, guide_identity_sha256),
    BRX_JSON_MEMBER(Marker, "applicationIdentitySha256", true, application_identity_sha256),
    BRX_JSON_MEMBER(Marker, "partitionIdentitySha256", true, partition_identity_sha256),
    BRX_JSON_MEMBER(Marker, "applicableContractSetSha256", true, applicable_contract_set_sha256),
    BRX_JSON_MEMBER(Marker, "evidenceRowCount", true, evidence_row_count),
    BRX_JSON_MEMBER(Marker, "eventOrdinal", true, event_ordinal),
    BRX_JSON_MEMBER(Marker, "citationId", true, citation_id),
};

// An absent endFightTimeMs leaves the field without a value, and evidence_moment_json writes that
// back as null, so a point in time stays distinct from a span that ends at 0.
const std::array kEvidenceMomentMembers = {
    BRX_JSON_MEMBER(CoachingReviewEvidenceMoment, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(CoachingReviewEvidenceMoment, "endFightTimeMs", false, end_fight_time_ms),
    BRX_JSON_MEMBER(CoachingReviewEvidenceMoment, "label", true, label),
};

using Finding = CoachingReviewFinding;
const std::array kFindingMembers = {
    BRX_JSON_MEMBER(Finding, "severity", true, severity),
    BRX_JSON_MEMBER(Finding, "title", true, title),
    BRX_JSON_MEMBER(Finding, "action", true, action),
    BRX_JSON_MEMBER(Finding, "evidence", false, evidence),
    BRX_JSON_MEMBER(Finding, "successCriterion", false, success_criterion),
    BRX_JSON_MEMBER(Finding, "delta", false, delta),
    BRX_JSON_MEMBER(Finding, "deltaNote", false, delta_note),
    BRX_JSON_MEMBER(Finding, "trackingKey", false, tracking_key),
    BRX_JSON_MEMBER(Finding, "evidenceMoments", false, evidence_moments),
    BRX_JSON_MEMBER(Finding, "guideFindingReceipt", false, guide_finding_receipt),
};

using Review = CoachingReview;
// The list of findings is the one member flagged true; without receipts, results or progression
// data the struct keeps its defaults, which are empty lists and false.
const std::array kReviewMembers = {
    BRX_JSON_MEMBER(Review, "headline", false, headline),
    BRX_JSON_MEMBER(Review, "playerName", false, player_name),
    BRX_JSON_MEMBER(Review, "playerGuid", false, player_guid),
    BRX_JSON_MEMBER(Review, "encounter", false, encounter),
    BRX_JSON_MEMBER(Review, "fightId", false, fight_id),
    BRX_JSON_MEMBER(Review, "baselineFightId", false, baseline_fight_id),
    BRX_JSON_MEMBER(Review, "baselinePullNumber", false, baseline_pull_number),
    BRX_JSON_MEMBER(Review, "baselineEncounterIdx", false, baseline_encounter_idx),
    BRX_JSON_MEMBER(Review, "progressionHydrated", false, progression_hydrated),
    BRX_JSON_MEMBER(Review, "metricReceipts", false, metric_receipts),
    BRX_JSON_MEMBER(Review, "exactComparablePullResults", false, exact_comparable_pull_results),
    BRX_JSON_MEMBER(Review, "findings", true, findings),
};

using Moment = CoachingMoment;
const std::array kMomentMembers = {
    BRX_JSON_MEMBER(Moment, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(Moment, "endFightTimeMs", false, end_fight_time_ms),
    BRX_JSON_MEMBER(Moment, "title", true, title),
    BRX_JSON_MEMBER(Moment, "evidenceLabel", true, evidence_label),
    BRX_JSON_MEMBER(Moment, "action", true, action),
    BRX_JSON_MEMBER(Moment, "evidence", false, evidence),
    BRX_JSON_MEMBER(Moment, "severity", true, severity),
    BRX_JSON_MEMBER(Moment, "trackingKey", false, tracking_key),
    BRX_JSON_MEMBER(Moment, "guideFindingMarker", false, guide_finding_marker),
};

// Starting from an array, not from a default Json value, keeps an empty list as [] in the output,
// which matters because the reader refuses null for a list.
template <typename T, typename F>
Json list_json(const std::vector<T>& items, F to_json) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Takes the base class by reference, so a receipt and a marker can both be passed as they are. The
// callers then append their own members, which puts the ten shared keys first in both records.
Json guide_receipt_head_json(const GuideReceiptHead& h) {
    return Json{
        {"schemaVersion", h.schema_version},
        {"fightId", h.fight_id},
        {"playerGuid", h.player_guid},
        {"ruleId", h.rule_id},
        {"checkId", h.check_id},
        {"evidenceKind", h.evidence_kind},
        {"guideIdentitySha256", h.guide_identity_sha256},
        {"applicationIdentitySha256", h.application_identity_sha256},
        {"partitionIdentitySha256", h.partition_identity_sha256},
        {"applicableContractSetSha256", h.applicable_contract_set_sha256},
    };
}

Json evidence_moment_json(const CoachingReviewEvidenceMoment& m) {
    return Json{{"fightTimeMs", m.fight_time_ms},
                {"endFightTimeMs", json_or_null(m.end_fight_time_ms)},
                {"label", m.label}};
}

Json finding_json(const CoachingReviewFinding& f) {
    Json out = {
        {"severity", f.severity},
        {"title", f.title},
        {"action", f.action},
        {"evidence", json_or_null(f.evidence)},
        {"successCriterion", json_or_null(f.success_criterion)},
        {"delta", json_or_null(f.delta)},
        {"deltaNote", json_or_null(f.delta_note)},
        {"trackingKey", json_or_null(f.tracking_key)},
        {"evidenceMoments", list_json(f.evidence_moments, evidence_moment_json)},
    };
    // Goes through the public helper, so the key and the null for a missing receipt are decided in
    // one place. It runs last to keep the receipt behind evidenceMoments, as in kFindingMembers.
    write_guide_finding_receipt_field(out, f.guide_finding_receipt);
    return out;
}

}  // namespace

GuideFindingMarkerV1 GuideFindingMarkerV1::from_receipt_row(const GuideFindingReceiptV1& receipt,
                                                            const GuideFindingEvidenceRowV1& row) {
    // Aggregate initialisation goes by position: first the base class, then evidence_row_count,
    // event_ordinal and citation_id. Reordering the struct's fields would need the same change
    // here. The cast copies just the head out of the receipt. For a receipt with 3 rows, the
    // marker of any of them has evidence_row_count 3, so a marker no longer equals a fresh one
    // once rows are added or removed.
    return GuideFindingMarkerV1{
        static_cast<const GuideReceiptHead&>(receipt),
        receipt.evidence_rows.size(),
        row.event_ordinal,
        row.citation_id,
    };
}

// --- reading

Status read_value(const Json& value, GuideFindingEvidenceRowV1& out, const Path& at) {
    // Refuse makes an unknown key an error instead of dropping it. The receipt and marker readers
    // below do the same, so no part of the guide evidence is lost unnoticed between reading and
    // writing.
    return json_record::read_members(value, out, kRowMembers, UnknownKeys::Refuse, "GuideFindingEvidenceRowV1", at);
}
Status read_value(const Json& value, GuideFindingReceiptV1& out, const Path& at) {
    return json_record::read_members(value, out, kReceiptMembers, UnknownKeys::Refuse, "GuideFindingReceiptV1", at);
}
Status read_value(const Json& value, GuideFindingMarkerV1& out, const Path& at) {
    return json_record::read_members(value, out, kMarkerMembers, UnknownKeys::Refuse, "GuideFindingMarkerV1", at);
}
Status read_value(const Json& value, CoachingReviewEvidenceMoment& out, const Path& at) {
    // Skip lets a record with additional keys still be read. Those keys have no field to go to, so
    // they are gone when the record is written again.
    return json_record::read_members(value, out, kEvidenceMomentMembers, UnknownKeys::Skip,
                                     "CoachingReviewEvidenceMoment", at);
}
Status read_value(const Json& value, CoachingReviewFinding& out, const Path& at) {
    return json_record::read_members(value, out, kFindingMembers, UnknownKeys::Skip, "CoachingReviewFinding", at);
}
Status read_value(const Json& value, CoachingReview& out, const Path& at) {
    return json_record::read_members(value, out, kReviewMembers, UnknownKeys::Skip, "CoachingReview", at);
}
Status read_value(const Json& value, CoachingMoment& out, const Path& at) {
    return json_record::read_members(value, out, kMomentMembers, UnknownKeys::Skip, "CoachingMoment", at);
}

Result<std::optional<CoachingReview>> read_coaching_review(const Json& value) {
    std::optional<CoachingReview> out;
    // The path starts empty because the value is treated as the root; positions in an error are
    // relative to the review, not to the object that holds it. On an error BRX_TRY returns it and
    // the partly filled result is discarded.
    BRX_TRY(read_value(value, out, Path{}));
    return out;
}

Result<std::vector<CoachingMoment>> read_coaching_moments(const Json& value) {
    std::vector<CoachingMoment> out;
    BRX_TRY(read_value(value, out, Path{}));
    return out;
}

// --- writing

Json guide_finding_receipt_json(const GuideFindingReceiptV1& r) {
    Json out = guide_receipt_head_json(r);
    // Row keys are written by hand here and have to match kRowMembers, since the row reader
    // refuses a key it does not know.
    out["evidenceRows"] = list_json(r.evidence_rows, [](const GuideFindingEvidenceRowV1& row) {
        return Json{{"eventOrdinal", row.event_ordinal},
                    {"fightTimeMs", row.fight_time_ms},
                    {"label", row.label},
                    {"citationId", row.citation_id}};
    });
    return out;
}

Json guide_finding_marker_json(const GuideFindingMarkerV1& m) {
    Json out = guide_receipt_head_json(m);
    out["evidenceRowCount"] = m.evidence_row_count;
    out["eventOrdinal"] = m.event_ordinal;
    out["citationId"] = m.citation_id;
    return out;
}

void write_guide_finding_receipt_field(Json& finding, const std::optional<GuideFindingReceiptV1>& receipt) {
    // The key is set in both cases. Assigning through the index also replaces a receipt that the
    // finding object already holds, so a caller can use this to clear one.
    finding["guideFindingReceipt"] = receipt ? guide_finding_receipt_json(*receipt) : Json(nullptr);
}

Json coaching_review_json(const CoachingReview& r) {
    return Json{
        {"headline", json_or_null(r.headline)},
        {"playerName", json_or_null(r.player_name)},
        {"playerGuid", json_or_null(r.player_guid)},
        {"encounter", r.encounter ? review_encounter_identity_json(*r.encounter) : Json(nullptr)},
        {"fightId", json_or_null(r.fight_id)},
        {"baselineFightId", json_or_null(r.baseline_fight_id)},
        {"baselinePullNumber", json_or_null(r.baseline_pull_number)},
        {"baselineEncounterIdx", json_or_null(r.baseline_encounter_idx)},
        {"progressionHydrated", r.progression_hydrated},
        {"metricReceipts", list_json(r.metric_receipts, metric_receipt_json)},
        {"exactComparablePullResults", list_json(r.exact_comparable_pull_results, comparable_pull_result_json)},
        {"findings", list_json(r.findings, finding_json)},
    };
}

Json coaching_moment_json(const CoachingMoment& m) {
    return Json{
        {"fightTimeMs", m.fight_time_ms},
        {"endFightTimeMs", json_or_null(m.end_fight_time_ms)},
        {"title", m.title},
        {"evidenceLabel", m.evidence_label},
        {"action", m.action},
        {"evidence", json_or_null(m.evidence)},
        {"severity", m.severity},
        {"trackingKey", json_or_null(m.tracking_key)},
        {"guideFindingMarker", m.guide_finding_marker ? guide_finding_marker_json(*m.guide_finding_marker)
                                                      : Json(nullptr)},
    };
}

void write_coaching_review_json(Json& object, std::string_view key, const std::optional<CoachingReview>& review) {
    object[std::string(key)] = review ? coaching_review_json(*review) : Json(nullptr);
}

void write_coaching_moments_json(Json& object, std::string_view key, const std::vector<CoachingMoment>& moments) {
    object[std::string(key)] = list_json(moments, coaching_moment_json);
}

const CoachingReviewFinding* find_unique_finding_by_tracking_key(const CoachingReview& review, std::string_view key) {
    const CoachingReviewFinding* found = nullptr;
    for (const auto& finding : review.findings) {
        // An std::optional without a value is unequal to every string, so a finding without a
        // tracking key does not match, not even when the key searched for is empty.
        if (finding.tracking_key != key) continue;
        // A second match ends the search with nothing. With the keys a, b, a, looking for b gives
        // the second finding, while looking for a gives null at the third.
        if (found != nullptr) return nullptr;
        found = &finding;
    }
    // The pointer refers into the review's own list, so it holds while the review lives and its
    // findings are not added to, removed or reordered.
    return found;
}

}  // namespace brindlex::replay
