// Shared pieces of the coach tests: the test data folder and a small replay
// library of one live session's pulls of one encounter, from which a focus
// is taken (pull 3) and against which a later pull is judged (pull 5).
//
// Both pulls were coached on one metric, "cast-gap:judgment": pull 3 holds
// its measurement only (value 10, count 5: an issue), pull 5 its own
// (value 9, count 5) and the service's comparison of the two ("Improved").
// Every record passes the replay library's checks as built; a test changes
// a copy to reach the case it is about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/recording_record.hpp"
#include "replay/replay_test_support.hpp"

namespace brindlex::coach::test {

using replay::CoachingMetricReceiptV1;
using replay::CoachingReview;
using replay::CoachingReviewEvidenceMoment;
using replay::CoachingReviewFinding;
using replay::ExactComparablePullResultV1;
using replay::RecordingRecord;
using replay::test::store_record;
using replay::test::write_text;

inline std::filesystem::path data_dir() { return std::filesystem::path(BRINDLEX_SOURCE_DIR) / "tests/coach/data"; }

inline constexpr char kSession[] = "live-8f3a";
inline constexpr char kPlayer[] = "Aelwen";
inline constexpr char kGuid[] = "Player-1305-0A1B2C3D";
inline constexpr char kKey[] = "cast-gap:judgment";
inline constexpr char kEncounterLabel[] = "Ulgrax the Devourer \xE2\x80\x94 Mythic";
inline constexpr char kSourceFight[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
inline constexpr char kLaterFight[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
inline constexpr char kSourceId[] = "pull-3";
inline constexpr char kLaterId[] = "pull-5";
inline constexpr std::int64_t kSourceStored = 1'750'000'300'000;
inline constexpr std::int64_t kLaterStored = 1'750'000'500'000;
// The evidence moment the focus is taken from, 30 s into pull 3's clip
// (the fight starts 10 s into every clip of the fixture).
inline constexpr std::int64_t kSourceMoment = 20'000;

inline CoachingMetricReceiptV1 judgment_receipt(double value, std::int32_t count, std::int64_t duration_ms,
                                                std::int64_t exposure_ms, std::int32_t opportunities) {
    CoachingMetricReceiptV1 r;
    r.player_name = kPlayer;
    r.player_guid = kGuid;
    r.tracking_key = kKey;
    r.rule_id = "cast_gap";
    r.spell_id = 20271;
    r.value = value;
    r.unit = "seconds";
    r.count = count;
    r.comparable_identity = {16, 62, 1};
    r.target = {replay::MetricTargetKind::CastGap, 2, 8.0, 3, replay::MetricTargetLogic::AnyAxisBelowIssueThreshold};
    r.outcome = replay::is_issue(value, count, r.target) ? replay::MetricOutcome::Issue : replay::MetricOutcome::Pass;
    r.fight_duration_ms = duration_ms;
    r.eligible_exposure_ms = exposure_ms;
    r.opportunity_count = opportunities;
    r.evidence_fight_time_ms = {1'000, 20'000, 45'000};
    return r;
}

// The comparison of pull 3's measurement (baseline) with pull 5's.
inline ExactComparablePullResultV1 judgment_result(const CoachingMetricReceiptV1& baseline,
                                                   const CoachingMetricReceiptV1& current,
                                                   replay::ComparablePullStatus status) {
    ExactComparablePullResultV1 r;
    r.baseline_fight_id = kSourceFight;
    r.current_fight_id = kLaterFight;
    r.session_id = kSession;
    r.encounter_id = 2902;
    r.baseline_encounter_idx = 3;
    r.current_encounter_idx = 5;
    r.player_name = current.player_name;
    r.player_guid = current.player_guid;
    r.comparable_identity = current.comparable_identity;
    r.tracking_key = current.tracking_key;
    r.rule_id = current.rule_id;
    r.spell_id = current.spell_id;
    r.status = status;
    r.direction = current.direction;
    r.baseline_value = baseline.value;
    r.current_value = current.value;
    r.unit = current.unit;
    r.baseline_count = baseline.count;
    r.current_count = current.count;
    r.target = current.target;
    r.baseline_fight_duration_ms = baseline.fight_duration_ms;
    r.current_fight_duration_ms = current.fight_duration_ms;
    r.baseline_eligible_exposure_ms = baseline.eligible_exposure_ms;
    r.current_eligible_exposure_ms = current.eligible_exposure_ms;
    r.baseline_opportunity_count = baseline.opportunity_count;
    r.current_opportunity_count = current.opportunity_count;
    r.current_evidence_fight_time_ms = current.evidence_fight_time_ms;
    return r;
}

inline CoachingReviewFinding judgment_finding(std::vector<CoachingReviewEvidenceMoment> moments) {
    CoachingReviewFinding f;
    f.severity = "warning";
    f.title = "  Keep Judgment rolling  ";
    f.action = "Cast Judgment whenever it is ready.\nDo not hold it for the next pack.";
    f.evidence = "Judgment sat ready for 10 s at 0:20.";
    f.success_criterion = "   ";
    f.tracking_key = kKey;
    f.evidence_moments = std::move(moments);
    return f;
}

inline CoachingReview review_of(std::int32_t encounter_idx, std::string fight_id) {
    CoachingReview r;
    r.headline = "Keep Judgment rolling";
    r.player_name = kPlayer;
    r.player_guid = kGuid;
    r.encounter = replay::CoachingReviewEncounterIdentityV1{kSession, encounter_idx, 2902, "Ulgrax the Devourer"};
    r.fight_id = std::move(fight_id);
    return r;
}

inline CoachingMetricReceiptV1 source_receipt() { return judgment_receipt(10.0, 5, 280'000, 240'000, 38); }
inline CoachingMetricReceiptV1 later_receipt() { return judgment_receipt(9.0, 5, 300'000, 250'000, 40); }

// Pull 3: measured, not compared with anything yet.
inline CoachingReview source_review() {
    CoachingReview r = review_of(3, kSourceFight);
    r.metric_receipts = {source_receipt()};
    r.findings = {judgment_finding({{kSourceMoment, 23'000, "Judgment ready, not cast"}})};
    return r;
}

// Pull 5: measured and compared with pull 3.
inline CoachingReview later_review() {
    CoachingReview r = review_of(5, kLaterFight);
    r.baseline_fight_id = kSourceFight;
    r.baseline_encounter_idx = 3;
    r.progression_hydrated = true;
    r.metric_receipts = {later_receipt()};
    r.exact_comparable_pull_results = {
        judgment_result(source_receipt(), later_receipt(), replay::ComparablePullStatus::Improved)};
    r.findings = {judgment_finding({{1'000, std::nullopt, "Judgment ready, not cast"}})};
    return r;
}

// A recording of the session's pull `encounter_idx`: a 60 s clip of one
// segment file, the fight 10 s in.
inline RecordingRecord pull_record(std::string id, std::int32_t encounter_idx, std::optional<std::string> fight_id,
                                   std::int64_t stored_utc_ms, const std::filesystem::path& segment,
                                   std::optional<CoachingReview> review, std::uint64_t segment_bytes = 1) {
    RecordingRecord r = replay::test::valid_record(std::move(id), segment, stored_utc_ms, segment_bytes);
    r.manifest.session_id = kSession;
    r.manifest.encounter_idx = encounter_idx;
    r.manifest.fight_id = std::move(fight_id);
    r.manifest.encounter_label = kEncounterLabel;
    r.coaching_review = std::move(review);
    return r;
}

// The manifest names its fight in upper case and braces: every reader takes
// it in its canonical form.
inline RecordingRecord source_record(const std::filesystem::path& segment) {
    return pull_record(kSourceId, 3, "{F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6}", kSourceStored, segment, source_review());
}
inline RecordingRecord later_record(const std::filesystem::path& segment) {
    return pull_record(kLaterId, 5, kLaterFight, kLaterStored, segment, later_review());
}

// The open descriptors of this process.
inline std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace brindlex::coach::test
