// The three turn commands of the exact-moment coach:
//
//   submit_exact_moment_coach  reserves the receipt of a prepared turn,
//                              creates the turn at the service (a failed
//                              create gives the receipt back), records the
//                              view on it, then carries the turn on;
//   poll_exact_moment_coach    reads a saved turn's current view;
//   resume_exact_moment_coach  carries a saved turn on again (and creates it
//                              again under the same identity when the service
//                              no longer knows it and the preparation is
//                              still held).
//
// Two rules hold throughout. The service is never asked to carry a turn on
// before its owner-scoped receipt is on disk, and no turn is created there
// while the pull holds another open receipt (the receipt is reserved before
// the create, so two submits of one pull cannot both pass), so every turn
// can be found again after a crash. And every view is checked against the
// turn's durable identity (turn, live session, encounter, anchor) and
// recorded on its receipt before the page sees it: nothing else is ever put
// in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "coach/exact_moment_coach.hpp"
#include "coach/exact_moment_preflight.hpp"
#include "coach/exact_moment_requests.hpp"
#include "coach/exact_moment_turn_store.hpp"
#include "coach/exact_moment_turn_view.hpp"
#include "core/json.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::coach {

// Whether a view is the turn of `identity`: the same turn id, live session,
// encounter and anchor (the actor absent on both sides or the same text).
bool view_matches_identity(const ExactMomentCoachTurnView& view, const StoredTurnIdentity& identity);

// What a command about a saved turn has established before it asks the
// service: the preparation when it is still held, the recording as it is on
// disk now, the owner, the receipt's identity and a copy of the client.
struct SavedTurnContext {
    std::optional<PreparedExactMomentTurn> prepared;
    replay::RecordingRecord replay;
    std::string owner;
    StoredTurnIdentity identity;
    api::ApiClient api;
};
// The caller and schema, the turn identity's form, the preparation (its
// absence is no error), the recording (unchanged since a held
// preparation), the owner and the owner's receipt of this turn and pull.
CoachResult<SavedTurnContext> open_saved_turn(const ExactMomentCoachCall& call,
                                              const PollExactMomentCoachRequest& request);

// `validate_turn_view` of a view the service answered about `turn`
// ("LOCAL_VALIDATION"), then its identity ("TURN_IDENTITY_CHANGED" with
// `different`).
Result<void, ExactMomentCoachCommandError> accept_turn_view(const ExactMomentCoachTurnView& view,
                                                            const SavedTurnContext& turn, std::string_view different);

CoachResult<Json> submit_exact_moment_coach(const ExactMomentCoachCall& call,
                                            const ExactMomentCoachTurnRequest& request);
CoachResult<Json> poll_exact_moment_coach(const ExactMomentCoachCall& call,
                                          const PollExactMomentCoachRequest& request);
CoachResult<Json> resume_exact_moment_coach(const ExactMomentCoachCall& call,
                                            const PollExactMomentCoachRequest& request);

}  // namespace brindlex::coach
