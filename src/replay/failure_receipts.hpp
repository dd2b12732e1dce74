// Failure receipts and attempt journals of the replay library.
//
// A receipt ({id}.failure.json) stands in the library for a capture attempt
// that left no playable recording, so the replay page lists the pull as
// failed with a reason instead of losing it. An attempt journal
// (attempt-journal/{id}.json) is placed by the capture side when an attempt
// begins and removed when it ends; a journal still present at start-up is an
// interrupted attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::replay {

// The reasons this program writes.
inline constexpr std::string_view kIncompleteReplayReason =
    "Video capture stopped before this pull finished. Brindlex kept it out of coaching evidence rather than show "
    "misleading frames.";
inline constexpr std::string_view kInterruptedAttemptReason =
    "Brindlex closed before this attempt could finish. Nothing was uploaded, and the next pull can still record "
    "normally.";

// A technical detail keeps at most this many Unicode scalar values.
inline constexpr std::size_t kMaxTechnicalDetail = 2000;

struct CaptureFailureReceipt {
    std::string recording_id;
    std::string encounter_label;
    std::int64_t stored_utc_ms = 0;
    std::string reason;
    std::optional<std::string> technical_detail;
    friend bool operator==(const CaptureFailureReceipt&, const CaptureFailureReceipt&) = default;
};

Status read_value(const Json& value, CaptureFailureReceipt& out, const json_record::Path& at);
// One JSON object (white space around it allowed); unknown keys ignored,
// `technicalDetail` absent or null meaning none.
Result<CaptureFailureReceipt> deserialize_capture_failure_receipt(std::string_view text);
// `technicalDetail` only when present.
Json capture_failure_receipt_json(const CaptureFailureReceipt& receipt);

// Writes the receipt of `id` durably (folder created first, staged as
// "{id}.failure.json.storing", an old receipt deleted before the rename) and
// answers its path. The detail is trimmed of white space, dropped when
// empty, and cut to its first 2,000 scalar values.
Result<std::filesystem::path> write_capture_failure_receipt(const std::filesystem::path& folder, std::string_view id,
                                                            std::string_view encounter_label, std::string_view reason,
                                                            std::optional<std::string_view> technical_detail,
                                                            Clock& clock = system_clock());

struct AttemptJournalV1 {
    std::uint32_t schema_version = 1;
    std::string recording_id;
    std::string encounter_label;
    std::int64_t fight_start_utc_ms = 0;
    std::int64_t created_utc_ms = 0;
    friend bool operator==(const AttemptJournalV1&, const AttemptJournalV1&) = default;
};

Status read_value(const Json& value, AttemptJournalV1& out, const json_record::Path& at);

// The first rule the journal breaks: its version ("unsupported
// capture-attempt journal version"), its identity (`is_safe_recording_id`),
// its label trimmed to 1 to 200 bytes ("capture-attempt encounter label is
// invalid"), its two times above 0 ("capture-attempt timestamps are
// invalid").
Status validate_attempt_journal(const AttemptJournalV1& journal);

// Reads ("capture-attempt journal is unreadable"), parses with every key
// required and no other allowed ("capture-attempt journal is malformed") and
// validates a journal file.
Result<AttemptJournalV1> parse_attempt_journal(const std::filesystem::path& path);

// Removes the journal of `id`; a journal already gone is success. An unsafe
// identity touches nothing.
Status complete_attempt_journal(const std::filesystem::path& folder, std::string_view id);

}  // namespace brindlex::replay
