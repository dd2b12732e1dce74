/*
 * Follows the findings of one review through the player's other recordings of the same session.
 * coaching_history_task() checks the current recording strictly and turns its unique tracking keys
 * into empty entries, then walks the library listing and adds one occurrence per matching review.
 * takes_part() decides which records count, and earliest_playable_evidence() picks a moment that
 * the files on disk can show. Sorting and pruning come last, when all occurrences are known. The
 * command runs the task as a blocking step and turns its entries into JSON.
 */
#include "replay/coaching_history.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <sys/stat.h>

#include "core/uuid.hpp"
#include "core/white_space.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

// Text of white space alone counts as absent. The trimmed form serves only this test; tracking
// keys are counted and stored as written.
bool is_present(const std::optional<std::string>& text) { return text && !trim_white_space(*text).empty(); }

bool file_holds(const capture::ClipSegmentRef& segment) {
    struct stat st {};
    // A file shorter than its recorded length fails the test, a longer one passes.
    return ::stat(segment.file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) >= segment.byte_length;
}

// Whether a segment's file on disk shows the clip time.
bool clip_time_on_disk(const LocalCaptureManifestV1& manifest, std::int64_t clip_time) {
    return std::any_of(manifest.segments.begin(), manifest.segments.end(), [&](const capture::ClipSegmentRef& s) {
        std::int64_t end = 0;
        // The span is half open: a segment at 10,000 ms lasting 5,000 ms shows 14,999 but not
        // 15,000. A segment whose end overflows is passed over. The file test stands last, so the
        // disk is touched only for segments that span the time.
        return !__builtin_add_overflow(s.clip_offset_ms, s.duration_ms, &end) && s.clip_offset_ms <= clip_time &&
               clip_time < end && file_holds(s);
    });
}

bool same_fight(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    // Compares the parsed values, not the text. A missing or unreadable id matches nothing, not
    // even another missing one.
    const auto left = parse_uuid(*a);
    const auto right = parse_uuid(*b);
    return left && right && *left == *right;
}

// The current recording and what its history follows.
struct CurrentReview {
    std::string session_id;
    std::string player_name;
    std::optional<std::string> baseline_fight_id;
};

// A record of the listing that takes part in the history.
bool takes_part(const RecordingRecord& record, const RecordingEntry& row, const CurrentReview& current) {
    const LocalCaptureManifestV1& m = record.manifest;
    // The listing row and the record are loaded separately, so the id and session are checked
    // again on the record itself. The player's name must be equal as written, and a review without
    // a name never matches.
    return m.recording_id == row.recording_id && m.session_id == current.session_id &&
           m.state == capture::CaptureManifestState::ReadyLocal && capture::validate_capture_manifest(m).empty() &&
           record.coaching_review && record.coaching_review->player_name == current.player_name;
}

Json occurrence_json(const CoachingHistoryOccurrence& o) {
    return Json{{"recordingId", o.recording_id},
                {"encounterLabel", o.encounter_label},
                {"storedUtcMs", o.stored_utc_ms},
                {"evidence", json_or_null(o.evidence)},
                {"fightTimeMs", json_or_null(o.fight_time_ms)},
                {"isCurrent", o.is_current},
                {"isComparisonBaseline", o.is_comparison_baseline},
                {"delta", json_or_null(o.delta)},
                {"deltaNote", json_or_null(o.delta_note)}};
}

}  // namespace

std::optional<std::int64_t> earliest_playable_evidence(const LocalCaptureManifestV1& m,
                                                       const std::vector<CoachingReviewEvidenceMoment>& moments) {
    // Fight times count from the fight's start, clip times from the clip's. With a duration of
    // 100,000 ms, a post-roll of 5,000 and the fight starting at 10,000, the playable end is
    // 95,000 and the length 85,000: a moment at 84,999 can pass, one at 85,000 cannot.
    std::int64_t playable_end = 0;
    if (__builtin_sub_overflow(m.duration_ms, m.post_roll_ms, &playable_end)) {
        // A difference can only overflow upwards when the subtracted number is negative, so that
        // case takes the largest value and the other the smallest.
        playable_end = m.post_roll_ms < 0 ? std::numeric_limits<std::int64_t>::max()
                                          : std::numeric_limits<std::int64_t>::min();
    }
    std::int64_t length = 0;
    if (__builtin_sub_overflow(playable_end, m.fight_start_offset_ms, &length) || length <= 0) return std::nullopt;
    std::optional<std::int64_t> earliest;
    for (const auto& moment : moments) {
        const std::int64_t t = moment.fight_time_ms;
        if (t < 0 || t >= length) continue;
        // The end may equal the length, unlike the start, because nothing has to be shown at the
        // end itself. A moment without an end passes.
        if (moment.end_fight_time_ms && (*moment.end_fight_time_ms < t || *moment.end_fight_time_ms > length)) continue;
        std::int64_t clip = 0;
        if (__builtin_add_overflow(m.fight_start_offset_ms, t, &clip) || !clip_time_on_disk(m, clip)) continue;
        // The moments need not be sorted: each one that passes is compared with the best so far.
        if (!earliest || t < *earliest) earliest = t;
    }
    return earliest;
}

