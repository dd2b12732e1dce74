#include "session/lifecycle_hooks.hpp"

#include <utility>

#include "capture/capture_seal.hpp"
#include "capture/capture_thread.hpp"
#include "platform/paths.hpp"
#include "session/encounter_uploads.hpp"
#include "session/forever_uploads.hpp"
#include "session/held_sessions.hpp"
#include "session/key_end.hpp"
#include "session/live_session_completion.hpp"
#include "session/live_session_start.hpp"
#include "session/session_end.hpp"
#include "state/upload_sharing.hpp"

namespace brindlex::session {
namespace {

using namespace watcher;

// Recording seals go to the capture notices.
EnqueueSeal seal_through(const std::shared_ptr<CaptureNoticeHooks>& capture) {
    // The hook is captured by value, so a seal function that was copied into a longer-lived place
    // still keeps its target alive.
    return [capture](CaptureSeal seal) { capture->enqueue_capture_command(std::move(seal)); };
}

// The end of sessions and keys.
class LifecycleSessionEnd final : public SessionEndHooks {
public:
    // The seal function is built from the hook passed in, so that hook must already be the one
    // that reaches the capture thread.
    LifecycleSessionEnd(LifecycleEnvironment env, std::shared_ptr<CaptureNoticeHooks> capture)
        : env_(std::move(env)), seal_(seal_through(capture)) {}

    void upload_finished_session(FinishedSessionUpload upload) override {
        (void)::brindlex::session::upload_finished_session(env_, seal_, std::move(upload));
    }
    app::UploadSharing upload_sharing_from_settings(
        const std::optional<Shared<app::SettingsStore>>& settings) override {
        // A missing optional and a null store are folded into one case: both arrive as a null
        // pointer.
        return app::upload_sharing_from_settings(settings.value_or(nullptr));
    }
    PendingKeyRecordHandle store_final_mplus_log(const std::optional<std::filesystem::path>& pending_upload_dir,
                                                 const FinalKeyLog& log) override {
        return ::brindlex::session::store_final_mplus_log(env_, pending_upload_dir, log);
    }
    std::shared_future<void> spawn_final_mplus_upload(FinalKeyUpload upload) override {
        return ::brindlex::session::spawn_final_mplus_upload(env_, std::move(upload));
    }

private:
    LifecycleEnvironment env_;
    EnqueueSeal seal_;
};

// Sessions held for a restart of the game client, and relogs.
class LifecycleHeldSessions final : public HeldSessionHooks {
public:
    LifecycleHeldSessions(LifecycleEnvironment env, std::shared_ptr<CaptureNoticeHooks> capture)
        : env_(std::move(env)), seal_(seal_through(capture)) {}

    // The result is dropped: false only says that a session was active or nothing was held, and
    // then nothing has changed.
    void complete_held_session(HeldSessionHandles handles) override {
        (void)::brindlex::session::complete_held_session(env_, seal_, handles);
    }
    void abandon_pull_cut_by_relog(Shared<SessionState> session_state, Shared<LineBuffer> encounter_buffer,
                                   Shared<PullTracker> pull_tracker) override {
        ::brindlex::session::abandon_pull_cut_by_relog(env_, seal_, session_state, encounter_buffer, pull_tracker);
    }
    void delete_held_session_files(const HeldUpload& held) override {
        ::brindlex::session::delete_held_session_files(held);
    }
    // The result has to reach the caller, who must end the session itself when parking is refused.
    bool park_held_session(HeldSessionHandles handles, const app::UploadSharing& sharing) override {
        return ::brindlex::session::park_held_session(env_, seal_, handles, sharing);
    }
    Status end_active_session(HeldSessionHandles handles) override {
        return ::brindlex::session::end_active_session(env_, seal_, handles);
    }

private:
    LifecycleEnvironment env_;
    EnqueueSeal seal_;
};

// WoW Forever runs: the sweep, the run queue and the progress record.
class LifecycleForeverRuns final : public ForeverRunHooks {
public:
    explicit LifecycleForeverRuns(LifecycleEnvironment env) : env_(std::move(env)) {}

