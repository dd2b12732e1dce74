/*
 * Stores a pull's coaching in a background task and announces the recordings it changed. The short
 * persist_replay_coaching fills in the shared runtime and the program's recordings folder and
 * calls the long one, which spawns the task. The task hands the staging call to
 * finish_replay_coaching_storage and then calls `done`; a staging failure ends in a debug line and
 * does not reach the caller.
 */
#include "coaching/replay_coaching.hpp"

#include <exception>

#include "core/log.hpp"
#include "platform/paths.hpp"
#include "replay/replay_window.hpp"

namespace brindlex::coaching {
namespace {

// The same text as kCoachingLogTarget in post_pull_coaching.hpp; change both together to keep the
// lines under one target.
constexpr std::string_view kLogTarget = "brindlex_lib::post_pull_coaching";

}  // namespace

void finish_replay_coaching_storage(const platform::AppHandle& app,
                                    const std::function<Result<std::vector<std::string>>()>& stage) {
    // An optional, because the result is made inside the try and used after it; both catches
    // return, so it is set from there on.
    std::optional<Result<std::vector<std::string>>> staged;
    try {
        staged.emplace(stage());
    } catch (const std::exception& e) {
        BRX_DEBUG(kLogTarget, "replay coaching storage task failed: {}", e.what());
        return;
    } catch (...) {
        BRX_DEBUG(kLogTarget, "replay coaching storage task failed: {}", "unknown failure");
        return;
    }
    if (!*staged) {
        BRX_DEBUG(kLogTarget, "could not persist replay coaching: {}", staged->error().full());
        return;
    }
    // Staging is complete by now, so a null handle costs only the events.
    if (!app) return;
    for (const auto& id : **staged) {
        (void)app->emit(kRecordingCoachingUpdatedEvent, Json{{"recordingId", id}});
    }
}

void persist_replay_coaching(Runtime& runtime, platform::AppHandle app, std::filesystem::path recordings,
                             std::string session_id, std::int32_t encounter_idx,
                             std::vector<replay::CoachingMoment> moments,
                             std::optional<replay::CoachingReview> review, std::function<void()> done) {
    // The task owns its inputs by value, since it may run after the caller has returned.
    runtime.spawn(Task([app = std::move(app), recordings = std::move(recordings), session_id = std::move(session_id),
                        encounter_idx, moments = std::move(moments), review = std::move(review),
                        done = std::move(done)] {
        finish_replay_coaching_storage(app, [&] {
            return replay::stage_replay_coaching_moments(recordings, session_id, encounter_idx, moments, review);
        });
        // Also reached when staging failed or threw, because both are dealt with inside the call
        // above.
        if (done) done();
    }));
}

void persist_replay_coaching(platform::AppHandle app, std::string session_id, std::int32_t encounter_idx,
                             std::vector<replay::CoachingMoment> moments,
                             std::optional<replay::CoachingReview> review) {
    persist_replay_coaching(Runtime::shared(), std::move(app), platform::recordings_dir(), std::move(session_id),
                            encounter_idx, std::move(moments), std::move(review));
}

}  // namespace brindlex::coaching
