// The file side of failure receipts and attempt journals: the durable
// receipt write, reading a journal file, completing (removing) a journal.
#include <cerrno>

#include <unistd.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;

// Answers the path only once the write has succeeded; a failed write returns its error instead.
// The stored time is the clock's reading at this call, not the time of the attempt.
Result<fs::path> write_capture_failure_receipt(const fs::path& folder, std::string_view id,
                                               std::string_view encounter_label, std::string_view reason,
                                               std::optional<std::string_view> technical_detail, Clock& clock) {
    CaptureFailureReceipt receipt{std::string(id), std::string(encounter_label), clock.unix_ms(), std::string(reason),
                                  std::nullopt};
    if (technical_detail) {
        const std::string_view trimmed = trim_white_space(*technical_detail);
        // The cut counts scalar values, so no multi-byte character is split: 2,001 two-byte
        // letters keep 2,000 of them, 4,000 bytes. A detail of white space alone leaves the field
        // unset.
        if (!trimmed.empty()) receipt.technical_detail = std::string(first_scalar_values(trimmed, kMaxTechnicalDetail));
    }
    const fs::path path = failure_receipt_path(folder, id);
    fs::path staged = path;
    staged += ".storing";
    // A failed write leaves the ".storing" file in place, as the last argument asks.
    BRX_TRY(write_library_file_durable(path, staged, to_json_pretty(capture_failure_receipt_json(receipt)),
                                       kReceiptWrite, /*remove_staged_on_failure=*/false));
    return path;
}

Result<AttemptJournalV1> parse_attempt_journal(const fs::path& path) {
    auto bytes = read_file_contents(path, kMaxAttemptJournalBytes);
    if (!bytes) return unexpected(std::move(bytes).error().context("capture-attempt journal is unreadable"));
    auto journal = json_record::read_document<AttemptJournalV1>(*bytes);
    if (!journal) return unexpected(std::move(journal).error().context("capture-attempt journal is malformed"));
    // Runs on a parsed journal only, and adds no context, so the text of the broken rule reaches
    // the caller as it is.
    BRX_TRY(validate_attempt_journal(*journal));
    return journal;
}

Status complete_attempt_journal(const fs::path& folder, std::string_view id) {
    BRX_TRY_ASSIGN(const fs::path path, attempt_journal_path(folder, id));
    // ENOENT counts as done, so completing the same journal twice succeeds; other errors are
    // reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return unexpected(Error(errno_text(errno)).context("could not complete the capture-attempt journal"));
    }
    return ok();
}

}  // namespace brindlex::replay
