/*
 * Polls the game process and cleans up sessions after each exit it notices. One endless loop waits
 * to see the game running, then to see it gone, then lets a short settle time pass. Under the
 * watcher's lock it next decides whether to skip this round or to end a session that is still
 * active. With that lock released, it sends the close-all request and parses the count from the
 * answer. Failures are logged and the loop goes on; a stop during a wait ends it.
 */
#include "session/session_safety_net.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "session/session_end.hpp"

namespace brindlex::session {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

bool game_running(const Shared<watcher::ProcessMonitor>& game_monitor) {
    // The monitor's lock lasts only for this statement, so it is not held while the flag itself is
    // read.
    const Shared<bool> running = game_monitor->lock()->running;
    return running->snapshot();
}

Result<CloseAllResp> read_close_all(std::string_view body) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    BRX_TRY_ASSIGN(Json record, api::service_record_object(data, "CloseAllData", {"closedCount"}));
    JsonObjectReader reader(record);
    CloseAllResp out;
    out.closed_count = reader.required<std::int32_t>("closedCount");
    // Nothing checks the read above before this, so the count must not be returned ahead of it.
    BRX_TRY(reader.finish());
    return out;
}

}  // namespace

Result<CloseAllResp> parse_close_all_response(std::string_view body) {
    auto parsed = read_close_all(body);
    if (!parsed) return unexpected(std::move(parsed).error().context("Failed to parse close-all response"));
    return parsed;
}

Result<CloseAllResp> close_all_live_sessions(const api::ApiClient& api) {
    BRX_TRY_ASSIGN(std::string body,
                   api::call_service(api, *api.clients().default_client,
                                     api::ServiceCall{"POST", api::api_base_url() + "/api/live-sessions/close-all",
                                                      std::nullopt, "Failed to close all sessions",
                                                      "Failed to close sessions"}));
    return parse_close_all_response(body);
}

Status end_active_session_now(watcher::LogWatcher& watcher) {
    return watcher.env.session_hooks.held->end_active_session(watcher.held_session_handles());
}

void session_safety_net(const Shared<watcher::ProcessMonitor>& game_monitor,
                        const Shared<watcher::LogWatcher>& watcher, const Shared<api::ApiClient>& api,
                        const SafetyNetEnvironment& env, std::stop_token stop) {
    Clock& clock = *env.clock;
    for (;;) {
        // Wait until the game has been seen running, then until it exits.
        do {
            if (!clock.sleep_for(stop, kSafetyNetLook)) return;
        } while (!game_running(game_monitor));
        // A restart that falls wholly between two looks goes unnoticed. An exit just after a look
        // is seen almost 30 s later, so with the settle time the cleanup starts roughly 10 to 40 s
        // after the exit.
        do {
            if (!clock.sleep_for(stop, kSafetyNetLook)) return;
        } while (game_running(game_monitor));
        if (!clock.sleep_for(stop, kSafetyNetSettle)) return;
        const bool back = game_running(game_monitor);
        {
            // Held through the checks and the flush, as ending the session requires, and released
            // before the close-all request.
            auto w = watcher->lock();
            const bool held = w->relog_state->lock()->held_session.has_value();
            const bool active = !watcher::is_idle(w->session_state->snapshot());
            if (back || held) {
                BRX_INFO(kTarget, "Session safety net: WoW is back or a session is held - skipping");
                // This also skips close-all, and the next attempt needs another run and exit of
                // the game.
                continue;
            }
            if (active) {
                BRX_INFO(kTarget, "Session safety net: WoW exited but session still active - flushing");
                const Status ended = env.end_active_session ? env.end_active_session(*w) : end_active_session_now(*w);
                if (!ended) {
                    BRX_INFO(kTarget, "Session safety net: flush failed: {}", ended.error().message());
                } else {
                    BRX_INFO(kTarget, "Session safety net: flushed stale session");
                }
            }
        }
        // Copying the client frees its lock before the request goes out.
        const api::ApiClient client = *api->lock();
        auto closed = close_all_live_sessions(client);
        if (!closed) {
            BRX_INFO(kTarget, "Session safety net: close-all failed (non-critical): {}", closed.error().message());
        } else if (closed->closed_count > 0) {
            BRX_INFO(kTarget, "Session safety net: closed {} orphaned backend sessions", closed->closed_count);
        }
    }
}

}  // namespace brindlex::session
