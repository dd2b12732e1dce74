// Lock ranks: the documented lock orders, checked at run time in debug
// builds.
//
// Every separately locked piece of the shared state carries a rank. A thread
// may take a ranked lock only while every ranked lock it already holds has a
// lower rank, so a breach of the order (the seed of a deadlock) ends the
// process the first time it is taken, in any test, instead of hanging one
// run in a thousand. Locks without a rank are not checked.
//
// The second rule: no ranked lock is held while waiting for the main thread.
// The main thread takes `settings_store` and `watcher` with a blocking wait
// (tray and window callbacks), so a task that holds one of them and waits for
// a window operation would deadlock. The shells call
// `check_may_wait_for_main` before every such wait.
//
// The third rule: no thread waits for another thread (a join, or a wait for
// a task's end) while it holds a lock that the other thread may take, or
// that a holder of such a lock may wait for: it may hold only locks that
// rank before every lock the other thread takes. Callers name the lowest
// rank the awaited thread takes (`check_may_join`).
//
// Release builds (NDEBUG) compile the checks out.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlex {

// Take locks in increasing rank. Equal ranks are never held together.
enum class LockRank : std::uint8_t {
    None = 0,
    // Serialises the starts and stops of the watcher. It is taken before any
    // other lock and held while a stop waits for the watch's threads, which
    // never take it.
    WatchControl = 5,
    // Sign-in: a call may hold the service client (or the uploader) over
    // a whole request and take the manager for its one refresh after an
    // HTTP 401, so those two come first; the sign-in paths release the
    // manager before they hand a token to either. The manager before its
    // inner sign-in data; the token slots last.
    Api = 10,
    Uploader = 11,
    AuthManager = 12,
    AuthData = 14,
    TokenSlot = 30,
    // The uploader's progress map: after the uploader, never with its token slot.
    UploadProgressMap = 31,
    // Settings, then the watcher, then any piece of the watcher; within the
    // line processor the session state before the buffers and other pieces.
    SettingsStore = 40,
    Watcher = 50,
    // The watched path is held while the new-file task reseeds the others.
    WatchedPath = 55,
    // The relog state holds the session held for a client restart: taken
    // before the session state when a session is parked, resumed or
    // completed; never held across a call into the session lifecycle.
    RelogState = 58,
    SessionState = 60,
    // The pieces that may be taken while another is held, in that order: the
    // pull tracker before the key's buffer (seeding a key), the buffers in
    // the order mplus, encounter, raid, and the session state before the
    // session's text id.
    PullTracker = 62,
    MplusBuffer = 63,
    EncounterBuffer = 64,
    RaidBuffer = 65,
    SessionIdText = 66,
    WatcherPiece = 70,
    UploadsPaused = 71,
    // The exact-moment coach's turn store: held across each read-modify-write
    // of its file, whose write drops the file from the recording index.
    ExactMomentTurnStore = 74,
    // A session's capture binding state: short reads and writes, and two
    // holds across library work: a seal stores its record and a binding
    // completes its recordings' identity under it, taking the replay
    // library lock (and the recording index) under it, never the focus lock.
    CaptureBinding = 75,
    // Tonight's focus: its lock (guards no data) is held across every
    // read-modify-write of the focus file and across the library's
    // retention, cleanup and deletion, which take the library lock under it.
    CoachFocus = 76,
    // The replay library: its lock (guards no data) is held across whole
    // read-modify-writes of the library's files, and the cache of parsed
    // library files is taken under it for single lookups and removals.
    ReplayLibrary = 77,
    RecordingIndex = 78,
    // Pieces that are never held together with another one.
    GameMonitor = 80,
    PendingUploadManagerSlot = 90,
    PendingReplayOpen = 91,
    // The prepared share proofs: pruned, filled and looked up, nothing else.
    PreparedShareProofs = 92,
    // The prepared exact-moment turns: pruned, filled and copied, nothing else.
    PreparedExactMomentTurns = 93,
    // The pending-upload store's files: the WoW Forever progress record may
    // be held across manifest changes; nothing is taken under the manifest.
    ForeverProgress = 94,
    PendingManifest = 95,
    // The capture helper slot: held for a whole helper request (up to its
    // deadline) and the helper's stop; nothing ranked is taken under it.
    CaptureHelperSlot = 96,
};

std::string_view to_string(LockRank rank);

namespace lock_rank {

#ifdef NDEBUG
inline constexpr bool kChecked = false;
inline void before_acquire(LockRank) {}
inline void acquired(LockRank) {}
inline void released(LockRank) {}
inline void check_may_wait_for_main(std::string_view) {}
inline void check_may_join(std::string_view, LockRank) {}
inline int held_count() { return 0; }
#else
inline constexpr bool kChecked = true;
// Ends the process (a panic) when `rank` may not be taken now.
void before_acquire(LockRank rank);
// Records that this thread holds `rank` (also after a try_lock).
void acquired(LockRank rank);
void released(LockRank rank);
// Ends the process when this thread holds a ranked lock; `operation` names
// the window, tray or dialog operation that would wait.
void check_may_wait_for_main(std::string_view operation);
// Ends the process when this thread holds a ranked lock of rank
// `first_rank_taken` or later while it waits for `what` (a thread or task
// that may take locks from that rank on).
void check_may_join(std::string_view what, LockRank first_rank_taken);
// How many ranked locks this thread holds.
int held_count();
#endif

}  // namespace lock_rank
}  // namespace brindlex
