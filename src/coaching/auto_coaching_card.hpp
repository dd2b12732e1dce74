// The service's auto-coaching answer for one pull of a live session: the
// envelope with the state of the analysis and, once it is done, the coaching
// card with its findings, evidence, measurements and progress against an
// earlier pull. These records are only ever read, never written back.
//
// Reading checks form only (raw_record.hpp has the rules): no range,
// identity or agreement check is made here, and the first refusal anywhere
// refuses the whole envelope, so there is never a partial card. Two members
// are held unread as RawJson: a finding's `guideFindingReceipt` (a held null
// is not the same as an absent member) and the card's `peerComparison`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_raw.hpp"
#include "core/result.hpp"
#include "replay/coaching_records.hpp"
#include "replay/comparable_pull.hpp"

namespace brindlex::coaching {

using replay::MetricDirection;
using replay::MetricTargetKind;
using replay::MetricTargetLogic;

enum class ProgressStatus : std::uint8_t { FirstAttempt, New, StillOpen, Improved, Fixed };
enum class MetricOutcome : std::uint8_t { Unknown, Pass, Issue };
enum class MetricCoverage : std::uint8_t { Incomplete, Complete };

std::string_view to_text(ProgressStatus status);

struct AutoCoachingEncounterIdentity {
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::optional<std::int32_t> encounter_id;
    std::string encounter_name;
};

struct AutoCoachingComparableIdentity {
    std::int32_t difficulty_id = 0;
    std::int32_t focal_spec_id = 0;
    std::int32_t game_environment = 0;
    friend bool operator==(const AutoCoachingComparableIdentity&, const AutoCoachingComparableIdentity&) = default;
};

struct AutoCoachingMetricTarget {
    MetricTargetKind kind = MetricTargetKind::ResourceOvercap;
    std::int32_t applicability_version = 0;
    double value_issue_threshold = 0;
    std::int32_t count_issue_threshold = 0;
    MetricTargetLogic logic = MetricTargetLogic::AnyAxisBelowIssueThreshold;
};

struct AutoCoachingProgressFinding {
    std::optional<std::string> title;
    std::optional<std::string> action;
    std::optional<std::string> success_criterion;
};

struct AutoCoachingMetricReceipt {
    std::string player_name;
    std::optional<std::string> player_guid;
    std::string tracking_key;
    std::string rule_id;
    std::optional<std::int32_t> spell_id;
    std::optional<double> value;
    std::string unit;
    std::int32_t count = 0;
    MetricDirection direction = MetricDirection::LowerIsBetter;
    MetricCoverage evaluation_coverage = MetricCoverage::Incomplete;
    MetricOutcome outcome = MetricOutcome::Unknown;
    std::optional<AutoCoachingMetricTarget> target;
    std::optional<AutoCoachingComparableIdentity> comparable_identity;
    std::optional<std::int64_t> fight_duration_ms;
    std::optional<std::int64_t> eligible_exposure_ms;
    std::optional<std::int32_t> opportunity_count;
    MetricCoverage exposure_coverage = MetricCoverage::Incomplete;
    std::vector<std::int64_t> evidence_timestamps_ms;
    std::optional<AutoCoachingProgressFinding> finding;
};

struct AutoCoachingProgressItem {
    std::string tracking_key;
    std::string rule_id;
    std::optional<std::int32_t> spell_id;
    std::optional<ProgressStatus> status;
    std::optional<std::string> note;
    MetricDirection direction = MetricDirection::LowerIsBetter;
    std::optional<double> baseline_value;
    std::optional<double> current_value;
    std::string unit;
    std::optional<std::int32_t> baseline_count;
    std::int32_t current_count = 0;
    std::optional<std::int64_t> baseline_fight_duration_ms;
    std::optional<std::int64_t> current_fight_duration_ms;
    std::optional<std::int64_t> baseline_eligible_exposure_ms;
    std::optional<std::int64_t> current_eligible_exposure_ms;
    std::optional<std::int32_t> baseline_opportunity_count;
    std::optional<std::int32_t> current_opportunity_count;
    std::optional<AutoCoachingMetricTarget> target;
    std::vector<std::int64_t> evidence_timestamps_ms;
    std::optional<AutoCoachingProgressFinding> finding;
};

struct AutoCoachingEvidenceEvent {
    std::int64_t timestamp_ms = 0;
    std::string label;
    std::optional<std::int64_t> end_timestamp_ms;
    std::optional<std::int64_t> event_ordinal;
    std::optional<std::string> citation_id;
};

struct AutoCoachingEvidenceVisual {
    std::string kind;
    std::string label;
    std::vector<AutoCoachingEvidenceEvent> events;
};

struct AutoCoachingFinding {
    std::string title;
    std::string body;
    std::string accent;
    std::optional<std::string> action;
    std::optional<std::string> evidence;
    std::optional<std::string> success_criterion;
    std::optional<std::string> tracking_key;
    std::optional<AutoCoachingEvidenceVisual> evidence_visual;
    // Absent: none; present (null included): the value as the service gave it.
    std::optional<RawJson> guide_finding_receipt;
};

struct AutoCoachingCard {
    std::string fight_id;
    std::string status;
    std::optional<std::string> focal_player_name;
    std::optional<std::string> focal_player_guid;
    std::optional<AutoCoachingEncounterIdentity> encounter;
    std::optional<AutoCoachingComparableIdentity> comparable_identity;
    std::optional<std::string> headline;
    std::vector<AutoCoachingFinding> findings;
    // Absent and null are both none.
    std::optional<RawJson> peer_comparison;
    bool progression_evaluated = false;
    std::optional<std::string> baseline_fight_id;
    std::optional<std::int32_t> baseline_encounter_idx;
    std::vector<AutoCoachingMetricReceipt> metric_receipts;
    std::vector<AutoCoachingProgressItem> progress;
};

struct AutoCoachingEnvelope {
    std::string status;
    std::optional<AutoCoachingCard> card;
};

// The envelope from its JSON text.
Result<AutoCoachingEnvelope> deserialize_auto_coaching_envelope(std::string_view text);

// The envelope from the service's whole answer, the object {"data":
// envelope}: other members are skipped whatever they hold; a missing or
// repeated `data`, another kind of document or trailing text is refused.
Result<AutoCoachingEnvelope> read_auto_coaching_response(std::string_view body);

// A finding's held `guideFindingReceipt` read as a receipt: an object with
// all eleven members (unknown keys skipped; of a repeated key the last one
// counts) or an array of exactly eleven values, each evidence row likewise
// with its four. Null and every other value are refused.
Result<replay::GuideFindingReceiptV1> read_guide_finding_receipt(const RawJson& value);

}  // namespace brindlex::coaching
