// Removing recordings from the library: one recording with all its local
// files (`delete_recording_files`), the page command `delete_local_recording`,
// and the retention that keeps the library's video within its 10 GiB budget.
//
// Video files belong to the capture helper: a deletion never removes one,
// it leaves "{filePath}.delete" beside each segment file that no remaining
// recording uses, and only beside an absolute path without ".." that names a
// regular file. (On Linux no helper consumes these markers yet, so a
// deletion frees no video; the storage summary drops all the same.)
//
// Every removal holds the focus lock, then the library lock, and honours
// Tonight's focus: its source, the newest exact comparable pull and that
// pull's baseline are never removed (focus_protection.hpp). An unreadable
// focus file blocks every removal with its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "replay/focus_protection.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

// Removes the recording `id`, in this order: its record is loaded (a
// recording without one is a receipt: only {id}.failure.json goes, else the
// load's error); with a live session the pull's deleted-coaching marker is
// created; the record is staged as "{id}.json.deleting"; the segments no
// other record uses get their ".delete" markers; the staged record is
// removed, then its index entry, its tactical cache and its pending
// coaching. A failure while staging, marking or removing puts the record
// back and removes the markers this call created. Errors: "recording not
// found", "recording record is unreadable", "could not remove the incomplete
// replay receipt", "could not create replay coaching directory", "could not
// protect deleted replay identity", "could not stage the recording for
// removal", "could not schedule local video storage removal", "could not
// remove the recording record", or a path's error; each with its cause.
// The caller holds the library lock.
Status delete_recording_files(const std::filesystem::path& recordings, std::string_view id);
// The same, with the segment files the other records use known already (a
// run of removals under one lock: `LibrarySnapshot`).
Status delete_recording_files(const std::filesystem::path& recordings, std::string_view id,
                              const RecordingIdSet& in_use);

// At start, what killed removals of the previous run left, under the
// library lock: each "{id}.json.deleting" (a record staged for removal) is
// finished as its deletion would have gone on (the pull's deleted-coaching
// marker, the ".delete" markers of the segments no listed record uses, its
// pending coaching and tactical cache gone), then removed; and every
// tactical cache "tactical/{id}.json" without a record "{id}.json" goes.
// One line under `brindlex_lib` when it did anything.
struct InterruptedRemovals {
    std::size_t removals_finished = 0;
    std::size_t caches_removed = 0;
    friend bool operator==(const InterruptedRemovals&, const InterruptedRemovals&) = default;
};
// A stop requested while the library is listed (only when a removal is to
// be finished) leaves those removals for the next start.
InterruptedRemovals finish_interrupted_removals(const std::filesystem::path& recordings, std::stop_token stop = {});

struct RetentionOutcome {
    std::uint64_t removed = 0;
    std::uint64_t used_bytes = 0;       // after the run
    std::uint64_t pinned_bytes = 0;     // after the run
    std::uint64_t protected_bytes = 0;  // the focus's recordings' video, before the run
    std::uint64_t budget_bytes = 0;
    bool over_budget = false;           // used bytes after the run above the budget
    friend bool operator==(const RetentionOutcome&, const RetentionOutcome&) = default;
};

// Removes valid, unpinned, unprotected recordings, oldest `storedUtcMs`
// first (equal times by identity), until the used bytes fit the budget (a
// library exactly at the budget fits). A candidate whose record does not
// load, has no segments, turns out pinned when loaded by its identity, or
// whose every segment a pinned or protected recording uses, is passed over.
// The first failed deletion ends the run with its error. Each record is
// loaded once per run (`LibrarySnapshot`). A stop requested while the
// library is listed ends the run before anything is removed, with
// `kLibraryReadingStopped`.
Result<RetentionOutcome> enforce_replay_retention(const std::filesystem::path& recordings,
                                                  const CoachFocusLink& focus, std::stop_token stop = {});

// The setup step's lines for a retention outcome, under `brindlex_lib`
// (none for a run given up because the program ends).
void log_startup_retention(const Result<RetentionOutcome>& outcome);

// The page command, answering null or the rejection's text: the identity
// ("This Zured Idov recording identity is invalid."), the focus file's
// error, the protection ("Clear this Zured Idov focus before deleting its
// protected evidence replay."), or the deletion's error. A pinned recording
// is deleted like any other.
app::CommandResult delete_local_recording_command(app::CommandContext& ctx, const std::filesystem::path& recordings,
                                                  const CoachFocusLink& focus);

}  // namespace brindlex::replay
