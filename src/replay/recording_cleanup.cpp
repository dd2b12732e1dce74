/*
 * Plans and carries out the removal of many recordings under one policy. Both tasks take the focus
 * lock, compute the protected identities, take the library lock and build a `CleanupPlan` from a
 * library snapshot. The preview answers that plan; the cleanup builds it anew and deletes only
 * when it matches the identities the caller expects. The lock order, focus before library, must
 * stay the same in both.
 */
#include "replay/recording_cleanup.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <sys/stat.h>

#include "core/json_record.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

// `to_text` indexes this array with the policy's numeric value, so the texts must stand in the
// order in which `CleanupPolicy` declares its values.
constexpr std::array<std::string_view, 4> kPolicyTexts = {"keepNewest10", "keepNewest25", "removeAllUnprotected",
                                                          "selected"};

std::uint64_t keep_count(CleanupPolicy policy) {
    switch (policy) {
        case CleanupPolicy::KeepNewest10: return 10;
        case CleanupPolicy::KeepNewest25: return 25;
        case CleanupPolicy::RemoveAllUnprotected:
        case CleanupPolicy::Selected: return 0;
    }
    return 0;
}

// A valid record whose media is gone is not playable: it takes no place in the keep count and is
// tallied as incomplete when removed.
bool is_playable(const RecordingEntry& row) { return row.valid && row.media_available; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The bytes the candidates' segment files take that no kept entry uses;
// each file counted once, at the largest size met.
std::uint64_t reclaimable_bytes(const LibrarySnapshot& library, const std::vector<bool>& is_candidate) {
    const auto& rows = library.rows();
    // Filled from all rows before any size is taken, since a candidate may share a segment with a
    // kept entry that comes later in the listing.
    RecordingIdSet kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (is_candidate[i]) continue;
        if (const StoredRecordFacts* record = library.facts_of(rows[i].recording_id)) {
            kept.insert(record->segment_files.begin(), record->segment_files.end());
        }
    }
    // Keyed by path, so a shared file counts once. If A uses s1 (10 bytes) and s2 (5), B uses s2
    // and s3 (7), and a kept entry also uses s3, the total is 15.
    std::map<std::string, std::uint64_t, std::less<>> sizes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const StoredRecordFacts* record = is_candidate[i] ? library.facts_of(rows[i].recording_id) : nullptr;
        if (record == nullptr) continue;
        for (const auto& file : record->segment_files) {
            if (kept.contains(file)) continue;
            struct stat st {};
            // A file whose size cannot be read counts as 0 and does not fail the plan.
            const std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            auto& known = sizes[file];
            known = std::max(known, size);
        }
    }
    std::uint64_t total = 0;
    for (const auto& [path, size] : sizes) total = saturating_add(total, size);
    return total;
}

// Starts from an explicit array, so an empty list is written as [] and not as null.
Json id_list(const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
}

struct CleanupArguments {
    CleanupPolicy policy = CleanupPolicy::Selected;
    std::vector<std::string> selection;
};

Result<CleanupArguments, app::CommandError> read_cleanup_arguments(const app::CommandContext& ctx) {
    // Taken as raw JSON first, so that a text which is no policy is answered as an invalid
    // "policy" argument.
    BRX_TRY_ASSIGN(const Json policy_value, ctx.arg<Json>("policy"));
    CleanupArguments out;
    if (auto policy = json_record::read_enum(policy_value, out.policy, kPolicyTexts, json_record::Path{}); !policy) {
        return unexpected(Json(ctx.invalid_args("policy", policy.error().message())));
    }
    BRX_TRY_ASSIGN(out.selection, ctx.arg<std::vector<std::string>>("selectedRecordingIds"));
    return out;
}

}  // namespace

std::string_view to_text(CleanupPolicy policy) { return kPolicyTexts[static_cast<std::size_t>(policy)]; }

Result<CleanupPlan> validate_cleanup_selection(const fs::path& recordings, CleanupPolicy policy,
                                               const RecordingIdSet& protection,
                                               const std::vector<std::string>& selection) {
    return validate_cleanup_selection(LibrarySnapshot(recordings), policy, protection, selection);
}

