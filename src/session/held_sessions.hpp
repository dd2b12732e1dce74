// Sessions held across a restart of the game client, and ending the active
// session on request.
//
// When the game exits while the player is still inside the instance of an
// active session with a live session (a crash, a relog), the session is
// parked instead of ended: taken out of the watcher, kept in the relog
// state for 15 minutes, and, when the upload gates allow, its log is
// written to a held file pair in the pending-upload store ("held/{id}.gz",
// then "held/{id}.json") so that it survives this program stopping (the
// retry task takes held files in at the next start). The line processor
// resumes it when the player comes back; otherwise it is completed: put
// back, ended and uploaded as usual, its held files deleted.
#pragma once

#include "core/result.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/session_end.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/sessions/held_session.hpp"

namespace brindlex::session {

inline constexpr std::int32_t kHeldGraceMinutes = 15;

// Parks the active session when it has a live session id and the last zone
// change (when one is known) is its instance; false otherwise (the caller
// then ends it) or when a session is already held. `sharing` is the choice
// the caller read before it locked the watcher.
bool park_held_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                       const watcher::HeldSessionHandles& handles, const app::UploadSharing& sharing);

// Drops the encounter (or a key's boss pull and its open pulls) that the
// game's exit cut off, sealing a pending recording with the encounter
// buffer's lines.
void abandon_pull_cut_by_relog(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                               const Shared<watcher::SessionState>& session_state,
                               const Shared<watcher::LineBuffer>& encounter_buffer,
                               const Shared<watcher::PullTracker>& pull_tracker);

// While the watcher is idle and a session is held: puts it back, ends and
// uploads it. Its held files become its store entry (or go, when the upload
// gates keep the log out of the store) on the end's task, so the log is in
// the held files or in the store at every moment. False (the held session
// kept) when a session is active or nothing is held.
bool complete_held_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                           const watcher::HeldSessionHandles& handles);

// Removes the held record's ".gz" (first) and ".json"; errors are ignored.
void delete_held_session_files(const watcher::HeldUpload& held);

// Ends the active session, or completes the held one; the error is "No
// active session to end".
Status end_active_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                          const watcher::HeldSessionHandles& handles);

}  // namespace brindlex::session
