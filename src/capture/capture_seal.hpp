// Sealing a pull's recording on the capture thread, and the incomplete-replay
// receipts that stand in for a recording that could not be sealed.
//
// A seal asks the helper to finish the pull's clip ("end_pull"), checks the
// sealed manifest and has the replay library store it (capture_library.hpp),
// then completes the attempt journal and runs retention. Every failure on
// the way leaves an incomplete-replay receipt whose technical detail says
// why; the record itself is written whole or not at all.
//
// Lock order: the pull's binding state, then (inside the library) the
// replay library lock; both are released before the journal and retention.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_client.hpp"

namespace brindlex::capture {

// The post-roll the seal asks the helper for.
inline constexpr std::int64_t kSealPostRollMs = 8000;

// Asks the helper to finish the pull's clip and stores the recording in the
// replay library, or leaves an incomplete-replay receipt saying why not.
// Runs on the capture thread only.
void seal_pull_recording(const SealCommand& seal);

// An incomplete-replay receipt for a pull, labelled from its first encounter
// line ("Incomplete pull" without one), then the attempt journal completed.
void record_incomplete_pull(const std::filesystem::path& recordings_dir, const std::string& recording_id,
                            const std::vector<std::string>& lines, const std::string& cause);

// The same for a claim that never reached a pull: its label is known.
void record_incomplete_replay(const std::string& recording_id, const std::string& encounter_label,
                              const std::string& cause);

// The receipt, then (only when it was written) the journal completed; a
// journal that stays is left for the next start-up's recovery.
void finish_incomplete_attempt(const std::filesystem::path& recordings_dir, std::string_view recording_id,
                               std::string_view encounter_label, std::string_view cause);

// Writes the receipt and logs "incomplete replay {id}: {cause}"; false (with
// a warning naming the write's error first) when it could not be written.
bool write_incomplete_replay_notice(const std::filesystem::path& recordings_dir, std::string_view recording_id,
                                    std::string_view encounter_label, std::string_view cause);

}  // namespace brindlex::capture
