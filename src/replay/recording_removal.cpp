/*
 * Deletes recordings and keeps the library within its storage budget. A deletion renames the
 * record to a staged name, puts markers beside its videos and then unlinks the staged record;
 * until that unlink succeeds it can be rolled back, and afterwards only leftovers are tidied. If
 * the process dies in between, the staged name lets finish_interrupted_removals complete the work
 * later. Videos are not deleted here, only marked, and not while another recording uses them. The
 * deleting functions do not lock the library themselves: their callers here hold its lock, taken
 * after the focus lock where both are needed.
 */
#include "replay/recording_removal.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "brindlex_lib";

// Takes the error number as an argument because a roll-back between the failure and this call
// makes system calls that may overwrite errno.
Unexpected<Error> step_failed(const char* message, int err) {
    return unexpected(Error(errno_text(err)).context(message));
}

enum class Created { New, AlreadyThere };

// Creates an empty file that must not exist yet (mode 0666 before the
// umask); one that exists already is fine. The error number otherwise.
Result<Created, int> create_new_empty_file(const fs::path& path) {
    // O_EXCL makes the test and the creation one step, so New reliably means that this call made
    // the file. The roll-back depends on that difference: it removes only files of its own
    // deletion.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return Created::AlreadyThere;
        return unexpected(errno);
    }
    return Created::New;
}

