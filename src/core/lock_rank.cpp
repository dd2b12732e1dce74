/*
 * Names lock ranks for messages and, in debug builds, keeps a per-thread record of the ranked
 * locks held, ending the process when a rule about them is broken. A lock wrapper calls
 * before_acquire ahead of blocking, acquired once it has the lock and released when it lets go.
 * The two waiting checks read the same record. Nothing here takes a lock: the record is
 * thread-local, so each thread sees and changes only its own.
 */
#include "core/lock_rank.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"

namespace brindlex {

std::string_view to_string(LockRank rank) {
    switch (rank) {
        case LockRank::None: return "unranked";
        case LockRank::WatchControl: return "watch_control";
        case LockRank::AuthManager: return "auth_manager";
        case LockRank::AuthData: return "sign-in data";
        case LockRank::Uploader: return "uploader";
        case LockRank::Api: return "api";
        case LockRank::TokenSlot: return "token slot";
        case LockRank::UploadProgressMap: return "the uploader's progress map";
        case LockRank::SettingsStore: return "settings_store";
        case LockRank::Watcher: return "watcher";
        case LockRank::WatchedPath: return "watched_path";
        case LockRank::RelogState: return "relog_state";
        case LockRank::SessionState: return "session_state";
        case LockRank::PullTracker: return "pull_tracker";
        case LockRank::MplusBuffer: return "mplus_buffer";
        case LockRank::EncounterBuffer: return "encounter_buffer";
        case LockRank::RaidBuffer: return "raid_buffer";
        case LockRank::SessionIdText: return "session_id_text";
        case LockRank::WatcherPiece: return "a piece of the watcher";
        case LockRank::UploadsPaused: return "uploads_paused";
        case LockRank::ExactMomentTurnStore: return "the exact-moment turn store";
        case LockRank::CaptureBinding: return "a capture binding";
        case LockRank::CoachFocus: return "coach_focus_lock";
        case LockRank::ReplayLibrary: return "the replay library";
        case LockRank::RecordingIndex: return "the recording index";
        case LockRank::GameMonitor: return "game_monitor";
        case LockRank::PendingUploadManagerSlot: return "pending_upload_manager";
        case LockRank::PendingReplayOpen: return "pending_replay_open";
        case LockRank::PreparedShareProofs: return "prepared_share_proofs";
        case LockRank::PreparedExactMomentTurns: return "prepared_exact_moment_turns";
        case LockRank::ForeverProgress: return "forever_progress_lock";
        case LockRank::PendingManifest: return "manifest_lock";
        case LockRank::CaptureHelperSlot: return "capture_helper_slot";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new rank has no name here.
    return "unknown";
}

#ifndef NDEBUG
namespace lock_rank {
namespace {

// The ranked locks this thread holds, in the order taken. Nesting is shallow;
// a deeper stack is itself a sign of trouble.
struct Held {
    std::array<LockRank, 16> ranks{};
    int count = 0;
};
thread_local Held t_held;

// Joins the names in the order taken, for example "settings_store, watcher"; empty when nothing is
// held.
std::string held_text() {
    std::string text;
    for (int i = 0; i < t_held.count; ++i) {
        if (!text.empty()) text += ", ";
        text += to_string(t_held.ranks[static_cast<std::size_t>(i)]);
    }
    return text;
}

}  // namespace

void before_acquire(LockRank rank) {
    if (rank == LockRank::None) return;
    for (int i = 0; i < t_held.count; ++i) {
        const LockRank held = t_held.ranks[static_cast<std::size_t>(i)];
        // Equality counts as a breach too, so taking the same rank twice panics. Holding Watcher
        // (50), a thread may take SessionState (60) but not SettingsStore (40). Each entry is
        // compared, not just the last, because a lock recorded after a try_lock may stand out of
        // order.
        if (held >= rank) {
            log::panic(fmt::format("lock order broken: taking {} while holding {}", to_string(rank), held_text()));
        }
    }
}

void acquired(LockRank rank) {
    if (rank == LockRank::None) return;
    // Without this stop, a seventeenth entry would be written past the end of the array.
    if (t_held.count == static_cast<int>(t_held.ranks.size())) {
        log::panic(fmt::format("too many ranked locks held at once: {}", held_text()));
    }
    t_held.ranks[static_cast<std::size_t>(t_held.count++)] = rank;
}

void released(LockRank rank) {
    if (rank == LockRank::None) return;
    // Guards may end in any order: remove the latest entry of this rank.
    for (int i = t_held.count - 1; i >= 0; --i) {
        if (t_held.ranks[static_cast<std::size_t>(i)] == rank) {
            // Closes the gap and keeps the order of the rest: releasing 50 from 40, 50, 60 leaves
            // 40, 60. Slots at or beyond count are stale and are not read.
            std::copy(t_held.ranks.begin() + i + 1, t_held.ranks.begin() + t_held.count, t_held.ranks.begin() + i);
            --t_held.count;
            return;
        }
    }
}

void check_may_wait_for_main(std::string_view operation) {
    if (t_held.count == 0) return;
    log::panic(fmt::format("waiting for the main thread ({}) while holding {}", operation, held_text()));
}

void check_may_join(std::string_view what, LockRank first_rank_taken) {
    for (int i = 0; i < t_held.count; ++i) {
        // Locks ranked below the awaited thread's first one may stay held: WatchControl (5) passes
        // when that thread starts at Api (10), while Watcher (50) panics.
        if (t_held.ranks[static_cast<std::size_t>(i)] >= first_rank_taken) {
            log::panic(fmt::format("waiting for {} while holding {}", what, held_text()));
        }
    }
}

int held_count() { return t_held.count; }

}  // namespace lock_rank
#endif

}  // namespace brindlex
