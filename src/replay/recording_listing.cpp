/*
 * Builds a sorted listing of a folder's recording records and failure receipts, and derives
 * storage totals, single-record loads and pin changes from the same files. A listing walks the
 * folder, stats each candidate, takes its row from the shared index when the file is unchanged,
 * and otherwise parses the file and puts the result in the index. Media availability is worked out
 * again for each row, because the video files can change while the JSON does not. Notes taken
 * along the way (segment sizes and per-file facts) let a snapshot answer storage questions without
 * reading the files twice. Once a recording is removed, the snapshot has to be told, or its totals
 * and in-use segments still count it.
 */
#include "replay/recording_listing.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "replay/coaching_reconcile.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_index_file.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

// The pair compared to decide whether a cached row still describes the file. The change time is
// kept apart, in the identity, together with device and inode.
struct FileState {
    std::optional<FileTime> modified;
    std::uint64_t size = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

// The state the index compares, and the file's identity besides; links
// followed. `folder_fd`, when open, is the file's folder (the name is then
// looked up there alone).
std::optional<std::pair<FileState, FileIdentity>> file_state(const fs::path& path, int folder_fd = -1) {
    struct stat st {};
    // Only the last path component is used when the folder is open, so `path` must lie directly in
    // that folder. Flag 0 makes fstatat follow symbolic links, as stat does, so both branches
    // describe the target.
    const int stated = folder_fd >= 0 ? ::fstatat(folder_fd, path.filename().c_str(), &st, 0)
                                      : ::stat(path.c_str(), &st);
    if (stated != 0) return std::nullopt;
    // The nanosecond part is below 1,000,000,000 and so fits 32 bits.
    return std::pair{FileState{FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                               static_cast<std::uint64_t>(st.st_size)},
                     FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}}};
}

// Keys keep the order of the review's results, duplicates included; a record without a review
// gives an empty list.
std::vector<std::string> comparable_tracking_keys(const RecordingRecord& record) {
    std::vector<std::string> keys;
    if (record.coaching_review) {
        for (const auto& result : record.coaching_review->exact_comparable_pull_results) {
            keys.push_back(result.tracking_key);
        }
    }
    return keys;
}

// The fight identity of the manifest and that of the review are kept side by side, since the two
// can differ.
std::optional<ListedReview> listed_review(const RecordingRecord& record) {
    if (!record.coaching_review) return std::nullopt;
    const CoachingReview& review = *record.coaching_review;
    return ListedReview{record.manifest.fight_id, review.player_name, review.fight_id, review.progression_hydrated};
}

std::vector<SegmentFile> segment_files(const LocalCaptureManifestV1& manifest) {
    std::vector<SegmentFile> out;
    out.reserve(manifest.segments.size());
    for (const auto& s : manifest.segments) out.emplace_back(s.file_path, s.byte_length);
    return out;
}

// The event count comes in separately because the listing parses an outline whose record does not
// carry its events. Media availability is left unset here: it depends on the disk, so the caller
// fills it in. A record is valid when manifest validation reports no problems. No failure reason
// is set, and that absence is how later steps tell a record from a receipt.
RecordingEntry entry_from_record(const RecordingRecord& record, std::uint64_t event_count) {
    const LocalCaptureManifestV1& m = record.manifest;
    RecordingEntry e;
    e.recording_id = m.recording_id;
    e.encounter_label = m.encounter_label;
    e.session_id = m.session_id;
    e.encounter_idx = m.encounter_idx;
    e.duration_ms = m.duration_ms;
    e.fight_start_offset_ms = m.fight_start_offset_ms;
    e.stored_utc_ms = record.stored_utc_ms;
    e.event_count = event_count;
    e.byte_length = m.byte_length;
    e.pinned = record.pinned;
    e.valid = capture::validate_capture_manifest(m).empty();
    e.clip_scope = m.clip_scope;
    e.clip_coverage = m.clip_coverage;
    e.coverage_note = m.coverage_note;
    return e;
}

// Setting the failure reason is what marks the row as a receipt for `note_listed_file`. A receipt
// brings no segments, so its row ends up with no media available.
RecordingEntry entry_from_receipt(const CaptureFailureReceipt& receipt) {
    RecordingEntry e;
    e.recording_id = receipt.recording_id;
    e.encounter_label = receipt.encounter_label;
    e.stored_utc_ms = receipt.stored_utc_ms;
    e.failure_reason = receipt.reason;
    e.failure_detail = receipt.technical_detail;
    return e;
}