Result<std::vector<CoachingHistoryEntry>> coaching_history_task(const fs::path& recordings,
                                                                std::string_view recording_id) {
    // Held until the function returns, so the current record, the listing and the other records
    // are all read under the same lock.
    const auto library = lock_replay_library();
    auto loaded = load_recording_record(recordings, recording_id);
    if (!loaded) return fail(loaded.error().full());
    const RecordingRecord& record = *loaded;
    const LocalCaptureManifestV1& manifest = record.manifest;
    if (manifest.recording_id != recording_id) return fail("current replay identity does not match its local record");
    if (manifest.state != capture::CaptureManifestState::ReadyLocal) {
        return fail("current replay is not ready for local playback");
    }
    if (const auto problems = capture::validate_capture_manifest(manifest); !problems.empty()) {
        std::string joined;
        for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
        return failf("current replay manifest is invalid: {}", joined);
    }
    std::vector<CoachingHistoryEntry> entries;
    // Without a session, a review or a player's name there is nothing to follow. That is an empty
    // history, not an error.
    if (!manifest.session_id || !record.coaching_review || !is_present(record.coaching_review->player_name)) {
        return entries;
    }
    const CoachingReview& review = *record.coaching_review;
    const CurrentReview current{*manifest.session_id, *review.player_name, review.baseline_fight_id};

    // The map's keys are views into the findings' own strings, which live in `loaded` for the rest
    // of the function.
    std::unordered_map<std::string_view, int> counts;
    for (const auto& finding : review.findings) {
        if (is_present(finding.tracking_key)) ++counts[*finding.tracking_key];
    }
    for (const auto& finding : review.findings) {
        // A key carried by two findings cannot say which of them an earlier occurrence belongs to,
        // so it is left out altogether: keys a, b, a give one entry, b. Entries keep the order of
        // the findings.
        if (is_present(finding.tracking_key) && counts[*finding.tracking_key] == 1) {
            entries.push_back(CoachingHistoryEntry{*finding.tracking_key, {}});
        }
    }
    if (entries.empty()) return entries;

    // The current recording is not added separately. It comes through its own listing row, under
    // the same tests as the others.
    for (const RecordingEntry& row : list_recording_entries(recordings)) {
        if (!row.valid || !row.media_available || row.session_id != current.session_id) continue;
        const auto other = load_recording_record(recordings, row.recording_id);
        // Another recording that fails to load or does not qualify is skipped, so one damaged
        // record cannot cost the whole history.
        if (!other || !takes_part(*other, row, current)) continue;
        for (auto& entry : entries) {
            const CoachingReviewFinding* finding = find_unique_finding_by_tracking_key(*other->coaching_review, entry.tracking_key);
            if (finding == nullptr) continue;
            const LocalCaptureManifestV1& m = other->manifest;
            // The values are given by position, so their order must follow the members of
            // CoachingHistoryOccurrence; several neighbours share a type, and a swap would still
            // compile.
            entry.occurrences.push_back(CoachingHistoryOccurrence{
                m.recording_id, m.encounter_label, other->stored_utc_ms, finding->evidence,
                earliest_playable_evidence(m, finding->evidence_moments), m.recording_id == recording_id,
                same_fight(current.baseline_fight_id, m.fight_id), finding->delta, finding->delta_note});
        }
    }
    for (auto& entry : entries) {
        // Stable, so recordings stored at the same millisecond keep the order of the listing.
        std::stable_sort(entry.occurrences.begin(), entry.occurrences.end(),
                         [](const auto& a, const auto& b) { return a.stored_utc_ms < b.stored_utc_ms; });
    }
    // One occurrence alone is no history, unless it is the current recording and its coaching gave
    // a delta. A lone occurrence in another recording is dropped.
    std::erase_if(entries, [](const CoachingHistoryEntry& entry) {
        const auto& o = entry.occurrences;
        return !(o.size() >= 2 || (o.size() == 1 && o.front().is_current && o.front().delta));
    });
    return entries;
}

Json coaching_history_json(const std::vector<CoachingHistoryEntry>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) {
        Json occurrences = Json::array();
        for (const auto& o : entry.occurrences) occurrences.push_back(occurrence_json(o));
        out.push_back(Json{{"trackingKey", entry.tracking_key}, {"occurrences", std::move(occurrences)}});
    }
    return out;
}

app::CommandResult load_recording_coaching_history_command(app::CommandContext& ctx) {
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    std::optional<Error> failure;
    const auto entries = app::run_blocking_step(
        "replay coaching history lookup", [&] { return coaching_history_task(platform::recordings_dir(), id); },
        failure);
    // Two layers can fail: an empty optional means the step itself failed and `failure` says why,
    // while an error inside it comes from the task.
    if (!entries) return app::command_error(*failure);
    if (!*entries) return app::command_error(entries->error());
    return coaching_history_json(**entries);
}

}  // namespace brindlex::replay
