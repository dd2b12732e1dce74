// What the watcher asks of the session lifecycle. The session library lies
// above the watcher, so the watcher declares the operations it calls here
// and start-up hands it an implementation; tests use a recording fake.
//
// Every operation is synchronous blocking work, called with no lock of the
// watcher's pieces held (the watcher lock itself may be held: a stop flushes
// the open session while its caller holds it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "capture/capture_client.hpp"
#include "capture/inflight_upload.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/settings.hpp"
#include "watcher/forever_runs.hpp"
#include "watcher/watcher_pieces.hpp"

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
};

// The upload sharing choice of the settings (private and no guilds by default).
struct UploadSharing {
    std::vector<std::string> shared_guild_ids;
    std::string visibility = "private";
    bool auto_upload = false;
    bool is_public = false;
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
};

// What completing a live session on the service is given.
struct LiveSessionCompletion {
    Shared<api::ApiClient> api;
    std::string session_id;
    BindingHandle binding;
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

enum class ClipKind : std::uint8_t { Pull = 0, Run = 1 };

// A pull recording to seal: the claim's identity, the pull's lines and its times.
struct CaptureSeal {
    std::string recording_id;
    capture::PullIdentity pull_identity;
    std::int64_t end_ms = 0;
    std::vector<std::string> lines;
    std::int64_t start_ms = 0;
    ClipKind kind = ClipKind::Pull;
};

class SessionHooks {
public:
    virtual ~SessionHooks() = default;

    // Seals, slices and stores the ended session's buffer, puts the session
    // state back to idle and starts its final upload.
    virtual void upload_finished_session(FinishedSessionUpload upload) = 0;

    // While the state is idle and a session is held: ends and uploads the
    // held session. Otherwise nothing.
    virtual void complete_held_session(HeldSessionHandles handles) = 0;

    // Takes out the WoW Forever runs that went quiet (or all, when the game
    // exited). The caller holds the tracker's lock.
    virtual std::vector<EndedForeverRun> sweep_stale_sessions(ForeverRuns& runs, MonoTime now, bool game_exited) = 0;

    // Slices the ended runs into the pending-upload store and uploads them
    // when auto upload is on.
    virtual void finalize_forever_runs(std::vector<EndedForeverRun> runs,
                                       std::optional<std::filesystem::path> pending_upload_dir, bool auto_upload,
                                       std::optional<platform::AppHandle> app_handle) = 0;

    // When a key's boss pull or a raid's encounter is in progress, drops it
    // (the relog that carried the session over cut it off) and seals a
    // pending capture claim with the encounter buffer's lines.
    virtual void abandon_pull_cut_by_relog(Shared<SessionState> session_state, Shared<LineBuffer> encounter_buffer,
                                           Shared<PullTracker> pull_tracker) = 0;

    // The sharing choice of the loaded settings, or the default.
    virtual UploadSharing upload_sharing_from_settings(const std::optional<Shared<app::SettingsStore>>& settings) = 0;

    // The live-session tasks: each spawns its task on the runtime and returns
    // at once.
    virtual void start_raid_session_task(RaidSessionStart start) = 0;
    virtual void deferred_session_start_task(RaidSessionStart start) = 0;
    // The live session of a key that raid content ended.
    virtual void complete_abandoned_mplus_task(LiveSessionCompletion completion) = 0;

    // Spawns the upload of a finished raid or dungeon encounter, which waits
    // for the session's live id when it is not known yet.
    virtual void deferred_encounter_dispatch_task(EncounterDispatch dispatch) = 0;

    // Hands a seal to the capture thread without waiting (a full queue
    // records the pull as an incomplete replay).
    virtual void enqueue_capture_command(CaptureSeal seal) = 0;

    // Tells the player once per run which setting keeps live cards off.
    virtual void notify_live_cards_off(const std::optional<platform::AppHandle>& app_handle, bool live_analysis,
                                       bool analyze_mplus, bool is_dungeon) = 0;
};

// Stands in until the session lifecycle is built: logs, once per operation,
// that the operation is not built yet, and changes nothing, except that an
// ended session's state goes back to idle.
std::shared_ptr<SessionHooks> make_unbuilt_session_hooks();

}  // namespace brindlex::watcher
