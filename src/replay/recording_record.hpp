// One sealed pull recording of the replay library, stored as
// "{recordingId}.json": its capture manifest, the pull's replay events, the
// coaching attached to the pull, when it was stored and whether the player
// keeps it as a favourite.
//
// The stored text is pretty JSON (two spaces per level, ": " between key and
// value, no line feed after the closing brace); pages receive the same
// members compact. Reading checks JSON types and widths only and skips keys
// the record does not know (the coaching records keep their own rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_manifest.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::replay {

using capture::LocalCaptureManifestV1;

// One combat-log line of the pull; `fightTimeMs` is milliseconds from the
// fight's start.
struct ReplayEvent {
    std::int64_t fight_time_ms = 0;
    std::string event_type;
    std::string source;
    std::optional<std::string> source_guid;
    std::optional<bool> source_is_player;
    std::string target;
    std::optional<std::string> target_guid;
    std::optional<bool> target_is_player;
    std::string spell;
    std::optional<std::int64_t> spell_id;
    std::optional<std::int64_t> amount;
    std::string severity;
    friend bool operator==(const ReplayEvent&, const ReplayEvent&) = default;
};

struct RecordingRecord {
    LocalCaptureManifestV1 manifest;
    std::vector<ReplayEvent> events;
    bool pinned = false;
    std::vector<CoachingMoment> coaching_moments;
    std::optional<CoachingReview> coaching_review;
    std::int64_t stored_utc_ms = 0;
    friend bool operator==(const RecordingRecord&, const RecordingRecord&) = default;
};

Status read_value(const Json& value, ReplayEvent& out, const json_record::Path& at);
Status read_value(const Json& value, RecordingRecord& out, const json_record::Path& at);

// The record from the complete bytes of its file, or the first problem
// (its kind, the key or value concerned and where it stands).
Result<RecordingRecord> deserialize_recording_record(std::string_view bytes);

// What the listing reads of a record: all of it but its replay events,
// which are checked as `deserialize_recording_record` checks them, and
// counted. A text that reading refuses is refused here too (with its
// error), and one it takes gives the same record here, `events` left empty.
// The events of a record written by this program are checked without
// building a document of them (a record of a long pull is mostly events).
struct RecordingRecordOutline {
    RecordingRecord record;  // `events` empty
    std::uint64_t event_count = 0;
};
Result<RecordingRecordOutline> read_recording_record_outline(std::string_view bytes);

// The record's members in order (the stored and the page form share them).
Json recording_record_json(const RecordingRecord& record);

// Appends the stored text form to `buffer`.
void write_recording_record(const RecordingRecord& record, std::string& buffer);

}  // namespace brindlex::replay
