/*
 * Converts the card in two passes over one list of records. The first turns the leading card
 * findings into records; the second, run only when progression was evaluated, annotates those
 * records from progress items with the same tracking key and then appends records for keys that no
 * card finding carries. Progress is matched by exact key, and a key that occurs more than once in
 * the progress list is ignored. Annotation comes before appending, so appended records always
 * follow the card's own.
 */
#include "coaching/finding_conversion.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "replay/coaching_reconcile.hpp"

namespace brindlex::coaching {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Case is ignored, so "Red" gives "high". An accent outside the three, an empty one included,
// gives "medium".
std::string severity_of_accent(std::string_view accent) {
    const std::string lower = ascii_lowercase(accent);
    if (lower == "red") return "high";
    if (lower == "green") return "good";
    if (lower == "neutral") return "info";
    return "medium";
}

// The finding's receipt when the card is about this pull and the receipt
// reads and holds for the card's fight and player.
std::optional<replay::GuideFindingReceiptV1> verified_receipt(const AutoCoachingCard& card, const RawJson& value,
                                                              std::string_view session_id, std::int32_t encounter_idx) {
    // The card must name the same session and encounter as the request before the receipt is even
    // read; a card without an encounter verifies nothing.
    if (!card.encounter || card.encounter->session_id != session_id || card.encounter->encounter_idx != encounter_idx) {
        return std::nullopt;
    }
    auto receipt = read_guide_finding_receipt(value);
    if (!receipt || !card.focal_player_guid) return std::nullopt;
    if (!replay::validate_guide_finding_receipt(*receipt, card.fight_id, *card.focal_player_guid)) return std::nullopt;
    return std::move(receipt).value();
}

std::vector<EvidenceMoment> timeline_moments(const AutoCoachingEvidenceVisual& visual) {
    std::vector<EvidenceMoment> moments;
    if (visual.kind != "fight_timeline") return moments;
    for (const auto& event : visual.events) {
        // Skipped before the size test, so negative times use up none of the eight places.
        if (event.timestamp_ms < 0) continue;
        if (moments.size() == kMaxMomentsPerSource) break;
        moments.push_back(EvidenceMoment{
            .timestamp_ms = event.timestamp_ms,
            .end_timestamp_ms = event.end_timestamp_ms,
            .label = is_blank(event.label) ? visual.label : event.label,
            .event_ordinal = event.event_ordinal,
            .citation_id = event.citation_id,
        });
    }
    return moments;
}

PostPullFinding convert_card_finding(const AutoCoachingCard& card, const AutoCoachingFinding& finding,
                                     std::string_view session_id, std::int32_t encounter_idx) {
    PostPullFinding out;
    out.severity = severity_of_accent(finding.accent);
    out.title = finding.title;
    // A missing or blank action falls back to the finding's body, so `fix` is empty only when the
    // body is blank too.
    out.fix = finding.action && !is_blank(*finding.action) ? trimmed(*finding.action) : trimmed(finding.body);
    out.action = out.fix;
    out.evidence = trimmed_or_none(finding.evidence);
    out.success_criterion = trimmed_or_none(finding.success_criterion);
    out.tracking_key = finding.tracking_key;
    // A receipt shuts out the visual even when it cannot be verified: the finding then keeps its
    // texts but has neither receipt nor moments from this step. The visual is used only when the
    // card sent no receipt.
    if (finding.guide_finding_receipt) {
        out.guide_finding_receipt = verified_receipt(card, *finding.guide_finding_receipt, session_id, encounter_idx);
        if (out.guide_finding_receipt) {
            for (const auto& row : out.guide_finding_receipt->evidence_rows) {
                out.evidence_moments.push_back(EvidenceMoment{
                    .timestamp_ms = row.fight_time_ms,
                    .end_timestamp_ms = std::nullopt,
                    .label = row.label,
                    .event_ordinal = row.event_ordinal,
                    .citation_id = row.citation_id,
                });
            }
        }
    } else if (finding.evidence_visual) {
        out.evidence_moments = timeline_moments(*finding.evidence_visual);
    }
    return out;
}

// The first eight of the times that are not negative.
std::vector<std::int64_t> usable_times(const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> out;
    for (const std::int64_t t : times) {
        if (t < 0) continue;
        if (out.size() == kMaxMomentsPerSource) break;
        out.push_back(t);
    }
    return out;
}

// Fixed gives no annotation, so a finding the card still lists is not marked as fixed.
// FirstAttempt does annotate, unlike in adds_progress_record.
std::optional<std::string_view> annotation_delta(const std::optional<ProgressStatus>& status) {
    if (!status || *status == ProgressStatus::Fixed) return std::nullopt;
    return to_text(*status);
}

// Fixed counts here, because the appended record is where a solved issue gets reported; a first
// attempt adds nothing.
bool adds_progress_record(const std::optional<ProgressStatus>& status) {
    return status && *status != ProgressStatus::FirstAttempt;
}

}  // namespace