// What one listing found of each segment file it looked at: its size when
// it is a regular file, none otherwise. Records of whole keys name the same
// thousands of files: each is looked at once per listing.
using SegmentLooks = std::unordered_map<std::string, std::optional<std::uint64_t>>;

// The media rule, noting the size of each segment file it looks at (a
// summary right after the listing takes them from there).
bool media_available_noted(const std::vector<SegmentFile>& segments, SegmentSizes* sizes, SegmentLooks* looks) {
    // Without this, the loop below would not run and a recording with no video would count as
    // available.
    if (segments.empty()) return false;
    for (const auto& [file, byte_length] : segments) {
        std::optional<std::uint64_t> regular_size;
        std::uint64_t size = 0;
        // The iterator is a placeholder when there is no cache; the null test in the next
        // condition keeps it from being compared.
        const auto looked = looks != nullptr ? looks->find(file) : SegmentLooks::iterator{};
        if (looks != nullptr && looked != looks->end()) {
            regular_size = looked->second;
            size = regular_size.value_or(0);
        } else {
            struct stat st {};
            const bool stated = ::stat(file.c_str(), &st) == 0;
            // The size is noted for whatever stat finds, but `regular_size` is set for a regular
            // file alone, so a directory at that path fails the media rule whatever its size.
            size = stated ? static_cast<std::uint64_t>(st.st_size) : 0;
            if (stated && S_ISREG(st.st_mode)) regular_size = size;
            if (looks != nullptr) looks->emplace(file, regular_size);
        }
        // Emplace keeps the first size noted. A repeated look at something that is not a regular
        // file yields 0 from the cache, and that 0 does not replace the size noted before.
        if (sizes != nullptr) sizes->emplace(file, size);
        // A longer file passes and a shorter one fails: with 1000 bytes recorded, 1200 is accepted
        // and 900 is not. Returning here leaves later segments out of `sizes`, which is why the
        // summary has its own fallback to stat.
        if (!regular_size || *regular_size < byte_length) return false;
    }
    return true;
}

// Gives the same facts as `facts_of_record`, but from the segment list the index stores, so an
// unchanged file need not be parsed again.
StoredRecordFacts facts_of_segments(bool pinned, const std::vector<SegmentFile>& segments) {
    StoredRecordFacts facts{pinned, {}};
    facts.segment_files.reserve(segments.size());
    for (const auto& [file, bytes] : segments) facts.segment_files.push_back(file);
    return facts;
}

// Notes what the listing saw of one file's record.
void note_listed_file(ListingNotes* notes, const fs::path& path, const RecordingEntry& entry,
                      const std::vector<SegmentFile>& segments) {
    if (notes == nullptr) return;
    // A receipt is noted with empty facts rather than skipped, so that the snapshot can tell
    // "read, holds no record" from "not read" and does not try to load it.
    notes->files.insert_or_assign(path.native(), entry.failure_reason
                                                     ? std::optional<StoredRecordFacts>()
                                                     : std::optional(facts_of_segments(entry.pinned, segments)));
}

// The row of one listed file, from the index while the file is unchanged
// (an entry of the saved index: while it is the very file it was read from).
std::optional<RecordingEntry> listed_row(const fs::path& path, int folder_fd, ListingNotes* notes,
                                        SegmentLooks& looks) {
    SegmentSizes* sizes = notes != nullptr ? &notes->sizes : nullptr;
    // The state is taken before the content is read. If the file is replaced in between, the index
    // holds the old state with the new content, and the next listing sees a difference and reads
    // again. Taken afterwards, old content could be stored under the new state and be served as
    // current.
    const auto stated = file_state(path, folder_fd);
    if (!stated) return std::nullopt;
    const FileState* state = &stated->first;
    // The index lock is a temporary that ends with this expression, so the stats and file reads
    // below do not hold it.
    if (auto cached = lock_recording_index()->unchanged(path, state->modified, state->size, stated->second)) {
        auto& [entry, segments] = *cached;
        entry.media_available = media_available_noted(segments, sizes, &looks);
        note_listed_file(notes, path, entry, segments);
        // `entry` is a structured binding, which is not moved implicitly on return; without the
        // explicit move the row would be copied.
        return std::move(entry);
    }
    const bool receipt_name = path.filename().string().ends_with(".failure.json");
    // The name chooses the size limit and nothing else; what the file holds is decided by parsing,
    // with the record form tried first.
    auto text = read_library_text(path, receipt_name ? kMaxFailureReceiptBytes : kMaxRecordingRecordBytes);
    if (!text) return std::nullopt;
    RecordingIndex::Item item;
    // Its events are counted, not read into the record.
    if (auto outline = read_recording_record_outline(*text)) {
        const RecordingRecord& record = outline->record;
        item.entry = entry_from_record(record, outline->event_count);
        item.segments = segment_files(record.manifest);
        item.comparable_tracking_keys = comparable_tracking_keys(record);
        item.review = listed_review(record);
    } else if (auto receipt = deserialize_capture_failure_receipt(*text)) {
        item.entry = entry_from_receipt(*receipt);
    } else {
        return std::nullopt;
    }
    // Receipts have no segments at this point, so this gives false for them. The value also goes
    // into the index, but a cached row has it replaced on each use.
    item.entry.media_available = media_available_noted(item.segments, sizes, &looks);
    item.modified = state->modified;
    item.size = state->size;
    item.identity = stated->second;
    // The row is copied out first because the item is moved into the index below.
    RecordingEntry row = item.entry;
    note_listed_file(notes, path, item.entry, item.segments);
    lock_recording_index()->insert(path, std::move(item));
    return row;
}

