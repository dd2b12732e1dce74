/*
 * Merges a pull's coaching in memory first and writes it to disk second. The staging function
 * takes the library lock, folds the new moments and review into the pending entry, then folds that
 * entry into each matching record, holding the results in a list until all of them have been
 * accepted. The merge helpers either fill in a review or fail on a contradiction, and they work on
 * a copy so that a failure halfway leaves the caller's review alone. The writes run in a fixed
 * order, with the pending file first and its removal last, so an interrupted run can be taken up
 * by the next call.
 */
#include "replay/replay_window.hpp"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/coaching_reconcile.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;

namespace {

Status check_uuid_member(const std::optional<std::string>& id, std::string_view key) {
    if (!id || parse_uuid(*id)) return ok();
    // The inner error quotes the offending value and the context names the member it came from.
    return unexpected(Error(fmt::format("{:?} is not a UUID in one of its standard forms", *id))
                          .context(fmt::format("replay coaching {} is not a UUID", key)));
}

// Both present and naming different UUIDs (both parse: the reviews passed
// validation).
bool fight_changed(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Parsed values are compared, so two spellings of one UUID agree. A missing side is not a
    // change.
    return a && b && parse_uuid(*a) != parse_uuid(*b);
}

bool absent_or_blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// Items with a new key are appended, equal repeats are ignored, and a differing item under a known
// key is a contradiction. Stored a, b and incoming b, c give a, b, c when both b are equal. Items
// appended before a failure stay in `stored`, so callers must pass a copy they can throw away.
template <typename T>
Status merge_by_tracking_key(std::vector<T>& stored, const std::vector<T>& incoming, const char* changed) {
    for (const auto& item : incoming) {
        const auto found = std::find_if(stored.begin(), stored.end(),
                                        [&](const T& s) { return s.tracking_key == item.tracking_key; });
        if (found == stored.end()) {
            stored.push_back(item);
        } else if (!(*found == item)) {
            return fail(changed);
        }
    }
    return ok();
}

// The members follow different rules: a receipt may be filled in but not changed, the newest delta
// and note win, the first success criterion and evidence are kept, and the moments of both sides
// are joined.
Status merge_finding(CoachingReviewFinding& stored, const CoachingReviewFinding& incoming) {
    if (!stored.guide_finding_receipt) {
        stored.guide_finding_receipt = incoming.guide_finding_receipt;
    } else if (incoming.guide_finding_receipt && !(*stored.guide_finding_receipt == *incoming.guide_finding_receipt)) {
        return fail("replay guide finding receipt changed for the same pull");
    }
    if (incoming.delta) stored.delta = incoming.delta;
    if (incoming.delta_note) stored.delta_note = incoming.delta_note;
    if (!stored.success_criterion) stored.success_criterion = incoming.success_criterion;
    if (!stored.evidence) stored.evidence = incoming.evidence;
    auto& moments = stored.evidence_moments;
    moments.insert(moments.end(), incoming.evidence_moments.begin(), incoming.evidence_moments.end());
    // `std::unique` compares only neighbours, so the sort must first bring moments with the same
    // times together. Moments at 1000 and 5000 joined by an equal one at 1000 become 1000, 1000,
    // 5000 and then 1000, 5000.
    std::stable_sort(moments.begin(), moments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.fight_time_ms, a.end_fight_time_ms) < std::tie(b.fight_time_ms, b.end_fight_time_ms);
    });
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    return ok();
}

