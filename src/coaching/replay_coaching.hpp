// The background task that stores a coached pull's review and moments
// (coaching_review.hpp) with the pull's recordings, or keeps them pending
// until a recording of the pull exists, and tells the replay window which
// recordings changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::coaching {

inline constexpr std::string_view kRecordingCoachingUpdatedEvent = "recording-coaching-updated";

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
