// What the watcher asks of the session lifecycle. The session library lies
// above the watcher, so the watcher declares the operations it calls here
// and start-up hands it an implementation; tests use recording fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "capture/capture_client.hpp"
#include "capture/inflight_upload.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/settings.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/sessions/forever_runs.hpp"
#include "watcher/follow/watcher_pieces.hpp"

namespace brindlex::watcher {

// The session that a stop or the state machine ended, copied out of the state.
struct EndedSession {
    std::optional<std::string> session_id;
    BindingHandle binding;
    // The zone name of a raid or dungeon, the dungeon name of a key.
    std::string name;
    std::int32_t encounter_idx = 0;
    bool is_dungeon = false;
};

// What uploading an ended session needs: the links, the pieces it resets,
// the session's buffer and the ended session.
struct FinishedSessionUpload {
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<Shared<api::ApiClient>> api;
    std::optional<platform::AppHandle> app_handle;
    Shared<bool> uploads_paused;
    Shared<SessionState> session_state;
    Shared<std::optional<std::string>> session_id_text;
    PendingUploadDir pending_upload_dir;
    std::shared_ptr<std::atomic<bool>> session_start_in_flight;
    // `raid_buffer` for a raid or dungeon session, `mplus_buffer` for a key.
    Shared<LineBuffer> buffer;
    Shared<PullTracker> pull_tracker;
    EndedSession session;
};

// What completing a held session needs.
struct HeldSessionHandles {
    Shared<RelogState> relog_state;
    std::optional<Shared<api::ApiClient>> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<platform::AppHandle> app_handle;
    Shared<LineBuffer> raid_buffer;
    Shared<LineBuffer> mplus_buffer;
    Shared<PullTracker> pull_tracker;
    Shared<SessionState> session_state;
    Shared<std::optional<std::string>> session_id_text;
    Shared<bool> uploads_paused;
    PendingUploadDir pending_upload_dir;
    std::shared_ptr<std::atomic<bool>> session_start_in_flight;
    // The encounter in progress when a session is parked is dropped from it.
    Shared<LineBuffer> encounter_buffer;
};

// What the live-session start of a raid or dungeon is given
// (`start_raid_session_task`, `deferred_session_start_task`).
struct RaidSessionStart {
    std::optional<platform::AppHandle> app_handle;
    Shared<api::ApiClient> api;
    Shared<SessionState> session_state;
    std::optional<Shared<app::SettingsStore>> settings_store;
    BindingHandle binding;
    // "raid" or "dungeon".
    std::string instance_type;
    std::string zone_name;
    // The name is a stand-in ("Raid", "Dungeon" or "UNKNOWN AREA").
    bool placeholder = false;
    std::int32_t zone_id = 0;
    // Cleared by the task when it is done.
    std::shared_ptr<std::atomic<bool>> session_start_in_flight;
    // The session's buffer (`raid_buffer`): the note beside its file takes
    // the live id. None: no note is kept.
    Shared<LineBuffer> session_buffer;
};

// What the upload of a finished raid or dungeon encounter is given.
struct EncounterDispatch {
    capture::InflightUpload inflight;
    Shared<api::ApiClient> api;
    std::optional<platform::AppHandle> app_handle;
    std::optional<Shared<app::SettingsStore>> settings_store;
    Shared<bool> uploads_paused;
    std::optional<std::string> session_id;
    BindingHandle binding;
    std::string encounter_name;
    std::vector<std::string> lines;
    bool is_dungeon = false;
    // The encounter's index in its session.
    std::int32_t encounter_idx = 0;
};

// ---- Mythic+ keys: what a key's start, bosses and end ask of the lifecycle.

// Which opening of a key a live-session start serves.
enum class KeyOpening {
    FromIdle,     // start_mplus_session_task
    NewKey,       // start_new_key_session_task: the key replaced another
    FromDungeon,  // raid_to_mplus_session_task: a dungeon session became a key
    MidKey,       // mid_key_session_task: a watch started during the key
};

// What a key's live-session start task needs.
struct KeyLiveSessionStart {
    KeyOpening opening = KeyOpening::FromIdle;
    Shared<api::ApiClient> api;
    Shared<SessionState> session_state;
    std::optional<platform::AppHandle> app_handle;
    BindingHandle binding;
    std::string dungeon_name;
    std::int32_t zone_id = 0;
    // The key's buffer (`mplus_buffer`): the note beside its file takes the
    // live id. None: no note is kept.
    Shared<LineBuffer> session_buffer;
};

// Which task ends a live session the state machine leaves behind.
enum class LiveSessionClosing {
    CancelDungeon,         // cancel_raid_session_task: the dungeon session became a key
    CompletePreviousKey,   // complete_previous_mplus_task: a new key replaced it
    CompleteAbandonedKey,  // complete_abandoned_mplus_task: raid content ended it
    CompleteResetKey,      // complete_reset_mplus_task: reset before it ran
    CompleteKey,           // complete_mplus_session_task: finished, its log not uploaded
};

// What cancelling or completing a live session on the service is given.
struct LiveSessionClose {
    LiveSessionClosing closing = LiveSessionClosing::CompleteKey;
    Shared<api::ApiClient> api;
    // Absent only for a finished key that got no live id (yet).
    std::optional<std::string> session_id;
    BindingHandle binding;
};

// A finished boss pull of a key, for `boss_upload_task`.
struct BossUpload {
    capture::InflightUpload inflight;
    std::vector<std::string> lines;
    std::optional<std::string> session_id;
    BindingHandle binding;
    std::int32_t boss_index = 0;
    Shared<api::ApiClient> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    Shared<bool> uploads_paused;
    std::optional<platform::AppHandle> app_handle;
    std::string enemy_guid;
};

// A finished key's log for the durable pending-upload store.
struct FinalKeyLog {
    std::string dungeon_name;
    std::optional<std::string> session_id;
    std::int32_t key_level = 0;
    bool success = false;
    std::int64_t total_ms = 0;
    // The key's lines, for a key whose log is held in memory (no buffer).
    std::vector<std::string> lines;
    app::UploadSharing sharing;
    // The key's buffer, taken over from the watcher (header lines, file, line
    // count): the store keeps its file as the key's raw log, and the upload
    // reads the lines from what the store kept (from the buffer when the
    // store kept nothing). Its file is removed when the last holder lets the
    // buffer go, unless the store took it. None: `lines` is the log.
    std::shared_ptr<LineBuffer> buffer;

