// The session state machine: what each accepted line of the watched log does
// to the session state (zones, raid and dungeon sessions, encounters, keys,
// the return of a held session). The line processor calls its one entry
// point once per accepted line, in file order, from the read loop's thread.
#pragma once

#include "watcher/sessions/session_state.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// Handles one line: the held-session return, a repeated key start, raid
// content during a key, the encounter identity check, then the branch of the
// current session state with its buffer writes and events.
LineOutcome handle_session_line(WatchContext& ctx, const SessionLine& line);

}  // namespace brindlex::watcher
