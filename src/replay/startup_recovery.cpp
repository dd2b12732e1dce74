/*
 * Settles what an earlier run left unfinished in the recordings folder.
 * recover_interrupted_attempts holds the library lock while staging leftovers go and
 * settle_journals gathers, sorts and settles the journals. Each journal passes through
 * classify_interrupted_attempt, which only reads, and settle, which acts on the answer. A journal
 * is completed last, so a step that fails before then leaves it in place and brings the attempt
 * back at the next start. One RecoveryCounters is passed by reference through the run and is
 * logged once the lock is released.
 */
#include "replay/startup_recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "brindlex_lib";

// One journal can count twice: when its receipt is written but completing the journal fails,
// incomplete and deferred both rise by 1 and both log lines appear.
struct RecoveryCounters {
    std::uint64_t incomplete = 0;
    std::uint64_t already_playable = 0;
    std::uint64_t already_incomplete = 0;
    std::uint64_t invalid_discarded = 0;
    std::uint64_t staging_removed = 0;
    std::uint64_t deferred = 0;

    // Leaves deferred out, so a run that only deferred attempts logs its warning without a line of
    // zeros.
    bool did_something() const {
        return incomplete + already_playable + already_incomplete + invalid_discarded + staging_removed > 0;
    }
};

// False also when the file was already gone, so the counters cover only files this run removed
// itself.
bool startup_recovery_remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

// The run's line of counts, and its warning for deferred attempts.
void log_recovery(const RecoveryCounters& counters);

// Moves a record file that is not this attempt's playable record aside,
// when there is one. False when it is there and could not be moved.
bool preserve_interrupted_record(const fs::path& recordings, std::string_view id) {
    const fs::path record = recording_record_path(recordings, id);
    struct stat st {};
    if (::stat(record.c_str(), &st) != 0) return true;
    fs::path aside = record;
    // rename replaces an existing target, so the fresh suffix keeps an earlier file set aside for
    // the same id from being overwritten.
    aside += ".interrupted-" + fresh_name_hex();
    if (::rename(record.c_str(), aside.c_str()) != 0) return false;
    // Told only after the move succeeded: until then the record still stands under its own name.
    forget_indexed_file(record);
    return true;
}

// Settles one valid journal's attempt.
void settle(const fs::path& recordings, const AttemptJournalV1& journal, Clock& clock, RecoveryCounters& counters) {
    switch (classify_interrupted_attempt(recordings, journal.recording_id)) {
        case InterruptedAttempt::AlreadyPlayable:
            ++counters.already_playable;
            break;
        case InterruptedAttempt::AlreadyIncomplete:
            ++counters.already_incomplete;
            break;
        case InterruptedAttempt::NeedsReceipt:
            // The move comes before the receipt. With a receipt already written, the next start
            // would classify the attempt as AlreadyIncomplete and never move the half-written
            // record. If the move works and the receipt fails, the next start finds no record to
            // move and goes straight to the receipt.
            if (!preserve_interrupted_record(recordings, journal.recording_id) ||
                !write_capture_failure_receipt(recordings, journal.recording_id, journal.encounter_label,
                                               kInterruptedAttemptReason, std::nullopt, clock)) {
                ++counters.deferred;
                return;
            }
            ++counters.incomplete;
            break;
    }
    if (!complete_attempt_journal(recordings, journal.recording_id)) ++counters.deferred;
}

}  // namespace

InterruptedAttempt classify_interrupted_attempt(const fs::path& recordings, std::string_view id) {
    // The record is tried first, so an attempt with both a valid record and a receipt counts as
    // playable. The id inside the file must match too, not just the file name.
    if (auto record = load_recording_record(recordings, id);
        record && record->manifest.recording_id == id && capture::validate_capture_manifest(record->manifest).empty()) {
        return InterruptedAttempt::AlreadyPlayable;
    }
    if (auto text = read_library_text(failure_receipt_path(recordings, id), kMaxFailureReceiptBytes)) {
        if (auto receipt = deserialize_capture_failure_receipt(*text); receipt && receipt->recording_id == id) {
            return InterruptedAttempt::AlreadyIncomplete;
        }
    }
    return InterruptedAttempt::NeedsReceipt;
}

namespace {

// Settles every journal of the folder (the caller holds the library lock).
void settle_journals(const fs::path& recordings, Clock& clock, RecoveryCounters& counters) {
    const fs::path folder = recordings / "attempt-journal";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) {
        BRX_WARN(kLogTarget, "Could not scan interrupted capture attempts; recovery will retry next launch: {}",
                 Error(ec.message()).context("could not read the capture-attempt journal").full());
        return;
    }
    // The journals are collected before any is settled, because settling completes journals in the
    // folder being scanned and the order needs the whole list.
    std::vector<AttemptJournalV1> journals;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const fs::path extension = path.extension();
        // extension() gives the last suffix only, so "a.json.storing" is handled as a staged file
        // and never parsed as a journal. Files with other suffixes stay untouched.
        if (extension == ".storing") {
            if (startup_recovery_remove_file(path)) ++counters.staging_removed;
        } else if (extension == ".json") {
            if (auto journal = parse_attempt_journal(path)) {
                journals.push_back(std::move(*journal));
            } else if (startup_recovery_remove_file(path)) {
                ++counters.invalid_discarded;
            }
        }
    }
    // The identity breaks ties, so the order does not depend on the directory's: (100, "b"), (90,
    // "z"), (100, "a") are settled as z, a, b.
    std::sort(journals.begin(), journals.end(), [](const AttemptJournalV1& a, const AttemptJournalV1& b) {
        if (a.created_utc_ms != b.created_utc_ms) return a.created_utc_ms < b.created_utc_ms;
        return a.recording_id < b.recording_id;
    });
    for (const AttemptJournalV1& journal : journals) settle(recordings, journal, clock, counters);
}

}  // namespace

void recover_interrupted_attempts(const fs::path& recordings, Clock& clock) {
    RecoveryCounters counters;
    {
        // The inner block ends the lock's life before the logging. One hold covers both steps, so
        // no other holder of the lock gets in between them.
        const auto library = lock_replay_library();
        // What killed writers of the library left under their staging names.
        counters.staging_removed += remove_library_staging_leftovers(recordings);
        settle_journals(recordings, clock, counters);
    }
    log_recovery(counters);
}

namespace {

void log_recovery(const RecoveryCounters& counters) {
    if (counters.did_something()) {
        BRX_INFO(kLogTarget,
                 "Capture-attempt recovery: {} incomplete, {} already playable, {} already incomplete, {} invalid "
                 "journals discarded, {} staging files removed",
                 counters.incomplete, counters.already_playable, counters.already_incomplete,
                 counters.invalid_discarded, counters.staging_removed);
    }
    if (counters.deferred > 0) {
        BRX_WARN(kLogTarget, "Capture-attempt recovery deferred {} attempt(s); they will be retried next launch",
                 counters.deferred);
    }
}

}  // namespace

}  // namespace brindlex::replay