// The record of `id` as stored, not reconciled.
Result<RecordingRecord> read_recording_record(const fs::path& folder, std::string_view id) {
    // The error is moved out of the result and given context, so the caller sees both which step
    // failed and why.
    auto text = read_library_text(recording_record_path(folder, id), kMaxRecordingRecordBytes);
    if (!text) return unexpected(std::move(text).error().context("recording not found"));
    auto record = deserialize_recording_record(*text);
    if (!record) return unexpected(std::move(record).error().context("recording record is unreadable"));
    return record;
}

// Sums stick at the maximum instead of wrapping: UINT64_MAX - 5 plus 10 gives UINT64_MAX, where a
// wrapped total of 4 would look like an almost empty library.
std::uint64_t recording_listing_saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

StoredRecordFacts facts_of_record(const RecordingRecord& record) {
    StoredRecordFacts facts{record.pinned, {}};
    for (const auto& segment : record.manifest.segments) facts.segment_files.push_back(segment.file_path);
    return facts;
}

// Dots are refused, which keeps the suffix checks apart: in "abc.failure.json.storing" the part
// before ".json.storing" is "abc.failure", so it is not taken for a record's staging file. An
// empty identity is refused too.
bool is_identity_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// "{id}{suffix}" with an identity of the library's characters.
bool named_for_identity(std::string_view name, std::string_view suffix) {
    // The suffix test must come first: it guarantees that the name is at least as long as the
    // suffix, so the subtraction cannot wrap.
    return name.ends_with(suffix) && is_identity_text(name.substr(0, name.size() - suffix.size()));
}

// A pin's staging name: "{id}.json.pin-" and 32 lower-case hex digits.
bool is_pin_staging_name(std::string_view name) {
    // This must match the staging name that `set_recording_pinned` builds by appending ".pin-" and
    // fresh hex digits to the record's path; if one changes alone, leftovers are no longer
    // recognised.
    constexpr std::string_view marker = ".json.pin-";
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || !is_identity_text(name.substr(0, at))) return false;
    const std::string_view hex = name.substr(at + marker.size());
    return hex.size() == 32 &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A record's staging names while it is stored at seal, rewritten when its
// capture session is bound, or rewritten with coaching.
bool is_record_staging_name(std::string_view name) {
    return named_for_identity(name, ".json.storing") || named_for_identity(name, ".json.identity") ||
           named_for_identity(name, ".json.coaching");
}

// Looks at one folder level and does not descend. A folder that cannot be opened gives 0, and a
// file that cannot be removed is passed over and not counted.
std::size_t remove_files_named(const fs::path& folder, bool (*is_leftover)(std::string_view)) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Directories are skipped even when their name matches, because fs::remove would delete an
        // empty one.
        if (it->is_directory(type_ec) || !is_leftover(it->path().filename().string())) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

}  // namespace

std::size_t remove_library_staging_leftovers(const fs::path& folder) {
    // Receipts need a pattern of their own, since the record patterns refuse the dot in
    // "{id}.failure".
    const std::size_t in_folder = remove_files_named(folder, [](std::string_view name) {
        return is_pin_staging_name(name) || is_record_staging_name(name) ||
               named_for_identity(name, ".failure.json.storing");
    });
    // The two subfolders are swept separately because the sweep is not recursive; one that does
    // not exist adds 0.
    const std::size_t pending = remove_files_named(
        folder / "coaching-pending", [](std::string_view name) { return named_for_identity(name, ".json.tmp"); });
    const std::size_t tactical = remove_files_named(
        folder / "tactical", [](std::string_view name) { return named_for_identity(name, ".json.storing"); });
    return in_folder + pending + tactical + remove_recording_index_staging_leftovers(folder);
}

