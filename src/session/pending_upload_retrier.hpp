// The background task that owns the pending-upload store at run time. At its
// start it tells the watcher where the store lives (from then on ended
// sessions are stored durably before any upload is tried), throws away
// entries that are too old or whose file is gone, takes in the sessions held
// by a previous run, and publishes the store's manager in AppState. Its
// retry passes follow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "session/pending_uploads.hpp"
#include "state/app_state.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::session {

using PendingUploadManagerSlot = Shared<std::optional<std::shared_ptr<PendingUploadManager>>>;

// Entries older than this are dropped at start.
inline constexpr std::int64_t kPendingUploadMaxAgeMs = 604'800'000;  // 7 days

// Under the manifest lock: keeps the entries created at or after `now_ms`
// minus 7 days whose stored file exists; deletes the files of the others
// (those that still have one) and rewrites the manifest (always).
void cleanup_expired_uploads(const std::filesystem::path& manifest_path, std::int64_t now_ms);

// Under the manifest lock: turns each held record ("held/{id}.json" with its
// "held/{id}.gz") into an ordinary entry whose file is "{id}.gz" in the store.
void recover_held_uploads(const PendingUploadManager& manager);

// The same for the one held pair of `held_id`, when its held session is
// completed into the store: its log becomes the returned entry by the same
// steps, so a kill at any moment leaves the held pair, or the store's record
// that the next start lists, or the entry; never two copies of the log.
// Errors: the manifest's, an unreadable or unsound held record, a failed move.
Result<PendingUpload> take_in_held_upload(const PendingUploadManager& manager, std::string_view held_id);

// The start of the task: makes the store in `app_data_folder`, takes in
// what earlier runs left (list_interrupted_saves, with the logs that ended
// runs kept in `runs_folder`, then finish_raw_logs), names what nothing
// holds (report_unlisted_store_files), sweeps the ended runs' folders,
// fills the watcher's `pending_upload_folder` slot, runs the clean-up and
// the held recovery, and publishes the manager. Nothing when the store
// cannot be made (logged; the task then ends). The buffers of sessions a
// crash or a kill left open are taken in by the passes
// (take_in_ended_run_logs), which read the settings.
std::optional<PendingUploadManager> start_pending_upload_store(
    const std::filesystem::path& app_data_folder, const watcher::PendingUploadDir& pending_upload_folder,
    const PendingUploadManagerSlot& pending_upload_manager, const Clock& clock,
    const std::optional<std::filesystem::path>& runs_folder = std::nullopt);

// The upload gates of a session's end as the settings stand: automatic
// upload on and not paused, with the sharing of now.
struct SessionEndGates {
    bool uploads_on = false;
    app::UploadSharing sharing;
};
// None while the settings are not loaded.
std::optional<SessionEndGates> session_end_gates(const Shared<app::SettingsStore>& settings_store);

// What take_in_ended_run_logs did with the logs ended runs kept.
struct EndedRunLogs {
    std::size_t stored = 0;   // buffers of open sessions that became pending uploads
    std::size_t dropped = 0;  // such buffers the upload gates shut out (removed)
    std::size_t waiting = 0;  // such buffers waiting for the settings to be loaded
    std::size_t expired = 0;  // logs no note names, removed after 7 days
    std::size_t kept = 0;     // logs no note names, kept for a manual upload
};

// The logs that runs which ended without ending their sessions (a crash, a
// power loss, a kill) left in `runs_folder`. A buffer with the note of its
// session becomes a pending upload as the session's end would have made it
// (store_raw_log with the note's fields and header lines, then its
// compression; a last line the kill cut is cut off) when the gates pass
// (uploads on, an encounter completed, 200 whole lines), and is removed
// when they do not; while the settings are not
// loaded (`gates` none) it waits. A buffer whose held files carry its log
// (a session parked for a client restart) is removed. A log no note names
// (a slice, a buffer of an earlier version) is kept for a manual upload
// and removed once it is 7 days old. Run folders left without a log go.
EndedRunLogs take_in_ended_run_logs(const PendingUploadManager& store, const std::filesystem::path& runs_folder,
                                    const std::optional<SessionEndGates>& gates, const Clock& clock);

// The first pass follows the start after this delay; each later one follows
// the end of the pass before it after the period.
inline constexpr std::chrono::seconds kFirstRetryDelay{5};
inline constexpr std::chrono::seconds kRetryPeriod{300};

// The lines of a stored gzip log (line feeds and a carriage return before
// them dropped). Any open, read or decompression failure fails the whole
// call: "Failed to open pending gz {path}: ..." or the decompressor's error.
Result<std::vector<std::string>> open_pending_gz(const std::filesystem::path& path);

// A gzip log to upload: a key's log goes up as its lines (open_pending_gz),
// a raid or dungeon session's as the file.
struct GzLogUpload {
    std::filesystem::path gz_path;
    bool is_key = false;
    std::string zone_name;
    std::int32_t key_level = 0;
    bool timed = false;
    std::optional<std::string> session_id;
};

// Uploads the log with the sharing given; the report's id, or the error of
// the read or the upload. A stop of `stop` ends the request under way (the
// presign or the PUT) with its error.
Result<std::string> upload_gz_log(const api::ApiClient& client, const GzLogUpload& log,
                                  const app::UploadSharing& sharing, const Clock& clock, std::stop_token stop = {});

// What one retry pass uses.
struct RetryPass {
    std::filesystem::path app_data_folder;
    std::optional<platform::AppHandle> app;
    Shared<app::SettingsStore> settings_store;
    Shared<api::ApiClient> api;
    Clock* clock = &system_clock();
    std::stop_token stop;
    // The WoW Forever upload pass, run to its end first.
    std::function<void()> forever_pass;
    // Where the line buffers of this program's runs lie (the start moves in
    // what its records name, the passes take in the buffers of sessions
    // killed runs left open); none: not looked at.
    std::optional<std::filesystem::path> runs_folder;
    // Whether the logs kept for a manual upload were named to the player
    // already (once per process: shared by the copies of the pass).
    std::shared_ptr<std::atomic<bool>> kept_logs_named = std::make_shared<std::atomic<bool>>(false);
};

// One pass: the logs ended runs left (take_in_ended_run_logs; what became
// pending uploads, and once what is kept for a manual upload, are told in
// the activity log), the WoW Forever pass, then every other stored log: the entries
// take the sharing of now (one rewrite for the pass), then each is uploaded,
// removed as soon as the service has it, shared and its live session
// completed; a failed one is left for the next pass. An entry another upload
// holds now (uploads_in_flight) is left to it; while the exit holds new
// uploads the pass starts none. The manifest drops the removed entries in
// one rewrite at the end. False when the store cannot be opened (the task
// then ends).
bool run_retry_pass(const RetryPass& pass);

// The task the setup step starts once: the start above in the application
// data folder, then a pass 5 s later and another 300 s after each pass.
void pending_upload_retrier(const platform::AppHandle& app, const watcher::PendingUploadDir& pending_upload_folder,
                            const PendingUploadManagerSlot& pending_upload_manager,
                            const Shared<app::SettingsStore>& settings_store, const Shared<api::ApiClient>& api,
                            Clock& clock, std::stop_token stop);
// The same in a given application data folder, with the WoW Forever pass given.
void run_pending_upload_retrier(const std::filesystem::path& app_data_folder, RetryPass pass,
                                const watcher::PendingUploadDir& pending_upload_folder,
                                const PendingUploadManagerSlot& pending_upload_manager);

}  // namespace brindlex::session
