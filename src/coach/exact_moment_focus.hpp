// The hand-off of an exact-moment answer to Tonight's focus: a completed
// answer may name a focus candidate (a coaching finding of the same pull, by
// tracking key and evidence time), but the service's words never become the
// focus by themselves. `prepare_exact_moment_focus` establishes again the
// caller, the turn's identity, the owner's receipt, the unchanged recording
// (read before and after the service call), the service's current view of
// the turn, and exactly one local typed finding that matches the candidate;
// then the request must pass what `set_coach_focus` checks of the recording
// (a tracking key that two findings carry is refused here with its
// sentence). Only then does it answer the focus request, which the page
// hands unchanged to `set_coach_focus`. It sets no focus and records no
// status.
#pragma once

#include "coach/exact_moment_coach.hpp"
#include "coach/exact_moment_requests.hpp"
#include "core/json.hpp"

namespace brindlex::coach {

// {"schemaVersion": 1, "recordingId", "trackingKey", "fightTimeMs"}: the
// request of `set_coach_focus`.
CoachResult<Json> prepare_exact_moment_focus(const ExactMomentCoachCall& call,
                                             const PollExactMomentCoachRequest& request);

}  // namespace brindlex::coach
