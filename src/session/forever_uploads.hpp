// The WoW Forever run queue: a run that the watcher took out of its tracker
// is copied, byte for byte, out of the combat log into a file of its own in
// the pending-upload store ("forever/{id}/{stem}-run{start}.txt", headed by
// the log's header and, when the run began elsewhere, its zone line), queued
// as a pending upload of kind "forever", and recorded in
// "forever-progress.json" so that no run is queued twice: a run whose end
// lies at or before the recorded `sliced_through` of the same log (same
// first line) is passed over, across sweeps and restarts alike. With
// automatic upload off the runs are only recorded as cut.
//
// The two files agree after a kill at any moment: a run's record (its entry
// and the progress it makes, "{id}.json" in the store) is written before its
// run file, and removed only once the progress is written; the start lists
// such a run and moves the progress on from its record
// (list_interrupted_saves), so a run is never listed without the progress
// past it, nor cut and listed a second time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/pending_uploads.hpp"
#include "watcher/sessions/forever_runs.hpp"

namespace brindlex::session {

// The file name of a log's runs without its stem.
inline constexpr std::string_view kDefaultLogStem = "WoWCombatLog";

// The log's path as the progress record's key (invalid UTF-8 replaced).
std::string progress_key(const std::filesystem::path& log_path);

// The log's first line (read from its first 4096 bytes, without a carriage
// return before its line feed; the empty text for an empty file); none when
// it cannot be read.
std::optional<std::string> read_header_line(const std::filesystem::path& log_path);

// How far runs of the log have been taken, when the record's header is the
// log's current first line; else 0.
std::uint64_t sliced_through_for(const ForeverProgress& progress, const std::filesystem::path& log_path);

// Copies, queues and records the ended runs in list order (see above); with
// a queued run and an application handle, starts the upload pass. The first
// failure ends the batch: runs queued before it stay queued and recorded,
// it and the later ones are neither, and the player is told. Without a
// folder the runs are dropped with a warning. The progress record's lock is
// held from its read to the batch's last write.
void finalize_forever_runs(const LifecycleEnvironment& env, std::vector<watcher::EndedForeverRun> runs,
                           const std::optional<std::filesystem::path>& folder, bool auto_upload,
                           const std::optional<platform::AppHandle>& app_handle);

}  // namespace brindlex::session
