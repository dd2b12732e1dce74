// What a coached pull leaves for the replay library besides the overlay's
// card: the review kept with the pull's recording (its findings in replay
// form and, when every identity and measurement agrees exactly, the exact
// comparable-pull contract) and the coaching moments on the recording's
// timeline. Pure: nothing is read or written, nothing fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "coaching/auto_coaching_card.hpp"
#include "coaching/post_pull_findings.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::coaching {

// The review of the card's pull; pure, never fails (what does not agree is
// left out, down to two empty contract lists).
replay::CoachingReview build_coaching_review_from_card(const AutoCoachingCard& card, std::string_view session_id,
                                                       std::int32_t encounter_idx);

// One coaching moment per evidence moment of each finding, in order; a
// moment with an ordinal carries the marker of the receipt row it cites.
std::vector<replay::CoachingMoment> collect_coaching_moments(const std::vector<PostPullFinding>& findings);

}  // namespace brindlex::coaching
