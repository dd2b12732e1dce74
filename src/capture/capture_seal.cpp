/*
 * Ends a pull's clip through the helper and stores the sealed manifest, or leaves a receipt that
 * says why there is no recording. `seal_pull_recording` runs a chain of checks on the reply; a
 * failure up to and including the store goes to `record_incomplete_pull` and ends the seal. Once
 * the store has succeeded, trouble with the journal or retention is only logged, because the
 * recording already exists. Receipts go through `finish_incomplete_attempt`, which completes the
 * journal only after the receipt is written.
 */
#include "capture/capture_seal.hpp"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/capture_library.hpp"
#include "capture/capture_transport.hpp"
#include "core/log.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::capture_client";

// Persist, step 1: the binding's live id replaces the helper's session id,
// and the binding state stays locked while the library stores the record.
Status persist_sealed_manifest(CaptureLibrary& library, const std::filesystem::path& recordings,
                               const SealCommand& seal, LocalCaptureManifestV1 manifest) {
    // Held in an optional so that the lock, taken inside the `if`, lasts until the function
    // returns; a guard local to that block would unlock before the store. Without a capture
    // session no lock is taken.
    std::optional<Mutex<CaptureSessionBindingState>::Guard> binding_state;
    if (seal.capture_session) {
        binding_state.emplace(seal.capture_session->state->lock());
        // With no live id yet, the manifest keeps the session id the helper gave. The change is
        // made to this function's own copy, so the caller's manifest stays as received.
        if ((*binding_state)->remote_session_id) manifest.session_id = *(*binding_state)->remote_session_id;
    }
    // The lines are passed by address, not copied, so `seal` must stay alive for the whole call.
    return library.persist_sealed_pull(recordings, SealedPull{std::move(manifest), &seal.lines, seal.fight_start_utc_ms});
}

// Retention runs after the recording is stored, so a failure here is a warning and leaves no
// receipt. One outcome can log twice: recordings removed, and the library still over its budget.
void log_seal_retention(std::string_view recording_id, const Result<CaptureRetentionOutcome>& outcome) {
    if (!outcome) {
        BRX_WARN(kTarget,
                 "recording {} was saved, but replay retention did not complete; the Zured Idov source remained "
                 "lease-protected: {}",
                 recording_id, outcome.error().full());
        return;
    }
    if (outcome->removed > 0) {
        BRX_INFO(kTarget, "replay retention removed {} old recording(s); {} bytes remain", outcome->removed,
                 outcome->used_bytes);
    }
    if (!outcome->over_budget) return;
    // Chooses the wording by what holds the space: the longer message also names the focus bytes,
    // which would read as zero in the other case.
    if (outcome->protected_bytes > 0) {
        BRX_WARN(kTarget,
                 "replay Favorites protect {} bytes and the active Zured Idov focus protects {} bytes, keeping the "
                 "local library above its {} byte budget",
                 outcome->pinned_bytes, outcome->protected_bytes, outcome->budget_bytes);
    } else {
        BRX_WARN(kTarget, "replay Favorites protect {} bytes and keep the local library above its {} byte budget",
                 outcome->pinned_bytes, outcome->budget_bytes);
    }
}

}  // namespace

