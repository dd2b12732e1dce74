/*
 * Works out which recordings the current focus keeps from removal. `coach_focus_protection` loads
 * the focus through the link, protects its source, then walks the listing until one other
 * recording gives an exact result. The listing has to come before that walk, because the shape
 * test looks records up in the index the listing fills.
 */
#include "replay/focus_protection.hpp"

#include <algorithm>

#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {

namespace {

// Whether the record `id` names, as the listing just indexed it, may be an
// exact comparable later pull of the focus. Without its index entry (not
// listed under its own name, or not parsed) the evaluation decides.
bool focus_protection_may_compare(const std::filesystem::path& recordings, const RecordingEntry& row,
                 const ComparablePullShape& shape) {
    // The index lock lasts for this statement only, so `review_may_compare` below runs without it.
    const auto item = lock_recording_index()->find(recording_record_path(recordings, row.recording_id));
    if (!item) return true;
    const RecordingEntry& named = item->entry;
    const auto& keys = item->comparable_tracking_keys;
    // The entry is found by the path made from the identity, so its own identity is checked again.
    // Both bounds are strict: above encounter 4, 4 fails and 5 passes.
    return !named.failure_reason && named.valid && named.recording_id == row.recording_id &&
           named.session_id == shape.session_id && named.encounter_idx > shape.encounter_idx_above &&
           named.stored_utc_ms > shape.stored_utc_ms_above &&
           std::find(keys.begin(), keys.end(), shape.tracking_key) != keys.end() &&
           (!shape.review_may_compare || shape.review_may_compare(item->review));
}

}  // namespace

Result<RecordingIdSet> coach_focus_protection(const std::filesystem::path& recordings, const CoachFocusLink& link,
                                              std::stop_token stop) {
    // A focus that cannot be loaded is an error, not an empty set, which would tell a removal that
    // nothing is protected.
    auto focus = link.load_reconciled(recordings);
    if (!focus) return unexpected(std::move(focus).error());
    RecordingIdSet ids;
    if (!*focus) return ids;
    const ProtectingFocus& current = **focus;
    // Added before the listing, so the source is protected even when it is not listed or nothing
    // can be compared.
    ids.insert(current.source_recording_id);
    if (current.none_comparable) return ids;
    const auto rows = list_recording_entries(recordings, stop);
    if (!rows) return fail(kLibraryReadingStopped);
    for (const RecordingEntry& row : *rows) {
        if (row.recording_id == current.source_recording_id) continue;
        if (current.comparable_shape && !focus_protection_may_compare(recordings, row, *current.comparable_shape)) continue;
        FocusComparison comparison = current.evaluate(row.recording_id);
        if (!comparison.has_exact_result) continue;
        ids.insert(row.recording_id);
        if (comparison.baseline_recording_id) ids.insert(std::move(*comparison.baseline_recording_id));
        // One match is enough: if C and B both compare with source A and C is listed first, the
        // set holds A, C and C's baseline.
        break;
    }
    return ids;
}

Status validate_coach_loop_recording_id(std::string_view id) {
    if (!is_safe_recording_id(id)) return fail("This Zured Idov recording identity is invalid.");
    return ok();
}

Status require_replay_window_for_coach_loop(std::string_view window) {
    if (window != "replay") return fail("Zured Idov is available only in Vedir Oduriv.");
    return ok();
}

}  // namespace brindlex::replay