bool media_available(const std::vector<SegmentFile>& segments) {
    // With neither notes nor a cache, each segment is looked up on disk at every call.
    return media_available_noted(segments, nullptr, nullptr);
}

void sort_recording_entries(std::vector<RecordingEntry>& rows) {
    // The sort is stable, so rows that share both time and identity, such as a record and a
    // receipt of one recording, keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        if (a.stored_utc_ms != b.stored_utc_ms) return a.stored_utc_ms > b.stored_utc_ms;
        return a.recording_id < b.recording_id;
    });
}

void sort_recording_entries_oldest_first(std::vector<RecordingEntry>& rows) {
    // This is not the plain reverse of the other order, because ties still go by ascending
    // identity. With b and a at time 5 and c at time 9, newest first gives c, a, b and this gives
    // a, b, c.
    std::stable_sort(rows.begin(), rows.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        if (a.stored_utc_ms != b.stored_utc_ms) return a.stored_utc_ms < b.stored_utc_ms;
        return a.recording_id < b.recording_id;
    });
}

std::vector<RecordingEntry> list_recording_entries(const fs::path& folder) {
    // A default stop token can never be asked to stop, and a stop is the one case that returns
    // nothing, so the result can be dereferenced directly.
    return *list_recording_entries(folder, std::stop_token{});
}

std::optional<std::vector<RecordingEntry>> list_recording_entries(const fs::path& folder, std::stop_token stop) {
    return list_recording_entries(folder, stop, nullptr);
}

std::optional<std::vector<RecordingEntry>> list_recording_entries(const fs::path& folder, std::stop_token stop,
                                                                  ListingNotes* notes) {
    std::vector<RecordingEntry> rows;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // The folder's files are looked up in it (a thousand of them at start).
    const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    SegmentLooks looks;
    // A folder that does not open leaves `ec` set, so the loop is skipped and the list is empty.
    // An error partway ends the walk, and the rows found so far are still sorted and returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Checked once per directory entry, so a stop waits for at most the file in hand. Rows
        // gathered so far are dropped, while `notes` may already be partly filled.
        if (stop.stop_requested()) return std::nullopt;
        const fs::path& path = it->path();
        // Receipts pass, since the extension of "{id}.failure.json" is ".json". Staging files do
        // not: "{id}.json.storing" has the extension ".storing", so a half-written record is not
        // listed.
        if (path.extension() != ".json") continue;
        if (auto row = listed_row(path, folder_fd.get(), notes, looks)) rows.push_back(std::move(*row));
    }
    sort_recording_entries(rows);
    return rows;
}

Result<RecordingRecord> load_recording_record(const fs::path& folder, std::string_view id) {
    // A failed read returns its error from here, before any reconciliation.
    BRX_TRY_ASSIGN(RecordingRecord record, read_recording_record(folder, id));
    reconcile_recording_coaching(record);
    return record;
}