    // The number of the key's lines, header lines included.
    std::uint64_t line_count() const {
        return buffer ? buffer->header_lines.size() + buffer->line_count : lines.size();
    }
};

// The key's record in the durable pending-upload store. Only the session
// lifecycle, which defines it, reads it; the watcher hands it on.
struct PendingKeyRecord;
using PendingKeyRecordHandle = std::shared_ptr<const PendingKeyRecord>;

// The notification choices of the settings at the key's end.
struct KeyNotifyChoices {
    bool on_run_complete = false;
    bool on_upload_success = false;
    bool on_upload_failure = false;
    friend bool operator==(const KeyNotifyChoices&, const KeyNotifyChoices&) = default;
};

// What `final_mplus_upload_task` needs.
struct FinalKeyUpload {
    Shared<api::ApiClient> api;
    std::optional<platform::AppHandle> app_handle;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<std::string> session_id;
    BindingHandle binding;
    capture::InflightUpload inflight;
    FinalKeyLog log;
    PendingKeyRecordHandle pending_record;
    KeyNotifyChoices notify;
    // The watcher's `uploads_paused`: uploads paused after the key's end
    // cancel its upload. Absent counts as not paused.
    Shared<bool> uploads_paused;
};

enum class ClipKind : std::uint8_t { Pull = 0, Run = 1 };

// A pull recording to seal: the claim's identity, the pull's lines and its
// times, and the binding of the session it belongs to (none where the seal
// is made without the session at hand: the recording then stores no live id).
struct CaptureSeal {
    std::string recording_id;
    capture::PullIdentity pull_identity;
    std::int64_t end_ms = 0;
    std::vector<std::string> lines;
    std::int64_t start_ms = 0;
    ClipKind kind = ClipKind::Pull;
    std::optional<capture::CaptureSessionBinding> capture_session;
};

// The operations come in five parts, one per concern, so that each part is
// built (and faked in tests) on its own. Each says which locks its caller
// holds: "the read loop" and "the poll thread" hold none of their own; the
// state machine holds `session_state` (rank SessionState, nothing of lower
// rank is held) for the whole line, except around `upload_finished_session`.
// No operation may wait for the watcher's threads, the main thread or a
// lock that ranks before what its caller holds.

// The end of a raid, dungeon or key session.
class SessionEndHooks {
public:
    virtual ~SessionEndHooks() = default;

