// A session held across a restart of the game client, and its return.
//
// When the game exits inside the instance of an active session, the session
// lifecycle parks it as the `held_session` of the relog state for 15
// minutes. Line by line the line processor then decides whether the player
// came back to the same instance with the same character (the session is
// resumed as it was) or not (it is completed and uploaded). Evidence comes
// from ZONE_CHANGE, ENCOUNTER_START and CHALLENGE_MODE_START lines; when it
// says "same instance" and the held session knows the player's GUID, the
// decision waits for the GUID to appear, holding the lines back (at most
// 2000 lines or 20 s of log time), then rewinds so they are read again
// under the decided state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sync.hpp"
#include "watcher/follow/line_buffer.hpp"
#include "watcher/follow/watch_context.hpp"
#include "watcher/sessions/pull_tracker.hpp"
#include "watcher/sessions/session_state.hpp"

namespace brindlex::watcher {

// What puts a held session back.
struct HeldSessionContents {
    // The session as it was parked (its live session id and binding included).
    SessionState session;
    // The session's line buffer: header lines, file, writer and line count.
    LineBuffer buffer;
    // A key's pull tracker.
    std::optional<PullTracker> tracker;
    // Absent when the held files were not written.
    std::optional<HeldUpload> held_upload;
};

// Puts a held session back: its buffer (what the buffer held is discarded),
// a key's pull tracker, then the session state.
void restore_held_session_state(HeldSessionContents contents, const Shared<SessionState>& session_state,
                                const Shared<LineBuffer>& mplus_buffer, const Shared<LineBuffer>& raid_buffer,
                                const Shared<PullTracker>& pull_tracker);

// The return decision of one line.
enum class ReturnDecision { None = 0, Back = 1, NotBack = 2 };

// What the line processor does with the line after the return check.
enum class ReturnStep {
    Handle,    // handle it as usual
    HoldBack,  // leave it for now (it is read again once the return is decided)
    EndCall,   // the position was rewound: end this call
};

// The return check of one line, while a session is held (or a probe runs).
ReturnStep check_held_session_return(WatchContext& ctx, const SessionLine& line);

// Acts on a decision: NotBack completes the held session, Back resumes it
// (restored with a new binding; its held files deleted; "session-resumed").
void resume_live_session(WatchContext& ctx, ReturnDecision decision);

}  // namespace brindlex::watcher
