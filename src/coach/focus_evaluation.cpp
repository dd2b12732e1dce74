/*
 * Decides what a recorded pull says about the stored coach focus, and keeps that focus tied to the
 * recording it came from. Reconciling reads the focus file, fills missing identities from the
 * source recording, may raise `comparison_ready`, and writes back what changed. An evaluation
 * first proves the source moment still exists, then walks numbered rules in order; the first that
 * applies gives a neutral reason, and a pull that passes them all gets the verdict of its
 * comparison result. Nothing is cached here: records come from the recordings folder, and a
 * `FocusSource` carries the source's part between calls.
 */
#include "coach/focus_evaluation.hpp"

#include <algorithm>
#include <bit>

#include <sys/stat.h>

#include "capture/capture_manifest.hpp"
#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;
using replay::CoachingMetricReceiptV1;
using replay::CoachingReview;
using replay::CoachingReviewFinding;
using replay::ExactComparablePullResultV1;
using replay::RecordingRecord;

namespace {

using OptionalText = std::optional<std::string>;

// The record of a recording identity that may name a file (the library
// strips other characters, which could name another recording's file).
std::optional<RecordingRecord> load_record(const fs::path& folder, std::string_view id) {
    if (!replay::is_safe_recording_id(id)) return std::nullopt;
    auto record = replay::load_recording_record(folder, id);
    // A load error and a refused identity both end as no record, so callers treat an unreadable
    // recording like a missing one.
    if (!record) return std::nullopt;
    return std::move(record).value();
}

// The state alone is not enough: a `ReadyLocal` manifest for which validation reports anything
// counts as not ready.
bool is_ready_manifest(const replay::LocalCaptureManifestV1& m) {
    return m.state == capture::CaptureManifestState::ReadyLocal && capture::validate_capture_manifest(m).empty();
}

// A normalised value, a failed normalisation counting as none.
OptionalText value_or_none(Result<OptionalText> normalized) {
    // This drops the difference between a malformed and an absent value. Code that needs it tests
    // the `Result` itself, as `source_evidence_fight_time` does.
    return normalized ? std::move(normalized).value() : std::nullopt;
}

// A stored optional value that holds something (white space only is none,
// as the file's read takes it).
bool present(const OptionalText& stored) { return stored && !is_blank(*stored); }

// A stored value conflicts with a derived one when it is present and the
// derived one is absent or different.
bool conflicts_with(const OptionalText& stored, const OptionalText& derived) {
    // Stored "A" conflicts with "B" and also with nothing derived; a blank stored value conflicts
    // with neither and stays open for filling.
    return present(stored) && (!derived || *derived != *stored);
}

// Both present and equal: that value; else none.
OptionalText agreed_identity(const OptionalText& a, const OptionalText& b) {
    return a && b && *a == *b ? a : std::nullopt;
}

// The match is exact to the millisecond: a moment at 12000 does not answer for 12001.
bool has_moment_at(const CoachingReviewFinding& finding, std::int64_t fight_time_ms) {
    return std::any_of(finding.evidence_moments.begin(), finding.evidence_moments.end(),
                       [&](const auto& moment) { return moment.fight_time_ms == fight_time_ms; });
}

bool contains(const std::vector<std::int64_t>& times, std::int64_t time) {
    return std::find(times.begin(), times.end(), time) != times.end();
}

// Bits are compared, with no tolerance: 0.0 and -0.0 differ, while a NaN equals a NaN of the same
// bits, which `==` would deny.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The receipt measures the metric the result compares: same rule, spell,
// direction, game context, target and unit (letter case aside).
bool same_metric(const CoachingMetricReceiptV1& receipt, const ExactComparablePullResultV1& result) {
    // Player, session and fight are not part of this test; both callers check the player and the
    // series themselves.
    return receipt.rule_id == result.rule_id && receipt.spell_id == result.spell_id &&
           receipt.direction == result.direction && receipt.comparable_identity == result.comparable_identity &&
           receipt.target == result.target && equals_ignore_ascii_case(receipt.unit, result.unit);
}

// The receipt holds exactly the result's baseline measurement.
bool is_baseline_measurement(const CoachingMetricReceiptV1& receipt, const ExactComparablePullResultV1& result) {
    // An equal value is not enough: the same value over another fight duration or exposure is
    // another measurement.
    return same_bits(receipt.value, result.baseline_value) && receipt.count == result.baseline_count &&
           receipt.fight_duration_ms == result.baseline_fight_duration_ms &&
           receipt.eligible_exposure_ms == result.baseline_eligible_exposure_ms &&
           receipt.opportunity_count == result.baseline_opportunity_count;
}

// Leaves the verdict empty, so an evaluation carries either a neutral reason or a verdict. The
// source moment is passed on so that the page can still point to it.
CoachFocusEvaluation neutral(NeutralReason reason, std::optional<std::int64_t> source_evidence) {
    CoachFocusEvaluation e;
    e.neutral_reason = reason;
    e.source_evidence_fight_time_ms = source_evidence;
    return e;
}

}  // namespace

