#include "coach/focus_link.hpp"

#include <memory>

#include "coach/focus_evaluation.hpp"
#include "coach/focus_store.hpp"

namespace brindlex::coach {

replay::CoachFocusLink coach_focus_link() {
    replay::CoachFocusLink link;
    link.lock = [] { return coach_focus_lock(); };
    link.load_reconciled =
        [](const std::filesystem::path& recordings) -> Result<std::optional<replay::ProtectingFocus>> {
        BRX_TRY_ASSIGN(const std::filesystem::path path, coach_focus_state_path(recordings));
        BRX_TRY_ASSIGN(StoredCoachFocusState state, load_reconciled_coach_focus(recordings, path));
        if (!state.focus) return std::optional<replay::ProtectingFocus>{};
        auto focus = std::make_shared<const CoachFocus>(std::move(*state.focus));
        // The source is read once for the whole scan.
        auto source = std::make_shared<const FocusSource>(read_focus_source(recordings, *focus));
        replay::ProtectingFocus protecting{focus->source_recording_id, nullptr};
        protecting.evaluate = [focus, source, recordings](std::string_view recording_id) {
            CoachFocusEvaluation evaluation = evaluate_coach_focus(recordings, *focus, *source, recording_id);
            return replay::FocusComparison{evaluation.exact_comparable_pull_result.has_value(),
                                           std::move(evaluation.baseline_recording_id)};
        };
        // An exact comparison needs a source that can be compared, and a
        // later pull of the source's live session with a result for the
        // focus's key, coached for the focus's player and evaluated (rules 1
        // and 4 to 13 of the evaluation, as far as the listing tells them).
        if (!source->can_compare() || !focus->source.session_id) {
            protecting.none_comparable = true;
        } else {
            // What the listing holds of a review rules out another player's
            // pulls and those not evaluated yet (rules 7 to 12).
            protecting.comparable_shape = replay::ComparablePullShape{
                *focus->source.session_id, focus->source.encounter_idx, focus->source.stored_utc_ms,
                focus->tracking_key, [focus](const std::optional<replay::ListedReview>& review) {
                    return !review_identity_rules(*focus, review);
                }};
        }
        return std::optional<replay::ProtectingFocus>{std::move(protecting)};
    };
    return link;
}

}  // namespace brindlex::coach
