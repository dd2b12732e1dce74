#include "replay/focus_protection.hpp"

#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"

namespace brindlex::replay {

Result<RecordingIdSet> coach_focus_protection(const std::filesystem::path& recordings, const CoachFocusLink& link) {
    auto focus = link.load_reconciled(recordings);
    if (!focus) return unexpected(std::move(focus).error());
    RecordingIdSet ids;
    if (!*focus) return ids;
    const ProtectingFocus& current = **focus;
    ids.insert(current.source_recording_id);
    for (const RecordingEntry& row : list_recording_entries(recordings)) {
        if (row.recording_id == current.source_recording_id) continue;
        FocusComparison comparison = current.evaluate(row.recording_id);
        if (!comparison.has_exact_result) continue;
        ids.insert(row.recording_id);
        if (comparison.baseline_recording_id) ids.insert(std::move(*comparison.baseline_recording_id));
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