void seal_pull_recording(const SealCommand& seal) {
    const std::shared_ptr<CaptureLibrary> library = capture_library();
    const std::filesystem::path recordings = library->recordings_dir();
    const std::string& id = seal.recording_id;

    // Asks for 8000 ms after the fight's end, so a fight ending at 100000 has its clip run to
    // 108000.
    auto reply = helper_request(
        CaptureRequestV1{EndPullRequest{id, seal.fight_end_utc_ms, kSealPostRollMs, seal.clip_scope}});
    if (!reply) {
        const std::string cause = reply.error().full();
        record_incomplete_pull(recordings, id, seal.lines, cause);
        BRX_WARN(kTarget, "capture did not seal pull {}: {}", id, cause);
        return;
    }
    // The helper answered but refused. Its message becomes the cause in the receipt, while the
    // code appears only in the log.
    if (const auto* refused = std::get_if<RpcError>(&reply->value)) {
        record_incomplete_pull(recordings, id, seal.lines, refused->message);
        BRX_WARN(kTarget, "capture refused to seal {}: {} ({})", id, refused->message, refused->code);
        return;
    }
    // Covers two cases, another variant and a "sealed" reply with a null pointer; both must be
    // ruled out before the double dereference below. An "ok" reply leaves the cause "unexpected
    // capture response: Ok(OkResponse)".
    const auto* sealed = std::get_if<std::unique_ptr<LocalCaptureManifestV1>>(&reply->value);
    if (sealed == nullptr || *sealed == nullptr) {
        const std::string diagnostic = capture_response_diagnostic(*reply);
        record_incomplete_pull(recordings, id, seal.lines, fmt::format("unexpected capture response: {}", diagnostic));
        BRX_WARN(kTarget, "unexpected reply sealing {}: {}", id, diagnostic);
        return;
    }
    // Points into `reply`, which lives to the end of the function, so the final log line can still
    // read it.
    const LocalCaptureManifestV1& manifest = **sealed;
    // Without this check another attempt's manifest could be stored while this attempt's journal
    // is completed.
    if (manifest.recording_id != id) {
        record_incomplete_pull(recordings, id, seal.lines, "the helper returned a sealed manifest for a different attempt");
        BRX_WARN(kTarget, "capture helper returned recording {} while sealing {}", manifest.recording_id, id);
        return;
    }
    // The single problems go to the log only; the receipt gets a general sentence.
    if (const auto problems = validate_capture_manifest(manifest); !problems.empty()) {
        record_incomplete_pull(recordings, id, seal.lines,
                               "the helper returned a sealed manifest that failed desktop validation");
        BRX_WARN(kTarget, "capture helper returned an invalid manifest for {}: {}", id, fmt::join(problems, "; "));
        return;
    }
    // The manifest is passed by value, so its session id can be replaced without touching the one
    // used below. This is the last step whose failure writes a receipt.
    if (auto persisted = persist_sealed_manifest(*library, recordings, seal, manifest); !persisted) {
        const std::string error = persisted.error().full();
        record_incomplete_pull(recordings, id, seal.lines,
                               fmt::format("the sealed recording could not be persisted: {}", error));
        BRX_WARN(kTarget, "could not persist recording {}: {}", id, error);
        return;
    }
    // Comes after the store, so an attempt is not closed before its recording is saved. A failure
    // does not stop retention or the final message.
    if (auto completed = library->complete_attempt_journal(recordings, id); !completed) {
        BRX_WARN(kTarget, "recording {} was saved but its attempt journal remains: {}", id, completed.error().full());
    }
    log_seal_retention(id, library->enforce_retention(recordings));
    BRX_INFO(kTarget, "capture sealed {}: {}ms, {}ms pre-roll", id, manifest.duration_ms, manifest.measured_pre_roll_ms);
}

// Gets the label from the pull's lines through the library, then shares the remaining steps with
// `record_incomplete_replay`.
void record_incomplete_pull(const std::filesystem::path& recordings_dir, const std::string& recording_id,
                            const std::vector<std::string>& lines, const std::string& cause) {
    const std::string label = capture_library()->incomplete_pull_label(lines);
    finish_incomplete_attempt(recordings_dir, recording_id, label, cause);
}

// Has no pull lines to take a label from and no directory from a caller, so it looks up the
// recordings directory itself.
void record_incomplete_replay(const std::string& recording_id, const std::string& encounter_label,
                              const std::string& cause) {
    finish_incomplete_attempt(capture_recordings_dir(), recording_id, encounter_label, cause);
}

void finish_incomplete_attempt(const std::filesystem::path& recordings_dir, std::string_view recording_id,
                               std::string_view encounter_label, std::string_view cause) {
    // The order matters: if the receipt cannot be written the journal stays open, otherwise the
    // attempt would be closed with no trace of what happened.
    if (!write_incomplete_replay_notice(recordings_dir, recording_id, encounter_label, cause)) return;
    if (auto completed = capture_library()->complete_attempt_journal(recordings_dir, recording_id); !completed) {
        BRX_WARN(kTarget, "incomplete replay {} was saved but its attempt journal remains: {}", recording_id,
                 completed.error().full());
    }
}

bool write_incomplete_replay_notice(const std::filesystem::path& recordings_dir, std::string_view recording_id,
                                    std::string_view encounter_label, std::string_view cause) {
    auto written =
        capture_library()->write_incomplete_replay_receipt(recordings_dir, recording_id, encounter_label, cause);
    if (!written) {
        BRX_WARN(kTarget, "could not save incomplete replay receipt for {}: {}", recording_id, written.error().full());
    }
    // Logged whether or not the write succeeded, so the cause reaches the log even when there is
    // no receipt.
    BRX_WARN(kTarget, "incomplete replay {}: {}", recording_id, cause);
    return static_cast<bool>(written);
}

}  // namespace brindlex::capture
