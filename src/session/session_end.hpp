// The end of a raid, dungeon or key session: when the upload gates allow,
// its log is kept durably before the watcher shows idle (its record and its
// buffer file moved into the store as the entry's raw log: one small write
// and one rename, whatever the size), then a background task seals its open
// recording, compresses the raw log into the store (which lists the entry),
// uploads it as the session's final log, removes it from the store once the
// service has it, shares the report with the chosen guilds, completes the
// live session once every other upload of the session has finished, and
// tells the overlay and the player.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "capture/inflight_upload.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/pending_uploads.hpp"
#include "session/uploads_in_flight.hpp"
#include "state/client_events.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/sessions/session_hooks.hpp"
#include "watcher/follow/watch_context.hpp"
#include "watcher/follow/watcher_pieces.hpp"

namespace brindlex::session {

// A session log below this many lines is not uploaded.
inline constexpr std::uint64_t kMinSessionLogLines = 200;

// The capture binding of the session the state holds; none while idle.
const capture::CaptureSessionBinding* binding_of(const watcher::SessionState& state);

// The folder for temporary gzip slices: the given one, else this run's
// folder (`watcher::scratch_folder`).
std::filesystem::path slice_folder(const LifecycleEnvironment& env);

// Compresses the buffer (its header lines, then its file, one line feed after
// each line) into a new "brindlex_upload_{uuid}.gz" in `folder`, streamed at
// level 6. Nothing (logged) when it cannot be written; a partly written file
// is removed.
std::optional<std::filesystem::path> write_upload_slice_gz(watcher::LineBuffer& buffer,
                                                           const std::filesystem::path& folder);

// An ended session's log kept by its raw log (store_raw_log): the store, the
// entry (listed once finish_raw_log has compressed it) and the raw log.
struct KeptSessionLog {
    PendingUploadManager store;
    PendingUpload entry;
    std::filesystem::path raw_log;
    // The buffer file the record names while it still has to be copied in
    // (another file system: move_raw_log_in, outside the session state).
    std::optional<std::filesystem::path> copy_from;
};

// How the buffer file reaches the store when it lies on another file system.
enum class BufferCopy {
    Now,    // copied at once
    Later,  // left to the caller (KeptSessionLog::copy_from), who holds the buffer until then
};

// The durable step of an ending session, taken under the session state before
// it shows idle, once its caller has found that the upload gates pass: when
// the store's folder is set, the entry (`fields` without id, path and time)
// is recorded and the taken-over buffer's file moved in as its raw log; the
// buffer then names no file (its header lines stay), or, for a copy left for
// later, keeps it (its note goes: the record names the file). None when the
// folder is not set, or on a failure (logged as "{prefix}Failed to create
// pending upload manager: {}" or "{prefix}Failed to save pending upload:
// {}"); the buffer keeps its file and note.
std::optional<KeptSessionLog> keep_ended_session_log(const watcher::PendingUploadDir& slot, watcher::LineBuffer& taken,
                                                    PendingUpload fields, const Clock& clock,
                                                    std::string_view log_prefix = {},
                                                    BufferCopy copy = BufferCopy::Now);

// The taken-over buffer's lines as they stand: from the raw log once the
// buffer's file moved there.
std::vector<std::string> ended_session_lines(const watcher::LineBuffer& taken,
                                             const std::optional<KeptSessionLog>& kept);

// The notification choices of the settings for a session's end.
struct SessionNotify {
    bool on_run_complete = false;
    bool on_upload_success = false;
    bool on_upload_failure = false;
};

// Everything `final_raid_upload_task` owns.
struct FinalRaidUpload {
    std::optional<Shared<api::ApiClient>> api;
    std::optional<platform::AppHandle> app_handle;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::string kind_label;  // "Raid" or "Dungeon"
    std::string zone_name;
    app::UploadSharing sharing;
    std::optional<PendingUpload> pending;
    std::optional<std::string> session_id;
    std::optional<std::filesystem::path> gz_path;
    std::string client_session_id;
    std::uint64_t line_count = 0;
    std::int32_t encounter_count = 0;
    bool uploads_paused = false;
    SessionNotify notify;
    Shared<watcher::SessionState> session_state;
    watcher::PendingUploadDir pending_upload_dir;
    Shared<std::optional<std::string>> overlay_session;
    capture::CaptureSessionBinding binding;
    std::optional<capture::InflightUpload> inflight;
    // The held files of a held session being completed: its log goes into
    // the store from there, or the files go when the log is not stored.
    std::optional<watcher::HeldUpload> held;
    // Ends once the log is stored (or known not to be): the exit waits.
    std::optional<StoreUnderWay> store_under_way;
    // The log kept by its raw log at the end, compressed by the task.
    std::optional<KeptSessionLog> kept;
    // The stored log is this task's to upload (taken with `kept`).
    std::optional<UploadClaim> claim;
    // The end found the upload gates shut: nothing is kept of the log.
    bool dropped_at_end = false;
};

// Hands a seal to the capture thread.
using EnqueueSeal = std::function<void(watcher::CaptureSeal)>;

// Ends the watcher's session named by `upload.session` when it is still the
// current one (otherwise changes nothing and gives an empty future): under
// the session state and the buffer it takes the pending capture claim and
// the buffer over, keeps the log by its raw log when the upload gates pass
// (keep_ended_session_log), enters a store under way (StoreUnderWay) and
// resets to idle; then a task on the runtime copies the buffer in when it
// lies on another file system than the store, seals the claim with the
// buffer's lines, reads the settings, compresses the kept log into the store
// (or, for a held session, takes its `held` files in as they are, else
// slices the buffer and stores the slice when the gates allow), removes the
// buffer's file, ends the store under way and runs the final upload. With
// the upload gates shut nothing is compressed: the buffer goes at once (at
// the end itself when no recording needs its lines). The future ends with
// that task.
//
// The settings are read here only without waiting (a watcher stop calls this
// holding the watcher lock, which ranks after the settings store); when they
// cannot be read at once the log is kept and the task, which reads them,
// removes it again if the gates turn out shut.
std::shared_future<void> upload_finished_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                                                 watcher::FinishedSessionUpload upload,
                                                 std::optional<watcher::HeldUpload> held = std::nullopt);

// Ends the watcher's active session, whatever it is, with the handles of
// `ctx` (`LogWatcher::watch_context`); false when idle.
bool end_session_and_upload(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                            const watcher::WatchContext& ctx);
// The same with the handles a held session's completion is given, and the
// held files of that session when it has some.
bool end_session_and_upload(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                            const watcher::HeldSessionHandles& handles,
                            std::optional<watcher::HeldUpload> held = std::nullopt);

// The final upload of an ended session (runs on the calling thread).
void final_raid_upload_task(const LifecycleEnvironment& env, FinalRaidUpload job);

// Sends raid_session_ended and its notification while the watcher is idle
// and the overlay still shows this session; otherwise only the upload
// notification.
void announce_raid_session_end(const app::client_event::RaidSessionEnded& event,
                               const std::optional<platform::AppHandle>& app_handle, const std::string& kind_label,
                               bool uploaded, const SessionNotify& notify, const std::string& client_session_id,
                               const Shared<watcher::SessionState>& session_state,
                               const Shared<std::optional<std::string>>& overlay_session);

}  // namespace brindlex::session