// Deletes nothing. The selection is checked first; then one pass in listing order makes each row
// skipped, protected, kept or a candidate.
Result<CleanupPlan> validate_cleanup_selection(const LibrarySnapshot& library, CleanupPolicy policy,
                                               const RecordingIdSet& protection,
                                               const std::vector<std::string>& selection) {
    const std::vector<RecordingEntry>& rows = library.rows();
    if (selection.size() > kMaxCleanupSelection) return fail("too many replay entries were selected for one cleanup");
    const RecordingIdSet selected(selection.begin(), selection.end());
    // The set drops repeats: three identities with one given twice leave 2 against 3.
    if (selected.size() != selection.size()) return fail("the selected replay list contains duplicate identities");
    if (!selection.empty() && policy != CleanupPolicy::Selected) {
        return fail("manual replay identities require the selected cleanup policy");
    }
    // One identity that is no longer listed refuses the whole plan. An empty selection passes and
    // gives a plan without candidates.
    if (policy == CleanupPolicy::Selected) {
        RecordingIdSet listed;
        for (const auto& row : rows) listed.insert(row.recording_id);
        const bool all_listed = std::all_of(selected.begin(), selected.end(),
                                            [&](const std::string& id) { return listed.contains(id); });
        if (!all_listed) return fail("the selected replay list changed before it could be previewed");
    }

    CleanupPlan plan;
    plan.policy = policy;
    std::uint64_t keep = keep_count(policy);
    std::vector<bool> is_candidate(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RecordingEntry& row = rows[i];
        // Stands before the protection test, so under `Selected` the protected count covers
        // selected rows only.
        if (policy == CleanupPolicy::Selected && !selected.contains(row.recording_id)) continue;
        // Tested before the keep count, so protected recordings use up none of its places: with
        // `KeepNewest10`, 2 pinned and 12 other playable recordings leave 12 in all and make 2
        // candidates.
        if (row.pinned || protection.contains(row.recording_id)) {
            ++plan.protected_count;
            continue;
        }
        // Rows come newest first, so the first playable ones take the places. Unplayable rows
        // become candidates even while places remain: 11 playable and 3 incomplete rows under
        // `KeepNewest10` give 1 + 3 candidates.
        if (policy != CleanupPolicy::Selected && is_playable(row) && keep > 0) {
            --keep;
            continue;
        }
        is_candidate[i] = true;
        plan.candidates.push_back(row);
        if (is_playable(row)) ++plan.saved_video_count;
    }
    // Needs the finished flags: until the pass ends, it is not known which files the kept rows
    // use.
    plan.reclaimable_bytes = reclaimable_bytes(library, is_candidate);
    return plan;
}

// The identities keep the plan's order, and `cleanup_task` compares in order, so they have to be
// sent back unsorted.
Json cleanup_preview_json(const CleanupPlan& plan) {
    std::vector<std::string> ids;
    for (const auto& row : plan.candidates) ids.push_back(row.recording_id);
    return Json{
        {"policy", to_text(plan.policy)},
        {"candidateRecordingIds", id_list(ids)},
        {"removeCount", plan.remove_count()},
        {"savedVideoRemoveCount", plan.saved_video_count},
        {"incompleteRemoveCount", plan.incomplete_count()},
        {"reclaimableBytes", plan.reclaimable_bytes},
        {"protectedCount", plan.protected_count},
    };
}

Json cleanup_result_json(const CleanupResult& r) {
    return Json{
        {"policy", to_text(r.policy)},
        {"removedRecordingIds", id_list(r.removed_recording_ids)},
        {"failedCount", r.failed_count},
        {"savedVideosRemoved", r.saved_videos_removed},
        {"incompleteEntriesRemoved", r.incomplete_entries_removed},
        {"scheduledReclaimBytes", r.scheduled_reclaim_bytes},
        {"usedBytes", r.used_bytes},
        {"remainingCount", r.remaining_count},
    };
}

// Both locks go when this returns, so the library can change before the cleanup runs;
// `cleanup_task` therefore plans again.
Result<CleanupPlan> preview_cleanup_task(const fs::path& recordings, const CoachFocusLink& focus, CleanupPolicy policy,
                                         const std::vector<std::string>& selection) {
    const auto focus_lock = focus.lock();
    BRX_TRY_ASSIGN(const RecordingIdSet protection, coach_focus_protection(recordings, focus));
    const auto library_lock = lock_replay_library();
    return validate_cleanup_selection(LibrarySnapshot(recordings), policy, protection, selection);
}

