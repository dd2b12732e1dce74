// The measured evidence behind a pull's coaching review: per-pull metric
// receipts and exact comparisons of one metric between an earlier (baseline)
// pull and the current pull of the same encounter in the same live session,
// with their stored and page forms and the checks that refuse every
// comparison not exactly consistent with its measurements, its target and
// its review.
//
// Reading is strict: a key a record does not list, a repeated key or a
// missing required key refuses the record (and the document holding it).
// The checks stop at the first failing rule; every message begins "exact
// comparable pull".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::replay {

struct CoachingReview;  // coaching_records.hpp

enum class MetricDirection : std::uint8_t { LowerIsBetter, HigherIsBetter };
enum class MetricOutcome : std::uint8_t { Pass, Issue };
enum class ComparablePullStatus : std::uint8_t { New, StillOpen, Improved, Fixed };
enum class MetricTargetKind : std::uint8_t { ResourceOvercap, CastGap };
enum class MetricTargetLogic : std::uint8_t { AnyAxisBelowIssueThreshold };

std::string_view to_text(MetricDirection value);
std::string_view to_text(MetricOutcome value);
std::string_view to_text(ComparablePullStatus value);
std::string_view to_text(MetricTargetKind value);
std::string_view to_text(MetricTargetLogic value);

// The text matchers shared with the service's coaching card (exact case,
// whole text); any other text fails with the unknown-variant error that
// lists the expected texts.
Result<MetricDirection> read_metric_direction_variant(std::string_view text);
Result<MetricTargetKind> read_metric_kind_variant(std::string_view text);
Result<MetricTargetLogic> read_metric_logic_variant(std::string_view text);

// The game context in which two pulls count as comparable.
struct ComparablePullIdentityV1 {
    std::int32_t difficulty_id = 0;
    std::int32_t focal_spec_id = 0;
    std::int32_t game_environment = 0;
    friend bool operator==(const ComparablePullIdentityV1&, const ComparablePullIdentityV1&) = default;
};

// What counts as an issue for a metric.
struct ComparableMetricTargetV1 {
    MetricTargetKind kind = MetricTargetKind::ResourceOvercap;
    std::int32_t applicability_version = 0;
    double value_issue_threshold = 0;
    std::int32_t count_issue_threshold = 0;
    MetricTargetLogic logic = MetricTargetLogic::AnyAxisBelowIssueThreshold;
    friend bool operator==(const ComparableMetricTargetV1&, const ComparableMetricTargetV1&) = default;
};

// The live-session encounter a review concerns.
struct CoachingReviewEncounterIdentityV1 {
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::int32_t encounter_id = 0;
    std::string encounter_name;
    friend bool operator==(const CoachingReviewEncounterIdentityV1&, const CoachingReviewEncounterIdentityV1&) = default;
};

// One metric measured for the coached player in the current pull.
struct CoachingMetricReceiptV1 {
    std::uint32_t schema_version = 1;
    std::string player_name;
    std::string player_guid;
    std::string tracking_key;
    std::string rule_id;
    std::optional<std::int32_t> spell_id;
    double value = 0;
    std::string unit;
    std::int32_t count = 0;
    MetricDirection direction = MetricDirection::LowerIsBetter;
    MetricOutcome outcome = MetricOutcome::Pass;
    ComparablePullIdentityV1 comparable_identity;
    ComparableMetricTargetV1 target;
    std::int64_t fight_duration_ms = 0;
    std::int64_t eligible_exposure_ms = 0;
    std::int32_t opportunity_count = 0;
    std::vector<std::int64_t> evidence_fight_time_ms;
    friend bool operator==(const CoachingMetricReceiptV1&, const CoachingMetricReceiptV1&) = default;
};

// How one metric moved from the baseline pull to the current pull.
struct ExactComparablePullResultV1 {
    std::uint32_t schema_version = 1;
    std::string baseline_fight_id;
    std::string current_fight_id;
    std::string session_id;
    std::int32_t encounter_id = 0;
    std::int32_t baseline_encounter_idx = 0;
    std::int32_t current_encounter_idx = 0;
    std::string player_name;
    std::string player_guid;
    ComparablePullIdentityV1 comparable_identity;
    std::string tracking_key;
    std::string rule_id;
    std::optional<std::int32_t> spell_id;
    ComparablePullStatus status = ComparablePullStatus::New;
    MetricDirection direction = MetricDirection::LowerIsBetter;
    double baseline_value = 0;
    double current_value = 0;
    std::string unit;
    std::int32_t baseline_count = 0;
    std::int32_t current_count = 0;
    ComparableMetricTargetV1 target;
    std::int64_t baseline_fight_duration_ms = 0;
    std::int64_t current_fight_duration_ms = 0;
    std::int64_t baseline_eligible_exposure_ms = 0;
    std::int64_t current_eligible_exposure_ms = 0;
    std::int32_t baseline_opportunity_count = 0;
    std::int32_t current_opportunity_count = 0;
    std::vector<std::int64_t> current_evidence_fight_time_ms;

