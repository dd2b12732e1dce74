// Coaching that waits for its recording: one small file per pull,
// "coaching-pending/{sessionId}-{encounterIdx}.json" under the recordings
// folder (paths in recording_paths.hpp), until a recording of the pull takes
// it. A marker "{sessionId}-{encounterIdx}.deleted" beside it, left by the
// deletion of the pull's recording, keeps the coaching from coming back.
//
// The file is pretty JSON with the keys `sessionId`, `encounterIdx`,
// `moments` and `review` (null when none), in that order. Reading skips
// unknown keys; a repeated key or a missing `sessionId` or `encounterIdx`
// makes the file unreadable. The loader does not compare the content with
// the file name: each caller checks that it names the pull it asked for.
//
// These functions take no lock; their callers hold the library lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "replay/coaching_records.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::replay {

struct PendingCoaching {
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::vector<CoachingMoment> moments;
    std::optional<CoachingReview> review;
    friend bool operator==(const PendingCoaching&, const PendingCoaching&) = default;
};

Status read_value(const Json& value, PendingCoaching& out, const json_record::Path& at);
Json pending_coaching_json(const PendingCoaching& pending);

// "pending replay coaching not found" (the file cannot be read) or
// "pending replay coaching is unreadable" (it does not parse), each over its
// cause.
Result<PendingCoaching> load_pending_coaching(const std::filesystem::path& path);

// Binds the record to the fight of the review it takes: without a review or
// with a blank `fightId`, nothing; a `fightId` that is not a UUID fails
// ("replay coaching fightId is not a UUID"); a manifest without `fightId`
// takes the canonical text; one with the same UUID in any form is rewritten
// in canonical text; any other is "recording is already bound to a
// different fight".
Status check_coaching_fight_binding(RecordingRecord& record, const std::optional<CoachingReview>& review);

}  // namespace brindlex::replay
