// What a coached pull leaves for the replay library: the review kept with
// the pull's recording (its findings in replay form and, when every
// identity and measurement agrees exactly, the exact comparable-pull
// contract), the coaching moments on the recording's timeline, and the
// background task that stores both with the pull's recordings, or keeps
// them pending until a recording of the pull exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coaching/auto_coaching_card.hpp"
#include "coaching/post_pull_findings.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::coaching {

inline constexpr std::string_view kRecordingCoachingUpdatedEvent = "recording-coaching-updated";

// The review of the card's pull; pure, never fails (what does not agree is
// left out, down to two empty contract lists).
replay::CoachingReview build_coaching_review_from_card(const AutoCoachingCard& card, std::string_view session_id,
                                                       std::int32_t encounter_idx);

// One coaching moment per evidence moment of each finding, in order; a
// moment with an ordinal carries the marker of the receipt row it cites.
std::vector<replay::CoachingMoment> collect_coaching_moments(const std::vector<PostPullFinding>& findings);

// Starts the storing of a pull's coaching on the runtime and returns at
// once. Each recording whose record took the coaching is announced as
// "recording-coaching-updated" {recordingId}; a failure is one debug line.
void persist_replay_coaching(platform::AppHandle app, std::string session_id, std::int32_t encounter_idx,
                             std::vector<replay::CoachingMoment> moments,
                             std::optional<replay::CoachingReview> review);

// The same, its parts given: the library folder, the runtime, and a
// callback when the task has ended (tests).
void persist_replay_coaching(Runtime& runtime, platform::AppHandle app, std::filesystem::path recordings,
                             std::string session_id, std::int32_t encounter_idx,
                             std::vector<replay::CoachingMoment> moments,
                             std::optional<replay::CoachingReview> review, std::function<void()> done = {});

// The end of the task: runs `stage`, then logs its failure or emits one
// event per updated recording.
void finish_replay_coaching_storage(const platform::AppHandle& app,
                                    const std::function<Result<std::vector<std::string>>()>& stage);

}  // namespace brindlex::coaching
