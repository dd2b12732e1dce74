// The replay library's side of the capture thread and the capture session
// binding (capture/capture_library.hpp): storing a sealed pull as a durable
// recording record with its replay events and the coaching that waited for
// it, the incomplete-replay receipt with its label, the attempt journal,
// retention after a seal, and giving stored recordings their live session id.
//
// Lock order: the caller's binding state (a seal, a binding), then the
// focus lock (a seal's store only), then the replay library lock, then the
// recording index. Retention takes the focus and the library lock itself,
// with none of them held.
#pragma once

#include <filesystem>

#include "capture/capture_library.hpp"
#include "core/clock.hpp"
#include "replay/focus_protection.hpp"

namespace brindlex::session {

class CaptureLibraryStore final : public capture::CaptureLibrary {
public:
    // The library in `recordings`; `focus` protects Tonight's focus from
    // retention; `clock` dates records and receipts.
    CaptureLibraryStore(std::filesystem::path recordings, replay::CoachFocusLink focus,
                        Clock& clock = system_clock());

    std::filesystem::path recordings_dir() override;
    std::string incomplete_pull_label(const std::vector<std::string>& lines) override;
    Status write_incomplete_replay_receipt(const std::filesystem::path& recordings, std::string_view recording_id,
                                           std::string_view encounter_label, std::string_view cause) override;
    Status complete_attempt_journal(const std::filesystem::path& recordings, std::string_view recording_id) override;

    // Creates the folder ("could not create the recordings directory"),
    // then under the focus lock and the library lock: builds the events
    // (sorted by fight time, stable), takes the pending coaching of the
    // manifest's live session and encounter for a pull clip, binds the
    // manifest to the review's fight (canonical UUID), reconciles the guide
    // evidence and writes "{id}.json" through "{id}.json.storing", synced
    // before and after the rename. Then the old receipt goes, and the
    // pending file whose coaching the record took (even when the
    // reconciliation left none of it).
    Status persist_sealed_pull(const std::filesystem::path& recordings, capture::SealedPull pull) override;

    // Retention, then the index saved for the next start.
    Result<capture::CaptureRetentionOutcome> enforce_retention(const std::filesystem::path& recordings) override;

    // The live id must be a safe storage key; under the library lock a
    // missing record is skipped, an unreadable or invalid one fails, one
    // bound to the same id is left alone and one bound to another fails
    // ("recording is already bound to a different live session ({})").
    // Otherwise the record takes the id and the pull's pending coaching
    // (moments merged, review merged and bound to its fight) and is
    // rewritten through "{id}.json.identity", durably; its index entry is
    // dropped and the pending file it took removed.
    Status complete_recording_identity(const std::filesystem::path& recordings, std::string_view recording_id,
                                       std::string_view live_session_id) override;

private:
    std::filesystem::path recordings_;
    replay::CoachFocusLink focus_;
    Clock* clock_;
};

// Start-up: installs the store on `platform::recordings_dir()` as the
// capture side's library, with Tonight's focus for its retention.
void install_capture_library_store(replay::CoachFocusLink focus);

}  // namespace brindlex::session
