// The findings of a service coaching card in the overlay's form: at most
// three card findings, each with a severity, its trimmed texts, its
// evidence moments and, when it can be verified for this pull, its guide
// finding receipt; then, when the card compared the pull with a baseline
// pull, their progress and findings for tracked issues that no card
// finding covers, up to six in all. Pure: whatever cannot be used is left
// out, nothing fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "coaching/auto_coaching_card.hpp"
#include "coaching/post_pull_findings.hpp"

namespace brindlex::coaching {

inline constexpr std::size_t kMaxCardFindings = 3;
inline constexpr std::size_t kMaxConvertedFindings = 6;
inline constexpr std::size_t kMaxMomentsPerSource = 8;

// `session_id` and `encounter_idx` name the pull the card was fetched for.
std::vector<PostPullFinding> convert_auto_coaching_findings(const AutoCoachingCard& card, std::string_view session_id,
                                                            std::int32_t encounter_idx);

}  // namespace brindlex::coaching
