// The coaching a pull keeps with its recording: the review of the pull as a
// whole (`CoachingReview`, with its findings and their guide evidence) and
// the moments of the fight at which a finding's evidence can be watched
// (`CoachingMoment`).
//
// Reading: the review, its findings, their evidence moments and the coaching
// moments skip keys they do not know; the three guide records (receipt,
// evidence row, marker) refuse them, and with them every record that holds
// them. Optional members take null as absent; lists refuse null.
//
// Writing: every member of every record, in order, absent optional values as
// null, empty lists as [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "replay/comparable_pull.hpp"

namespace brindlex::replay {

// One combat event that a guide finding receipt cites.
struct GuideFindingEvidenceRowV1 {
    std::int64_t event_ordinal = 0;
    std::int64_t fight_time_ms = 0;
    std::string label;
    std::string citation_id;
    friend bool operator==(const GuideFindingEvidenceRowV1&, const GuideFindingEvidenceRowV1&) = default;
};

// The ten leading members of a guide finding receipt, which a marker repeats.
struct GuideReceiptHead {
    std::uint32_t schema_version = 1;
    std::string fight_id;
    std::string player_guid;
    std::string rule_id;
    std::string check_id;
    std::string evidence_kind;
    std::string guide_identity_sha256;
    std::string application_identity_sha256;
    std::string partition_identity_sha256;
    std::string applicable_contract_set_sha256;
    friend bool operator==(const GuideReceiptHead&, const GuideReceiptHead&) = default;
};

// The service's receipt that ties a finding to a guide check.
struct GuideFindingReceiptV1 : GuideReceiptHead {
    std::vector<GuideFindingEvidenceRowV1> evidence_rows;
    friend bool operator==(const GuideFindingReceiptV1&, const GuideFindingReceiptV1&) = default;
};

// The receipt identity and cited row that one coaching moment stands for.
struct GuideFindingMarkerV1 : GuideReceiptHead {
    std::uint64_t evidence_row_count = 0;
    std::int64_t event_ordinal = 0;
    std::string citation_id;

    // The receipt's ten identity members, its number of rows, and the row's
    // ordinal and citation.
    static GuideFindingMarkerV1 from_receipt_row(const GuideFindingReceiptV1& receipt,
                                                 const GuideFindingEvidenceRowV1& row);
    friend bool operator==(const GuideFindingMarkerV1&, const GuideFindingMarkerV1&) = default;
};

struct CoachingReviewEvidenceMoment {
    std::int64_t fight_time_ms = 0;
    std::optional<std::int64_t> end_fight_time_ms;
    std::string label;
    friend bool operator==(const CoachingReviewEvidenceMoment&, const CoachingReviewEvidenceMoment&) = default;
};

struct CoachingReviewFinding {
    std::string severity;
    std::string title;
    std::string action;
    std::optional<std::string> evidence;
    std::optional<std::string> success_criterion;
    std::optional<std::string> delta;
    std::optional<std::string> delta_note;
    std::optional<std::string> tracking_key;
    std::vector<CoachingReviewEvidenceMoment> evidence_moments;
    std::optional<GuideFindingReceiptV1> guide_finding_receipt;
    friend bool operator==(const CoachingReviewFinding&, const CoachingReviewFinding&) = default;
};

struct CoachingReview {
    std::optional<std::string> headline;
    std::optional<std::string> player_name;
    std::optional<std::string> player_guid;
    std::optional<CoachingReviewEncounterIdentityV1> encounter;
    std::optional<std::string> fight_id;
    std::optional<std::string> baseline_fight_id;
    std::optional<std::int32_t> baseline_pull_number;
    std::optional<std::int32_t> baseline_encounter_idx;
    bool progression_hydrated = false;
    std::vector<CoachingMetricReceiptV1> metric_receipts;
    std::vector<ExactComparablePullResultV1> exact_comparable_pull_results;
    std::vector<CoachingReviewFinding> findings;
    friend bool operator==(const CoachingReview&, const CoachingReview&) = default;
};

// One point of fight time at which a finding's evidence can be watched.
struct CoachingMoment {
    std::int64_t fight_time_ms = 0;
    std::optional<std::int64_t> end_fight_time_ms;
    std::string title;
    std::string evidence_label;
    std::string action;
    std::optional<std::string> evidence;
    std::string severity;
    std::optional<std::string> tracking_key;
    std::optional<GuideFindingMarkerV1> guide_finding_marker;
    friend bool operator==(const CoachingMoment&, const CoachingMoment&) = default;
};

// --- reading
// The value of a review member (`coachingReview`, `review`): null gives none.
Result<std::optional<CoachingReview>> read_coaching_review(const Json& value);
// The value of a moments member (`coachingMoments`, `moments`): an array.
Result<std::vector<CoachingMoment>> read_coaching_moments(const Json& value);

Status read_value(const Json& value, GuideFindingEvidenceRowV1& out, const json_record::Path& at);
Status read_value(const Json& value, GuideFindingReceiptV1& out, const json_record::Path& at);
Status read_value(const Json& value, GuideFindingMarkerV1& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingReviewEvidenceMoment& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingReviewFinding& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingReview& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingMoment& out, const json_record::Path& at);

// The one finding of the review whose tracking key equals `key` byte for
// byte; nothing when there is none or more than one.
const CoachingReviewFinding* find_unique_finding_by_tracking_key(const CoachingReview& review, std::string_view key);

// --- writing: members appended to the containing object under `key`
void write_coaching_review_json(Json& object, std::string_view key, const std::optional<CoachingReview>& review);
void write_coaching_moments_json(Json& object, std::string_view key, const std::vector<CoachingMoment>& moments);
// A finding's member "guideFindingReceipt": the receipt, or null.
void write_guide_finding_receipt_field(Json& finding, const std::optional<GuideFindingReceiptV1>& receipt);

Json coaching_review_json(const CoachingReview& review);
Json coaching_moment_json(const CoachingMoment& moment);
Json guide_finding_receipt_json(const GuideFindingReceiptV1& receipt);
Json guide_finding_marker_json(const GuideFindingMarkerV1& marker);

}  // namespace brindlex::replay
