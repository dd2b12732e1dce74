// Whether a later recorded pull can be judged against Tonight's focus, from
// the local records only: the focus's identity kept complete and its
// `comparisonReady` flag current, one recording evaluated against the focus
// (the service's verdict on an exact comparable pull result, or a neutral
// reason why there is none), and the baseline recording and evidence moments
// the replay page can jump to.
//
// Every rule fails closed: what the records cannot prove gives a neutral
// reason, never a verdict. Nothing here fails but the focus file's own read
// and write; unreadable or inconsistent records only change the outcome.
// Callers hold `coach_focus_lock` (focus_store.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "coach/focus_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::coach {

enum class NeutralReason : std::uint8_t {
    Source,                    // the evaluated recording is the focus's own source
    AwaitingIdentity,          // the identities an exact comparison needs are not complete yet
    WaitingForComparablePull,  // no review yet, or the service has not evaluated progress
    Unrelated,                 // not a later pull of the same fight series and player
    NoProgress,                // no acceptable comparison result for the focus's finding
};

// "source", "awaitingIdentity", "waitingForComparablePull", "unrelated",
// "noProgress".
std::string_view to_text(NeutralReason reason);

struct CoachFocusEvaluation {
    std::optional<replay::ComparablePullStatus> verdict;  // only with an accepted result
    std::optional<NeutralReason> neutral_reason;          // exactly when there is no verdict
    std::optional<std::int64_t> source_evidence_fight_time_ms;
    std::optional<std::string> baseline_recording_id;
    std::optional<std::int64_t> baseline_evidence_fight_time_ms;
    std::optional<std::int64_t> current_evidence_fight_time_ms;
    std::optional<replay::ExactComparablePullResultV1> exact_comparable_pull_result;
    friend bool operator==(const CoachFocusEvaluation&, const CoachFocusEvaluation&) = default;
};

// The page form: `verdict`, `neutralReason`, `sourceEvidenceFightTimeMs`,
// `baselineRecordingId`, `baselineEvidenceFightTimeMs`,
// `currentEvidenceFightTimeMs`, `exactComparablePullResult`, absent values
// as null.
Json coach_focus_evaluation_json(const CoachFocusEvaluation& evaluation);

// The one finding of a review with a tracking key (coaching_records.hpp).
using replay::find_unique_finding_by_tracking_key;

// The clip time of `fight_time_ms` in the record's video when that moment is
// playable: a ready, valid manifest with an identity, the moment inside the
// clip, and the first finalized segment covering it backed by a regular
// file (links followed) of at least its recorded length. Else none.
std::optional<std::int64_t> locate_fight_time(const replay::RecordingRecord& record, std::int64_t fight_time_ms);

// The focus's source moment while the source recording still shows it
// exactly as the focus says (its identities, its finding and that moment,
// playable at the same clip time); else none.
std::optional<std::int64_t> source_evidence_fight_time(const std::filesystem::path& recordings_folder,
                                                       const CoachFocus& focus);
// The same from the source record as loaded (none: it does not load).
std::optional<std::int64_t> source_evidence_fight_time(const std::optional<replay::RecordingRecord>& record,
                                                       const CoachFocus& focus);

// Whether a later pull can be compared with this record's pull exactly on
// `tracking_key`: a ready manifest and a review naming `fight_identity` and
// `player`, a coherent comparable-pull contract, the player's GUID, the
// review's encounter agreeing with the manifest, and one issue receipt for
// the key whose evidence holds `fight_time_ms`.
bool is_comparison_ready(const replay::RecordingRecord& record, std::string_view tracking_key,
                         std::int64_t fight_time_ms, const std::optional<std::string>& player,
                         const std::optional<std::string>& fight_identity);

// The stored state with the focus's missing identities filled in from its
// source record (player, session, fight: a present value is never replaced)
// and `comparisonReady` turned on when the source now allows it (never off);
// written back when anything changed. Fails only with the focus file's read
// or write error.
Result<StoredCoachFocusState> load_reconciled_coach_focus(const std::filesystem::path& recordings_folder,
                                                          const std::filesystem::path& focus_path);

// Rules 7 to 12 of an evaluation, from all they read of the evaluated
// record (its review as the listing holds it): a review, with the focus's
// player, a manifest fight and review fight that agree and are not the
// source's, and its progression evaluated. The neutral reason of the first
// that fails; none when all pass.
std::optional<NeutralReason> review_identity_rules(const CoachFocus& focus,
                                                   const std::optional<replay::ListedReview>& review);

// What every evaluation against a focus reads of its source recording,
// read once for a scan of many recordings.
struct FocusSource {
    std::optional<replay::RecordingRecord> record;  // none: it does not load
    std::optional<std::int64_t> evidence_fight_time_ms;  // `source_evidence_fight_time`
    bool comparison_ready = false;  // the focus's flag and `is_comparison_ready` of the record
    // Whether any recording's evaluation could carry a comparable result.
    bool can_compare() const;
};
FocusSource read_focus_source(const std::filesystem::path& recordings_folder, const CoachFocus& focus);

// The evaluation of the recording `recording_id` against `focus`.
CoachFocusEvaluation evaluate_coach_focus(const std::filesystem::path& recordings_folder, const CoachFocus& focus,
                                          std::string_view recording_id);
// The same with the source read already (the answer is the same as long as
// the source record has not changed since).
CoachFocusEvaluation evaluate_coach_focus(const std::filesystem::path& recordings_folder, const CoachFocus& focus,
                                          const FocusSource& source, std::string_view recording_id);

// The one stored recording of an accepted result's baseline pull, and a
// playable evidence moment in it; none for both when no recording or more
// than one fits.
struct BaselineRecording {
    std::optional<std::string> recording_id;
    std::optional<std::int64_t> evidence_fight_time_ms;
    friend bool operator==(const BaselineRecording&, const BaselineRecording&) = default;
};
BaselineRecording find_baseline_recording(const std::filesystem::path& recordings_folder, const CoachFocus& focus,
                                          const replay::ExactComparablePullResultV1& result);

// The first evidence moment of an accepted result in the evaluated record:
// none for a "Fixed" result without evidence; fails when any of its moments
// is not playable there (or a result of another status has none).
Result<std::optional<std::int64_t>> current_evidence_fight_time(const replay::RecordingRecord& record,
                                                                const replay::ExactComparablePullResultV1& result);

}  // namespace brindlex::coach