// A segment that may carry a removal marker: an absolute path without ".."
// that names a regular file (links followed). A relative or climbing path
// would place the marker somewhere else than beside the video.
bool may_mark_for_removal(const std::string& file_path) {
    const fs::path path(file_path);
    if (!path.is_absolute()) return false;
    for (const auto& part : path) {
        // Compares whole path components, so "/v/a/../b.mp4" is refused and "/v/a..b.mp4" is not.
        if (part == "..") return false;
    }
    struct stat st {};
    // A segment whose file is already gone also yields false, so no marker is left for a video
    // that does not exist.
    return ::stat(file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the removal of `path` succeeded or found nothing.
bool removed_or_missing(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// What a deletion has changed so far, for its rollback.
struct DeletionSteps {
    std::optional<fs::path> coaching_marker;  // created by this call
    // Set only once the rename has succeeded, since the roll-back renames the file back whenever
    // this holds a value.
    std::optional<std::pair<fs::path, fs::path>> staged;  // record path, staged path
    std::vector<fs::path> video_markers;      // created by this call

    // Undoes the steps in the reverse of the order they were taken. Errors are ignored, as the
    // caller is already reporting the failure that led here, and the fields are not cleared, so it
    // is meant to run once.
    void roll_back() {
        for (const auto& marker : video_markers) (void)::unlink(marker.c_str());
        if (staged) (void)::rename(staged->second.c_str(), staged->first.c_str());
        if (coaching_marker) (void)::unlink(coaching_marker->c_str());
    }
};

// Used when no record could be loaded for the identity. With a receipt present, removing it is the
// whole deletion; without one the original load error is returned. A record file that exists but
// cannot be loaded is not touched.
Status delete_receipt_only(const fs::path& recordings, std::string_view id, Error load_error) {
    const fs::path receipt = failure_receipt_path(recordings, id);
    struct stat st {};
    if (::stat(receipt.c_str(), &st) != 0) return unexpected(std::move(load_error));
    if (::unlink(receipt.c_str()) != 0) return step_failed("could not remove the incomplete replay receipt", errno);
    forget_indexed_file(receipt);
    return ok();
}

Status protect_deleted_coaching(const fs::path& marker, DeletionSteps& steps) {
    if (!marker.has_parent_path()) return fail("deleted replay coaching marker has no parent directory");
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return unexpected(Error(ec.message()).context("could not create replay coaching directory"));
    auto created = create_new_empty_file(marker);
    if (!created) return step_failed("could not protect deleted replay identity", created.error());
    // A marker that was there before is not noted, so a failed deletion leaves it in place.
    if (*created == Created::New) steps.coaching_marker = marker;
    return ok();
}

// The tactical cache and its staged file; the first failure other than a
// missing file ends the step, which never fails the deletion.
void remove_tactical_cache(const fs::path& recordings, std::string_view id) {
    const auto cache = tactical_cache_path(recordings, id);
    if (!cache) return;
    // If the cache itself cannot be removed, its staged companion is left alone too.
    if (!removed_or_missing(*cache)) return;
    fs::path staged = *cache;
    staged += ".storing";
    (void)removed_or_missing(staged);
}

// A missing file, or anything but a regular one, counts as 0 bytes.
std::uint64_t regular_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The segment files of the valid rows for which `keep` holds.
template <typename Keep>
RecordingIdSet segment_files_of(const LibrarySnapshot& library, Keep keep) {
    // A set, so that a file used by several rows appears once and its size is later counted once.
    RecordingIdSet paths;
    for (const RecordingEntry& row : library.rows()) {
        if (!row.valid || !keep(row)) continue;
        if (const StoredRecordFacts* record = library.facts_of(row.recording_id)) {
            paths.insert(record->segment_files.begin(), record->segment_files.end());
        }
    }
    return paths;
}

// "{id}" of a file named "{id}{suffix}" whose {id} could name a library
// file, or nothing.
std::optional<std::string> recording_removal_identity_of(const std::string& name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return std::nullopt;
    std::string id = name.substr(0, name.size() - suffix.size());
    // With the suffix ".json", the name "ab.failure.json" leaves "ab.failure", which the dot rules
    // out. A name that is nothing but the suffix leaves an empty identity and is refused as well.
    if (!is_safe_recording_id(id)) return std::nullopt;
    return id;
}

// Ends a removal that a killed process left after staging its record:
// the steps after the staging, as a deletion takes them (without roll-back:
// the record is gone already), then the staged record itself.
void finish_staged_removal(const fs::path& recordings, const std::string& id, const fs::path& staged,
                           const RecordingIdSet& in_use) {
    // If the staged record can no longer be read, its segments and session are unknown. The
    // markers are then skipped, but the staged file, the index entry and the tactical cache still
    // go.
    if (auto text = read_library_text(staged, kMaxRecordingRecordBytes)) {
        if (auto record = deserialize_recording_record(*text)) {
            const LocalCaptureManifestV1& manifest = record->manifest;
            if (manifest.session_id) {
                if (auto marker = deleted_coaching_marker_path(recordings, *manifest.session_id, manifest.encounter_idx)) {
                    // Receives the notes that a roll-back would need; nothing is rolled back here.
                    DeletionSteps ignored;
                    (void)protect_deleted_coaching(*marker, ignored);
                }
            }
            for (const auto& segment : manifest.segments) {
                if (in_use.contains(segment.file_path) || !may_mark_for_removal(segment.file_path)) continue;
                fs::path marker = segment.file_path;
                marker += ".delete";
                (void)create_new_empty_file(marker);
            }
            if (manifest.session_id) {
                if (auto pending = pending_coaching_path(recordings, *manifest.session_id, manifest.encounter_idx)) {
                    (void)::unlink(pending->c_str());
                }
            }
        }
    }
    (void)::unlink(staged.c_str());
    // The staged file goes only after the markers are placed, so a process killed before that
    // point finds it again next time. If it is killed after the unlink, the remaining tactical
    // cache is caught by the sweep in finish_interrupted_removals.
    forget_indexed_file(recording_record_path(recordings, id));
    remove_tactical_cache(recordings, id);
}

// Stops at UINT64_MAX instead of wrapping round to a small sum, which would understate the
// protected bytes.
std::uint64_t recording_removal_saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

Status delete_recording_files(const fs::path& recordings, std::string_view id) {
    // Every other entry's record is loaded to know which video they still use.
    const LibrarySnapshot library(recordings);
    return delete_recording_files(recordings, id, library.segments_in_use_besides(id));
}

// `in_use` must hold the segment files of all other recordings, because those are the ones passed
// over when markers are placed. Each step that can fail the deletion comes before the unlink of
// the staged record or is that unlink.
Status delete_recording_files(const fs::path& recordings, std::string_view id, const RecordingIdSet& in_use) {
    auto loaded = load_recording_record(recordings, id);
    if (!loaded) return delete_receipt_only(recordings, id, std::move(loaded).error());
    const LocalCaptureManifestV1& manifest = loaded->manifest;

    const fs::path record_path = recording_record_path(recordings, id);
    std::optional<fs::path> pending;
    std::optional<fs::path> coaching_marker;
    // Both coaching paths are worked out before anything on disk changes, so a session id that
    // they refuse ends the deletion with nothing to undo.
    if (manifest.session_id) {
        BRX_TRY_ASSIGN(pending, pending_coaching_path(recordings, *manifest.session_id, manifest.encounter_idx));
        BRX_TRY_ASSIGN(coaching_marker,
                       deleted_coaching_marker_path(recordings, *manifest.session_id, manifest.encounter_idx));
    }

    DeletionSteps steps;
    if (coaching_marker) BRX_TRY(protect_deleted_coaching(*coaching_marker, steps));

    fs::path staged = record_path;
    // Replaces the last extension, turning "ab.json" into "ab.json.deleting".
    // finish_interrupted_removals searches for exactly this ending, so the two must stay alike.
    staged.replace_extension(".json.deleting");
    if (::rename(record_path.c_str(), staged.c_str()) != 0) {
        const int err = errno;
        steps.roll_back();
        return step_failed("could not stage the recording for removal", err);
    }
    steps.staged.emplace(record_path, staged);

    for (const auto& segment : manifest.segments) {
        if (in_use.contains(segment.file_path) || !may_mark_for_removal(segment.file_path)) continue;
        fs::path marker = segment.file_path;
        // Appended to the full name, so "clip.mp4" gets "clip.mp4.delete" in the same directory.
        marker += ".delete";
        auto created = create_new_empty_file(marker);
        if (!created) {
            steps.roll_back();
            return step_failed("could not schedule local video storage removal", created.error());
        }
        // Noted one by one, so that a failure at the third segment takes back the markers made for
        // the first two, but none that existed earlier.
        if (*created == Created::New) steps.video_markers.push_back(std::move(marker));
    }

    // The point of no return: once this succeeds the recording is gone, and the steps below report
    // no failure.
    if (::unlink(staged.c_str()) != 0) {
        const int err = errno;
        steps.roll_back();
        return step_failed("could not remove the recording record", err);
    }
    forget_indexed_file(record_path);
    remove_tactical_cache(recordings, id);
    if (pending) (void)::unlink(pending->c_str());
    return ok();
}

InterruptedRemovals finish_interrupted_removals(const fs::path& recordings, std::stop_token stop) {
    InterruptedRemovals done;
    const auto library = lock_replay_library();
    // The staged files are collected first and finished afterwards, because finishing one unlinks
    // it from the directory being listed.
    std::vector<std::pair<std::string, fs::path>> staged;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and ends the loop at once, which reads as nothing
    // staged.
    for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (auto id = recording_removal_identity_of(it->path().filename().string(), ".json.deleting")) {
            staged.emplace_back(std::move(*id), it->path());
        }
    }
    if (!staged.empty()) {
        // A segment any listed record uses is no segment of a removed one.
        const LibrarySnapshot listed(recordings, stop);
        // A snapshot that was stopped may lack records, and a video that one of those still uses
        // could then be marked. The staged files stay for a later call.
        if (listed.stopped()) return done;
        const RecordingIdSet in_use = listed.segments_in_use_besides({});
        for (const auto& [id, path] : staged) {
            finish_staged_removal(recordings, id, path, in_use);
            ++done.removals_finished;
        }
    }
    for (fs::directory_iterator it(recordings / "tactical", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const auto id = recording_removal_identity_of(it->path().filename().string(), ".json");
        if (!id) continue;
        struct stat st {};
        // Only ENOENT shows that the record is gone. Another error, such as a refused permission,
        // says nothing about it, so the cache is kept.
        if (::stat(recording_record_path(recordings, *id).c_str(), &st) != 0 && errno == ENOENT &&
            ::unlink(it->path().c_str()) == 0) {
            ++done.caches_removed;
        }
    }
    if (done.removals_finished + done.caches_removed > 0) {
        BRX_INFO(kLogTarget,
                 "Local replay library: finished {} interrupted removal(s), removed {} tactical cache(s) of removed "
                 "recordings",
                 done.removals_finished, done.caches_removed);
    }
    return done;
}

Result<RetentionOutcome> enforce_replay_retention(const fs::path& recordings, const CoachFocusLink& focus,
                                                  std::stop_token stop) {
    // Held until the function returns, so a focus change that takes the same lock cannot alter the
    // protected set between its reading and the last deletion. The delete command takes the two
    // locks in the same order, so they cannot wait on each other in a circle.
    const auto focus_lock = focus.lock();
    BRX_TRY_ASSIGN(const RecordingIdSet protection, coach_focus_protection(recordings, focus, stop));
    const auto library_lock = lock_replay_library();

    LibrarySnapshot library(recordings, stop);
    if (library.stopped()) return fail(kLibraryReadingStopped);
    StorageSummary summary = library.summary();
    const RecordingIdSet protected_segments =
        segment_files_of(library, [&](const RecordingEntry& row) { return protection.contains(row.recording_id); });
    std::uint64_t protected_bytes = 0;
    for (const auto& path : protected_segments) protected_bytes = recording_removal_saturating_add(protected_bytes, regular_file_size(path));
    // Captures by reference, so each call reports the summary as it stands at that moment,
    // including the deletions made by then.
    const auto outcome = [&](std::uint64_t removed) {
        return RetentionOutcome{removed,         summary.used_bytes,  summary.pinned_bytes,
                                protected_bytes, kStorageBudgetBytes, summary.used_bytes > kStorageBudgetBytes};
    };
    // Within the budget (every start of a library that fits it): no
    // candidate is looked at.
    if (summary.used_bytes <= kStorageBudgetBytes) return outcome(0);

    const RecordingIdSet pinned_segments =
        segment_files_of(library, [](const RecordingEntry& row) { return row.pinned; });
    std::vector<RecordingEntry> candidates;
    for (const auto& row : library.rows()) {
        // Invalid rows, favourites and recordings protected by the focus are never candidates,
        // even if the library stays over its budget without them.
        if (row.valid && !row.pinned && !protection.contains(row.recording_id)) candidates.push_back(row);
    }
    sort_recording_entries_oldest_first(candidates);

    std::uint64_t removed = 0;
    for (const RecordingEntry& candidate : candidates) {
        // Tested before each deletion, so no more is removed than needed: if the library is 10
        // bytes over and the oldest candidate lowers the used bytes by 30, the second one is kept.
        if (summary.used_bytes <= kStorageBudgetBytes) break;
        const StoredRecordFacts* record = library.facts_of(candidate.recording_id);
        // A record listed under another file's name may name a favourite:
        // what its identity loads decides.
        if (record == nullptr || record->pinned || record->segment_files.empty()) continue;
        // A recording whose files are all shared with favourites or protected recordings would be
        // lost without gaining any space. One file outside both sets is enough to go on.
        const bool frees_nothing =
            std::all_of(record->segment_files.begin(), record->segment_files.end(), [&](const std::string& file) {
                return pinned_segments.contains(file) || protected_segments.contains(file);
            });
        if (frees_nothing) continue;
        // The first failed deletion ends the run with its error; recordings removed before it stay
        // removed.
        BRX_TRY(delete_recording_files(recordings, candidate.recording_id,
                                       library.segments_in_use_besides(candidate.recording_id)));
        // Brings the snapshot in line with the disk without reading it again. If two old
        // recordings share a video, deleting the first leaves the video unmarked because the
        // second uses it; with the first forgotten, deleting the second marks it.
        library.forget(candidate.recording_id);
        ++removed;
        summary = library.summary();
    }
    return outcome(removed);
}

void log_startup_retention(const Result<RetentionOutcome>& outcome) {
    // A requested stop is no failure and is not logged. It is recognised by its full text, so
    // context added to that error on the way would turn it into a warning.
    if (!outcome && outcome.error().full() == kLibraryReadingStopped) return;
    if (!outcome) {
        BRX_WARN(kLogTarget,
                 "Could not safely complete local replay retention; the Zured Idov source was not deleted without "
                 "its lease: {}",
                 outcome.error().full());
        return;
    }
    if (outcome->removed > 0) {
        BRX_INFO(kLogTarget, "Local replay retention removed {} old unpinned replay(s); {} bytes remain",
                 outcome->removed, outcome->used_bytes);
    }
    // Being over budget is possible after a successful run, since favourites and protected
    // recordings are not removed to make room.
    if (!outcome->over_budget) return;
    if (outcome->protected_bytes > 0) {
        BRX_WARN(kLogTarget,
                 "Local replay Favorites protect {} bytes and the active Zured Idov focus protects {} bytes, above "
                 "the {} byte managed budget; both were preserved",
                 outcome->pinned_bytes, outcome->protected_bytes, outcome->budget_bytes);
    } else {
        BRX_WARN(kLogTarget,
                 "Local replay Favorites protect {} bytes, above the {} byte managed budget; Favorites were preserved",
                 outcome->pinned_bytes, outcome->budget_bytes);
    }
}

app::CommandResult delete_local_recording_command(app::CommandContext& ctx, const fs::path& recordings,
                                                  const CoachFocusLink& focus) {
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    // The identity is checked before any lock is taken or any path is built from it.
    if (auto valid = validate_coach_loop_recording_id(id); !valid) return app::command_error(valid.error());
    // Stays held through the deletion, so the protection test below still applies when the files
    // go.
    const auto focus_lock = focus.lock();
    auto protection = coach_focus_protection(recordings, focus);
    if (!protection) return app::command_error(protection.error().full());
    if (protection->contains(id)) {
        return app::command_error("Clear this Zured Idov focus before deleting its protected evidence replay.");
    }
    // Declared outside the block so that the library lock is released before the answer is built.
    Status deleted = ok();
    {
        const auto library = lock_replay_library();
        deleted = delete_recording_files(recordings, id);
    }
    if (!deleted) return app::command_error(deleted.error().full());
    return Json(nullptr);
}

}  // namespace brindlex::replay
