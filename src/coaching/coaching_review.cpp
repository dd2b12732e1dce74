/*
 * Builds the review of a pull from a coaching card and flattens findings into single moments on
 * the fight's timeline. The descriptive part of the review is copied with little condition, while
 * metric receipts and comparisons with an earlier pull must pass strict checks. Receipts are
 * settled first, since a progress item counts only if it agrees with an accepted receipt. A final
 * check of the whole review can still remove both lists. Data that fails a check is left out
 * without an error, so callers see a shorter review, not a failure.
 */
#include "coaching/coaching_review.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include "coaching/finding_conversion.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/comparable_pull.hpp"

namespace brindlex::coaching {
namespace {

// Measured in bytes, not characters, so a name with multi-byte UTF-8 letters reaches the limit
// with fewer characters.
constexpr std::size_t kMaxSafeIdentityBytes = 160;
// A card with more items gets no comparisons at all; the list is not cut to the first 32.
constexpr std::size_t kMaxProgressItems = 32;

bool is_safe_identity(std::string_view text) { return replay::is_clean_text(text, kMaxSafeIdentityBytes); }
// An absent value fails just as an unclean one does.
bool has_safe_identity(const std::optional<std::string>& text) { return text && is_safe_identity(*text); }

// The values are passed by position and all three are 32-bit integers, so a swapped pair would
// still compile.
replay::ComparablePullIdentityV1 comparable_identity_of(const AutoCoachingComparableIdentity& c) {
    return {c.difficulty_id, c.focal_spec_id, c.game_environment};
}

replay::ComparableMetricTargetV1 target_of(const AutoCoachingMetricTarget& t) {
    return {t.kind, t.applicability_version, t.value_issue_threshold, t.count_issue_threshold, t.logic};
}

// The times in ascending order, or none when one repeats.
std::optional<std::vector<std::int64_t>> sorted_distinct(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    // Sorting has put equal times side by side, so one pass over neighbours finds every repeat:
    // 300, 100, 300 becomes 100, 300, 300 and gives none. An empty list is no failure and comes
    // back as an empty vector.
    if (std::adjacent_find(times.begin(), times.end()) != times.end()) return std::nullopt;
    return times;
}

// Lets callers drop every entry whose key is not unique: keys a, b, a give a = 2 and b = 1, so
// only b remains. The map's keys are views into the items' own strings, so the items must outlive
// the map and stay unchanged while it is used.
template <typename T>
std::map<std::string_view, std::size_t> count_tracking_keys(const std::vector<T>& items) {
    std::map<std::string_view, std::size_t> counts;
    for (const auto& item : items) ++counts[item.tracking_key];
    return counts;
}

replay::CoachingReviewFinding review_finding(const PostPullFinding& f) {
    replay::CoachingReviewFinding out{
        .severity = f.severity,
        .title = f.title,
        .action = f.action,
        .evidence = f.evidence,
        .success_criterion = f.success_criterion,
        .delta = f.delta,
        .delta_note = f.delta_note,
        .tracking_key = f.tracking_key,
        .evidence_moments = {},
        .guide_finding_receipt = f.guide_finding_receipt,
    };
    // A moment's event_ordinal is not carried over, which is why collect_coaching_moments works
    // from PostPullFinding and not from the review.
    for (const auto& m : f.evidence_moments) {
        out.evidence_moments.push_back({m.timestamp_ms, m.end_timestamp_ms, m.label});
    }
    return out;
}

// Gives a receipt only if it is complete and belongs to the card's focal player and comparable
// identity. The card's name, GUID and comparable identity are dereferenced without a test, so this
// may run only after contract_possible held.
std::optional<replay::CoachingMetricReceiptV1> metric_receipt(const AutoCoachingCard& card,
                                                               const AutoCoachingMetricReceipt& r) {
    // Incomplete is also the default for an absent key, so a receipt that says nothing about its
    // coverage is dropped here.
    if (r.evaluation_coverage != MetricCoverage::Complete || r.exposure_coverage != MetricCoverage::Complete) {
        return std::nullopt;
    }
    // The name must match byte for byte, while the GUID below may differ in case. The result takes
    // the card's spelling of both.
    if (r.player_name != *card.focal_player_name) return std::nullopt;
    if (!r.comparable_identity || !(*r.comparable_identity == *card.comparable_identity)) return std::nullopt;
    if (!r.player_guid || !replay::guid_equals_ignore_case(*r.player_guid, *card.focal_player_guid)) {
        return std::nullopt;
    }
    // Unknown has to be turned away here, because the conversion below maps every outcome other
    // than Issue to Pass. count is not tested, as an absent one has already been read as 0.
    if (!r.value || !r.fight_duration_ms || !r.eligible_exposure_ms || !r.opportunity_count || !r.target ||
        r.outcome == MetricOutcome::Unknown) {
        return std::nullopt;
    }
    auto evidence = sorted_distinct(r.evidence_timestamps_ms);
    if (!evidence) return std::nullopt;
    return replay::CoachingMetricReceiptV1{
        .schema_version = 1,
        .player_name = *card.focal_player_name,
        .player_guid = *card.focal_player_guid,
        .tracking_key = r.tracking_key,
        .rule_id = r.rule_id,
        .spell_id = r.spell_id,
        .value = *r.value,
        .unit = r.unit,
        .count = r.count,
        .direction = r.direction,
        .outcome = r.outcome == MetricOutcome::Issue ? replay::MetricOutcome::Issue : replay::MetricOutcome::Pass,
        .comparable_identity = comparable_identity_of(*card.comparable_identity),
        .target = target_of(*r.target),
        .fight_duration_ms = *r.fight_duration_ms,
        .eligible_exposure_ms = *r.eligible_exposure_ms,
        .opportunity_count = *r.opportunity_count,
        .evidence_fight_time_ms = std::move(*evidence),
    };
}

// Only a status that describes a change from an earlier pull has a counterpart. FirstAttempt and
// an absent status give none, so their items yield no comparison.
std::optional<replay::ComparablePullStatus> result_status(const std::optional<ProgressStatus>& status) {
    if (!status) return std::nullopt;
    switch (*status) {
        case ProgressStatus::New: return replay::ComparablePullStatus::New;
        case ProgressStatus::StillOpen: return replay::ComparablePullStatus::StillOpen;
        case ProgressStatus::Improved: return replay::ComparablePullStatus::Improved;
        case ProgressStatus::Fixed: return replay::ComparablePullStatus::Fixed;
        case ProgressStatus::FirstAttempt: return std::nullopt;
    }
    return std::nullopt;
}

// The threshold is compared by its bits, which demands the very same number: 0.0 and -0.0 count as
// different, and a NaN equals itself if the bits match.
bool same_target(const AutoCoachingMetricTarget& t, const replay::ComparableMetricTargetV1& r) {
    return t.applicability_version == r.applicability_version &&
           std::bit_cast<std::uint64_t>(t.value_issue_threshold) == std::bit_cast<std::uint64_t>(r.value_issue_threshold) &&
           t.count_issue_threshold == r.count_issue_threshold && t.kind == r.kind;
}

// Builds a comparison whose current side repeats an accepted receipt exactly. The caller must have
// made sure of the review's encounter and the card's baseline fight id and baseline encounter
// index, because they are dereferenced below without a test.
std::optional<replay::ExactComparablePullResultV1> comparable_result(const AutoCoachingCard& card,
                                                                     const replay::CoachingReview& review,
                                                                     const AutoCoachingProgressItem& p,
                                                                     const replay::CoachingMetricReceiptV1& receipt) {
    const auto status = result_status(p.status);
    if (!status) return std::nullopt;
    // currentCount is missing from this list because it is a plain number; the check against the
    // receipt below covers it.
    if (!p.baseline_value || !p.current_value || !p.baseline_count || !p.baseline_fight_duration_ms ||
        !p.current_fight_duration_ms || !p.baseline_eligible_exposure_ms || !p.current_eligible_exposure_ms ||
        !p.baseline_opportunity_count || !p.current_opportunity_count || !p.target) {
        return std::nullopt;
    }
    auto evidence = sorted_distinct(p.evidence_timestamps_ms);
    if (!evidence) return std::nullopt;
    // Only the current values can be checked against the receipt; the baseline values have no
    // counterpart in it. Both time lists are already sorted, so 300, 100 in the item agrees with
    // 100, 300 in the receipt.
    const bool agrees =
        p.rule_id == receipt.rule_id && p.spell_id == receipt.spell_id && p.direction == receipt.direction &&
        p.unit == receipt.unit && same_target(*p.target, receipt.target) &&
        std::bit_cast<std::uint64_t>(*p.current_value) == std::bit_cast<std::uint64_t>(receipt.value) &&
        p.current_count == receipt.count && *p.current_fight_duration_ms == receipt.fight_duration_ms &&
        *p.current_eligible_exposure_ms == receipt.eligible_exposure_ms &&
        *p.current_opportunity_count == receipt.opportunity_count && *evidence == receipt.evidence_fight_time_ms;
    if (!agrees) return std::nullopt;
    // Both fight ids have passed parse_uuid by now and are stored in canonical form. The review's
    // own fight ids keep the card's spelling, so the two may differ as text.
    return replay::ExactComparablePullResultV1{
        .schema_version = 1,
        .baseline_fight_id = canonical_uuid(*card.baseline_fight_id).value_or(""),
        .current_fight_id = canonical_uuid(card.fight_id).value_or(""),
        .session_id = review.encounter->session_id,
        .encounter_id = review.encounter->encounter_id,
        .baseline_encounter_idx = *card.baseline_encounter_idx,
        .current_encounter_idx = review.encounter->encounter_idx,
        .player_name = *card.focal_player_name,
        .player_guid = *card.focal_player_guid,
        .comparable_identity = comparable_identity_of(*card.comparable_identity),
        .tracking_key = p.tracking_key,
        .rule_id = p.rule_id,
        .spell_id = p.spell_id,
        .status = *status,
        .direction = p.direction,
        .baseline_value = *p.baseline_value,
        .current_value = *p.current_value,
        .unit = p.unit,
        .baseline_count = *p.baseline_count,
        .current_count = p.current_count,
        .target = target_of(*p.target),
        .baseline_fight_duration_ms = *p.baseline_fight_duration_ms,
        .current_fight_duration_ms = *p.current_fight_duration_ms,
        .baseline_eligible_exposure_ms = *p.baseline_eligible_exposure_ms,
        .current_eligible_exposure_ms = *p.current_eligible_exposure_ms,
        .baseline_opportunity_count = *p.baseline_opportunity_count,
        .current_opportunity_count = *p.current_opportunity_count,
        .current_evidence_fight_time_ms = std::move(*evidence),
    };
}

// Fills receipts first and comparisons second; the second loop searches the receipts accepted by
// the first, so the order cannot be changed.
void fill_contract(const AutoCoachingCard& card, replay::CoachingReview& review) {
    const auto receipt_keys = count_tracking_keys(card.metric_receipts);
    for (const auto& r : card.metric_receipts) {
        // A repeated key is ambiguous, so all its receipts are dropped, not just the later ones.
        if (receipt_keys.at(r.tracking_key) != 1) continue;
        auto receipt = metric_receipt(card, r);
        if (receipt && replay::validate_coaching_metric_receipt(*receipt)) {
            review.metric_receipts.push_back(std::move(*receipt));
        }
    }

    // Leaving here keeps the receipts gathered above: a card without a usable baseline can still
    // show its measurements. 32 items pass, 33 do not.
    if (!card.progression_evaluated || !card.baseline_fight_id || !parse_uuid(*card.baseline_fight_id) ||
        !card.baseline_encounter_idx || card.progress.size() > kMaxProgressItems) {
        return;
    }
    const auto item_keys = count_tracking_keys(card.progress);
    for (const auto& p : card.progress) {
        if (item_keys.at(p.tracking_key) != 1) continue;
        // Searches the accepted receipts, not the card's, so an item whose receipt was dropped
        // finds none. At most one can match, since repeated keys were removed. The list is not
        // changed in this loop, so the iterator stays valid.
        const auto receipt = std::find_if(review.metric_receipts.begin(), review.metric_receipts.end(),
                                          [&](const auto& r) { return r.tracking_key == p.tracking_key; });
        if (receipt == review.metric_receipts.end()) continue;
        auto result = comparable_result(card, review, p, *receipt);
        if (result && replay::validate_comparable_pull_result(*result)) {
            review.exact_comparable_pull_results.push_back(std::move(*result));
        }
    }
}

}  // namespace

// session_id and encounter_idx go only to the conversion of the findings; the review's encounter
// comes from the card.
replay::CoachingReview build_coaching_review_from_card(const AutoCoachingCard& card, std::string_view session_id,
                                                       std::int32_t encounter_idx) {
    replay::CoachingReview review;
    review.headline = card.headline;
    if (card.focal_player_name && !is_blank(*card.focal_player_name)) {
        review.player_name = std::string(trim_white_space(*card.focal_player_name));
    }
    if (has_safe_identity(card.focal_player_guid)) review.player_guid = card.focal_player_guid;
    // The encounter is taken whole or not at all. Its id must be above 0, but index 0 is valid.
    // Without it no receipts or comparisons are built.
    if (const auto& e = card.encounter; e && is_safe_identity(e->session_id) && is_safe_identity(e->encounter_name) &&
                                        e->encounter_id && *e->encounter_id > 0 && e->encounter_idx >= 0) {
        review.encounter = replay::CoachingReviewEncounterIdentityV1{e->session_id, e->encounter_idx, *e->encounter_id,
                                                                     e->encounter_name};
    }
    if (!is_blank(card.fight_id)) review.fight_id = std::string(trim_white_space(card.fight_id));
    // Both baseline values are copied unchecked; fill_contract tests them before it builds a
    // comparison.
    review.baseline_fight_id = card.baseline_fight_id;
    review.baseline_encounter_idx = card.baseline_encounter_idx;
    review.progression_hydrated = card.progression_evaluated;
    for (const auto& finding : convert_auto_coaching_findings(card, session_id, encounter_idx)) {
        review.findings.push_back(review_finding(finding));
    }

    // Lists what fill_contract and its helpers dereference or rely on. Dropping a condition here
    // would let them read an empty optional.
    const bool contract_possible = has_safe_identity(card.focal_player_name) && has_safe_identity(card.focal_player_guid) &&
                                   review.encounter && card.comparable_identity && parse_uuid(card.fight_id);
    if (contract_possible) fill_contract(card, review);
    // Looks at the review as a whole, after each entry has passed its own check. On failure both
    // lists are emptied together, while the headline, identity and findings stay.
    if (!replay::validate_comparable_pull_contract(review)) {
        review.metric_receipts.clear();
        review.exact_comparable_pull_results.clear();
    }
    return review;
}

// Gives one entry for each evidence moment, in the order of the findings; a finding with two
// moments appears twice and one without moments not at all. The result is not sorted by time.
std::vector<replay::CoachingMoment> collect_coaching_moments(const std::vector<PostPullFinding>& findings) {
    std::vector<replay::CoachingMoment> moments;
    for (const auto& f : findings) {
        for (const auto& m : f.evidence_moments) {
            std::optional<replay::GuideFindingMarkerV1> marker;
            // A marker needs both a receipt and an ordinal. With ordinal 7 the first row whose
            // event_ordinal is 7 supplies it; if there is no such row, the moment is still added,
            // only without a marker.
            if (f.guide_finding_receipt && m.event_ordinal) {
                const auto& rows = f.guide_finding_receipt->evidence_rows;
                const auto row = std::find_if(rows.begin(), rows.end(),
                                              [&](const auto& r) { return r.event_ordinal == *m.event_ordinal; });
                if (row != rows.end()) {
                    marker = replay::GuideFindingMarkerV1::from_receipt_row(*f.guide_finding_receipt, *row);
                }
            }
            moments.push_back(replay::CoachingMoment{
                .fight_time_ms = m.timestamp_ms,
                .end_fight_time_ms = m.end_timestamp_ms,
                .title = f.title,
                .evidence_label = m.label,
                .action = f.action,
                .evidence = f.evidence,
                .severity = f.severity,
                .tracking_key = f.tracking_key,
                .guide_finding_marker = std::move(marker),
            });
        }
    }
    return moments;
}

}  // namespace brindlex::coaching
