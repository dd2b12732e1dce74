/*
 * Turns a completed service answer into the JSON request for Tonight's focus, stopping at the
 * first check that does not hold. The saved turn supplies the service client and the manifest that
 * the later read is compared with. The service's view yields just a candidate; the finding itself
 * comes from the local recording, read anew after the service call.
 */
#include "coach/exact_moment_focus.hpp"

#include "coach/exact_moment_service.hpp"
#include "coach/focus_commands.hpp"
#include "coach/exact_moment_turn_commands.hpp"
#include "coach/exact_moment_turn_view.hpp"

namespace brindlex::coach {

namespace {

namespace code = exact_moment_code;
using Error = ExactMomentCoachCommandError;

}  // namespace

CoachResult<Json> prepare_exact_moment_focus(const ExactMomentCoachCall& call,
                                             const PollExactMomentCoachRequest& request) {
    BRX_TRY_ASSIGN(const SavedTurnContext turn, open_saved_turn(call, request));
    // The service looks the turn up by session, encounter and client turn identity; the first two
    // come from the opened turn's manifest, as the request does not carry them.
    const LiveSessionIdentity live = live_session_of(turn.replay.manifest);
    auto view = get_moment_chat_turn(turn.api, live.session_id, live.encounter_idx, request.client_turn_id);
    if (!view) return unexpected(command_error_of(view.error(), request.client_turn_id));
    BRX_TRY(accept_turn_view(*view, turn, "Coach returned a different durable turn identity."));
    // Any status but completed is answered as retryable, whereas a completed answer without a
    // candidate is not.
    if (view->status != ExactMomentTurnStatus::Completed) {
        return unexpected(Error::local(code::kTurnNotComplete, "This Vuruv Uzadez Ivira answer is not complete.", true));
    }
    if (!view->answer || !view->answer->focus_candidate) {
        return unexpected(
            Error::local(code::kFocusUnavailable, "This answer has no verified local focus candidate.", false));
    }
    const ExactMomentCoachFocusCandidate candidate = *view->answer->focus_candidate;

    // Read again: a recording rewritten while the service answered is caught.
    BRX_TRY_ASSIGN(const replay::RecordingRecord again,
                   reload_replay_source(call.env, request.recording_id,
                                        "Vuruv Uzadez Ivira could not revalidate this replay."));
    // Whole manifests are compared, so a change in a field that the finding does not use still
    // refuses.
    if (again.manifest != turn.replay.manifest) {
        return unexpected(
            Error::local(code::kIdentityChanged, "This exact replay changed during focus validation.", false));
    }
    auto focus = map_focus_candidate_to_finding(again, candidate);
    if (!focus) return local_validation(focus.error().message());
    // Never a request that the focus would refuse (a tracking key that two
    // findings carry, a moment it cannot play, ...): its own sentence.
    if (auto accepted = coach_focus_from_recording(again, *focus); !accepted) {
        return local_validation(accepted.error().message());
    }
    return coach_focus_request_json(*focus);
}

}  // namespace brindlex::coach