    // Seals the ended session's recording, takes its buffer over, puts the
    // session state back to idle, then slices, stores and uploads the
    // buffer on the runtime. Called with no lock held: by the state machine
    // (which releases `session_state` around it), by a watcher stop (after
    // the watch's threads have ended) and by the lifecycle itself. Takes
    // `session_state`, then the buffer, only to take the buffer over.
    virtual void upload_finished_session(FinishedSessionUpload upload) = 0;

    // The sharing choice of the loaded settings, or the default. Takes
    // `settings_store`: called with no lock held (the state machine before it
    // locks `session_state`, the poll thread).
    virtual app::UploadSharing upload_sharing_from_settings(const std::optional<Shared<app::SettingsStore>>& settings) = 0;

    // Keeps the key's log in the durable store (its buffer's file moved in,
    // or, from another file system, copied in by a task; the buffer lets go
    // of the file the store takes); none when it could not. Called by the
    // state machine under `session_state`: a record, a rename and the
    // store's own locks only.
    virtual PendingKeyRecordHandle store_final_mplus_log(const std::optional<std::filesystem::path>& pending_upload_dir,
                                                         const FinalKeyLog& log) = 0;

    // Spawns `final_mplus_upload_task`; gives its handle for the exit flush.
    // Called by the state machine under `session_state`; returns at once.
    virtual std::shared_future<void> spawn_final_mplus_upload(FinalKeyUpload upload) = 0;
};

// Sessions held for a restart of the game client, and relogs.
class HeldSessionHooks {
public:
    virtual ~HeldSessionHooks() = default;

    // While the state is idle and a session is held: ends and uploads the
    // held session. Otherwise nothing. Called by the poll thread and the
    // line processor with no lock held, and by a watcher start or the
    // `stop_watching` command with the watcher lock held (so it may take
    // only pieces of the watcher, never `settings_store` or `api`).
    virtual void complete_held_session(HeldSessionHandles handles) = 0;

    // When a key's boss pull or a raid's encounter is in progress, drops it
    // (the relog that carried the session over cut it off) and seals a
    // pending capture claim with the encounter buffer's lines. Called by the
    // read loop with no lock held.
    virtual void abandon_pull_cut_by_relog(Shared<SessionState> session_state, Shared<LineBuffer> encounter_buffer,
                                           Shared<PullTracker> pull_tracker) = 0;

    // Removes a resumed session's held files (errors ignored). Called by the
    // line processor with no lock held.
    virtual void delete_held_session_files(const HeldUpload& held) { (void)held; }

    // Parks the active session for a client restart when it qualifies
    // (true), writing its held files when the upload gates allow. `sharing`
    // was read before the caller took the watcher lock, which it holds.
    virtual bool park_held_session(HeldSessionHandles handles, const app::UploadSharing& sharing) {
        (void)handles;
        (void)sharing;
        return false;
    }

    // Ends the active session, or completes the held one; the error is "No
    // active session to end". Called with the watcher lock held.
    virtual Status end_active_session(HeldSessionHandles handles) {
        (void)handles;
        return fail("No active session to end");
    }
};

// WoW Forever runs.
class ForeverRunHooks {
public:
    virtual ~ForeverRunHooks() = default;