std::string_view to_text(NeutralReason reason) {
    switch (reason) {
        case NeutralReason::Source: return "source";
        case NeutralReason::AwaitingIdentity: return "awaitingIdentity";
        case NeutralReason::WaitingForComparablePull: return "waitingForComparablePull";
        case NeutralReason::Unrelated: return "unrelated";
        case NeutralReason::NoProgress: return "noProgress";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new reason lacks its text.
    return "unrelated";
}

// Every key is written, with null for an absent value, so the shape stays the same for neutral
// answers and verdicts.
Json coach_focus_evaluation_json(const CoachFocusEvaluation& e) {
    return Json{
        {"verdict", e.verdict ? Json(replay::to_text(*e.verdict)) : Json(nullptr)},
        {"neutralReason", e.neutral_reason ? Json(to_text(*e.neutral_reason)) : Json(nullptr)},
        {"sourceEvidenceFightTimeMs", json_or_null(e.source_evidence_fight_time_ms)},
        {"baselineRecordingId", json_or_null(e.baseline_recording_id)},
        {"baselineEvidenceFightTimeMs", json_or_null(e.baseline_evidence_fight_time_ms)},
        {"currentEvidenceFightTimeMs", json_or_null(e.current_evidence_fight_time_ms)},
        {"exactComparablePullResult", e.exact_comparable_pull_result
                                          ? replay::comparable_pull_result_json(*e.exact_comparable_pull_result)
                                          : Json(nullptr)},
    };
}

// Turns a time in the fight into a time in the clip by adding the fight's start offset, and
// answers it only if a media file covers it. With an offset of 2000, fight time 5000 becomes clip
// time 7000; -500 becomes 1500 and is accepted too. In a clip of 7000 ms, clip time 7000 is
// refused, as the end is exclusive.
std::optional<std::int64_t> locate_fight_time(const RecordingRecord& record, std::int64_t fight_time_ms) {
    const auto& m = record.manifest;
    if (is_blank(m.recording_id) || !is_ready_manifest(m)) return std::nullopt;
    std::int64_t clip = 0;
    // The checked addition matters because signed overflow is undefined in C++; a sum that does
    // not fit counts as not playable.
    if (__builtin_add_overflow(fight_time_ms, m.fight_start_offset_ms, &clip) || clip < 0 || clip >= m.duration_ms) {
        return std::nullopt;
    }
    for (const auto& segment : m.segments) {
        std::int64_t end = 0;
        // Ranges are half open, so a moment on the seam of two segments belongs to the later one:
        // with segments 0 to 3000 and 3000 to 6000, clip time 3000 falls in the second. A segment
        // not finalized is passed over, and the search goes on.
        if (!segment.file_finalized || __builtin_add_overflow(segment.clip_offset_ms, segment.duration_ms, &end) ||
            clip < segment.clip_offset_ms || clip >= end) {
            continue;
        }
        // Only the first covering segment counts.
        struct stat st {};
        // A file shorter than the manifest's byte length is taken as incomplete; a longer one is
        // accepted.
        if (::stat(segment.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) < segment.byte_length) {
            return std::nullopt;
        }
        return clip;
    }
    return std::nullopt;
}

std::optional<std::int64_t> source_evidence_fight_time(const fs::path& recordings_folder, const CoachFocus& focus) {
    return source_evidence_fight_time(load_record(recordings_folder, focus.source_recording_id), focus);
}

// Proves again that the focus still fits its source recording, and answers the focus's own fight
// time or nothing. Callers use the presence of a value as the proof, so each mismatch has to end
// in none.
std::optional<std::int64_t> source_evidence_fight_time(const std::optional<RecordingRecord>& record,
                                                       const CoachFocus& focus) {
    if (!record) return std::nullopt;
    const auto& m = record->manifest;
    // Optional values are compared whole: a focus without a session identity fits only a manifest
    // without one. `load_reconciled_coach_focus` therefore has to fill in identities before it
    // calls this.
    if (m.recording_id != focus.source_recording_id || m.session_id != focus.source.session_id ||
        m.encounter_idx != focus.source.encounter_idx) {
        return std::nullopt;
    }
    const auto fight = normalize_optional_fight_identity(m.fight_id, "fight identity");
    // A fight identity that fails to normalise is refused, while one absent on both sides counts
    // as equal. `is_comparison_ready` is stricter and needs it present.
    if (!fight || *fight != focus.source.fight_id || record->stored_utc_ms != focus.source.stored_utc_ms) {
        return std::nullopt;
    }
    if (!record->coaching_review) return std::nullopt;
    const CoachingReview& review = *record->coaching_review;
    const auto review_fight = normalize_optional_fight_identity(review.fight_id, "coaching fight identity");
    const auto player = normalize_optional_identity_text(review.player_name, "player");
    if (!review_fight || *review_fight != focus.source.fight_id || !player || *player != focus.player) {
        return std::nullopt;
    }
    const CoachingReviewFinding* finding = find_unique_finding_by_tracking_key(review, focus.tracking_key);
    if (finding == nullptr || !has_moment_at(*finding, focus.source_fight_time_ms)) return std::nullopt;
    // The fight time must still land on the stored clip time. If fight time 5000 was stored with
    // clip time 7000 and the manifest's offset is now 2500, the result is 7500 and the focus no
    // longer fits.
    if (locate_fight_time(*record, focus.source_fight_time_ms) != focus.source_clip_time_ms) return std::nullopt;
    return focus.source_fight_time_ms;
}

// Tells whether the source carries all that a comparison with later pulls needs. Unlike
// `source_evidence_fight_time` it accepts no absent identity, but it does not look at whether the
// moment is playable; the reconciling step asks for both.
bool is_comparison_ready(const RecordingRecord& record, std::string_view tracking_key, std::int64_t fight_time_ms,
                         const OptionalText& player, const OptionalText& fight_identity) {
    const auto& m = record.manifest;
    if (!is_ready_manifest(m)) return false;
    const OptionalText manifest_fight = value_or_none(normalize_optional_fight_identity(m.fight_id, "fight identity"));
    if (!manifest_fight || !player || !fight_identity || *manifest_fight != *fight_identity) return false;
    if (!record.coaching_review) return false;
    const CoachingReview& review = *record.coaching_review;
    const auto review_fight = normalize_optional_fight_identity(review.fight_id, "coaching fight identity");
    const auto review_player = normalize_optional_identity_text(review.player_name, "player");
    if (!review_fight || *review_fight != fight_identity || !review_player || *review_player != player) return false;
    if (!replay::validate_comparable_pull_contract(review)) return false;
    if (!review.player_guid || review.player_guid->empty()) return false;
    // The series test in `evaluate_coach_focus` compares session, encounter and player GUID, so a
    // source without them could not be matched to a later result.
    if (!review.encounter || !m.session_id || review.encounter->session_id != *m.session_id ||
        review.encounter->encounter_idx != m.encounter_idx || review.encounter->encounter_id <= 0) {
        return false;
    }
    const CoachingMetricReceiptV1* receipt =
        replay::find_unique_metric_by_tracking_key(review.metric_receipts, tracking_key);
    // The metric must have been an issue in the source pull, and the focused moment must be among
    // its evidence; otherwise the receipt measures something other than what the player chose.
    return receipt != nullptr && receipt->outcome == replay::MetricOutcome::Issue &&
           contains(receipt->evidence_fight_time_ms, fight_time_ms);
}

namespace {

// Fills in what the focus lacks of its identity from its source record;
// true when anything was filled in.
bool backfill_identity(const fs::path& recordings_folder, CoachFocus& focus) {
    // All checks come before the first change to `focus`, so a refused backfill leaves it as it
    // was read.
    const auto record = load_record(recordings_folder, focus.source_recording_id);
    if (!record) return false;
    const auto& m = record->manifest;
    // Session and fight are not compared here, since they may be the very values that are missing;
    // conflicts with stored ones are caught below.
    if (m.recording_id != focus.source_recording_id || m.encounter_idx != focus.source.encounter_idx ||
        record->stored_utc_ms != focus.source.stored_utc_ms || !is_ready_manifest(m) ||
        locate_fight_time(*record, focus.source_fight_time_ms) != focus.source_clip_time_ms ||
        !record->coaching_review) {
        return false;
    }
    const CoachingReview& review = *record->coaching_review;
    const OptionalText review_player = value_or_none(normalize_optional_identity_text(review.player_name, "player"));
    if (conflicts_with(focus.player, review_player)) return false;
    const CoachingReviewFinding* finding = find_unique_finding_by_tracking_key(review, focus.tracking_key);
    if (finding == nullptr || !has_moment_at(*finding, focus.source_fight_time_ms)) return false;

    OptionalText review_session;
    // The review's session counts only when its encounter is the pull of the focus; otherwise the
    // session stays absent and cannot agree with the manifest's.
    if (review.encounter && review.encounter->encounter_idx == focus.source.encounter_idx &&
        review.encounter->encounter_id >= 1) {
        review_session = value_or_none(
            normalize_optional_identity_text(review.encounter->session_id, "session identity"));
    }
    // Session and fight are derived only when manifest and review both name the same one. One
    // source alone, or two that differ, derives nothing.
    const OptionalText session = agreed_identity(
        value_or_none(normalize_optional_identity_text(m.session_id, "session identity")), review_session);
    const OptionalText fight =
        agreed_identity(value_or_none(normalize_optional_fight_identity(m.fight_id, "fight identity")),
                        value_or_none(normalize_optional_fight_identity(review.fight_id, "coaching fight identity")));
    // One conflict stops the whole backfill. A stored session also conflicts when nothing could be
    // derived for it, and then a missing player is not filled in either.
    if (conflicts_with(focus.source.session_id, session) || conflicts_with(focus.source.fight_id, fight)) return false;

    bool filled = false;
    const auto fill = [&filled](OptionalText& stored, const OptionalText& derived) {
        // Only gaps are filled; a present value is kept, and a blank one counts as a gap.
        if (present(stored) || !derived) return;
        stored = derived;
        filled = true;
    };
    fill(focus.player, review_player);
    fill(focus.source.session_id, session);
    fill(focus.source.fight_id, fight);
    return filled;
}

}  // namespace

// Reads the focus file and brings the focus up to date with its source recording. The file is read
// and later rewritten without a lock taken here, so the caller has to keep other writers out
// meanwhile.
Result<StoredCoachFocusState> load_reconciled_coach_focus(const fs::path& recordings_folder,
                                                          const fs::path& focus_path) {
    BRX_TRY_ASSIGN(StoredCoachFocusState state, read_coach_focus_state(focus_path));
    if (!state.focus) return state;
    CoachFocus& focus = *state.focus;
    // Must run first: the evidence check below compares the player, session and fight that this
    // call may fill in.
    bool changed = backfill_identity(recordings_folder, focus);
    // The flag only rises here, from false to true. A source that stops qualifying keeps its
    // stored flag, and `read_focus_source` checks the record again before relying on it.
    if (!focus.comparison_ready && source_evidence_fight_time(recordings_folder, focus)) {
        const auto record = load_record(recordings_folder, focus.source_recording_id);
        if (record && is_comparison_ready(*record, focus.tracking_key, focus.source_fight_time_ms, focus.player,
                                          focus.source.fight_id)) {
            focus.comparison_ready = true;
            changed = true;
        }
    }
    // A load that changes nothing leaves the file alone.
    if (changed) BRX_TRY(write_coach_focus_state(focus_path, state));
    return state;
}

// Has three outcomes: an error, success without a moment, and success with the first moment.
// Callers must test the `Result` and the optional inside it separately.
Result<std::optional<std::int64_t>> current_evidence_fight_time(const RecordingRecord& record,
                                                                const ExactComparablePullResultV1& result) {
    const auto& times = result.current_evidence_fight_time_ms;
    if (times.empty()) {
        // A fixed issue may leave no trace in the current pull, so only this status may come
        // without evidence.
        if (result.status == replay::ComparablePullStatus::Fixed) return std::optional<std::int64_t>();
        return fail("the result has no current evidence");
    }
    // Every moment must be playable, although only the first is returned: with 4000 playable and
    // 9000 past the end of the clip, the answer is an error.
    for (const std::int64_t time : times) {
        if (!locate_fight_time(record, time)) return fail("a current evidence moment is not playable");
    }
    return std::optional<std::int64_t>(times.front());
}

// Searches the library for the recording the result was measured against, and names it only when
// exactly one fits.
BaselineRecording find_baseline_recording(const fs::path& recordings_folder, const CoachFocus& focus,
                                          const ExactComparablePullResultV1& result) {
    // The outcome expected of the baseline receipt is worked out from the result's own numbers, so
    // a receipt whose outcome disagrees with them is not taken.
    const bool baseline_is_issue = replay::is_issue(result.baseline_value, result.baseline_count, result.target);
    std::optional<BaselineRecording> found;
    int counted = 0;
    for (const auto& entry : replay::list_recording_entries(recordings_folder)) {
        // The listing's own fields rule out most entries of other sessions or pulls before a
        // record has to be loaded.
        if (!entry.valid || !entry.media_available || entry.session_id != result.session_id ||
            entry.encounter_idx != result.baseline_encounter_idx) {
            continue;
        }
        const auto record = load_record(recordings_folder, entry.recording_id);
        if (!record || !record->coaching_review) continue;
        const CoachingReview& review = *record->coaching_review;
        const OptionalText fight =
            value_or_none(normalize_optional_fight_identity(record->manifest.fight_id, "baseline fight identity"));
        // An absent fight identity never equals the result's baseline fight, so such a recording
        // drops out here.
        if (fight != result.baseline_fight_id || !replay::validate_comparable_pull_contract(review)) continue;
        if (review.player_name != result.player_name || !review.player_guid ||
            !replay::guid_equals_ignore_case(*review.player_guid, result.player_guid)) {
            continue;
        }
        if (!review.encounter || review.encounter->session_id != result.session_id ||
            review.encounter->encounter_id != result.encounter_id ||
            review.encounter->encounter_idx != result.baseline_encounter_idx) {
            continue;
        }
        const CoachingMetricReceiptV1* receipt =
            replay::find_unique_metric_by_tracking_key(review.metric_receipts, focus.tracking_key);
        if (receipt == nullptr || !same_metric(*receipt, result) || !is_baseline_measurement(*receipt, result) ||
            (receipt->outcome == replay::MetricOutcome::Issue) != baseline_is_issue) {
            continue;
        }
        ++counted;
        BaselineRecording candidate{entry.recording_id, std::nullopt};
        // When the baseline is the focus's own source, the moment the player chose is preferred
        // over the first playable one. If no evidence is playable, the recording is still a
        // candidate, without a moment.
        if (entry.recording_id == focus.source_recording_id &&
            contains(receipt->evidence_fight_time_ms, focus.source_fight_time_ms) &&
            locate_fight_time(*record, focus.source_fight_time_ms)) {
            candidate.evidence_fight_time_ms = focus.source_fight_time_ms;
        } else {
            for (const std::int64_t time : receipt->evidence_fight_time_ms) {
                if (locate_fight_time(*record, time)) {
                    candidate.evidence_fight_time_ms = time;
                    break;
                }
            }
        }
        found = std::move(candidate);
    }
    // Two recordings that fit equally well give an empty answer rather than a pick between them;
    // `found` then holds merely the last one seen.
    if (counted != 1) return {};
    return *found;
}

// Holds rules 7 to 12 of `evaluate_coach_focus`; the first that applies decides, and none means
// all passed. A pass guarantees that the review exists and that the manifest's fight identity
// normalises to a value. The caller dereferences both on that ground, so neither check may be
// dropped or weakened.
std::optional<NeutralReason> review_identity_rules(const CoachFocus& focus,
                                                   const std::optional<replay::ListedReview>& review) {
    using R = NeutralReason;
    if (!review) return R::WaitingForComparablePull;  // 7
    const OptionalText player = value_or_none(normalize_optional_identity_text(review->player_name, "player"));
    if (!player) return R::AwaitingIdentity;                             // 8
    if (!focus.player || *focus.player != *player) return R::Unrelated;  // 9
    const OptionalText fight =
        value_or_none(normalize_optional_fight_identity(review->manifest_fight_id, "fight identity"));
    const OptionalText review_fight =
        value_or_none(normalize_optional_fight_identity(review->fight_id, "coaching fight identity"));
    if (!fight || !review_fight) return R::AwaitingIdentity;                             // 10
    // A second recording of the source's own fight is no later attempt and ends here. `fight` is
    // present at this point, so a focus without a fight identity does not match by absence.
    if (*fight != *review_fight || fight == focus.source.fight_id) return R::Unrelated;  // 11
    if (!review->progression_hydrated) return R::WaitingForComparablePull;               // 12
    return std::nullopt;
}

// Reads the part of an evaluation that depends on the focus alone, so one result can serve several
// watched recordings. The stored flag is necessary but not sufficient: the record must qualify as
// it is now.
FocusSource read_focus_source(const fs::path& recordings_folder, const CoachFocus& focus) {
    FocusSource source;
    source.record = load_record(recordings_folder, focus.source_recording_id);
    source.evidence_fight_time_ms = source_evidence_fight_time(source.record, focus);
    source.comparison_ready =
        source.record && focus.comparison_ready &&
        is_comparison_ready(*source.record, focus.tracking_key, focus.source_fight_time_ms, focus.player,
                            focus.source.fight_id);
    return source;
}

// True exactly when rules 1, 4 and 5 of the evaluation cannot end it.
bool FocusSource::can_compare() const { return evidence_fight_time_ms && record && comparison_ready; }

CoachFocusEvaluation evaluate_coach_focus(const fs::path& recordings_folder, const CoachFocus& focus,
                                          std::string_view recording_id) {
    return evaluate_coach_focus(recordings_folder, focus, read_focus_source(recordings_folder, focus), recording_id);
}

// `focus_source` must have been read for this same `focus`, as the rules mix values from both. The
// order of the rules is part of the answer, because a pull can meet several of them.
CoachFocusEvaluation evaluate_coach_focus(const fs::path& recordings_folder, const CoachFocus& focus,
                                          const FocusSource& focus_source, std::string_view recording_id) {
    using R = NeutralReason;
    const std::optional<std::int64_t> src = focus_source.evidence_fight_time_ms;
    if (!src) return neutral(R::Unrelated, std::nullopt);  // 1

    const auto record = load_record(recordings_folder, recording_id);
    if (!record || record->manifest.recording_id != recording_id || !is_ready_manifest(record->manifest)) {
        return neutral(R::Unrelated, src);  // 2
    }
    // Must stand before rules 5 and 6: the source itself answers `Source` even when it is not
    // ready for comparison, and rule 6 would call it unrelated, since its pull is not later than
    // itself.
    if (recording_id == focus.source_recording_id) return neutral(R::Source, src);  // 3
    const auto& source = focus_source.record;
    // Keeps the later uses of `source` from dereferencing nothing. With a value from
    // `read_focus_source`, rule 1 has already caught a missing record.
    if (!source) return neutral(R::Unrelated, std::nullopt);  // 4
    if (!focus_source.comparison_ready) return neutral(R::AwaitingIdentity, src);  // 5
    const auto& m = record->manifest;
    // Both orders must be strictly later. With a source at index 4, a pull at 4 is refused, and so
    // is one at 5 that was stored no later than the source.
    if (m.encounter_idx <= focus.source.encounter_idx || record->stored_utc_ms <= focus.source.stored_utc_ms) {
        return neutral(R::Unrelated, src);  // 6
    }
    const std::optional<replay::ListedReview> listed =
        record->coaching_review ? std::optional(replay::ListedReview{m.fight_id, record->coaching_review->player_name,
                                                                     record->coaching_review->fight_id,
                                                                     record->coaching_review->progression_hydrated})
                                : std::nullopt;
    if (const auto reason = review_identity_rules(focus, listed)) return neutral(*reason, src);  // 7 to 12
    const CoachingReview& review = *record->coaching_review;
    const OptionalText fight = value_or_none(normalize_optional_fight_identity(m.fight_id, "fight identity"));

    // A review that breaks the comparison contract is treated like one without a result for this
    // tracking key: both end in rule 13.
    const ExactComparablePullResultV1* result =
        replay::validate_comparable_pull_contract(review)
            ? replay::find_unique_result_by_tracking_key(review.exact_comparable_pull_results, focus.tracking_key)
            : nullptr;
    if (result == nullptr) return neutral(R::NoProgress, src);  // 13
    // The result must describe this very pull, and its baseline may be the source or a later pull
    // but none before it. For a source at index 4, a baseline at 4 or 5 passes and one at 3 does
    // not.
    if (result->current_fight_id != *fight || m.session_id.value_or("") != result->session_id ||
        m.encounter_idx != result->current_encounter_idx ||
        result->current_encounter_idx <= focus.source.encounter_idx ||
        result->baseline_encounter_idx < focus.source.encounter_idx) {
        return neutral(R::Unrelated, src);  // 14
    }

    const CoachingReview* source_review = source->coaching_review ? &*source->coaching_review : nullptr;
    // The conditions ahead of the lookup also ensure that a receipt implies an encounter and a
    // player GUID, which the series test below dereferences.
    const CoachingMetricReceiptV1* source_receipt =
        source_review != nullptr && replay::validate_comparable_pull_contract(*source_review) &&
                source_review->encounter && source_review->player_guid
            ? replay::find_unique_metric_by_tracking_key(source_review->metric_receipts, focus.tracking_key)
            : nullptr;
    if (source_receipt == nullptr) return neutral(R::NoProgress, src);  // 15
    // The player is checked on both the source's review and its receipt, because `same_metric`
    // compares neither name nor GUID.
    const bool same_series =
        source_review->encounter->session_id == result->session_id &&
        source_review->encounter->encounter_id == result->encounter_id && source_review->player_name &&
        *source_review->player_name == result->player_name &&
        replay::guid_equals_ignore_case(*source_review->player_guid, result->player_guid) &&
        source_receipt->player_name == result->player_name &&
        replay::guid_equals_ignore_case(source_receipt->player_guid, result->player_guid) &&
        same_metric(*source_receipt, *result);
    if (!same_series) return neutral(R::Unrelated, src);  // 16
    if (!contains(source_receipt->evidence_fight_time_ms, *src)) return neutral(R::Unrelated, src);  // 17
    // Applies only when the baseline is the source's own fight: its receipt must then hold the
    // numbers the result started from. Against a later baseline, different numbers are expected.
    if (focus.source.fight_id && *focus.source.fight_id == result->baseline_fight_id &&
        !is_baseline_measurement(*source_receipt, *result)) {
        return neutral(R::Unrelated, src);  // 18
    }
    auto current = current_evidence_fight_time(*record, *result);
    // This tests for an error, not for a missing moment, so a fixed issue without evidence goes on
    // to its verdict.
    if (!current) return neutral(R::NoProgress, src);  // 19

    CoachFocusEvaluation e;  // 20
    e.verdict = result->status;
    e.source_evidence_fight_time_ms = src;
    e.current_evidence_fight_time_ms = *current;
    // The baseline recording adds to the answer but does not decide it: if none or several fit,
    // its fields stay empty and the verdict stands.
    const BaselineRecording baseline = find_baseline_recording(recordings_folder, focus, *result);
    e.baseline_recording_id = baseline.recording_id;
    e.baseline_evidence_fight_time_ms = baseline.evidence_fight_time_ms;
    // `result` points into the local `record`, which ends with this call, so the evaluation takes
    // its own clone.
    e.exact_comparable_pull_result = result->clone();
    return e;
}

}  // namespace brindlex::coach
