// What the capture side asks of the replay library: where it lies, the
// incomplete-replay receipt, the attempt journal, storing a sealed pull,
// retention, and giving stored recordings their live session id.
//
// The library and the combat-log readers it needs lie above capture, so
// capture declares this interface and start-up installs the implementation
// once (`session/capture_library_store`); tests install a recording fake.
// Until something is installed every operation fails with "the replay
// library is not available" and the folder is empty.
//
// The capture side decides the order of the steps, their causes and their
// log lines (capture_seal.hpp); the library does the file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_manifest.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

// What one retention run did (the library's own outcome, as capture logs it).
struct CaptureRetentionOutcome {
    std::uint64_t removed = 0;
    std::uint64_t used_bytes = 0;       // after the run
    std::uint64_t pinned_bytes = 0;     // after the run
    std::uint64_t protected_bytes = 0;  // the focus's recordings' video
    std::uint64_t budget_bytes = 0;
    bool over_budget = false;
    friend bool operator==(const CaptureRetentionOutcome&, const CaptureRetentionOutcome&) = default;
};

// A sealed pull to store: the checked manifest (its `sessionId` already the
// binding's live id where the binding knows one), the pull's lines and the
// fight's start (the replay events' time origin, Unix ms).
struct SealedPull {
    LocalCaptureManifestV1 manifest;
    const std::vector<std::string>* lines = nullptr;
    std::int64_t fight_start_utc_ms = 0;
};

class CaptureLibrary {
public:
    virtual ~CaptureLibrary() = default;

    // The library's folder (not created).
    virtual std::filesystem::path recordings_dir() = 0;

    // The label of a pull that left no recording: the name of its first
    // encounter line, "Incomplete pull" when that name is blank or there is
    // no such line.
    virtual std::string incomplete_pull_label(const std::vector<std::string>& lines) = 0;

    // Writes the incomplete-replay receipt of `recording_id` with the
    // technical detail `cause`.
    virtual Status write_incomplete_replay_receipt(const std::filesystem::path& recordings,
                                                   std::string_view recording_id, std::string_view encounter_label,
                                                   std::string_view cause) = 0;

    // Removes the attempt journal of `recording_id` (one already gone is success).
    virtual Status complete_attempt_journal(const std::filesystem::path& recordings,
                                            std::string_view recording_id) = 0;

    // Stores the sealed pull as a recording record, durably, with the pull's
    // replay events and the coaching that waited for it; then removes its
    // old receipt and the pending coaching it took. Takes the library lock;
    // the caller may hold the pull's binding state, never the focus lock.
    virtual Status persist_sealed_pull(const std::filesystem::path& recordings, SealedPull pull) = 0;

    // Keeps the library within its budget (takes the focus lock, then the
    // library lock: the caller holds neither, nor a binding state).
    virtual Result<CaptureRetentionOutcome> enforce_retention(const std::filesystem::path& recordings) = 0;

    // Gives the stored record of `recording_id` the live session id and the
    // coaching that waited for it. A recording without a record is left
    // alone (success). Takes the library lock; the caller holds the binding
    // state.
    virtual Status complete_recording_identity(const std::filesystem::path& recordings,
                                               std::string_view recording_id,
                                               std::string_view live_session_id) = 0;
};

// Replaces the process-wide library (null: none, every operation fails).
// Start-up calls it once; tests call it around each test.
void install_capture_library(std::shared_ptr<CaptureLibrary> library);

// The installed library (never null: the absent one when none is installed).
// Callers keep the pointer for the whole of one operation.
std::shared_ptr<CaptureLibrary> capture_library();

// The installed library's folder.
std::filesystem::path capture_recordings_dir();

}  // namespace brindlex::capture