    // Takes out the WoW Forever runs that went quiet (or all, when the game
    // exited). The caller (the poll thread, the game-exit drain) holds the
    // tracker's lock, a piece of the watcher: nothing else may be locked here.
    virtual std::vector<EndedForeverRun> sweep_stale_sessions(ForeverRuns& runs, MonoTime now, bool game_exited) = 0;

    // Slices the ended runs into the pending-upload store and uploads them
    // when auto upload is on. Called with no watcher piece held: by the poll
    // thread and the WoW Forever pass (no lock), and by the game-exit drain
    // (the watcher lock).
    virtual void finalize_forever_runs(std::vector<EndedForeverRun> runs,
                                       std::optional<std::filesystem::path> pending_upload_dir, bool auto_upload,
                                       std::optional<platform::AppHandle> app_handle) = 0;

    // The byte up to which runs of the log have already been taken (the
    // progress record of the store in that folder, when its header is the
    // log's current one); 0 otherwise. Called by a watcher start under the
    // watcher lock: file work only.
    virtual std::uint64_t forever_resume_point(const std::filesystem::path& pending_upload_dir,
                                               const std::filesystem::path& log_path) {
        (void)pending_upload_dir;
        (void)log_path;
        return 0;
    }
};

// Live sessions on the service and the uploads of encounters and boss pulls.
// Each operation is called by the state machine under `session_state`, only
// spawns its task on the runtime and returns at once.
class LiveSessionHooks {
public:
    virtual ~LiveSessionHooks() = default;

    // The live-session start of a raid or dungeon at its first encounter.
    virtual void start_raid_session_task(RaidSessionStart start) = 0;
    virtual void deferred_session_start_task(RaidSessionStart start) = 0;
    // The live-session start task of a key's opening.
    virtual void start_key_live_session(KeyLiveSessionStart start) = 0;
    // The task that cancels or completes a left-behind live session.
    virtual void close_live_session(LiveSessionClose close) = 0;
    // `boss_upload_task`.
    virtual void spawn_boss_upload(BossUpload upload) = 0;
    // The upload of a finished raid or dungeon encounter, which waits for
    // the session's live id when it is not known yet.
    virtual void deferred_encounter_dispatch_task(EncounterDispatch dispatch) = 0;
};

// Recording seals and notices to the player.
class CaptureNoticeHooks {
public:
    virtual ~CaptureNoticeHooks() = default;

    // Hands a seal to the capture thread without waiting (a full queue
    // records the pull as an incomplete replay). Called under
    // `session_state` (the state machine, the end of a session).
    virtual void enqueue_capture_command(CaptureSeal seal) = 0;

    // Tells the capture thread, without waiting, of the claim the state
    // machine has just stored in the capture arm state: the thread begins
    // its pull (a claim it cannot begin, or that a full queue refuses, ends
    // as an incomplete replay). `binding` is the session's. Called under
    // `session_state`.
    virtual void send_capture_claim(capture::CaptureClaim claim, capture::CaptureSessionBinding binding) = 0;

    // Tells the player once per run which setting keeps live cards off.
    // Called under `session_state`; posts without waiting.
    virtual void notify_live_cards_off(const std::optional<platform::AppHandle>& app_handle, bool live_analysis,
                                       bool analyze_mplus, bool is_dungeon) = 0;
};

// What the watcher asks of the session lifecycle, part by part. Copies share
// the parts.
struct SessionHooks {
    std::shared_ptr<SessionEndHooks> session_end;
    std::shared_ptr<HeldSessionHooks> held;
    std::shared_ptr<ForeverRunHooks> forever;
    std::shared_ptr<LiveSessionHooks> live;
    std::shared_ptr<CaptureNoticeHooks> capture;
};

// Stands in until the session lifecycle is built: logs, once per operation,
// that the operation is not built yet, and changes nothing, except that an
// ended session's state goes back to idle. Every part is filled.
SessionHooks make_unbuilt_session_hooks();

// The same parts, with those that `hooks` leaves empty filled by the stand-in.
SessionHooks with_unbuilt_parts(SessionHooks hooks);

}  // namespace brindlex::watcher
