// The session safety net: some time after the game exits it ends a session
// the game-exit drain left open, then asks the service to close every live
// session of the player that is still open there. It stays out of the way
// while the game runs again or while a session is held for a client restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::session {

inline constexpr std::chrono::seconds kSafetyNetLook{30};
inline constexpr std::chrono::seconds kSafetyNetSettle{10};

// The answer of POST /api/live-sessions/close-all: {"data": {"closedCount": n}}.
struct CloseAllResp {
    std::int32_t closed_count = 0;
};

// Reads the answer; "Failed to parse close-all response" wrapping the cause.
Result<CloseAllResp> parse_close_all_response(std::string_view body);

// POST /api/live-sessions/close-all, no body, on the client's 30 s client.
Result<CloseAllResp> close_all_live_sessions(const api::ApiClient& api);

// Ends the watcher's active session (the caller holds the watcher).
using EndActiveSession = std::function<Status(watcher::LogWatcher&)>;

struct SafetyNetEnvironment {
    Clock* clock = &system_clock();
    EndActiveSession end_active_session;
};

// Runs until `stop`.
void session_safety_net(const Shared<watcher::ProcessMonitor>& game_monitor,
                        const Shared<watcher::LogWatcher>& watcher, const Shared<api::ApiClient>& api,
                        const SafetyNetEnvironment& env, std::stop_token stop);

// Ends the active session through the watcher's lifecycle (its normal end:
// stored, uploaded, completed); the caller holds the watcher.
Status end_active_session_now(watcher::LogWatcher& watcher);

}  // namespace brindlex::session
