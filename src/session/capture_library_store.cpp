/*
 * Turns a sealed pull into a recording file on disk and later gives that file its live session id.
 * Coaching that was waiting for the pull can enter by either step: at the seal when the manifest
 * already has a session id, or afterwards when the id is bound. Both steps build the whole record
 * in memory, run their checks, write it through a staged file and only then delete the pending
 * coaching file. Nothing about a recording is kept in the object between calls, so the files are
 * the shared state and the replay library lock guards them.
 */
#include "session/capture_library_store.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "replay/coaching_reconcile.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_index_file.hpp"
#include "replay/recording_paths.hpp"
#include "replay/recording_record.hpp"
#include "replay/recording_removal.hpp"
#include "replay/replay_library.hpp"
#include "replay/replay_window.hpp"
#include "session/replay_events.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

// There is no text for creating the folder because persist_sealed_pull creates it beforehand and
// reports that failure in its own words.
const replay::DurableWriteMessages kSealedRecordWrite = {
    .create_folder = nullptr,
    .stage = "could not stage the recording record",
    .write = "could not write the recording record",
    .flush_staged = "could not flush the staged recording record",
    .replace = nullptr,
    .save = "could not write the recording record",
    .flush_final = "could not flush the durable recording record",
};

// The steps on the staged file share one text and the later ones another, so a message tells only
// whether staging or persisting the identity failed.
const replay::DurableWriteMessages kRecordIdentityWrite = {
    .create_folder = nullptr,
    .stage = "could not stage recording identity",
    .write = "could not stage recording identity",
    .flush_staged = "could not stage recording identity",
    .replace = nullptr,
    .save = "could not persist recording identity",
    .flush_final = "could not persist recording identity",
};

// Appends to the full file name instead of replacing its extension: "a.json" with ".storing" gives
// "a.json.storing". The staged file therefore lies in the record's own folder.
fs::path store_staged_path(const fs::path& record, std::string_view extension) {
    fs::path staged = record;
    staged += extension;
    return staged;
}

// The pull's pending coaching when it names exactly this pull; none when the
// path is refused or the file is missing or unreadable.
std::optional<std::pair<fs::path, replay::PendingCoaching>> store_pending_coaching(const fs::path& recordings,
                                                                                    std::string_view session_id,
                                                                                    std::int32_t encounter_idx) {
    auto path = replay::pending_coaching_path(recordings, session_id, encounter_idx);
    if (!path) return std::nullopt;
    auto pending = replay::load_pending_coaching(*path);
    // The ids inside the file are compared as well as those that formed its path, so a file
    // holding another pull's coaching is left unused.
    if (!pending || pending->session_id != session_id || pending->encounter_idx != encounter_idx) return std::nullopt;
    // The path goes back with the content so that the caller can delete the file once its record
    // is written.
    return std::pair{std::move(*path), std::move(*pending)};
}

}  // namespace

// The clock is kept as a pointer and not owned, so it must outlive the store.
CaptureLibraryStore::CaptureLibraryStore(fs::path recordings, replay::CoachFocusLink focus, Clock& clock)
    : recordings_(std::move(recordings)), focus_(std::move(focus)), clock_(&clock) {}

fs::path CaptureLibraryStore::recordings_dir() { return recordings_; }

std::string CaptureLibraryStore::incomplete_pull_label(const std::vector<std::string>& lines) {
    // The qualifier selects the free function; without it the name would find this member, which
    // would call itself without end.
    return session::incomplete_pull_label(lines);
}

Status CaptureLibraryStore::write_incomplete_replay_receipt(const fs::path& recordings, std::string_view recording_id,
                                                            std::string_view encounter_label, std::string_view cause) {
    BRX_TRY(replay::write_capture_failure_receipt(recordings, recording_id, encounter_label,
                                                  replay::kIncompleteReplayReason, cause, *clock_));
    return ok();
}

Status CaptureLibraryStore::complete_attempt_journal(const fs::path& recordings, std::string_view recording_id) {
    return replay::complete_attempt_journal(recordings, recording_id);
}

