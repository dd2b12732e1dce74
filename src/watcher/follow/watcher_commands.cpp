/*
 * Carries out the page's requests to start, stop and report on the shared watcher. A start and a
 * stop both take the watch control first and hold it through all their steps, so one cannot run in
 * the middle of the other. A start refreshes the clients' token before it attaches to the log; a
 * stop also completes a session that was being held for a relog. Status needs only the watcher's
 * lock and builds its answer from copies of the separately locked pieces.
 */
#include "watcher/follow/watcher_commands.hpp"

#include "api/auth.hpp"
#include "core/log.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/game/auto_start.hpp"
#include "watcher/follow/forever_feed.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr std::chrono::seconds kAuthWait{2};
constexpr std::chrono::milliseconds kAuthRetry{10};

// Absent text becomes null, so the page finds the key either way.
Json json_from_opt_string(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Fractions are cut off, so 61.9 s gives 61. A `then` later than `now` gives 0: watcher_status
// passes both values as arguments, which are evaluated in no fixed order, so activity may be newer
// than the clock reading.
std::int64_t whole_seconds_since(MonoTime then, MonoTime now) {
    return now > then ? std::chrono::duration_cast<std::chrono::seconds>(now - then).count() : 0;
}

}  // namespace

// Without a sign-in manager, a signed-in user or a token, or when the manager stays busy, the
// clients keep the token they have and the start goes on.
void prepare_watch_start(app::AppState& state, Clock& clock) {
    if (!state.auth_manager) return;
    std::optional<std::string> token;
    bool signed_in = false;
    {
        const MonoTime deadline = clock.mono() + kAuthWait;
        for (;;) {
            // try_lock keeps the wait bounded. The sign-in state and the token are read under one
            // lock, so they belong together.
            if (auto auth = state.auth_manager->try_lock()) {
                signed_in = (*auth)->try_snapshot().is_authenticated;
                token = (*auth)->access_token();
                break;
            }
            if (clock.mono() >= deadline) {
                BRX_WARN(kTarget, "Starting the watch without re-checking the account: auth is busy");
                return;
            }
            clock.sleep_for({}, kAuthRetry);
        }
    }
    // The sign-in lock is already released here, and each client is locked for its own statement
    // only, so no two of these locks are held together.
    if (!signed_in || !token) return;
    if (state.api) state.api->lock()->set_token(*token);
    if (state.uploader) state.uploader->lock()->set_token(*token);
}

Result<Mutex<LogWatcher>::Guard> begin_watching(app::AppState& state, const std::string& path) {
    const WatchControlGuard control = lock_watch_control(state.watcher);
    // The watcher is locked for this statement only. Holding it through the token wait would block
    // status requests for up to 2 s.
    Clock* clock = state.watcher->lock()->env.clock;
    prepare_watch_start(state, *clock);
    const AttachSettings settings = read_attach_settings(state.watcher);
    return start_log_watcher(state.watcher, control, path, settings);
}

Json watcher_status(LogWatcher& w) {
    // Each snapshot locks its piece briefly and copies it. The line count is read later from the
    // live buffer, so it may be slightly ahead of the session copy.
    const SessionState session = w.session_state->snapshot();
    const bool advanced = w.advanced_logging->snapshot();
    const bool replaying = w.is_replaying->snapshot();
    const bool paused = w.uploads_paused->snapshot();
    const std::int64_t last_activity_secs = whole_seconds_since(w.last_activity->snapshot(), w.env.clock->mono());

    Json out = Json::object();
    if (const auto* key = std::get_if<session::MythicPlus>(&session)) {
        out["state"] = "mythic_plus";
        out["sessionId"] = json_from_opt_string(key->session_id);
        // A session that has no id yet reports a null sessionId and liveStreaming false.
        out["liveStreaming"] = key->session_id.has_value();
        out["dungeonName"] = key->dungeon_name;
        out["keyLevel"] = key->key_level;
        out["lineCount"] = w.mplus_buffer->lock()->line_count;
    } else if (const auto* raid = std::get_if<session::Raid>(&session)) {
        out["state"] = "raid";
        out["sessionId"] = json_from_opt_string(raid->session_id);
        out["liveStreaming"] = raid->session_id.has_value();
        out["zoneName"] = raid->zone_name;
        out["encounterCount"] = raid->encounter_idx;
        out["inEncounter"] = raid->current_encounter.has_value();
        out["currentEncounter"] = raid->current_encounter ? Json(raid->current_encounter->encounter_name) : Json(nullptr);
        out["lineCount"] = w.raid_buffer->lock()->line_count;
        out["isDungeon"] = raid->is_dungeon;
    } else {
        // An idle watcher reports no lineCount or session details, only the common fields below.
        out["state"] = "idle";
    }
    out["hasAdvancedLogging"] = advanced;
    out["lastActivitySecs"] = last_activity_secs;
    out["isReplaying"] = replaying;
    out["isPaused"] = paused;
    return out;
}

app::CommandResult start_watching_command(app::CommandContext& ctx) {
    auto path = ctx.arg<std::string>("logPath");
    if (!path) return unexpected(std::move(path).error());
    BRX_INFO(kTarget, "Starting log watching: {}", *path);
    if (auto w = begin_watching(ctx.app_state(), *path); !w) return app::command_error(w.error());
    return Json(nullptr);
}

app::CommandResult stop_watching_command(app::CommandContext& ctx) {
    BRX_INFO(kTarget, "Stopping log watching");
    const Shared<LogWatcher>& watcher = ctx.app_state().watcher;
    const WatchControlGuard control = lock_watch_control(watcher);
    forever_live_feed_end();
    stop_log_watcher(watcher, control);
    // Locked only once the stop has returned, then held while the held session is completed.
    auto w = watcher->lock();
    // The relog lock lasts only for this condition, so it is free again when the hook receives
    // handles that include relog_state.
    if (w->relog_state->lock()->held_session.has_value()) {
        w->env.session_hooks.held->complete_held_session(w->held_session_handles());
    }
    return Json(nullptr);
}

app::CommandResult get_watcher_status_command(app::CommandContext& ctx) {
    auto w = ctx.app_state().watcher->lock();
    return watcher_status(*w);
}

void register_watcher_commands(app::CommandTable& table) {
    table.set_handler("start_watching", start_watching_command);
    table.set_handler("stop_watching", stop_watching_command);
    table.set_handler("get_watcher_status", get_watcher_status_command);
    table.set_handler("auto_start_log_watching", auto_start_log_watching_command);
}

}  // namespace brindlex::watcher
