// The replay window's two commands that fetch from the service for one
// recording: its tactical map (`hydrate_recording_tactical_replay`, the
// body in replay/tactical_hydration.hpp) and the coaching of a recording
// that has none yet (`hydrate_recording_coaching`). Both copy the service
// client under the `api` lock and release it before any request.
//
// The coaching hydration asks the service again for the pull's
// auto-coaching card, keeps what lies inside the recording's playable fight
// window (from the start of the video to the end of the fight before the
// post-roll), stores it through the replay coaching staging and announces
// each updated recording ("recording-coaching-updated"). It never replaces
// a review the recording already has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "replay/coaching_records.hpp"
#include "replay/recording_record.hpp"
#include "state/commands.hpp"

namespace brindlex::coaching {

// A recording's playable fight window, in fight time: from −fightStartOffsetMs
// (the video's start) to the larger of 0 and durationMs − fightStartOffsetMs
// − postRollMs, saturating.
struct FightWindow {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    // lower ≤ t < upper, and an end from t to upper.
    bool holds(std::int64_t fight_time_ms, const std::optional<std::int64_t>& end_fight_time_ms) const;
};
FightWindow fight_window_of(const replay::LocalCaptureManifestV1& manifest);

// The moments inside the window, in order.
std::vector<replay::CoachingMoment> keep_moments_in_encounter_window(std::vector<replay::CoachingMoment> moments,
                                                                     const FightWindow& window);

// Whether the recording `recording_id` now carries fetched coaching (false
// when it had a review, has no live session, or the service has no
// completed card for its pull). Errors: "replay coaching lookup failed: {}",
// the record load's text with its causes, "cached coaching is unavailable:
// {}" with the request's whole chain, "replay coaching storage failed: {}",
// the staging's text with its causes.
Result<bool> hydrate_recording_coaching(const std::filesystem::path& recordings, std::string_view recording_id,
                                        const Shared<api::ApiClient>& api, const platform::AppHandle& app);

// Puts both commands into the table, on the library in
// `platform::recordings_dir()` and the service at `api_base_url()`.
void register_replay_hydration_commands(app::CommandTable& table);

}  // namespace brindlex::coaching
