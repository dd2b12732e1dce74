// Sealing a pull's recording on the capture thread, and the incomplete-replay
// receipts that stand in for a recording that could not be sealed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_client.hpp"

namespace brindlex::capture {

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

}  // namespace brindlex::capture
