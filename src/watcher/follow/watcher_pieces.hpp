// The separately locked pieces of the combat-log watcher. The poll thread,
// the read loop, the line processor, the watcher's tasks and the session
// lifecycle each hold copies of the handles they need (a copy only raises a
// reference count) and never the lock of the whole watcher.
//
// Lock order: the watcher, the watched path, the session state, then the
// pull tracker, the buffers (mplus, encounter, raid) and the session's text
// id, then any other piece; the pieces of the last group are never held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/repeat_limit.hpp"
#include "core/sync.hpp"
#include "watcher/sessions/forever_runs.hpp"
#include "watcher/follow/line_buffer.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/pull_tracker.hpp"
#include "watcher/sessions/session_state.hpp"

namespace brindlex::watcher {

using PendingUploadDir = Shared<std::optional<std::filesystem::path>>;

// The folder slot of the durable pending-upload store, empty until the
// pending-upload task fills it.
inline PendingUploadDir make_pending_upload_dir() {
    return make_shared_ranked<std::optional<std::filesystem::path>>(LockRank::WatcherPiece);
}

// One upload of a finished key that is still running; the exit flush waits for it.
struct FinishingKeyUpload {
    BindingHandle binding;
    std::shared_future<void> task;
};

// The warnings of a watch that can repeat without end, each limited on its
// own (`RepeatLimit`).
struct WatchLogLimits {
    // Lines that are not UTF-8, or too long.
    RepeatLimit bad_line{3, std::chrono::seconds{60}};
    // A watched log that cannot be opened or read, every round.
    RepeatLimit read_failure{3, std::chrono::seconds{600}};
    // A step of the watch's loops that failed.
    RepeatLimit step_failure{3, std::chrono::seconds{600}};
};

struct WatcherPieces {
    // Raised at every start and stop; threads and tasks of a start end once
    // it differs from the value they started with.
    std::shared_ptr<std::atomic<std::uint64_t>> stop_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Offset up to which the watched log has been consumed.
    Shared<std::uint64_t> read_position = make_shared_ranked<std::uint64_t>(LockRank::WatcherPiece, 0);
    Shared<SessionState> session_state = make_shared_ranked<SessionState>(LockRank::SessionState);
    Shared<std::optional<std::string>> session_id_text =
        make_shared_ranked<std::optional<std::string>>(LockRank::SessionIdText);
    Shared<bool> advanced_logging = make_shared_ranked<bool>(LockRank::WatcherPiece, false);
    Shared<LineBuffer> mplus_buffer = make_shared_ranked<LineBuffer>(LockRank::MplusBuffer);
    Shared<LineBuffer> encounter_buffer = make_shared_ranked<LineBuffer>(LockRank::EncounterBuffer);
    Shared<LineBuffer> raid_buffer = make_shared_ranked<LineBuffer>(LockRank::RaidBuffer);
    Shared<std::optional<std::filesystem::path>> watched_path =
        make_shared_ranked<std::optional<std::filesystem::path>>(LockRank::WatchedPath);
    Shared<PullTracker> pull_tracker = make_shared_ranked<PullTracker>(LockRank::PullTracker);
    Shared<bool> is_replaying = make_shared_ranked<bool>(LockRank::WatcherPiece, false);
    Shared<bool> uploads_paused = make_shared_ranked<bool>(LockRank::UploadsPaused, false);
    // Last time the watched log was seen to change.
    Shared<MonoTime> last_activity = make_shared_ranked<MonoTime>(LockRank::WatcherPiece);
    Shared<bool> inactivity_warned = make_shared_ranked<bool>(LockRank::WatcherPiece, false);
    Shared<WorldMarkerMap> world_markers = make_shared_ranked<WorldMarkerMap>(LockRank::WatcherPiece);
    Shared<GameFlavor> flavor = make_shared_ranked<GameFlavor>(LockRank::WatcherPiece, GameFlavor::Retail);
    Shared<std::optional<ZoneChange>> tracked_zone =
        make_shared_ranked<std::optional<ZoneChange>>(LockRank::WatcherPiece);
    Shared<RaidContentEvidence> raid_content_evidence =
        make_shared_ranked<RaidContentEvidence>(LockRank::WatcherPiece);
    Shared<std::set<std::string>> outdoor_zone_names = make_shared_ranked<std::set<std::string>>(LockRank::WatcherPiece);
    std::shared_ptr<std::atomic<bool>> session_start_in_flight = std::make_shared<std::atomic<bool>>(false);
    PendingUploadDir pending_upload_dir = make_pending_upload_dir();
    Shared<std::vector<FinishingKeyUpload>> finishing_key_uploads =
        make_shared_ranked<std::vector<FinishingKeyUpload>>(LockRank::WatcherPiece);
    Shared<ForeverRuns> forever_runs = make_shared_ranked<ForeverRuns>(LockRank::WatcherPiece);
    std::shared_ptr<ForeverCapture> forever_capture = std::make_shared<ForeverCapture>();
    Shared<RelogState> relog_state = make_shared_ranked<RelogState>(LockRank::RelogState);
    std::shared_ptr<WatchLogLimits> log_limits = std::make_shared<WatchLogLimits>();
};

}  // namespace brindlex::watcher
