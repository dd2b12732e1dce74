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
        replay::ProtectingFocus protecting{focus->source_recording_id, nullptr};
        protecting.evaluate = [focus, recordings](std::string_view recording_id) {
            CoachFocusEvaluation evaluation = evaluate_coach_focus(recordings, *focus, recording_id);
            return replay::FocusComparison{evaluation.exact_comparable_pull_result.has_value(),
                                           std::move(evaluation.baseline_recording_id)};
        };
        return std::optional<replay::ProtectingFocus>{std::move(protecting)};
    };
    return link;
}

}  // namespace brindlex::coach
