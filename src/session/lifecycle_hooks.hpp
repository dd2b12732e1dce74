// The session lifecycle as the watcher reaches it: the parts of
// `watcher::SessionHooks` that start-up hands to the watcher. Each operation
// calls the lifecycle's own task or step (a pull's recording seal goes to the
// capture thread); the parts whose work is not built yet are the watcher's
// stand-in, which logs so once per operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "watcher/sessions/session_hooks.hpp"

namespace brindlex::session {

// Asks post-pull coaching for a report's coaching; returns at once.
using RequestReportCoaching = std::function<void(
    const Shared<api::ApiClient>& api, const std::optional<Shared<app::SettingsStore>>& settings_store,
    const std::optional<platform::AppHandle>& app_handle, const std::string& report_id)>;
// What an uploaded encounter asks of post-pull coaching (which lies above
// this layer; start-up fills the link).
struct LiveCoachingRequest {
    Shared<api::ApiClient> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<platform::AppHandle> app_handle;
    std::string live_session_id;
    std::string encounter_name;
    std::int32_t encounter_idx = 0;
};
using LiveCoachingSpawner = std::function<void(LiveCoachingRequest)>;
// Tells the player once per run why a run gets no live cards, with the
// watcher's arguments in their order (live analysis or key flag, key
// analysis flag, live analysis or dungeon flag).
using NotifyLiveCardsOff =
    std::function<void(const std::optional<platform::AppHandle>& app_handle, bool first, bool second, bool third)>;

struct LifecycleEnvironment {
    // Where the lifecycle's tasks run.
    Runtime* runtime = &Runtime::shared();
    // Times the waits and dates the events, entries and object names.
    Clock* clock = &system_clock();
    // Where the gzip slices of ended sessions and keys are made; empty means
    // this run's folder (`watcher::scratch_folder`).
    std::filesystem::path temp_folder;
    // Empty: no coaching is requested.
    RequestReportCoaching request_report_coaching;
    // `spawn_live_post_pull_coaching`; empty: no coaching is requested.
    LiveCoachingSpawner spawn_live_post_pull_coaching;
    // Starts the WoW Forever upload pass (`upload_pending_forever_runs`)
    // as a detached task; empty: on the shared runtime.
    std::function<void(platform::AppHandle)> start_forever_upload_pass;
    // `notify_live_cards_off` of post-pull coaching; empty: the watcher's
    // stand-in, which logs that it is not built.
    NotifyLiveCardsOff notify_live_cards_off;
};

watcher::SessionHooks make_lifecycle_hooks(LifecycleEnvironment env = {});

// The end of a pull's recording: counts one seal in flight and puts its Seal
// command on the capture thread's queue without waiting. A refused command
// (a full or closed queue) is counted out again and the pull is recorded as
// an incomplete replay: "the local capture command queue was full".
void enqueue_capture_command(watcher::CaptureSeal seal);

// A pull's claim: puts its Claim command on the capture thread's queue
// without waiting; a refused command abandons the claim as an incomplete
// replay: "the local capture command queue was full".
void send_capture_claim(capture::CaptureClaim claim, capture::CaptureSessionBinding binding);

}  // namespace brindlex::session