// An error means that nothing was deleted. Once deletion starts, a candidate that cannot be
// removed is counted and the others still go.
Result<CleanupResult> cleanup_task(const fs::path& recordings, const CoachFocusLink& focus, CleanupPolicy policy,
                                   const std::vector<std::string>& selection,
                                   const std::vector<std::string>& expected) {
    const auto focus_lock = focus.lock();
    BRX_TRY_ASSIGN(const RecordingIdSet protection, coach_focus_protection(recordings, focus));
    const auto library_lock = lock_replay_library();
    LibrarySnapshot library(recordings);
    // Read before any deletion, as the base for the bytes reclaimed.
    const std::uint64_t used_before = library.summary().used_bytes;
    BRX_TRY_ASSIGN(const CleanupPlan plan, validate_cleanup_selection(library, policy, protection, selection));
    // Length and order both count: a plan of A, B matches neither B, A nor A alone.
    const bool as_previewed =
        std::equal(plan.candidates.begin(), plan.candidates.end(), expected.begin(), expected.end(),
                   [](const RecordingEntry& row, const std::string& id) { return row.recording_id == id; });
    if (!as_previewed) return fail("the local replay library changed after cleanup was previewed");

    CleanupResult result;
    result.policy = policy;
    for (const RecordingEntry& candidate : plan.candidates) {
        const std::string& id = candidate.recording_id;
        // A record listed under another file's name may name a favourite:
        // what its identity loads decides.
        const StoredRecordFacts* record = library.facts_of(id);
        // A pinned record stops the condition before the deletion call. The segments other records
        // use are passed along so that deleting this one can spare them.
        if ((record != nullptr && record->pinned) ||
            !delete_recording_files(recordings, id, library.segments_in_use_besides(id))) {
            ++result.failed_count;
            continue;
        }
        // Has to follow each successful deletion: the next candidate's segments in use and the
        // final used bytes come from this same snapshot. A failed candidate stays in it and goes
        // on counting.
        library.forget(id);
        result.removed_recording_ids.push_back(id);
        ++(is_playable(candidate) ? result.saved_videos_removed : result.incomplete_entries_removed);
    }
    result.used_bytes = library.summary().used_bytes;
    // Guards the unsigned subtraction: 500 before and 380 after give 120, while 500 before and 620
    // after give 0 and do not wrap.
    result.scheduled_reclaim_bytes = used_before > result.used_bytes ? used_before - result.used_bytes : 0;
    // Listed afresh, so candidates that could not be removed are counted too.
    result.remaining_count = list_recording_entries(recordings).size();
    return result;
}

app::CommandResult preview_recording_cleanup_command(app::CommandContext& ctx, const fs::path& recordings,
                                                     const CoachFocusLink& focus) {
    // Arguments are read before the window is checked, so a malformed call gets the argument error
    // from whatever window it comes.
    BRX_TRY_ASSIGN(const CleanupArguments args, read_cleanup_arguments(ctx));
    if (auto allowed = require_replay_window_for_coach_loop(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    auto plan = preview_cleanup_task(recordings, focus, args.policy, args.selection);
    if (!plan) return app::command_error(plan.error());
    return cleanup_preview_json(*plan);
}

app::CommandResult cleanup_recordings_command(app::CommandContext& ctx, const fs::path& recordings,
                                              const CoachFocusLink& focus) {
    BRX_TRY_ASSIGN(const CleanupArguments args, read_cleanup_arguments(ctx));
    BRX_TRY_ASSIGN(const std::vector<std::string> expected, ctx.arg<std::vector<std::string>>("expectedRecordingIds"));
    if (auto allowed = require_replay_window_for_coach_loop(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    // Candidates that could not be deleted do not make this an error; they show only in
    // `failedCount` of a successful answer.
    auto result = cleanup_task(recordings, focus, args.policy, args.selection, expected);
    if (!result) return app::command_error(result.error());
    return cleanup_result_json(*result);
}

}  // namespace brindlex::replay
