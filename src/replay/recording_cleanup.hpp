// Removing many recordings at once from the replay window, in two steps:
// `preview_recording_cleanup` plans what a policy would remove and what it
// would free, and removes nothing; `cleanup_recordings` plans again and
// removes exactly the planned recordings, but only when the plan still names
// the identities, in the order, that the player confirmed.
//
// Favourites and the recordings Tonight's focus keeps are never planned.
// Both commands are for the replay window only, and run their plan (and the
// removals) holding the focus lock, then the library lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "replay/focus_protection.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

enum class CleanupPolicy : std::uint8_t { KeepNewest10, KeepNewest25, RemoveAllUnprotected, Selected };

// "keepNewest10", "keepNewest25", "removeAllUnprotected", "selected".
std::string_view to_text(CleanupPolicy policy);

// A selection holds at most this many identities.
inline constexpr std::size_t kMaxCleanupSelection = 10'000;

struct CleanupPlan {
    CleanupPolicy policy = CleanupPolicy::Selected;
    std::vector<RecordingEntry> candidates;  // listing order, newest first
    std::uint64_t saved_video_count = 0;     // candidates that are valid and have their media
    std::uint64_t reclaimable_bytes = 0;     // distinct segment files no kept recording uses
    std::uint64_t protected_count = 0;       // entries in scope kept as favourites or for the focus
    std::uint64_t remove_count() const { return candidates.size(); }
    std::uint64_t incomplete_count() const { return remove_count() - saved_video_count; }
};

// Checks the selection against the library and plans. Errors: "too many
// replay entries were selected for one cleanup", "the selected replay list
// contains duplicate identities", "manual replay identities require the
// selected cleanup policy", "the selected replay list changed before it
// could be previewed". The caller holds both locks.
Result<CleanupPlan> validate_cleanup_selection(const std::filesystem::path& recordings, CleanupPolicy policy,
                                               const RecordingIdSet& protection,
                                               const std::vector<std::string>& selection);
// The same on a library already read (each record loaded once).
Result<CleanupPlan> validate_cleanup_selection(const LibrarySnapshot& library, CleanupPolicy policy,
                                               const RecordingIdSet& protection,
                                               const std::vector<std::string>& selection);

// `policy`, `candidateRecordingIds`, `removeCount`, `savedVideoRemoveCount`,
// `incompleteRemoveCount`, `reclaimableBytes`, `protectedCount`.
Json cleanup_preview_json(const CleanupPlan& plan);

struct CleanupResult {
    CleanupPolicy policy = CleanupPolicy::Selected;
    std::vector<std::string> removed_recording_ids;  // in removal order
    std::uint64_t failed_count = 0;
    std::uint64_t saved_videos_removed = 0;
    std::uint64_t incomplete_entries_removed = 0;
    std::uint64_t scheduled_reclaim_bytes = 0;  // used bytes before minus after, at least 0
    std::uint64_t used_bytes = 0;               // after
    std::uint64_t remaining_count = 0;          // listed entries after, receipts included
};

// `policy`, `removedRecordingIds`, `failedCount`, `savedVideosRemoved`,
// `incompleteEntriesRemoved`, `scheduledReclaimBytes`, `usedBytes`,
// `remainingCount`.
Json cleanup_result_json(const CleanupResult& result);

// The bodies: the focus's protection and the plan under both locks; the
// commit removes each candidate unless the plan differs from `expected`
// ("the local replay library changed after cleanup was previewed"). A
// candidate whose removal fails, or whose identity loads a favourite, is
// counted failed and stays.
Result<CleanupPlan> preview_cleanup_task(const std::filesystem::path& recordings, const CoachFocusLink& focus,
                                         CleanupPolicy policy, const std::vector<std::string>& selection);
Result<CleanupResult> cleanup_task(const std::filesystem::path& recordings, const CoachFocusLink& focus,
                                   CleanupPolicy policy, const std::vector<std::string>& selection,
                                   const std::vector<std::string>& expected);

// The two page commands: arguments first (`policy`, `selectedRecordingIds`,
// and `expectedRecordingIds` for the commit; an unknown policy is an
// argument error), then the window ("Zured Idov is available only in Vedir
// Oduriv."), then the body; a refusal is its sentence alone.
app::CommandResult preview_recording_cleanup_command(app::CommandContext& ctx,
                                                     const std::filesystem::path& recordings,
                                                     const CoachFocusLink& focus);
app::CommandResult cleanup_recordings_command(app::CommandContext& ctx, const std::filesystem::path& recordings,
                                              const CoachFocusLink& focus);

}  // namespace brindlex::replay
