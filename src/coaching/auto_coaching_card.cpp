/*
 * Turns JSON text into coaching records by means of constant field tables. The two envelope entry
 * points parse the text into a RawJson tree and hand it to read_record, whose table names each
 * key, says whether it must be there and gives the member it fills. Nested records go back through
 * the read_value overloads declared here, so one walk fills the whole card and the first refusal
 * ends it. A guide receipt stays unread during that walk; read_guide_finding_receipt reads it
 * later, under a different rule for repeated keys. No state is kept between calls.
 */
#include "coaching/auto_coaching_card.hpp"

#include <array>

#include "coaching/raw_record.hpp"

namespace brindlex::coaching {

namespace {
// The order must match the enumerators of ProgressStatus, because to_text uses the enum's number
// as the index: StillOpen is 2 and the text at index 2 is "StillOpen". A new status needs its text
// at the same position.
constexpr std::array<std::string_view, 5> kProgressStatusTexts = {"FirstAttempt", "New", "StillOpen", "Improved",
                                                                  "Fixed"};
// Same order as MetricOutcome, with Unknown first. read_enum gets no other pairing of texts and
// enumerators than this order.
constexpr std::array<std::string_view, 3> kOutcomeTexts = {"Unknown", "Pass", "Issue"};
constexpr std::array<std::string_view, 2> kCoverageTexts = {"Incomplete", "Complete"};
constexpr std::array<std::string_view, 2> kDirectionTexts = {"LowerIsBetter", "HigherIsBetter"};
constexpr std::array<std::string_view, 2> kKindTexts = {"ResourceOvercap", "CastGap"};
// One text only, so every target that reads successfully has the same logic; same_target in
// coaching_review.cpp can therefore leave that member out.
constexpr std::array<std::string_view, 1> kLogicTexts = {"AnyAxisBelowIssueThreshold"};
}  // namespace

// The index is not range checked, so the status must be one of the five declared enumerators. The
// view points at a string literal and stays valid for the whole run.
std::string_view to_text(ProgressStatus status) { return kProgressStatusTexts[static_cast<std::size_t>(status)]; }

// --- enums
Status read_value(const RawJson& v, ProgressStatus& out, const Path& at) {
    // The table decides which texts are known, and the type name and path go along for the error.
    // The other enum readers below work the same way.
    return read_enum(v, out, kProgressStatusTexts, "ProgressStatus", at);
}
Status read_value(const RawJson& v, MetricOutcome& out, const Path& at) {
    return read_enum(v, out, kOutcomeTexts, "MetricOutcome", at);
}
Status read_value(const RawJson& v, MetricCoverage& out, const Path& at) {
    return read_enum(v, out, kCoverageTexts, "MetricCoverage", at);
}
Status read_value(const RawJson& v, MetricDirection& out, const Path& at) {
    return read_enum(v, out, kDirectionTexts, "MetricDirection", at);
}
Status read_value(const RawJson& v, MetricTargetKind& out, const Path& at) {
    return read_enum(v, out, kKindTexts, "MetricTargetKind", at);
}
Status read_value(const RawJson& v, MetricTargetLogic& out, const Path& at) {
    return read_enum(v, out, kLogicTexts, "MetricTargetLogic", at);
}

// --- records (each declared before the tables that hold it)
Status read_value(const RawJson& v, AutoCoachingEncounterIdentity& out, const Path& at);
// These declarations let a record's table name members whose own reader is defined further down,
// after the tables.
Status read_value(const RawJson& v, AutoCoachingComparableIdentity& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingMetricTarget& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingProgressFinding& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingMetricReceipt& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingProgressItem& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingEvidenceEvent& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingEvidenceVisual& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingFinding& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingCard& out, const Path& at);
Status read_value(const RawJson& v, AutoCoachingEnvelope& out, const Path& at);
// The lambda in kGuideReceiptFields calls this reader for each evidence row, ahead of its
// definition.
Status read_value(const RawJson& v, replay::GuideFindingEvidenceRowV1& out, const Path& at);

namespace {

using Encounter = AutoCoachingEncounterIdentity;
// The flag after the key says whether it must be present. Only encounterId may be missing, and it
// then stays nullopt, which later keeps build_coaching_review_from_card from setting the review's
// encounter.
const std::array kEncounterFields = {
    BRX_RAW_FIELD(Encounter, "sessionId", true, session_id),
    BRX_RAW_FIELD(Encounter, "encounterIdx", true, encounter_idx),
    BRX_RAW_FIELD(Encounter, "encounterId", false, encounter_id),
    BRX_RAW_FIELD(Encounter, "encounterName", true, encounter_name),
};

using Comparable = AutoCoachingComparableIdentity;
// All three are required, so a comparable identity is either complete or refused; a default 0
// cannot stand in for a missing key.
const std::array kComparableFields = {
    BRX_RAW_FIELD(Comparable, "difficultyId", true, difficulty_id),
    BRX_RAW_FIELD(Comparable, "focalSpecId", true, focal_spec_id),
    BRX_RAW_FIELD(Comparable, "gameEnvironment", true, game_environment),
};

using Target = AutoCoachingMetricTarget;
// Every member is required, so the defaults in AutoCoachingMetricTarget do not survive a
// successful read.
const std::array kTargetFields = {
    BRX_RAW_FIELD(Target, "kind", true, kind),
    BRX_RAW_FIELD(Target, "applicabilityVersion", true, applicability_version),
    BRX_RAW_FIELD(Target, "valueIssueThreshold", true, value_issue_threshold),
    BRX_RAW_FIELD(Target, "countIssueThreshold", true, count_issue_threshold),
    BRX_RAW_FIELD(Target, "logic", true, logic),
};

using ProgressFinding = AutoCoachingProgressFinding;
// Nothing is required here: an empty object reads as a finding with three empty optionals, which
// differs from the finding itself being absent.
const std::array kProgressFindingFields = {
    BRX_RAW_FIELD(ProgressFinding, "title", false, title),
    BRX_RAW_FIELD(ProgressFinding, "action", false, action),
    BRX_RAW_FIELD(ProgressFinding, "successCriterion", false, success_criterion),
};

using Receipt = AutoCoachingMetricReceipt;
// Several optional keys fill plain members, so their absence shows only as the default: count 0,
// direction LowerIsBetter, both coverages Incomplete, outcome Unknown. A receipt without
// evaluationCoverage thus reads without error, but metric_receipt later drops it as incomplete.
// Changing one of those defaults in the header changes which receipts reach the review.
const std::array kMetricReceiptFields = {
    BRX_RAW_FIELD(Receipt, "playerName", true, player_name),
    BRX_RAW_FIELD(Receipt, "playerGuid", false, player_guid),
    BRX_RAW_FIELD(Receipt, "trackingKey", true, tracking_key),
    BRX_RAW_FIELD(Receipt, "ruleId", true, rule_id),
    BRX_RAW_FIELD(Receipt, "spellId", false, spell_id),
    BRX_RAW_FIELD(Receipt, "value", false, value),
    BRX_RAW_FIELD(Receipt, "unit", true, unit),
    BRX_RAW_FIELD(Receipt, "count", false, count),
    BRX_RAW_FIELD(Receipt, "direction", false, direction),
    BRX_RAW_FIELD(Receipt, "evaluationCoverage", false, evaluation_coverage),
    BRX_RAW_FIELD(Receipt, "outcome", false, outcome),
    BRX_RAW_FIELD(Receipt, "target", false, target),
    BRX_RAW_FIELD(Receipt, "comparableIdentity", false, comparable_identity),
    BRX_RAW_FIELD(Receipt, "fightDurationMs", false, fight_duration_ms),
    BRX_RAW_FIELD(Receipt, "eligibleExposureMs", false, eligible_exposure_ms),
    BRX_RAW_FIELD(Receipt, "opportunityCount", false, opportunity_count),
    BRX_RAW_FIELD(Receipt, "exposureCoverage", false, exposure_coverage),
    BRX_RAW_FIELD(Receipt, "evidenceTimestampsMs", false, evidence_timestamps_ms),
    BRX_RAW_FIELD(Receipt, "finding", false, finding),
};

using Progress = AutoCoachingProgressItem;
// currentCount and baselineCount treat absence differently. A missing currentCount becomes 0 and
// is compared as 0, while a missing baselineCount stays nullopt and makes comparable_result give
// up on the item. A missing status likewise stays nullopt and yields no comparison.
const std::array kProgressFields = {
    BRX_RAW_FIELD(Progress, "trackingKey", true, tracking_key),
    BRX_RAW_FIELD(Progress, "ruleId", true, rule_id),
    BRX_RAW_FIELD(Progress, "spellId", false, spell_id),
    BRX_RAW_FIELD(Progress, "status", false, status),
    BRX_RAW_FIELD(Progress, "note", false, note),
    BRX_RAW_FIELD(Progress, "direction", false, direction),
    BRX_RAW_FIELD(Progress, "baselineValue", false, baseline_value),
    BRX_RAW_FIELD(Progress, "currentValue", false, current_value),
    BRX_RAW_FIELD(Progress, "unit", true, unit),
    BRX_RAW_FIELD(Progress, "baselineCount", false, baseline_count),
    BRX_RAW_FIELD(Progress, "currentCount", false, current_count),
    BRX_RAW_FIELD(Progress, "baselineFightDurationMs", false, baseline_fight_duration_ms),
    BRX_RAW_FIELD(Progress, "currentFightDurationMs", false, current_fight_duration_ms),
    BRX_RAW_FIELD(Progress, "baselineEligibleExposureMs", false, baseline_eligible_exposure_ms),
    BRX_RAW_FIELD(Progress, "currentEligibleExposureMs", false, current_eligible_exposure_ms),
    BRX_RAW_FIELD(Progress, "baselineOpportunityCount", false, baseline_opportunity_count),
    BRX_RAW_FIELD(Progress, "currentOpportunityCount", false, current_opportunity_count),
    BRX_RAW_FIELD(Progress, "target", false, target),
    BRX_RAW_FIELD(Progress, "evidenceTimestampsMs", false, evidence_timestamps_ms),
    BRX_RAW_FIELD(Progress, "finding", false, finding),
};

using Event = AutoCoachingEvidenceEvent;
// eventOrdinal is optional because an event can stand without a link to a guide receipt row;
// collect_coaching_moments looks for a row only when a moment has an ordinal.
const std::array kEventFields = {
    BRX_RAW_FIELD(Event, "timestampMs", true, timestamp_ms),
    BRX_RAW_FIELD(Event, "label", true, label),
    BRX_RAW_FIELD(Event, "endTimestampMs", false, end_timestamp_ms),
    BRX_RAW_FIELD(Event, "eventOrdinal", false, event_ordinal),
    BRX_RAW_FIELD(Event, "citationId", false, citation_id),
};

using Visual = AutoCoachingEvidenceVisual;
// kind is read as plain text and is not held to a list of known kinds. Without events the vector
// stays empty.
const std::array kVisualFields = {
    BRX_RAW_FIELD(Visual, "kind", true, kind),
    BRX_RAW_FIELD(Visual, "label", true, label),
    BRX_RAW_FIELD(Visual, "events", false, events),
};

using Finding = AutoCoachingFinding;
// Title, body and accent are the least a finding can have. One finding without a body refuses the
// card that holds it, and with it the envelope.
const std::array kFindingFields = {
    BRX_RAW_FIELD(Finding, "title", true, title),
    BRX_RAW_FIELD(Finding, "body", true, body),
    BRX_RAW_FIELD(Finding, "accent", true, accent),
    BRX_RAW_FIELD(Finding, "action", false, action),
    BRX_RAW_FIELD(Finding, "evidence", false, evidence),
    BRX_RAW_FIELD(Finding, "successCriterion", false, success_criterion),
    BRX_RAW_FIELD(Finding, "trackingKey", false, tracking_key),
    BRX_RAW_FIELD(Finding, "evidenceVisual", false, evidence_visual),
    // Held as given: a null stays a (held) null.
    Field<Finding>{"guideFindingReceipt", false,
                   [](const RawJson& value, Finding& out, const Path&) -> Status {
                       // Assigning the value directly engages the optional even when the value is
                       // null. The ordinary optional member, as used for peerComparison, turns
                       // null into nullopt, and the difference between absent and null would be
                       // lost.
                       out.guide_finding_receipt = value;
                       // Succeeds whatever the value is, so a malformed receipt does not refuse
                       // the envelope. Its form is first checked in read_guide_finding_receipt.
                       return ok();
                   }},
};

using Card = AutoCoachingCard;
// Only fightId and status are required. Missing lists stay empty, and a missing
// progressionEvaluated reads as false, in which case fill_contract stops before it looks at the
// progress items. A key that is present must still have the right form: one bad metric receipt
// refuses the whole card.
const std::array kCardFields = {
    BRX_RAW_FIELD(Card, "fightId", true, fight_id),
    BRX_RAW_FIELD(Card, "status", true, status),
    BRX_RAW_FIELD(Card, "focalPlayerName", false, focal_player_name),
    BRX_RAW_FIELD(Card, "focalPlayerGuid", false, focal_player_guid),
    BRX_RAW_FIELD(Card, "encounter", false, encounter),
    BRX_RAW_FIELD(Card, "comparableIdentity", false, comparable_identity),
    BRX_RAW_FIELD(Card, "headline", false, headline),
    BRX_RAW_FIELD(Card, "findings", false, findings),
    BRX_RAW_FIELD(Card, "peerComparison", false, peer_comparison),
    BRX_RAW_FIELD(Card, "progressionEvaluated", false, progression_evaluated),
    BRX_RAW_FIELD(Card, "baselineFightId", false, baseline_fight_id),
    BRX_RAW_FIELD(Card, "baselineEncounterIdx", false, baseline_encounter_idx),
    BRX_RAW_FIELD(Card, "metricReceipts", false, metric_receipts),
    BRX_RAW_FIELD(Card, "progress", false, progress),
};

using Envelope = AutoCoachingEnvelope;
// status is free text and is not compared with the presence of a card, so a caller must test card
// itself before using it.
const std::array kEnvelopeFields = {
    BRX_RAW_FIELD(Envelope, "status", true, status),
    BRX_RAW_FIELD(Envelope, "card", false, card),
};

// Holds the outer object only while read_auto_coaching_response runs; the envelope is moved out of
// it at the end.
struct Response {
    AutoCoachingEnvelope data;
};
// Since data is required, an answer without it is refused rather than returned as an envelope of
// defaults.
const std::array kResponseFields = {
    BRX_RAW_FIELD(Response, "data", true, data),
};

using Row = replay::GuideFindingEvidenceRowV1;
// A row may also come as an array of four values. Such an array has no keys, so the order of this
// table decides which value fills which member, and reordering it changes how arrays are read.
const std::array kRowFields = {
    BRX_RAW_FIELD(Row, "eventOrdinal", true, event_ordinal),
    BRX_RAW_FIELD(Row, "fightTimeMs", true, fight_time_ms),
    BRX_RAW_FIELD(Row, "label", true, label),
    BRX_RAW_FIELD(Row, "citationId", true, citation_id),
};

using GuideReceipt = replay::GuideFindingReceiptV1;
// Here too the order counts, because a receipt may arrive as an array of eleven values: the first
// is the schema version and the last the evidence rows. All eleven are required, and adding an
// entry changes the array length that is accepted.
const std::array kGuideReceiptFields = {
    BRX_RAW_FIELD(GuideReceipt, "schemaVersion", true, schema_version),
    BRX_RAW_FIELD(GuideReceipt, "fightId", true, fight_id),
    BRX_RAW_FIELD(GuideReceipt, "playerGuid", true, player_guid),
    BRX_RAW_FIELD(GuideReceipt, "ruleId", true, rule_id),
    BRX_RAW_FIELD(GuideReceipt, "checkId", true, check_id),
    BRX_RAW_FIELD(GuideReceipt, "evidenceKind", true, evidence_kind),
    BRX_RAW_FIELD(GuideReceipt, "guideIdentitySha256", true, guide_identity_sha256),
    BRX_RAW_FIELD(GuideReceipt, "applicationIdentitySha256", true, application_identity_sha256),
    BRX_RAW_FIELD(GuideReceipt, "partitionIdentitySha256", true, partition_identity_sha256),
    BRX_RAW_FIELD(GuideReceipt, "applicableContractSetSha256", true, applicable_contract_set_sha256),
    // (The rows' record lives in another namespace than its reader here.)
    Field<GuideReceipt>{"evidenceRows", true,
                        [](const RawJson& value, GuideReceipt& out, const Path& at) -> Status {
                            // Must come before size() and items() are used below, which are meant
                            // here for an array. Null and objects are refused at this point.
                            if (!value.is_array()) return raw_detail::invalid_type(value, "a sequence", at);
                            // Creates all rows with default values first, so that each can be read
                            // in place by index; whatever the vector held before is gone. An empty
                            // array leaves no rows and is accepted.
                            out.evidence_rows.assign(value.size(), {});
                            for (std::size_t i = 0; i < value.size(); ++i) {
                                // Stops at the first bad row and returns its error. The path gets
                                // the row's index, so a fault in the third row is reported under
                                // element 2. Rows already read stay in out, which is harmless
                                // because the caller gives up the whole receipt.
                                BRX_TRY(read_value(value.items()[i], out.evidence_rows[i], at.element(i)));
                            }
                            return ok();
                        }},
};

}  // namespace

// Like the other readers of the envelope's records, refuses an object that repeats a key: with two
// sessionId members neither value is chosen.
Status read_value(const RawJson& v, AutoCoachingEncounterIdentity& out, const Path& at) {
    return read_record(v, out, kEncounterFields, "AutoCoachingEncounterIdentity", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingComparableIdentity& out, const Path& at) {
    return read_record(v, out, kComparableFields, "AutoCoachingComparableIdentity", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingMetricTarget& out, const Path& at) {
    return read_record(v, out, kTargetFields, "AutoCoachingMetricTarget", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingProgressFinding& out, const Path& at) {
    return read_record(v, out, kProgressFindingFields, "AutoCoachingProgressFinding", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingMetricReceipt& out, const Path& at) {
    return read_record(v, out, kMetricReceiptFields, "AutoCoachingMetricReceipt", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingProgressItem& out, const Path& at) {
    return read_record(v, out, kProgressFields, "AutoCoachingProgressItem", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingEvidenceEvent& out, const Path& at) {
    return read_record(v, out, kEventFields, "AutoCoachingEvidenceEvent", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingEvidenceVisual& out, const Path& at) {
    return read_record(v, out, kVisualFields, "AutoCoachingEvidenceVisual", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingFinding& out, const Path& at) {
    return read_record(v, out, kFindingFields, "AutoCoachingFinding", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingCard& out, const Path& at) {
    return read_record(v, out, kCardFields, "AutoCoachingCard", Repeats::Refuse, at);
}
Status read_value(const RawJson& v, AutoCoachingEnvelope& out, const Path& at) {
    return read_record(v, out, kEnvelopeFields, "AutoCoachingEnvelope", Repeats::Refuse, at);
}
// Unlike the envelope's records, a row takes the last of a repeated key: with label "a" and then
// label "b" it ends up with "b". It keeps the same rule as the receipt that holds it.
Status read_value(const RawJson& v, replay::GuideFindingEvidenceRowV1& out, const Path& at) {
    return read_record(v, out, kRowFields, "GuideFindingEvidenceRowV1", Repeats::TakeLast, at);
}

// Expects the bare envelope, without the outer data object that read_auto_coaching_response
// unwraps.
Result<AutoCoachingEnvelope> deserialize_auto_coaching_envelope(std::string_view text) {
    BRX_TRY_ASSIGN(const RawJson document, parse_json_raw(text));
    AutoCoachingEnvelope out;
    // An empty Path marks the root, from which nested readers extend the position given in errors.
    // On a refusal the half-filled out is dropped and only the error is returned.
    BRX_TRY(read_value(document, out, Path{}));
    return out;
}

Result<AutoCoachingEnvelope> read_auto_coaching_response(std::string_view body) {
    BRX_TRY_ASSIGN(const RawJson document, parse_json_raw(body));
    // read_record can also take a record from an array of values, as it does for a guide receipt.
    // This test holds the outer document to an object, so an array with the envelope as its single
    // value is refused.
    if (!document.is_object()) return unexpected(Error(raw_invalid_type(document, "struct ApiResponse")));
    Response out;
    BRX_TRY(read_record(document, out, kResponseFields, "ApiResponse", Repeats::Refuse, Path{}));
    // A member of a local is not moved implicitly on return; without std::move the whole card
    // would be copied.
    return std::move(out.data);
}

// Works on the value a finding already holds, so no text is parsed here. A refusal concerns this
// one receipt, and the envelope it came from remains usable.
Result<replay::GuideFindingReceiptV1> read_guide_finding_receipt(const RawJson& value) {
    replay::GuideFindingReceiptV1 out;
    BRX_TRY(read_record(value, out, kGuideReceiptFields, "GuideFindingReceiptV1", Repeats::TakeLast, Path{}));
    return out;
}

}  // namespace brindlex::coaching
