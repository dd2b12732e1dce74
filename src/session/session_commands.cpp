/*
 * Ends, restarts or flushes the watcher's active session, on command or when the game exits. The
 * two command handlers unwrap their context and pass the shared watcher to the public functions,
 * whose status becomes a JSON null or a command error. Session work runs under the watcher lock,
 * and the inner locks for state, buffer and runs are taken inside it. The exit path waits and
 * reads the settings without that lock.
 */
#include "session/session_commands.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::session {
namespace {

constexpr std::string_view kAppTarget = "brindlex_lib";
constexpr std::string_view kWatcherTarget = "brindlex_lib::log_watcher";
constexpr std::chrono::seconds kDrainWait{3};

app::CommandResult answer(const Status& done) {
    if (!done) return app::command_error(done.error());
    return Json(nullptr);
}

app::CommandResult end_session_command(app::CommandContext& ctx) {
    return answer(end_session(ctx.app_state().watcher));
}

app::CommandResult start_new_session_command(app::CommandContext& ctx) {
    auto key = ctx.arg<std::string>("sessionKey");
    if (!key) return unexpected(std::move(key).error());
    return answer(start_new_session(ctx.app_state().watcher, *key));
}

// The sharing choice of the settings the watcher is linked to. The settings
// come before the watcher in the lock order: the link is copied under the
// watcher lock, which is released before the settings are read.
app::UploadSharing read_sharing(const Shared<watcher::LogWatcher>& watcher) {
    std::optional<Shared<app::SettingsStore>> settings;
    // Copying the shared pointer keeps the hooks alive for the call made after the lock is
    // released.
    std::shared_ptr<watcher::SessionEndHooks> session_end;
    {
        auto w = watcher->lock();
        settings = w->settings_store;
        session_end = w->env.session_hooks.session_end;
    }
    return session_end->upload_sharing_from_settings(settings);
}

}  // namespace

void register_session_commands(app::CommandTable& table) {
    table.set_handler("end_session", end_session_command);
    table.set_handler("start_new_session", start_new_session_command);
}

Status end_session(const Shared<watcher::LogWatcher>& watcher) {
    BRX_INFO(kAppTarget, "Ending session manually");
    auto w = watcher->lock();
    return w->env.session_hooks.held->end_active_session(w->held_session_handles());
}

Status start_new_session(const Shared<watcher::LogWatcher>& watcher, const std::string& session_key) {
    BRX_INFO(kAppTarget, "Starting a new session in place of the continued one");
    auto w = watcher->lock();
    // The caller's key must match the session shown now, so a request made for an earlier session
    // cannot end the one that replaced it.
    const std::optional<std::string> shown = w->session_id_text->snapshot();
    if (!shown || *shown != session_key) return fail("That session is no longer the current one");
    // This is a copy, and `old` points into it. The zone fields therefore stay readable after the
    // session itself has been ended below.
    const watcher::SessionState state = w->session_state->snapshot();
    const auto* old = std::get_if<watcher::session::Raid>(&state);
    if (old == nullptr) return fail("Only a raid or dungeon session can start over");

    // The old session has to end first, as the new one is only stored over an idle state. If
    // ending fails, nothing new has been created.
    if (auto ended = w->env.session_hooks.held->end_active_session(w->held_session_handles()); !ended) return ended;

    const watcher::BindingHandle binding;
    {
        // The state lock is held from the idle check until the new session is stored, so no other
        // holder of it can start one in between. If the check fails, the old session has already
        // ended.
        auto now = w->session_state->lock();
        if (!watcher::is_idle(*now)) return fail("A new session already started");
        watcher::create_buffer_file(*w->raid_buffer->lock(), "raid", watcher::SessionLogNote{});
        watcher::session::Raid fresh;
        // The same binding supplies the session id text below, so the key shown is that of this
        // new session.
        fresh.capture_session = binding;
        fresh.zone_name = old->zone_name;
        fresh.zone_id = old->zone_id;
        fresh.difficulty_id = old->difficulty_id;
        fresh.is_dungeon = old->is_dungeon;
        if (old->zone_id > 0) fresh.instance_identity.zone_change_id = old->zone_id;
        *now = std::move(fresh);
        watcher::keep_session_log_note(*now, w->mplus_buffer, w->raid_buffer);
        watcher::store_session_text(w->session_id_text, *binding.client_session_id);
    }
    BRX_INFO(kWatcherTarget, "Started a new {} session at the player's request", old->zone_name);
    app::emit_activity_log(w->app_handle, app::ActivityLogEntry::info(fmt::format("New session: {}", old->zone_name)));
    return ok();
}

void drain_and_flush_on_game_exit(const platform::AppHandle& app, const Shared<watcher::LogWatcher>& watcher) {
    Clock* clock = nullptr;
    Runtime* runtime = nullptr;
    {
        auto w = watcher->lock();
        clock = w->env.clock;
        runtime = w->env.runtime;
    }
    // An interrupted wait returns here, with nothing flushed and no "wow-stopped" event sent.
    if (!clock->sleep_for(runtime->stop_token(), kDrainWait)) return;
    BRX_INFO(kAppTarget, "Draining complete - flushing active session");
    // Read before the watcher is locked again, because read_sharing takes that lock itself and the
    // settings come first in the lock order.
    const app::UploadSharing sharing = read_sharing(watcher);
    {
        auto w = watcher->lock();
        const watcher::SessionHooks& hooks = w->env.session_hooks;
        // Parking is tried first, and the session is ended only if it was not parked. A failed end
        // is just logged, so the sweep below still runs.
        if (hooks.held->park_held_session(w->held_session_handles(), sharing)) {
            BRX_INFO(kAppTarget, "Held the active session for a client restart");
        } else if (auto ended = hooks.held->end_active_session(w->held_session_handles()); !ended) {
            BRX_INFO(kAppTarget, "No active session to flush on WoW exit: {}", ended.error().message());
        } else {
            BRX_INFO(kAppTarget, "Flushed active session on WoW exit");
        }
        // The ended runs are collected in a local list so that the runs lock is released before
        // they are finalized.
        std::vector<watcher::EndedForeverRun> ended;
        {
            auto runs = w->forever_runs->lock();
            ended = hooks.forever->sweep_stale_sessions(*runs, clock->mono(), true);
        }
        if (!ended.empty()) {
            const std::optional<std::filesystem::path> folder = w->pending_upload_dir->snapshot();
            hooks.forever->finalize_forever_runs(std::move(ended), folder, sharing.auto_upload, app);
        }
    }
    if (app) (void)app->emit("wow-stopped", Json(nullptr));
}

}  // namespace brindlex::session
