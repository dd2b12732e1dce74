/*
 * Reads failure receipts and attempt journals from JSON, writes receipts back, and holds the rules
 * a journal's values must meet. Each struct has a member table that its `read_value` walks.
 * Receipts are read leniently, journals strictly. Parsing a journal does not check its values: the
 * caller runs `validate_attempt_journal` afterwards.
 */
#include "replay/failure_receipts.hpp"

#include <array>

#include "core/utf8.hpp"
#include "replay/recording_paths.hpp"

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// The flag marks a required key. These names must match those `capture_failure_receipt_json`
// writes, or a stored receipt could not be read back.
const std::array kFailureReceiptsReceiptMembers = {
    BRX_JSON_MEMBER(CaptureFailureReceipt, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(CaptureFailureReceipt, "encounterLabel", true, encounter_label),
    BRX_JSON_MEMBER(CaptureFailureReceipt, "storedUtcMs", true, stored_utc_ms),
    BRX_JSON_MEMBER(CaptureFailureReceipt, "reason", true, reason),
    BRX_JSON_MEMBER(CaptureFailureReceipt, "technicalDetail", false, technical_detail),
};

const std::array kJournalMembers = {
    BRX_JSON_MEMBER(AttemptJournalV1, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(AttemptJournalV1, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(AttemptJournalV1, "encounterLabel", true, encounter_label),
    BRX_JSON_MEMBER(AttemptJournalV1, "fightStartUtcMs", true, fight_start_utc_ms),
    BRX_JSON_MEMBER(AttemptJournalV1, "createdUtcMs", true, created_utc_ms),
};

constexpr std::size_t kMaxEncounterLabel = 200;

}  // namespace

Status read_value(const Json& value, CaptureFailureReceipt& out, const Path& at) {
    return json_record::read_members(value, out, kFailureReceiptsReceiptMembers, UnknownKeys::Skip, "CaptureFailureReceipt", at);
}

Result<CaptureFailureReceipt> deserialize_capture_failure_receipt(std::string_view text) {
    return json_record::read_document<CaptureFailureReceipt>(text);
}

Json capture_failure_receipt_json(const CaptureFailureReceipt& receipt) {
    Json out = {
        {"recordingId", receipt.recording_id},
        {"encounterLabel", receipt.encounter_label},
        {"storedUtcMs", receipt.stored_utc_ms},
        {"reason", receipt.reason},
    };
    if (receipt.technical_detail) out["technicalDetail"] = *receipt.technical_detail;
    return out;
}

Status read_value(const Json& value, AttemptJournalV1& out, const Path& at) {
    // Because unknown keys are refused, a journal with an added key fails here, before its version
    // is looked at.
    return json_record::read_members(value, out, kJournalMembers, UnknownKeys::Refuse, "AttemptJournalV1", at);
}

Status validate_attempt_journal(const AttemptJournalV1& journal) {
    // Checked first, so a journal of another version is reported as that and not by a later rule.
    if (journal.schema_version != 1) return fail("unsupported capture-attempt journal version");
    BRX_TRY(is_safe_recording_id(journal.recording_id));
    // Trimmed for the check only; the journal keeps its label as read. The cut comes back shorter
    // only when the label is over the limit: 200 two-byte letters return all 400 bytes and pass,
    // 201 return 400 of 402 and fail.
    const std::string_view label = trim_white_space(journal.encounter_label);
    // Counted in Unicode scalar values, as the receipt's texts are.
    if (label.empty() || first_scalar_values(label, kMaxEncounterLabel).size() < label.size()) {
        return fail("capture-attempt encounter label is invalid");
    }
    if (journal.fight_start_utc_ms <= 0 || journal.created_utc_ms <= 0) {
        return fail("capture-attempt timestamps are invalid");
    }
    return ok();
}

}  // namespace brindlex::replay
