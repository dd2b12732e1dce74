// Where each finding of one recorded pull appeared on the player's other
// recorded pulls of the same live session, from the library alone: for each
// tracking key that exactly one finding of the current review carries, the
// occurrences of that key (one matching finding per review) in the valid,
// playable recordings of the same session and player, oldest first, with
// the delta the coaching gave and the earliest evidence moment whose video
// is on disk.
//
// The whole lookup is one step under the library lock; only the current
// recording can fail it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "replay/recording_record.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

struct CoachingHistoryOccurrence {
    std::string recording_id;
    std::string encounter_label;
    std::int64_t stored_utc_ms = 0;
    std::optional<std::string> evidence;
    std::optional<std::int64_t> fight_time_ms;
    bool is_current = false;
    bool is_comparison_baseline = false;
    std::optional<std::string> delta;
    std::optional<std::string> delta_note;
    friend bool operator==(const CoachingHistoryOccurrence&, const CoachingHistoryOccurrence&) = default;
};

struct CoachingHistoryEntry {
    std::string tracking_key;
    std::vector<CoachingHistoryOccurrence> occurrences;
    friend bool operator==(const CoachingHistoryEntry&, const CoachingHistoryEntry&) = default;
};

// The earliest evidence moment of `moments` that the record's video on disk
// can show: inside the playable length (0 ≤ t < length, an end from t to the
// length), the clip time covered by the first segment spanning it whose file
// is a regular file of at least its recorded length (finalized or not).
std::optional<std::int64_t> earliest_playable_evidence(const LocalCaptureManifestV1& manifest,
                                                       const std::vector<CoachingReviewEvidenceMoment>& moments);

// The history of the recording `recording_id`. Errors: the record load's
// (with its causes), "current replay identity does not match its local
// record", "current replay is not ready for local playback", "current
// replay manifest is invalid: {problems joined by "; "}".
Result<std::vector<CoachingHistoryEntry>> coaching_history_task(const std::filesystem::path& recordings,
                                                                std::string_view recording_id);

// Entries and occurrences with every key in order.
Json coaching_history_json(const std::vector<CoachingHistoryEntry>& entries);

// `load_recording_coaching_history` on the library in
// `platform::recordings_dir()`.
app::CommandResult load_recording_coaching_history_command(app::CommandContext& ctx);

}  // namespace brindlex::replay
