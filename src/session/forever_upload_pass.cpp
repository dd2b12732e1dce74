/*
 * Uploads the waiting WoW Forever runs one after another on the calling thread. A pass reads the
 * manifest, checks the settings and then the sign-in, and gives each run to upload_one, which
 * collects the uploaded ones in a RemovalBatch that the pass finishes at its end. Three
 * process-wide values link the passes: the pass lock, the set of runs whose failure was told, and
 * the flag of the sign-in notice. A run that fails or is not reached stays in the manifest, which
 * is what makes the next pass try it again.
 */
#include "session/forever_upload_pass.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "session/pending_uploads.hpp"
#include "session/uploads_in_flight.hpp"
#include "state/activity_log.hpp"
#include "state/app_state.hpp"
#include "state/upload_sharing.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

// Held for the whole of a pass.
std::mutex& forever_upload_lock() {
    // Made on first use and not freed, so a pass still running on another thread while the process
    // exits does not find a destroyed lock. The failure set below is kept the same way.
    static auto* lock = new std::mutex;
    return *lock;
}

// Runs whose failure was told to the player in this process.
Mutex<std::set<std::string>>& reported_forever_failures() {
    static auto* set = new Mutex<std::set<std::string>>();
    return *set;
}

// The sign-in notice was shown and no pass has found a token since.
std::atomic<bool> forever_signin_notice_shown{false};

// The result of the event is dropped: an interface that cannot be reached does not change the
// outcome of an upload.
void emit(const std::optional<platform::AppHandle>& app, std::string_view name, const Json& payload) {
    if (app && *app) (void)(*app)->emit(name, payload);
}

void upload_one(const ForeverUploadPass& pass, upload::FileUploader& uploader, const app::UploadSharing& sharing,
                const PendingUpload& entry, const fs::path& store_dir, RemovalBatch& removals) {
    // The run is this pass's while it goes up: the exit waits for it.
    const auto claim = claim_upload(entry.id);
    // Without the claim, or when the store check refuses the path, the run is passed over in
    // silence and its entry stays in the manifest.
    if (!claim || !is_file_in_store(store_dir, entry.gz_path)) return;
    const std::string file_name = path_to_utf8_lossy(entry.gz_path.filename());
    const std::string path_text = path_to_utf8_lossy(entry.gz_path);
    BRX_INFO(kTarget, "Uploading WoW Forever run: {} ({})", entry.zone_name, path_text);
    auto outcome = uploader.upload_and_set_visibility(path_text, sharing.guild_ids, sharing.visibility, std::nullopt,
                                                      sharing.visibility == "public");
    if (outcome) {
        // The service has it: the store lets go of it before anything else.
        removals.remove(entry);
        BRX_INFO(kTarget, "WoW Forever run uploaded: report {}", outcome->report_id);
        // Forgets an earlier failure, so the set does not keep the ids of runs that have gone up.
        reported_forever_failures().lock()->erase(entry.id);
        app::emit_activity_log(pass.app, app::ActivityLogEntry::success(
                                             fmt::format("WoW Forever run uploaded: {}", entry.zone_name)));
        Json payload = Json::object();
        payload["reportId"] = outcome->report_id;
        payload["url"] = outcome->report_url;
        payload["fileName"] = file_name;
        payload["zoneName"] = entry.zone_name;
        emit(pass.app, "forever-log-uploaded", payload);
        return;
    }
    const std::string why = outcome.error().message();
    BRX_WARN(kTarget, "WoW Forever run upload failed ({}): {} - will retry in 5 minutes", path_text, why);
    // The insert reports false for an id already in the set. A run that fails in three passes
    // gives three log warnings but one activity entry and one event.
    if (!reported_forever_failures().lock()->insert(entry.id).second) return;
    app::emit_activity_log(pass.app,
                           app::ActivityLogEntry::error(fmt::format("WoW Forever run upload failed: {} - will retry", why)));
    Json payload = Json::object();
    payload["instanceName"] = fmt::format("WoW Forever: {}", entry.zone_name);
    payload["queuedForRetry"] = true;
    emit(pass.app, "upload-failed", payload);
}

}  // namespace

std::optional<app::UploadSharing> pass_upload_sharing(const Shared<app::SettingsStore>& settings_store) {
    auto store = settings_store->lock();
    // The checks and the sharing values are read under one lock, so they belong to the same state
    // of the settings.
    if (!store->loaded || !store->settings.auto_upload_enabled || store->settings.uploads_paused) return std::nullopt;
    return app::upload_sharing_of(store->settings);
}

void upload_forever_runs(const ForeverUploadPass& pass) {
    // Taken before the manifest is read: a pass that had to wait then sees the list without the
    // runs the previous pass removed, and does not upload them twice.
    std::lock_guard pass_lock(forever_upload_lock());
    auto made = pending_uploads_dir(pass.app_data_folder);
    if (!made) return;
    const fs::path manifest_path = made->manifest_path();
    const std::vector<PendingUpload> runs = retain_forever_uploads(load_manifest_present(manifest_path));
    if (runs.empty()) return;

    // Read once, so one sharing choice holds for the whole pass. It comes before the sign-in
    // check, so a player with automatic upload off is not asked to sign in.
    const std::optional<app::UploadSharing> sharing = pass_upload_sharing(pass.settings_store);
    if (!sharing) {
        BRX_INFO(kTarget, "{} WoW Forever run(s) waiting for auto-upload to be on and unpaused", runs.size());
        return;
    }
    const std::optional<std::string> token = pass.auth_manager->lock()->current_access_token();
    if (!token) {
        // The exchange returns the old value, so of several passes in a row without a token the
        // first one shows the notice. Finding a token sets the flag back, and a later sign-out is
        // told again.
        if (!forever_signin_notice_shown.exchange(true)) {
            app::emit_activity_log(pass.app, app::ActivityLogEntry::warn(
                                                 "WoW Forever run not uploaded yet - sign in and it uploads automatically"));
        }
        return;
    }
    forever_signin_notice_shown.store(false);
    // Held until the pass returns, so the token set here stays in force for each run of the loop.
    auto uploader = pass.uploader->lock();
    uploader->set_token(*token);
    RemovalBatch removals(manifest_path);
    for (const PendingUpload& run : runs) {
        // Leaves the loop instead of returning, so the removals of runs that already went up are
        // still finished below.
        if (new_uploads_held()) break;  // the program is ending
        upload_one(pass, *uploader, *sharing, run, made->dir(), removals);
    }
    if (auto removed = removals.finish(); !removed) {
        BRX_ERROR(kTarget, "Failed to remove uploaded WoW Forever run: {}", removed.error().message());
    }
}

void upload_pending_forever_runs(const platform::AppHandle& app) {
    if (!app) return;
    const auto state = app->managed<app::AppState>();
    if (!state) return;
    upload_forever_runs(ForeverUploadPass{platform::app_data_dir(), app, state->settings_store, state->auth_manager,
                                          state->uploader});
}

void spawn_forever_upload_pass(const platform::AppHandle& app) {
    // The lambda holds its own copy of the handle, because the caller's reference may be gone when
    // the task runs.
    Runtime::shared().spawn([app] { upload_pending_forever_runs(app); });
}

}  // namespace brindlex::session