Status merge_same_pull(CoachingReview& stored, const CoachingReview& incoming) {
    // `fight_changed` needs ids that parse. The incoming review was validated by the caller; the
    // stored one may come from a file and is validated here.
    BRX_TRY(validate_replay_coaching_review(stored));
    if (fight_changed(stored.fight_id, incoming.fight_id)) {
        return fail("replay coaching fight identity changed for the same pull");
    }
    if (fight_changed(stored.baseline_fight_id, incoming.baseline_fight_id)) {
        return fail("replay coaching baseline fight identity changed for the same pull");
    }
    if (stored.player_name && incoming.player_name && *stored.player_name != *incoming.player_name) {
        return fail("replay coaching coached player identity changed for the same pull");
    }
    // The GUID comparison ignores letter case, while the player name above must match exactly.
    if (stored.player_guid && incoming.player_guid &&
        !guid_equals_ignore_case(*stored.player_guid, *incoming.player_guid)) {
        return fail("replay coaching coached player GUID changed for the same pull");
    }
    if (stored.encounter && incoming.encounter && !(*stored.encounter == *incoming.encounter)) {
        return fail("replay coaching encounter identity changed for the same pull");
    }
    if (stored.baseline_pull_number && incoming.baseline_pull_number &&
        *stored.baseline_pull_number != *incoming.baseline_pull_number) {
        return fail("replay coaching baseline pull changed for the same pull");
    }
    if (stored.baseline_encounter_idx && incoming.baseline_encounter_idx &&
        *stored.baseline_encounter_idx != *incoming.baseline_encounter_idx) {
        return fail("replay coaching baseline encounter changed for the same pull");
    }

    // Headline, player and encounter keep what is stored and only fill gaps. The baseline numbers
    // and fight ids take the incoming value, which the checks above have shown to agree with any
    // stored one, so this fills a gap or at most changes how a UUID is spelled.
    if (absent_or_blank(stored.headline)) stored.headline = incoming.headline;
    if (absent_or_blank(stored.player_name)) stored.player_name = incoming.player_name;
    if (!stored.player_guid) stored.player_guid = incoming.player_guid;
    if (!stored.encounter) stored.encounter = incoming.encounter;
    if (incoming.baseline_pull_number) stored.baseline_pull_number = incoming.baseline_pull_number;
    if (incoming.baseline_encounter_idx) stored.baseline_encounter_idx = incoming.baseline_encounter_idx;
    if (incoming.fight_id) stored.fight_id = incoming.fight_id;
    if (incoming.baseline_fight_id) stored.baseline_fight_id = incoming.baseline_fight_id;
    // Once set, the flag stays set; a later review without it does not clear it.
    stored.progression_hydrated = stored.progression_hydrated || incoming.progression_hydrated;

    BRX_TRY(merge_by_tracking_key(stored.metric_receipts, incoming.metric_receipts,
                                  "replay coaching metric changed for the same pull"));
    BRX_TRY(merge_by_tracking_key(stored.exact_comparable_pull_results, incoming.exact_comparable_pull_results,
                                  "replay coaching comparable result changed for the same pull"));

    for (const auto& finding : incoming.findings) {
        // The target is looked up afresh for each finding, since `push_back` below can move the
        // vector's elements. Findings added earlier in this loop are candidates too, so two
        // incoming findings with one tracking key end up as one.
        auto target = stored.findings.end();
        if (!absent_or_blank(finding.tracking_key)) {
            target = std::find_if(stored.findings.begin(), stored.findings.end(),
                                  [&](const auto& s) { return s.tracking_key == finding.tracking_key; });
        } else {
            // Without a tracking key, a finding of the same severity, title
            // and action is the same finding: merged again, it is not added
            // again. One stored exactly so stays as it is.
            const auto same = [&](const CoachingReviewFinding& s) {
                return absent_or_blank(s.tracking_key) && s.severity == finding.severity && s.title == finding.title &&
                       s.action == finding.action;
            };
            // All stored findings are searched for an exact copy before the first similar one is
            // taken. Otherwise, with two stored findings of the same severity, title and action, a
            // repeat of the second would be merged into the first.
            if (std::any_of(stored.findings.begin(), stored.findings.end(),
                            [&](const CoachingReviewFinding& s) { return same(s) && s == finding; })) {
                continue;
            }
            target = std::find_if(stored.findings.begin(), stored.findings.end(), same);
        }
        if (target == stored.findings.end()) {
            stored.findings.push_back(finding);
        } else {
            BRX_TRY(merge_finding(*target, finding));
        }
    }
    // Two reviews that each keep the contract may break it once combined, so the merged one is
    // checked again.
    return validate_comparable_pull_contract(stored);
}

bool marker_exists(const fs::path& marker) {
    struct stat st {};
    return ::stat(marker.c_str(), &st) == 0;
}

// One library file through a synced staging file; `stage` and `save` name
// the failures before and at the rename.
Status write_coaching_file(const fs::path& path, std::string_view suffix, std::string_view document,
                           const char* stage, const char* save) {
    // Starts at Staging, so a failure reported without a stage gets the `stage` text.
    DurableWriteStage failed = DurableWriteStage::Staging;
    DurableWriteOptions options;
    options.staging_suffix = std::string(suffix);
    options.mode = 0666;
    // The folder must exist already: the staging function creates the one for the pending file,
    // and a record's file is rewritten only after it has been loaded.
    options.create_parents = false;
    options.failed_stage = &failed;
    auto written = write_file_durable(path, document, options);
    if (!written) return unexpected(std::move(written).error().context(failed == DurableWriteStage::Staging ? stage : save));
    return ok();
}

}  // namespace

Status validate_replay_coaching_review(const CoachingReview& review) {
    BRX_TRY(check_uuid_member(review.fight_id, "fightId"));
    BRX_TRY(check_uuid_member(review.baseline_fight_id, "baselineFightId"));
    return validate_comparable_pull_contract(review);
}

