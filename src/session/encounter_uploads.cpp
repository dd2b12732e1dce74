/*
 * Sends one finished pull's lines to the service and tells the player how it went. The two
 * builders move what the watcher handed over into an EncounterUploadJob, and both tasks pass it to
 * run_upload, where they differ in their messages and their gate. The steps run in a fixed order:
 * live id, gate, request, notices, coaching. The gate follows the wait because the player may
 * pause or change settings while it lasts. The job travels by value, so its in-flight registration
 * lives for the whole of run_upload, whichever return is taken.
 */
#include "session/encounter_uploads.hpp"

#include <string_view>

#include "capture/capture_session_binding.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "state/client_events.hpp"
#include "upload/encounter_upload.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::session {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::string_view kUnnamedBoss = "Boss";

using app::ActivityLogEntry;

// The name on the first ENCOUNTER_START or ENCOUNTER_END line of a pull.
std::string boss_name(const std::vector<std::string>& lines) {
    // A matching event whose fields do not parse is passed over, so with a damaged ENCOUNTER_START
    // the name can still come from the ENCOUNTER_END line.
    for (const auto& line : lines) {
        const auto event = watcher::event_name(line);
        if (!event || (*event != "ENCOUNTER_START" && *event != "ENCOUNTER_END")) continue;
        if (const auto fields = watcher::parse_encounter_event_fields(line)) return fields->encounter_name;
    }
    return std::string(kUnnamedBoss);
}

struct Settings {
    bool live_analysis = false;
    bool analyze_mplus = false;
};

// Copies the two flags while the store is locked, so the gate decides on values from one moment
// and holds no lock afterwards. None means there is no store: the boss gate refuses then, the
// deferred gate lets the upload through.
std::optional<Settings> read_settings(const std::optional<Shared<app::SettingsStore>>& store) {
    if (!store) return std::nullopt;
    auto locked = (*store)->lock();
    return Settings{locked->settings.live_analysis_enabled, locked->settings.auto_analyze_mplus};
}

enum class UploadTask { Boss, Deferred };

// Whether the upload may go ahead now; logs the refusal where the task does.
bool gate_open(UploadTask task, const EncounterUploadJob& job) {
    const bool paused = job.uploads_paused->snapshot();
    const auto settings = read_settings(job.settings_store);
    if (task == UploadTask::Boss) {
        if (!settings || !settings->live_analysis || !settings->analyze_mplus || paused) {
            BRX_INFO(kTarget, "Boss upload canceled by current pause/settings state");
            return false;
        }
        return true;
    }
    if (paused) {
        BRX_INFO(kTarget, "Uploads paused before deferred encounter dispatch");
        return false;
    }
    if (!settings) return true;
    // With live_analysis on and analyze_mplus off, a raid pull gives true && !(false && true), so
    // it goes up; a dungeon pull gives true && !(true && true), so it does not. This refusal
    // leaves no log line.
    return settings->live_analysis && !(job.mythic_plus && !settings->analyze_mplus);
}

void run_upload(const LifecycleEnvironment& env, UploadTask task, EncounterUploadJob job) {
    std::optional<std::string> live_id = job.live_session_id;
    // An id known at the spawn is used as it is; the wait blocks this thread and is entered only
    // without one.
    if (!live_id) {
        live_id = capture::await_capture_binding_with_timeout(job.binding, kLiveSessionIdWait, *env.clock,
                                                              *env.runtime);
    }
    if (!live_id) {
        if (task == UploadTask::Boss) {
            BRX_WARN(kTarget, "Boss upload skipped - this M+ session never received a live session id");
            app::emit_activity_log(job.app_handle, ActivityLogEntry::error(fmt::format(
                                                       "{} upload skipped - live session unavailable",
                                                       job.encounter_name)));
        } else {
            BRX_WARN(kTarget, "Live upload timed out waiting for its session: {}", job.encounter_name);
        }
        return;
    }
    if (!gate_open(task, job)) return;

    // Copies the client out; the lock ends with this statement, so a slow upload does not keep
    // other users of the client waiting.
    const api::ApiClient client = *job.api->lock();
    auto uploaded = upload::upload_encounter(client, *live_id, job.encounter_idx, job.encounter_name, job.lines,
                                             *env.clock, env.runtime->stop_token());
    if (!uploaded) {
        BRX_ERROR(kTarget, "{}: {}",
                  task == UploadTask::Boss ? "Failed to upload boss encounter" : "Failed to upload encounter",
                  uploaded.error().message());
        app::emit_activity_log(job.app_handle,
                               ActivityLogEntry::error(fmt::format("{} upload failed", job.encounter_name)));
        return;
    }
    if (task == UploadTask::Boss) {
        BRX_INFO(kTarget, "Boss encounter uploaded as encounter {}", job.encounter_idx);
    } else {
        BRX_INFO(kTarget, "Encounter uploaded: {}", *uploaded);
    }
    // The optional may be empty and the handle in it may be null, so both are tested before the
    // dereference in the event call. Coaching below does not depend on the handle.
    if (job.app_handle && *job.app_handle) {
        app::emit_activity_log(job.app_handle, ActivityLogEntry::success(fmt::format("{} uploaded", job.encounter_name)));
        (void)app::emit_client_event(*job.app_handle,
                                     app::client_event::EncounterUploaded{env.clock->unix_ms(), job.encounter_idx,
                                                                          job.encounter_name, *uploaded});
    }
    if (env.spawn_live_post_pull_coaching) {
        env.spawn_live_post_pull_coaching(LiveCoachingRequest{job.api, job.settings_store, job.app_handle, *live_id,
                                                              job.encounter_name, job.encounter_idx});
    }
}

}  // namespace

EncounterUploadJob encounter_upload_job(watcher::EncounterDispatch d) {
    // The values are matched by position, so their order must follow the fields of
    // EncounterUploadJob.
    return EncounterUploadJob{std::move(d.app_handle), std::move(d.encounter_name), std::move(d.lines),
                              std::move(d.session_id), std::move(d.inflight),       std::move(d.binding),
                              std::move(d.uploads_paused), std::move(d.api),         std::move(d.settings_store),
                              d.encounter_idx,           d.is_dungeon};
}

EncounterUploadJob boss_upload_job(watcher::BossUpload u) {
    // The name has to be read before the return statement moves the lines out of the hand-off.
    std::string name = boss_name(u.lines);
    return EncounterUploadJob{std::move(u.app_handle), std::move(name),         std::move(u.lines),
                              std::move(u.session_id), std::move(u.inflight),  std::move(u.binding),
                              std::move(u.uploads_paused), std::move(u.api),    std::move(u.settings_store),
                              u.boss_index,            true};
}

void boss_upload_task(const LifecycleEnvironment& env, EncounterUploadJob job) {
    run_upload(env, UploadTask::Boss, std::move(job));
}

void deferred_encounter_dispatch_task(const LifecycleEnvironment& env, EncounterUploadJob job) {
    run_upload(env, UploadTask::Deferred, std::move(job));
}

}  // namespace brindlex::session