    std::vector<EndedForeverRun> sweep_stale_sessions(ForeverRuns& runs, MonoTime now, bool game_exited) override {
        return sweep_forever_runs(runs, now, game_exited);
    }
    void finalize_forever_runs(std::vector<EndedForeverRun> runs, std::optional<std::filesystem::path> folder,
                               bool auto_upload, std::optional<platform::AppHandle> app_handle) override {
        ::brindlex::session::finalize_forever_runs(env_, std::move(runs), folder, auto_upload, app_handle);
    }
    std::uint64_t forever_resume_point(const std::filesystem::path& folder,
                                       const std::filesystem::path& log_path) override {
        // The progress record is loaded from `folder` on each call, so the answer follows what was
        // last written there and not a copy held in memory.
        return sliced_through_for(load_forever_progress(folder), log_path);
    }

private:
    LifecycleEnvironment env_;
};

// Live sessions and the uploads of encounters and boss pulls: each spawns its task.
class LifecycleLiveSessions final : public LiveSessionHooks {
public:
    explicit LifecycleLiveSessions(LifecycleEnvironment env) : env_(std::move(env)) {}

    void start_raid_session_task(RaidSessionStart start) override {
        // The task gets its own environment and start data because it can run after this call, and
        // even this object, has gone.
        spawn([env = env_, start = std::move(start)]() mutable {
            ::brindlex::session::start_raid_session_task(env, std::move(start));
        });
    }
    void deferred_session_start_task(RaidSessionStart start) override {
        spawn([env = env_, start = std::move(start)]() mutable {
            ::brindlex::session::deferred_session_start_task(env, std::move(start));
        });
    }
    void start_key_live_session(KeyLiveSessionStart start) override {
        spawn([env = env_, start = std::move(start)]() mutable {
            // The opening is read before `start` is moved into the chosen task. There is no
            // default, so an opening added to the enum without a case here starts no session,
            // though compilers can warn about it.
            switch (start.opening) {
                case KeyOpening::FromIdle: return start_mplus_session_task(env, std::move(start));
                case KeyOpening::NewKey: return start_new_key_session_task(env, std::move(start));
                case KeyOpening::FromDungeon: return raid_to_mplus_session_task(env, std::move(start));
                case KeyOpening::MidKey: return mid_key_session_task(env, std::move(start));
            }
        });
    }
    void close_live_session(LiveSessionClose close) override {
        // The stop token is taken when the task is spawned and handed to the close, so that the
        // runtime's stop can reach it.
        spawn([close = std::move(close), stop = env_.runtime->stop_token()] { run_live_session_close(close, stop); });
    }
    void spawn_boss_upload(BossUpload upload) override {
        // The job is built in the capture list, on the calling thread, before the task exists;
        // only the upload itself runs later. The encounter dispatch below does the same.
        spawn([env = env_, job = boss_upload_job(std::move(upload))]() mutable {
            boss_upload_task(env, std::move(job));
        });
    }
    void deferred_encounter_dispatch_task(EncounterDispatch dispatch) override {
        spawn([env = env_, job = encounter_upload_job(std::move(dispatch))]() mutable {
            ::brindlex::session::deferred_encounter_dispatch_task(env, std::move(job));
        });
    }

private:
    // Const works here because the runtime is reached through a pointer; the tasks belong to it
    // and not to this object.
    void spawn(Task task) const { env_.runtime->spawn(std::move(task)); }