Status check_replay_coaching_same_pull(std::optional<CoachingReview>& stored, const CoachingReview& incoming) {
    BRX_TRY(validate_replay_coaching_review(incoming));
    if (!stored) {
        stored = incoming;
        return ok();
    }
    // The merge can fail after it has changed something, for example when the metric receipts are
    // already joined and a comparable result is then refused. Working on a copy keeps such a
    // half-merged review out of `stored`.
    CoachingReview merged = *stored;
    BRX_TRY(merge_same_pull(merged, incoming));
    stored = std::move(merged);
    return ok();
}

Result<std::vector<std::string>> stage_replay_coaching_moments(const fs::path& recordings, std::string_view session_id,
                                                               std::int32_t encounter_idx,
                                                               const std::vector<CoachingMoment>& moments,
                                                               const std::optional<CoachingReview>& review) {
    std::vector<std::string> written;
    if (moments.empty() && !review) return written;
    // Held until the function returns, so that loading, merging and writing are one step for other
    // holders of this lock.
    const auto library = lock_replay_library();

    BRX_TRY_ASSIGN(const fs::path pending_path, pending_coaching_path(recordings, session_id, encounter_idx));
    BRX_TRY_ASSIGN(const fs::path marker, deleted_coaching_marker_path(recordings, session_id, encounter_idx));
    if (marker_exists(marker)) return written;

    auto loaded = load_pending_coaching(pending_path);
    PendingCoaching pending =
        loaded ? std::move(loaded).value() : PendingCoaching{std::string(session_id), encounter_idx, {}, std::nullopt};
    // Only a loaded file can fail this check; a fresh entry is built from the same session and
    // encounter.
    if (pending.session_id != session_id || pending.encounter_idx != encounter_idx) {
        return fail("pending coaching identity does not match the requested pull");
    }
    extend_coaching_moments(pending.moments, moments);
    if (review) BRX_TRY(check_replay_coaching_same_pull(pending.review, *review));

    // A merged record waiting to be written. `id` is the listing row's id, which later gives the
    // file path and the returned value.
    struct Bound {
        std::string id;
        RecordingRecord record;
    };
    std::vector<Bound> bound;
    for (const RecordingEntry& row : list_recording_entries(recordings)) {
        // Rows are matched on session and encounter alone, without the validity and media checks
        // used for opening a replay. A matching row whose record cannot be loaded ends the call
        // with an error before anything is written.
        if (!row.session_id || *row.session_id != session_id || row.encounter_idx != encounter_idx) continue;
        BRX_TRY_ASSIGN(RecordingRecord record, load_recording_record(recordings, row.recording_id));
        // The record receives the whole pending entry, so coaching left by earlier calls is
        // attached together with the new.
        extend_coaching_moments(record.coaching_moments, pending.moments);
        if (pending.review) {
            BRX_TRY(check_replay_coaching_same_pull(record.coaching_review, *pending.review));
            // Checked after the merge, when the record's review has its final fight id. Without a
            // pending review, the record's own review is neither changed nor checked here.
            BRX_TRY(check_coaching_fight_binding(record, record.coaching_review));
        }
        reconcile_recording_coaching(record);
        bound.push_back(Bound{row.recording_id, std::move(record)});
    }

    const fs::path folder = pending_path.parent_path();
    if (folder.empty()) return fail("pending replay coaching has no parent directory");
    std::error_code ec;
    // The error code overload does not report a folder that already exists as a failure.
    fs::create_directories(folder, ec);
    if (ec) return unexpected(Error(ec.message()).context("could not create pending coaching directory"));
    // Written before the records so that it covers a failure among them. If the first of two
    // records is saved and the second fails, the call returns an error with the pending file still
    // in place; the next call loads it and merges it into both, where the first already holds the
    // same coaching.
    BRX_TRY(write_coaching_file(pending_path, ".tmp", to_json_pretty(pending_coaching_json(pending)),
                                "could not stage pending replay coaching", "could not persist pending replay coaching"));

    for (const Bound& b : bound) {
        std::string document;
        write_recording_record(b.record, document);
        const fs::path path = recording_record_path(recordings, b.id);
        auto saved = write_coaching_file(path, ".coaching", document, "could not stage replay coaching moments",
                                         "could not attach coaching moments to the replay");
        // Called before the result is checked, so that it also happens after a failed save.
        forget_indexed_file(path);
        BRX_TRY(saved);
        written.push_back(b.id);
    }
    // With no matching recording the file stays for a later call. A failed removal is ignored,
    // because the records already hold the coaching and a file left behind is simply merged again
    // next time.
    if (!written.empty()) fs::remove(pending_path, ec);
    return written;
}

}  // namespace brindlex::replay
