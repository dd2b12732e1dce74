// The upload of a finished encounter while its live session runs:
// `deferred_encounter_dispatch_task` for a raid or dungeon encounter and
// `boss_upload_task` for a boss of a Mythic+ key. Each waits (at most 90 s)
// for the live session id when it was not known at the spawn, checks its
// gates again, uploads with `upload_encounter`, tells the player and the
// overlay, asks post-pull coaching for the pull's card, and releases its
// in-flight registration whatever happened, so the session's completion
// comes after it. A stop of the runtime ends the wait and the upload. They
// act on the live id they were handed, not on the local session, which may
// have ended meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/inflight_upload.hpp"
#include "session/lifecycle_hooks.hpp"

namespace brindlex::session {

inline constexpr std::chrono::seconds kLiveSessionIdWait{90};

struct EncounterUploadJob {
    std::optional<platform::AppHandle> app_handle;
    std::string encounter_name;
    std::vector<std::string> lines;
    std::optional<std::string> live_session_id;
    capture::InflightUpload inflight;
    watcher::BindingHandle binding;
    Shared<bool> uploads_paused;
    Shared<api::ApiClient> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::int32_t encounter_idx = 0;
    // The encounter belongs to a Mythic+ key or a dungeon (the deferred
    // task's gate then also asks for `autoAnalyzeMplus`).
    bool mythic_plus = false;
};

EncounterUploadJob encounter_upload_job(watcher::EncounterDispatch dispatch);
// The boss's name comes from the pull's encounter lines.
EncounterUploadJob boss_upload_job(watcher::BossUpload upload);

// Run to their end on the calling thread; the hooks spawn them.
void boss_upload_task(const LifecycleEnvironment& env, EncounterUploadJob job);
void deferred_encounter_dispatch_task(const LifecycleEnvironment& env, EncounterUploadJob job);

}  // namespace brindlex::session
