// The live-session start tasks: when the state machine opens a raid,
// dungeon or Mythic+ session, one of these asks the service for a live
// session, binds the session's capture binding to the live id, stores the id
// in the session state and announces "live_session_ready".
//
// The answer may come after the local session changed: every step that
// touches local state first checks, under the session-state lock, that the
// state still holds the same kind of session with the very same binding.
// A stale answer is not stored; its live session is completed on the
// service once the binding's live uploads have ended.
//
// Lock order: `api` (held for the whole start request, so start requests
// never overlap), then the session state; a binding's state only for short
// reads and writes inside either.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "api/api_client.hpp"
#include "api/live_sessions.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "session/lifecycle_hooks.hpp"
#include "watcher/follow/line_buffer.hpp"
#include "watcher/sessions/session_state.hpp"

namespace brindlex::session {

// Emits "live_session_ready" with the clock's time when there is a handle;
// an emit error is ignored.
void emit_live_session_ready(const std::optional<platform::AppHandle>& app, const Clock& clock,
                             const std::string& live_id, const std::string& zone_name,
                             const std::string& instance_type);

// The start of a key's live session: the live id, nothing when the session
// was stale (before or after the call), or the start's error. A stop of
// `stop` ends the request, and the completion of a stale live session is
// then not sent. The live id goes into the note beside `session_buffer`'s
// file when one is given.
Result<std::optional<std::string>> start_mplus_live_session_call(const std::optional<platform::AppHandle>& app,
                                                                 const Clock& clock, const std::string& dungeon_name,
                                                                 const Shared<api::ApiClient>& api,
                                                                 const Shared<watcher::SessionState>& state,
                                                                 const watcher::BindingHandle& binding,
                                                                 std::int32_t zone_id, std::stop_token stop = {},
                                                                 const Shared<watcher::LineBuffer>& session_buffer = {});

struct RaidLiveSession {
    api::LiveSessionResponse response;
    // A copy of the client, taken before the `api` lock was released.
    api::ApiClient client;
};

// The start of a raid or dungeon live session; nothing when the session was
// already stale before the call.
Result<std::optional<RaidLiveSession>> start_raid_live_session_call(const Shared<api::ApiClient>& api,
                                                                    const Shared<watcher::SessionState>& state,
                                                                    const watcher::BindingHandle& binding,
                                                                    const std::string& zone_name,
                                                                    const std::string& instance_type,
                                                                    std::int32_t zone_id, std::stop_token stop = {});

// The four key tasks (the watcher's key openings, and the attach in the
// middle of a key) and the two raid and dungeon tasks. Each runs to its end
// on the calling thread; the hooks spawn them on the runtime, whose stop
// ends their requests and waits.
void start_mplus_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start);
void start_new_key_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start);
void raid_to_mplus_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start);
void mid_key_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start);

void start_raid_session_task(const LifecycleEnvironment& env, watcher::RaidSessionStart start);
void deferred_session_start_task(const LifecycleEnvironment& env, watcher::RaidSessionStart start);

// A readable dump of a session state for log lines.
std::string describe_session_state(const watcher::SessionState& state);

}  // namespace brindlex::session