    LifecycleEnvironment env_;
};

// Recording seals go to the capture thread; the notice that keeps live
// cards off is post-pull coaching's, through its link.
class LifecycleCaptureNotices final : public CaptureNoticeHooks {
public:
    // `unbuilt` is the hook that this object replaces. It is kept because the live-cards notice
    // still falls back to it.
    LifecycleCaptureNotices(LifecycleEnvironment env, std::shared_ptr<CaptureNoticeHooks> unbuilt)
        : env_(std::move(env)), unbuilt_(std::move(unbuilt)) {}

    void enqueue_capture_command(CaptureSeal seal) override {
        ::brindlex::session::enqueue_capture_command(std::move(seal));
    }
    void send_capture_claim(capture::CaptureClaim claim, capture::CaptureSessionBinding binding) override {
        ::brindlex::session::send_capture_claim(std::move(claim), std::move(binding));
    }
    void notify_live_cards_off(const std::optional<platform::AppHandle>& app_handle, bool live_analysis,
                               bool analyze_mplus, bool is_dungeon) override {
        // The link is optional. When it is set, it alone gets the notice, so the player is not
        // told twice.
        if (env_.notify_live_cards_off) {
            env_.notify_live_cards_off(app_handle, live_analysis, analyze_mplus, is_dungeon);
            return;
        }
        unbuilt_->notify_live_cards_off(app_handle, live_analysis, analyze_mplus, is_dungeon);
    }

private:
    LifecycleEnvironment env_;
    std::shared_ptr<CaptureNoticeHooks> unbuilt_;
};

}  // namespace

void enqueue_capture_command(watcher::CaptureSeal seal) {
    // Only a Run clip maps to the run scope; any other kind is sealed as a pull.
    capture::CaptureCommand command = capture::SealCommand{
        std::move(seal.recording_id),
        std::move(seal.lines),
        std::move(seal.capture_session),
        seal.end_ms,
        seal.start_ms,
        seal.kind == watcher::ClipKind::Run ? capture::ClipScope::Run : capture::ClipScope::Pull,
    };
    // Counted before the send: the capture thread may take the seal at once, and counting
    // afterwards would leave a moment in which a queued seal is not seen as in flight.
    capture::seals_in_flight().fetch_add(1);
    if (capture::try_send_capture_command(command)) return;
    // A refused seal will not be handled by the capture thread, so its count is taken back here;
    // otherwise the number would stay one too high for good.
    capture::seals_in_flight().fetch_sub(1);
    // A refused command still holds its contents, which is why the id and lines are read back from
    // it and not from `seal`, whose members were moved out above.
    const auto& refused = std::get<capture::SealCommand>(command);
    capture::record_incomplete_pull(platform::recordings_dir(), refused.recording_id, refused.lines,
                                    "the local capture command queue was full");
}

void send_capture_claim(capture::CaptureClaim claim, capture::CaptureSessionBinding binding) {
    // Both are copied first because the claim is moved into the command, and the refusal below
    // still needs them to give the recording up by name.
    const std::string recording_id = claim.recording_id;
    const std::string label = claim.encounter_label;
    capture::CaptureCommand command = capture::ClaimCommand{std::make_unique<capture::CaptureClaim>(std::move(claim)),
                                                            false, std::move(binding)};
    if (capture::try_send_capture_command(command)) return;
    capture::abandon_capture_claim(recording_id, label, "the local capture command queue was full");
}

SessionHooks make_lifecycle_hooks(LifecycleEnvironment env) {
    // The notices the lifecycle does not give itself stay the watcher's stand-ins.
    SessionHooks hooks = make_unbuilt_session_hooks();
    hooks.capture = std::make_shared<LifecycleCaptureNotices>(env, hooks.capture);
    hooks.session_end = std::make_shared<LifecycleSessionEnd>(env, hooks.capture);
    hooks.held = std::make_shared<LifecycleHeldSessions>(env, hooks.capture);
    hooks.forever = std::make_shared<LifecycleForeverRuns>(env);
    hooks.live = std::make_shared<LifecycleLiveSessions>(env);
    return hooks;
}

}  // namespace brindlex::session