Status CaptureLibraryStore::persist_sealed_pull(const fs::path& recordings, capture::SealedPull pull) {
    std::error_code ec;
    fs::create_directories(recordings, ec);
    if (ec) return unexpected(Error(ec.message()).context("could not create the recordings directory"));
    // Tonight's focus, then the library, both until the pending file is gone.
    std::optional<Mutex<std::monostate>::Guard> focus_lock;
    // The focus link may come without a lock function, and then only the library lock is held. The
    // guard is declared before the library's, so it is released after it on every return.
    if (focus_.lock) focus_lock.emplace(focus_.lock());
    const auto library = replay::lock_replay_library();

    replay::RecordingRecord record;
    // A pull without lines is still stored, with no events.
    if (pull.lines != nullptr) record.events = build_replay_events(*pull.lines, pull.fight_start_utc_ms);
    // Events of equal fight time keep the order they were built in: times 500, 200, 500 become
    // 200, then the first 500, then the second.
    std::stable_sort(record.events.begin(), record.events.end(),
                     [](const replay::ReplayEvent& a, const replay::ReplayEvent& b) {
                         return a.fight_time_ms < b.fight_time_ms;
                     });

    std::optional<fs::path> taken_from;
    // This lookup must come before the manifest is moved into the record below, since it reads the
    // session id from the pull. A pull with no id yet is stored without coaching, and
    // complete_recording_identity can add it later.
    if (pull.manifest.session_id && pull.manifest.clip_scope == capture::ClipScope::Pull) {
        if (auto pending = store_pending_coaching(recordings, *pull.manifest.session_id, pull.manifest.encounter_idx)) {
            taken_from = std::move(pending->first);
            record.coaching_moments = std::move(pending->second.moments);
            record.coaching_review = std::move(pending->second.review);
        }
    }
    record.manifest = std::move(pull.manifest);
    // A refusal returns before the record is written, so the pending file stays in place with its
    // coaching.
    BRX_TRY(replay::check_coaching_fight_binding(record, record.coaching_review));
    record.stored_utc_ms = clock_->unix_ms();
    record.pinned = false;
    replay::reconcile_recording_coaching(record);

    std::string document;
    replay::write_recording_record(record, document);
    const fs::path path = replay::recording_record_path(recordings, record.manifest.recording_id);
    // A failed write returns here, leaving the old receipt and the pending file. Deleting them
    // first could lose the coaching if the write then failed.
    BRX_TRY(replay::write_library_file_durable(path, store_staged_path(path, ".storing"), document, kSealedRecordWrite,
                                               /*remove_staged_on_failure=*/true));

    const fs::path receipt = replay::failure_receipt_path(recordings, record.manifest.recording_id);
    // The record is already durable, so an error in this or the next removal is not reported as a
    // failed store.
    fs::remove(receipt, ec);
    replay::forget_indexed_file(receipt);
    // The record took the coaching, also what its reconciliation left out.
    if (taken_from) fs::remove(*taken_from, ec);
    return ok();
}

Result<capture::CaptureRetentionOutcome> CaptureLibraryStore::enforce_retention(const fs::path& recordings) {
    auto retained = replay::enforce_replay_retention(recordings, focus_);
    // What the run listed, for the next start (the new record among it).
    replay::save_recording_index(recordings);
    // The result is unwrapped only after the index is saved, so a failed retention run still saves
    // it.
    BRX_TRY_ASSIGN(const replay::RetentionOutcome outcome, std::move(retained));
    // The values are matched by position, so their order must follow the members of
    // CaptureRetentionOutcome.
    return capture::CaptureRetentionOutcome{outcome.removed,         outcome.used_bytes,   outcome.pinned_bytes,
                                            outcome.protected_bytes, outcome.budget_bytes, outcome.over_budget};
}

Status CaptureLibraryStore::complete_recording_identity(const fs::path& recordings, std::string_view recording_id,
                                                        std::string_view live_session_id) {
    // Called only for its check of the session id. The path is discarded, and 0 stands in for the
    // encounter index, which is unknown until the record is read.
    BRX_TRY(replay::pending_coaching_path(recordings, live_session_id, 0));
    // Held from the read through the rewrite, so no other holder of the lock can change the record
    // in between.
    const auto library = replay::lock_replay_library();

    const fs::path path = replay::recording_record_path(recordings, recording_id);
    std::error_code ec;
    if (!fs::exists(path, ec)) return ok();  // not sealed (yet), or not stored
    auto bytes = replay::read_library_text(path, replay::kMaxRecordingRecordBytes);
    if (!bytes) return unexpected(std::move(bytes).error().context("recording awaiting identity is unreadable"));
    auto parsed = replay::deserialize_recording_record(*bytes);
    if (!parsed) return unexpected(std::move(parsed).error().context("recording awaiting identity is invalid"));
    replay::RecordingRecord record = std::move(parsed).value();

    if (record.manifest.session_id) {
        // Makes a repeated call with the same id succeed without rewriting the file.
        if (*record.manifest.session_id == live_session_id) return ok();
        return failf("recording is already bound to a different live session ({})", *record.manifest.session_id);
    }
    record.manifest.session_id = std::string(live_session_id);
    std::optional<fs::path> taken_from;
    if (auto pending = store_pending_coaching(recordings, live_session_id, record.manifest.encounter_idx)) {
        // The record may already hold moments of its own, so the pending ones are added instead of
        // replacing them as at the seal.
        replay::extend_coaching_moments(record.coaching_moments, pending->second.moments);
        if (pending->second.review) {
            // If either check refuses, the file on disk keeps its old content, without the new
            // session id, and the pending file remains.
            BRX_TRY(replay::check_replay_coaching_same_pull(record.coaching_review, *pending->second.review));
            BRX_TRY(replay::check_coaching_fight_binding(record, record.coaching_review));
        }
        taken_from = std::move(pending->first);
    }
    // Runs even when no coaching was pending, after the id and any merged coaching are in place.
    replay::reconcile_recording_coaching(record);

    std::string document;
    replay::write_recording_record(record, document);
    BRX_TRY(replay::write_library_file_durable(path, store_staged_path(path, ".identity"), document,
                                               kRecordIdentityWrite, /*remove_staged_on_failure=*/true));
    // Reached only after the durable write, so an interruption before this point leaves the
    // pending file on disk.
    if (taken_from) fs::remove(*taken_from, ec);
    return ok();
}

// Passes no clock, so records and receipts are dated by the system clock.
void install_capture_library_store(replay::CoachFocusLink focus) {
    capture::install_capture_library(
        std::make_shared<CaptureLibraryStore>(platform::recordings_dir(), std::move(focus)));
}

}  // namespace brindlex::session