std::vector<PostPullFinding> convert_auto_coaching_findings(const AutoCoachingCard& card, std::string_view session_id,
                                                            std::int32_t encounter_idx) {
    std::vector<PostPullFinding> records;
    const std::size_t taken = std::min(card.findings.size(), kMaxCardFindings);
    for (std::size_t i = 0; i < taken; ++i) {
        records.push_back(convert_card_finding(card, card.findings[i], session_id, encounter_idx));
    }
    // Without an evaluated progression the progress list is not looked at, and the records keep no
    // delta.
    if (!card.progression_evaluated) return records;

    // Holds the keys of the converted findings whether or not their progress could be used, so the
    // last loop cannot add a second record for the same issue.
    std::set<std::string, std::less<>> covered;
    for (const auto& r : records) {
        if (r.tracking_key && !is_blank(*r.tracking_key)) covered.insert(*r.tracking_key);
    }
    // The keys are views into card.progress, which stays unchanged for the whole call.
    std::map<std::string_view, std::size_t> items_per_key;
    for (const auto& item : card.progress) ++items_per_key[item.tracking_key];

    std::set<std::string, std::less<>> handled;
    for (auto& record : records) {
        if (!record.tracking_key) continue;
        const auto count = items_per_key.find(*record.tracking_key);
        // Two items for one key could disagree, so neither is used; only a count of exactly 1 goes
        // on. That also means the search below always finds its item.
        if (count == items_per_key.end() || count->second != 1) continue;
        const auto item = std::find_if(card.progress.begin(), card.progress.end(),
                                       [&](const auto& p) { return p.tracking_key == *record.tracking_key; });
        const auto delta = annotation_delta(item->status);
        if (!delta) continue;
        record.delta = std::string(*delta);
        record.delta_note = trimmed_or_none(item->note);
        // Only times that no moment already starts at are added, labelled with the finding's
        // title. With moments at 5000 and 9000 and progress times 7000 and 9000, only 7000 is new,
        // and the sort below gives 5000, 7000, 9000.
        for (const std::int64_t t : usable_times(item->evidence_timestamps_ms)) {
            const bool known = std::any_of(record.evidence_moments.begin(), record.evidence_moments.end(),
                                           [t](const EvidenceMoment& m) { return m.timestamp_ms == t; });
            if (!known) record.evidence_moments.push_back(EvidenceMoment{.timestamp_ms = t, .label = record.title});
        }
        if (record.evidence_moments.size() >= 2) {
            // Stable, so moments that share a start time, such as two receipt rows, keep their
            // order.
            std::stable_sort(record.evidence_moments.begin(), record.evidence_moments.end(),
                             [](const EvidenceMoment& a, const EvidenceMoment& b) { return a.timestamp_ms < b.timestamp_ms; });
        }
        handled.insert(*record.tracking_key);
    }

    for (const auto& item : card.progress) {
        // Stops once six records exist: with five the test 5 > 5 fails and one more may be added.
        // The three card findings at most leave room for at least three progress records.
        if (records.size() > kMaxConvertedFindings - 1) break;
        if (is_blank(item.tracking_key) || covered.contains(item.tracking_key) || handled.contains(item.tracking_key)) {
            continue;
        }
        // Each item's key was counted above, so the lookup inserts nothing. Passing this line also
        // proves that the status is present, which the dereferences below rely on.
        if (items_per_key[item.tracking_key] != 1 || !adds_progress_record(item.status)) continue;
        // A record needs both a title and an action; an item lacking either is passed over and
        // takes none of the six places.
        if (!item.finding || !item.finding->title || is_blank(*item.finding->title) || !item.finding->action ||
            is_blank(*item.finding->action)) {
            continue;
        }
        const bool fixed = *item.status == ProgressStatus::Fixed;
        PostPullFinding record;
        record.severity = fixed ? "good" : "medium";
        record.title = trimmed(*item.finding->title);
        record.fix = trimmed(*item.finding->action);
        record.action = record.fix;
        // A fixed issue gets no moments even if its item lists times, so it never places the
        // replay.
        if (!fixed) {
            for (const std::int64_t t : usable_times(item.evidence_timestamps_ms)) {
                record.evidence_moments.push_back(EvidenceMoment{.timestamp_ms = t, .label = record.title});
            }
        }
        record.evidence = trimmed_or_none(item.note);
        record.success_criterion = trimmed_or_none(item.finding->success_criterion);
        record.delta = std::string(to_text(*item.status));
        // For an appended record the item's note serves as both evidence and delta note; an
        // annotated card finding keeps its own evidence.
        record.delta_note = record.evidence;
        record.tracking_key = trimmed(item.tracking_key);
        records.push_back(std::move(record));
        handled.insert(item.tracking_key);
    }
    return records;
}

}  // namespace brindlex::coaching
