// Storing a pull's coaching (its coaching moments and review) for the replay
// window. Coaching and recording arrive in either order, and coaching may
// come again when the window fetches it anew, so the pull's coaching is
// merged into its pending file and into every recording already bound to
// the pull, never contradicted and never lost:
//
//   1. nothing to store: nothing happens (no lock, no check, no file);
//   2. under the library lock: the pull's pending coaching (a missing or
//      unreadable file counts as none) takes the new moments and review;
//      the marker of a deleted recording drops the coaching silently;
//   3. every recording bound to the pull (listing order) takes the merged
//      coaching and is bound to the review's fight; any refusal so far
//      leaves every file as it was;
//   4. the pending file is written, then each record, each through a staged
//      file that is synced before it replaces the old one ("json.tmp",
//      "json.coaching"), so a crash leaves every file whole, old or new;
//   5. once a record holds the coaching, the pending file is removed.
//
// Nothing here emits an event or logs; callers do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::replay {

// The ids of the recordings whose records were rewritten, in listing order
// (empty when the coaching was kept pending or dropped), or the first error.
Result<std::vector<std::string>> stage_replay_coaching_moments(const std::filesystem::path& recordings,
                                                               std::string_view session_id, std::int32_t encounter_idx,
                                                               const std::vector<CoachingMoment>& moments,
                                                               const std::optional<CoachingReview>& review);

// The review's `fightId` and `baselineFightId`, when present, are UUIDs
// ("replay coaching {key} is not a UUID"), and its exact comparable-pull
// contract holds.
Status validate_replay_coaching_review(const CoachingReview& review);

// Merges `incoming` into `stored` when both describe the same pull, or fails
// with the contradiction ("replay coaching fight identity changed for the
// same pull", ...); `stored` is changed only on success. A finding is the
// same as a stored one by its tracking key, or without one by its severity,
// title and action, so the same review merged twice is the same review.
Status check_replay_coaching_same_pull(std::optional<CoachingReview>& stored, const CoachingReview& incoming);

}  // namespace brindlex::replay