StorageSummary summarize_storage(const std::vector<RecordingEntry>& rows,
                                 const std::function<const StoredRecordFacts*(std::string_view id)>& facts_of,
                                 const SegmentSizes* sizes) {
    struct Tally {
        std::uint64_t size = 0;
        bool pinned = false;
    };
    // Tallies are keyed by path so that a shared file counts once. Say a pinned recording uses
    // files of 100 and 50 bytes, and an unpinned one uses the same 50-byte file and another of 30:
    // used is 180, pinned 150 and reclaimable 30.
    std::map<std::string, Tally, std::less<>> files;
    StorageSummary summary;
    for (const RecordingEntry& row : rows) {
        if (!row.valid) continue;
        // The pointer is used within this iteration alone. `compute_storage_summary` relies on
        // that, as it returns the address of one variable that it overwrites at each call.
        const StoredRecordFacts* record = facts_of(row.recording_id);
        if (record == nullptr) continue;
        ++summary.playable_count;
        if (record->pinned) ++summary.pinned_count;
        for (const auto& file : record->segment_files) {
            // An existing tally is returned unchanged for a path already seen, so the size and pin
            // below are merged into it.
            auto [tally, added] = files.try_emplace(file);
            std::uint64_t size = 0;
            if (const auto noted = sizes != nullptr ? sizes->find(file) : SegmentSizes::const_iterator{};
                sizes != nullptr && noted != sizes->end()) {
                size = noted->second;
            } else {
                struct stat st {};
                // A file that cannot be looked up counts as 0 bytes, though its recording still
                // counts as playable.
                size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            }
            // Without noted sizes, a shared file is looked up once per use and may have changed in
            // between; the largest size seen is kept.
            tally->second.size = std::max(tally->second.size, size);
            // One pinned user is enough to make the whole file pinned, whatever order the rows
            // come in.
            tally->second.pinned = tally->second.pinned || record->pinned;
        }
    }
    for (const auto& [path, tally] : files) {
        summary.used_bytes = recording_listing_saturating_add(summary.used_bytes, tally.size);
        if (tally.pinned) summary.pinned_bytes = recording_listing_saturating_add(summary.pinned_bytes, tally.size);
    }
    // When both totals have stuck at the maximum they are equal, and this gives 0.
    summary.reclaimable_bytes =
        summary.used_bytes > summary.pinned_bytes ? summary.used_bytes - summary.pinned_bytes : 0;
    // Using exactly the budget is not over it; one byte more is.
    summary.over_budget = summary.used_bytes > summary.budget_bytes;
    return summary;
}

StorageSummary compute_storage_summary(const fs::path& folder) {
    // Every valid record is loaded afresh. The reconciliation of a load
    // changes neither the pin nor the segments, so the stored record counts
    // the same.
    StoredRecordFacts facts;
    // No sizes are passed, so the summary takes each file's size from disk itself after the
    // listing has finished.
    return summarize_storage(list_recording_entries(folder), [&](std::string_view id) -> const StoredRecordFacts* {
        auto record = read_recording_record(folder, id);
        if (!record) return nullptr;
        facts = facts_of_record(*record);
        return &facts;
    });
}

LibrarySnapshot::LibrarySnapshot(const fs::path& recordings, std::stop_token stop) {
    ListingNotes notes;
    auto rows = list_recording_entries(recordings, stop, &notes);
    if (!rows) {
        // Nothing else has been filled in yet, so a stopped snapshot has no rows, knows no
        // identity and sums to zero.
        stopped_ = true;
        return;
    }
    rows_ = std::move(*rows);
    listed_sizes_ = std::move(notes.sizes);
    for (const RecordingEntry& row : rows_) {
        // A record and a receipt can share an identity. Both rows map to the file a load of that
        // identity would open, so the first one settles the facts for both.
        if (records_.contains(row.recording_id)) continue;
        // The listing has just read (or found unchanged) the file the
        // identity names, when it holds a record: that is what a load would
        // give. A file that is not listed does not load either, but one
        // the listing passed over (it could not be read then) is tried.
        const fs::path path = recording_record_path(recordings, row.recording_id);
        std::optional<StoredRecordFacts> facts;
        // The lookup works when the path built here is spelled as the folder walk spelled it; if
        // it is not found, the record is read from disk instead.
        if (auto listed = notes.files.find(path.native()); listed != notes.files.end()) {
            facts = std::move(listed->second);
        } else if (auto record = read_recording_record(recordings, row.recording_id)) {
            facts = facts_of_record(*record);
        }
        // An identity that does not load is stored too, with empty facts.
        records_.emplace(row.recording_id, std::move(facts));
    }
}

const StoredRecordFacts* LibrarySnapshot::facts_of(std::string_view id) const {
    const auto it = records_.find(id);
    // An unknown identity and one whose record does not load both give null. Otherwise the pointer
    // leads into the snapshot and must not be used after `forget` for that identity or after the
    // snapshot is gone.
    return it == records_.end() || !it->second ? nullptr : &*it->second;
}

std::set<std::string, std::less<>> LibrarySnapshot::segments_in_use_besides(std::string_view id) const {
    std::set<std::string, std::less<>> paths;
    for (const auto& [other, facts] : records_) {
        // If A uses files 1 and 2 and B uses 2 and 3, asking besides A gives 2 and 3, which shows
        // that file 1 belongs to A alone. Forgotten records have no facts and so keep nothing in
        // use.
        if (other != id && facts) paths.insert(facts->segment_files.begin(), facts->segment_files.end());
    }
    return paths;
}

