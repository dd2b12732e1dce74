#include "watcher/sessions/session_hooks.hpp"

#include <atomic>
#include <future>
#include <string_view>

#include "core/log.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

class UnbuiltSessionHooks final : public SessionEndHooks,
                                  public HeldSessionHooks,
                                  public ForeverRunHooks,
                                  public LiveSessionHooks,
                                  public CaptureNoticeHooks {
public:
    // The session is not uploaded, but the state goes back to idle as the
    // state machine expects of a session end.
    void upload_finished_session(FinishedSessionUpload upload) override {
        not_built(upload_, "upload_finished_session");
        *upload.session_state->lock() = session::Idle{};
        // No start task runs behind these hooks to clear the flag, so it is cleared here.
        upload.session_start_in_flight->store(false);
    }
    // Held-session operations not overridden here keep their base defaults: parking answers false
    // and ending the active session returns an error.
    void complete_held_session(HeldSessionHandles) override { not_built(complete_, "complete_held_session"); }
    // Takes no run out of the tracker, even when the game has exited, and gives no warning.
    std::vector<EndedForeverRun> sweep_stale_sessions(ForeverRuns&, MonoTime, bool) override { return {}; }
    void finalize_forever_runs(std::vector<EndedForeverRun>, std::optional<std::filesystem::path>, bool,
                               std::optional<platform::AppHandle>) override {
        not_built(finalize_, "finalize_forever_runs");
    }
    void abandon_pull_cut_by_relog(Shared<SessionState>, Shared<LineBuffer>, Shared<PullTracker>) override {
        not_built(abandon_, "abandon_pull_cut_by_relog");
    }
    // Ignores the settings passed in and so takes no lock on them.
    app::UploadSharing upload_sharing_from_settings(const std::optional<Shared<app::SettingsStore>>&) override {
        return app::UploadSharing::private_default();
    }
    void start_raid_session_task(RaidSessionStart) override { not_built(raid_start_, "start_raid_session_task"); }
    void deferred_session_start_task(RaidSessionStart) override {
        not_built(deferred_start_, "deferred_session_start_task");
    }
    void start_key_live_session(KeyLiveSessionStart start) override {
        not_built(key_start_, "the live-session start of a key");
        // Marked at once because no task is spawned that could do it later; no live id is set
        // here.
        start.binding.mark_resolved();
    }
    void close_live_session(LiveSessionClose) override { not_built(close_, "closing a live session"); }
    void spawn_boss_upload(BossUpload) override { not_built(boss_, "boss_upload_task"); }
    PendingKeyRecordHandle store_final_mplus_log(const std::optional<std::filesystem::path>&,
                                                 const FinalKeyLog&) override {
        not_built(store_, "store_final_mplus_log");
        // Null is the answer the interface defines for a log that could not be stored.
        return nullptr;
    }
    std::shared_future<void> spawn_final_mplus_upload(FinalKeyUpload) override {
        not_built(final_, "final_mplus_upload_task");
        std::promise<void> done;
        // Without this, destroying the local promise would leave a broken-promise error in the
        // future. With it, a wait returns at once and get() does not throw.
        done.set_value();
        return done.get_future().share();
    }
    void deferred_encounter_dispatch_task(EncounterDispatch) override {
        not_built(dispatch_, "deferred_encounter_dispatch_task");
    }
    void enqueue_capture_command(CaptureSeal) override { not_built(seal_, "enqueue_capture_command"); }
    void send_capture_claim(capture::CaptureClaim, capture::CaptureSessionBinding) override {
        not_built(claim_, "send_capture_claim");
    }
    void notify_live_cards_off(const std::optional<platform::AppHandle>&, bool, bool, bool) override {
        not_built(cards_off_, "notify_live_cards_off");
    }

private:
    // The exchange sets the flag and returns its old value in one atomic step. The first call gets
    // false and logs; later or concurrent calls get true and skip.
    static void not_built(std::atomic<bool>& said, std::string_view operation) {
        if (!said.exchange(true)) BRX_WARN(kTarget, "{} is not built yet; nothing was done", operation);
    }
    std::atomic<bool> upload_{false};
    std::atomic<bool> complete_{false};
    std::atomic<bool> finalize_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<bool> raid_start_{false};
    std::atomic<bool> deferred_start_{false};
    std::atomic<bool> key_start_{false};
    std::atomic<bool> close_{false};
    std::atomic<bool> boss_{false};
    std::atomic<bool> store_{false};
    std::atomic<bool> final_{false};
    std::atomic<bool> dispatch_{false};
    std::atomic<bool> seal_{false};
    std::atomic<bool> claim_{false};
    std::atomic<bool> cards_off_{false};
};

}  // namespace

SessionHooks make_unbuilt_session_hooks() {
    const auto unbuilt = std::make_shared<UnbuiltSessionHooks>();
    // The five pointers share ownership of one object, which lives until the last of them is
    // released.
    return SessionHooks{unbuilt, unbuilt, unbuilt, unbuilt, unbuilt};
}

SessionHooks with_unbuilt_parts(SessionHooks hooks) {
    const SessionHooks unbuilt = make_unbuilt_session_hooks();
    if (!hooks.session_end) hooks.session_end = unbuilt.session_end;
    if (!hooks.held) hooks.held = unbuilt.held;
    if (!hooks.forever) hooks.forever = unbuilt.forever;
    if (!hooks.live) hooks.live = unbuilt.live;
    if (!hooks.capture) hooks.capture = unbuilt.capture;
    return hooks;
}

}  // namespace brindlex::watcher
