#include "session/lifecycle_hooks.hpp"

#include <utility>

#include "session/encounter_uploads.hpp"
#include "session/key_end.hpp"
#include "session/live_session_completion.hpp"
#include "session/live_session_start.hpp"
#include "session/session_end.hpp"
#include "state/upload_sharing.hpp"

namespace brindlex::session {
namespace {

using namespace watcher;

class LifecycleHooks final : public SessionHooks {
public:
    explicit LifecycleHooks(LifecycleEnvironment env) : env_(env) {}

    void upload_finished_session(FinishedSessionUpload upload) override {
        (void)::brindlex::session::upload_finished_session(env_, enqueue_seal(), std::move(upload));
    }
    void complete_held_session(HeldSessionHandles handles) override {
        unbuilt_->complete_held_session(std::move(handles));
    }
    std::vector<EndedForeverRun> sweep_stale_sessions(ForeverRuns& runs, MonoTime now, bool game_exited) override {
        return unbuilt_->sweep_stale_sessions(runs, now, game_exited);
    }
    void finalize_forever_runs(std::vector<EndedForeverRun> runs,
                               std::optional<std::filesystem::path> pending_upload_dir, bool auto_upload,
                               std::optional<platform::AppHandle> app_handle) override {
        unbuilt_->finalize_forever_runs(std::move(runs), std::move(pending_upload_dir), auto_upload,
                                        std::move(app_handle));
    }
    void abandon_pull_cut_by_relog(Shared<SessionState> session_state, Shared<LineBuffer> encounter_buffer,
                                   Shared<PullTracker> pull_tracker) override {
        unbuilt_->abandon_pull_cut_by_relog(std::move(session_state), std::move(encounter_buffer),
                                            std::move(pull_tracker));
    }
    UploadSharing upload_sharing_from_settings(const std::optional<Shared<app::SettingsStore>>& settings) override {
        const app::UploadSharing read = settings && *settings ? app::upload_sharing_from_settings(*settings)
                                                              : app::UploadSharing::private_default();
        return UploadSharing{read.guild_ids, read.visibility, read.auto_upload, read.is_public};
    }
    void start_raid_session_task(RaidSessionStart start) override {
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
            switch (start.opening) {
                case KeyOpening::FromIdle: return start_mplus_session_task(env, std::move(start));
                case KeyOpening::NewKey: return start_new_key_session_task(env, std::move(start));
                case KeyOpening::FromDungeon: return raid_to_mplus_session_task(env, std::move(start));
            }
        });
    }
    void close_live_session(LiveSessionClose close) override {
        spawn([close = std::move(close)] { run_live_session_close(close); });
    }
    void spawn_boss_upload(BossUpload upload) override {
        spawn([env = env_, job = boss_upload_job(std::move(upload))]() mutable {
            boss_upload_task(env, std::move(job));
        });
    }
    PendingKeyRecordHandle store_final_mplus_log(const std::optional<std::filesystem::path>& pending_upload_dir,
                                                 const FinalKeyLog& log) override {
        return ::brindlex::session::store_final_mplus_log(env_, pending_upload_dir, log);
    }
    std::shared_future<void> spawn_final_mplus_upload(FinalKeyUpload upload) override {
        return ::brindlex::session::spawn_final_mplus_upload(env_, std::move(upload));
    }
    void deferred_encounter_dispatch_task(EncounterDispatch dispatch) override {
        spawn([env = env_, job = encounter_upload_job(std::move(dispatch))]() mutable {
            ::brindlex::session::deferred_encounter_dispatch_task(env, std::move(job));
        });
    }
    void enqueue_capture_command(CaptureSeal seal) override { unbuilt_->enqueue_capture_command(std::move(seal)); }
    void notify_live_cards_off(const std::optional<platform::AppHandle>& app_handle, bool live_analysis,
                               bool analyze_mplus, bool is_dungeon) override {
        if (env_.notify_live_cards_off) {
            env_.notify_live_cards_off(app_handle, live_analysis, analyze_mplus, is_dungeon);
            return;
        }
        unbuilt_->notify_live_cards_off(app_handle, live_analysis, analyze_mplus, is_dungeon);
    }

private:
    // Seals go through this object's own operation.
    EnqueueSeal enqueue_seal() {
        return [this](CaptureSeal seal) { enqueue_capture_command(std::move(seal)); };
    }
    void spawn(Task task) const { env_.runtime->spawn(std::move(task)); }

    LifecycleEnvironment env_;
    std::shared_ptr<SessionHooks> unbuilt_ = make_unbuilt_session_hooks();
};

}  // namespace

std::shared_ptr<SessionHooks> make_lifecycle_hooks(LifecycleEnvironment env) {
    return std::make_shared<LifecycleHooks>(env);
}

}  // namespace brindlex::session