StorageSummary LibrarySnapshot::summary() const {
    // Empty sizes are passed as null, so each file is then looked up on disk.
    return summarize_storage(
        rows_, [this](std::string_view id) { return facts_of(id); }, listed_sizes_.empty() ? nullptr : &listed_sizes_);
}

void LibrarySnapshot::forget(std::string_view id) {
    // The facts are emptied but the row stays in `rows()`. The summary still leaves it out,
    // because `facts_of` now gives null for it.
    if (const auto it = records_.find(id); it != records_.end()) it->second.reset();
    // From now on the summary looks at the video files again.
    listed_sizes_.clear();
}

Status set_recording_pinned(const fs::path& folder, std::string_view id, bool pinned) {
    // Held from the read to the end of the write, so that another writer using this lock cannot
    // change the record in between and have its change overwritten.
    const auto library = lock_replay_library();
    BRX_TRY_ASSIGN(RecordingRecord record, read_recording_record(folder, id));
    // Checked before the unchanged-mark shortcut, so an invalid record fails even when its mark
    // already has the wanted value. The identity inside must match too, since a file can hold the
    // record of another recording.
    if (record.manifest.recording_id != id || !capture::validate_capture_manifest(record.manifest).empty()) {
        return fail("only a valid local replay can be pinned");
    }
    if (record.pinned == pinned) return ok();
    // The record is the stored one, not a reconciled one, so a pin change does not write
    // reconciled coaching to disk as a side effect.
    record.pinned = pinned;
    std::string document;
    write_recording_record(record, document);
    const fs::path path = recording_record_path(folder, id);
    fs::path staged = path;
    // `+=` appends to the file name without a separator, so the staging file lies in the same
    // folder as the record. The fresh hex keeps it apart from a leftover of an earlier attempt.
    staged += ".pin-" + fresh_name_hex();
    return write_library_file_durable(path, staged, document, kPinWrite, /*remove_staged_on_failure=*/true);
}

Json recording_entry_json(const RecordingEntry& e) {
    // Optional fields are written as null rather than left out, so each row has the same keys
    // whether it comes from a record or a receipt.
    return Json{
        {"recordingId", e.recording_id},
        {"encounterLabel", e.encounter_label},
        {"sessionId", json_or_null(e.session_id)},
        {"encounterIdx", e.encounter_idx},
        {"durationMs", e.duration_ms},
        {"fightStartOffsetMs", e.fight_start_offset_ms},
        {"storedUtcMs", e.stored_utc_ms},
        {"eventCount", e.event_count},
        {"byteLength", e.byte_length},
        {"pinned", e.pinned},
        {"valid", e.valid},
        {"mediaAvailable", e.media_available},
        {"failureReason", json_or_null(e.failure_reason)},
        {"failureDetail", json_or_null(e.failure_detail)},
        {"clipScope", capture::to_text(e.clip_scope)},
        {"clipCoverage", capture::to_text(e.clip_coverage)},
        {"coverageNote", json_or_null(e.coverage_note)},
    };
}

Json recording_entries_json(const std::vector<RecordingEntry>& rows) {
    // Starting from an array makes an empty listing come out as an empty array and not as null.
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(recording_entry_json(row));
    return out;
}

Json storage_summary_json(const StorageSummary& s) {
    return Json{
        {"usedBytes", s.used_bytes},         {"pinnedBytes", s.pinned_bytes},   {"reclaimableBytes", s.reclaimable_bytes},
        {"playableCount", s.playable_count}, {"pinnedCount", s.pinned_count},   {"budgetBytes", s.budget_bytes},
        {"overBudget", s.over_budget},
    };
}

std::vector<RecordingRecord> loaded_valid_recordings_in(const fs::path& folder, const std::vector<RecordingEntry>& rows,
                                                        const std::set<std::string, std::less<>>& ids) {
    std::vector<RecordingRecord> out;
    for (const auto& row : rows) {
        // Both checks use data already in memory, so unwanted rows cost no disk read.
        if (!row.valid || !ids.contains(row.recording_id)) continue;
        // These records are reconciled, unlike those behind the storage figures. A file that has
        // gone or become unreadable since the listing is passed over without an error.
        if (auto record = load_recording_record(folder, row.recording_id)) out.push_back(std::move(*record));
    }
    return out;
}

void collect_segment_paths(const std::vector<capture::ClipSegmentRef>& segments,
                           std::set<std::string, std::less<>>& paths) {
    // Paths already in the set stay, so several recordings can be collected into one set, with
    // shared files held once.
    for (const auto& s : segments) paths.insert(s.file_path);
}

}  // namespace brindlex::replay