    // A deep copy, equal in every member.
    ExactComparablePullResultV1 clone() const { return *this; }
    friend bool operator==(const ExactComparablePullResultV1&, const ExactComparablePullResultV1&) = default;
};

// --- reading (strict records)
Status read_value(const Json& value, MetricDirection& out, const json_record::Path& at);
Status read_value(const Json& value, MetricOutcome& out, const json_record::Path& at);
Status read_value(const Json& value, ComparablePullStatus& out, const json_record::Path& at);
Status read_value(const Json& value, MetricTargetKind& out, const json_record::Path& at);
Status read_value(const Json& value, MetricTargetLogic& out, const json_record::Path& at);
Status read_value(const Json& value, ComparablePullIdentityV1& out, const json_record::Path& at);
Status read_value(const Json& value, ComparableMetricTargetV1& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingReviewEncounterIdentityV1& out, const json_record::Path& at);
Status read_value(const Json& value, CoachingMetricReceiptV1& out, const json_record::Path& at);
Status read_value(const Json& value, ExactComparablePullResultV1& out, const json_record::Path& at);

// --- writing: one JSON value per record, members in their stored order
// (the stored file pretty-prints it, pages receive it compact). Floating
// values are written in the shortest form that reads back the same, with a
// ".0" on integral values, and as null when not finite.
// The member writers the two records share: each appends its member to the
// record being written ("comparableIdentity", "target", "direction", and an
// evidence list under `key`, [] when empty).
void write_comparable_pull_identity_json(Json& record, const ComparablePullIdentityV1& identity);
void write_comparable_metric_target_json(Json& record, const ComparableMetricTargetV1& target);
void write_metric_direction_json(Json& record, MetricDirection direction);
void write_evidence_times_json(Json& record, std::string_view key, const std::vector<std::int64_t>& times);
Json review_encounter_identity_json(const CoachingReviewEncounterIdentityV1& encounter);
Json metric_receipt_json(const CoachingMetricReceiptV1& receipt);
Json comparable_pull_result_json(const ExactComparablePullResultV1& result);

// The page form of one result, appended to `out` as compact JSON.
void write_comparable_pull_result_json(std::string& out, const ExactComparablePullResultV1& result);

// --- the issue rule and the three checks
// Under the target logic "AnyAxisBelowIssueThreshold": an issue when the
// value reaches its threshold and the count reaches its threshold.
bool is_issue(double value, std::int32_t count, const ComparableMetricTargetV1& target);
// The statuses a comparison of the baseline and current measurements admits
// under its target (the one rule the result check and the review contract
// share).
bool status_fits(ComparablePullStatus status, double baseline_value, std::int32_t baseline_count, double current_value,
                 std::int32_t current_count, const ComparableMetricTargetV1& target);

Status validate_comparable_pull_result(const ExactComparablePullResultV1& result);
Status validate_coaching_metric_receipt(const CoachingMetricReceiptV1& receipt);
Status validate_comparable_pull_contract(const CoachingReview& review);

// The one element whose tracking key equals `key` byte for byte; nothing
// when there is none or more than one.
const ExactComparablePullResultV1* find_unique_result_by_tracking_key(
    const std::vector<ExactComparablePullResultV1>& results, std::string_view key);
const CoachingMetricReceiptV1* find_unique_metric_by_tracking_key(const std::vector<CoachingMetricReceiptV1>& receipts,
                                                                   std::string_view key);

// Player GUIDs are compared ignoring ASCII letter case.
bool guid_equals_ignore_case(std::string_view a, std::string_view b);

// 1 to `max_bytes` bytes of UTF-8, no surrounding white space, no control
// character (below U+0020, U+007F to U+009F).
bool is_clean_text(std::string_view text, std::size_t max_bytes);

}  // namespace brindlex::replay
