// The read side of the replay library and its one small write: the listing
// (records and failure receipts, newest first, served from the index while a
// file is unchanged), loading one reconciled record, the video storage
// against the managed budget, and the pin (favourite) rewrite.
//
// Listing, loading and the summary take no library lock and never fail
// (files they cannot use are left out); every file they read is whole,
// because every writer goes through the durable write. Nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "replay/recording_record.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {

// The managed budget of the library's video: 10 GiB.
inline constexpr std::uint64_t kStorageBudgetBytes = 10'737'418'240;

// Every row of the folder's records ({id}.json) and receipts
// ({id}.failure.json), in listing order. A folder that cannot be read lists
// as empty; a file that cannot be read or is neither a record nor a receipt
// is left out. `mediaAvailable` is checked again at every listing.
std::vector<RecordingEntry> list_recording_entries(const std::filesystem::path& folder);
// The same, given up (none) as soon as `stop` is requested: a cold listing
// of a large library reads every file.
std::optional<std::vector<RecordingEntry>> list_recording_entries(const std::filesystem::path& folder,
                                                                  std::stop_token stop);
// What the summary counts of one valid row: its record's favourite mark and
// segment files (none: the record does not load, the row is left out).
struct StoredRecordFacts {
    bool pinned = false;
    std::vector<std::string> segment_files;
};
// The size of each segment file the media rule looked at (0: no metadata).
using SegmentSizes = std::map<std::string, std::uint64_t, std::less<>>;
// What a listing saw besides its rows: the sizes of the segment files, and
// for each listed file (by full path) the facts of the record it holds
// (none: a receipt).
struct ListingNotes {
    SegmentSizes sizes;
    std::map<std::string, std::optional<StoredRecordFacts>, std::less<>> files;
};
// The same, noting all that in `notes`.
std::optional<std::vector<RecordingEntry>> list_recording_entries(const std::filesystem::path& folder,
                                                                  std::stop_token stop, ListingNotes* notes);

// Newest `storedUtcMs` first; equal times by `recordingId` in byte order.
void sort_recording_entries(std::vector<RecordingEntry>& rows);
// Oldest first; equal times by `recordingId` in byte order.
void sort_recording_entries_oldest_first(std::vector<RecordingEntry>& rows);

// The media rule: at least one segment, and each segment's file (symbolic
// links followed) a regular file of at least its recorded byte length.
bool media_available(const std::vector<SegmentFile>& segments);

// The record of `id`, reconciled (`reconcile_recording_coaching`); the file
// is not written. Fails with "recording not found" (the file cannot be read
// as UTF-8 text) or "recording record is unreadable", each with its cause.
// Neither the identity nor the manifest's `recordingId` is checked.
Result<RecordingRecord> load_recording_record(const std::filesystem::path& folder, std::string_view id);

struct StorageSummary {
    std::uint64_t used_bytes = 0;
    std::uint64_t pinned_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t playable_count = 0;
    std::uint64_t pinned_count = 0;
    std::uint64_t budget_bytes = kStorageBudgetBytes;
    bool over_budget = false;
    friend bool operator==(const StorageSummary&, const StorageSummary&) = default;
};

// The size of the distinct video files of the playable recordings (valid
// rows whose record loads), and of those a pinned one uses; a file shared by
// several records counts once.
StorageSummary compute_storage_summary(const std::filesystem::path& folder);

// The summary of the listed `rows`, each valid row's record given by
// `facts_of` its identity; a segment file's size from `sizes` when noted
// there, else from its metadata now.
StorageSummary summarize_storage(const std::vector<RecordingEntry>& rows,
                                 const std::function<const StoredRecordFacts*(std::string_view id)>& facts_of,
                                 const SegmentSizes* sizes = nullptr);

// The library as one run of removals sees it under the library lock: the
// listing, and the favourite mark and segment files of the record that each
// listed identity loads, each file read once (by the listing: what it read
// of the file an identity names is what loading it gives). After a recording is
// removed, `forget` keeps it in step with the disk, so that its summary and
// the segments still in use are what a fresh listing and fresh loads would
// give, at the cost of file metadata reads only.
class LibrarySnapshot {
public:
    explicit LibrarySnapshot(const std::filesystem::path& recordings, std::stop_token stop = {});
    // Whether `stop` was requested while the library was read: the snapshot
    // is then empty.
    bool stopped() const { return stopped_; }

    const std::vector<RecordingEntry>& rows() const { return rows_; }
    // The record `id` loads, or nothing when it does not load.
    const StoredRecordFacts* facts_of(std::string_view id) const;
    // The segment files of every listed record but those of `id`.
    std::set<std::string, std::less<>> segments_in_use_besides(std::string_view id) const;
    // As `compute_storage_summary` would give it now.
    StorageSummary summary() const;
    // The record of `id` is gone: it loads no more.
    void forget(std::string_view id);

private:
    std::vector<RecordingEntry> rows_;
    std::map<std::string, std::optional<StoredRecordFacts>, std::less<>> records_;
    bool stopped_ = false;
    // The segment sizes its listing noted, for the summary until the first
    // removal.
    SegmentSizes listed_sizes_;
};

// Sets the favourite mark of a valid record that names `id`, under the
// library lock, by the durable pin rewrite; an unchanged mark leaves the
// file alone. Errors: "recording not found", "recording record is
// unreadable", "only a valid local replay can be pinned", or a step of the
// write ("could not stage/write/flush/save the replay retention choice").
Status set_recording_pinned(const std::filesystem::path& folder, std::string_view id, bool pinned);

// Removes what killed writers of the library left under their staging
// names: a pin's "{id}.json.pin-{32 hex}", a seal's "{id}.json.storing", an
// identity completion's "{id}.json.identity", a coaching attachment's
// "{id}.json.coaching", a receipt's "{id}.failure.json.storing", pending
// coaching's "coaching-pending/{session}-{index}.json.tmp", the tactical
// cache's "tactical/{id}.json.storing" and the saved index's staging file.
// Nothing else is touched. Returns how many were removed. The caller holds
// the library lock (so no write under way loses its staged file); the
// start-up recovery runs it.
std::size_t remove_library_staging_leftovers(const std::filesystem::path& folder);

// The page forms: all seventeen keys of a row, and the summary.
Json recording_entry_json(const RecordingEntry& entry);
Json recording_entries_json(const std::vector<RecordingEntry>& rows);
Json storage_summary_json(const StorageSummary& summary);

// --- queries of retention
// In the order of `rows`, the loaded record of each valid row whose
// identity is in `ids`; rows whose record does not load are passed over.
std::vector<RecordingRecord> loaded_valid_recordings_in(const std::filesystem::path& folder,
                                                        const std::vector<RecordingEntry>& rows,
                                                        const std::set<std::string, std::less<>>& ids);
// Adds the file path of every segment to `paths`.
void collect_segment_paths(const std::vector<capture::ClipSegmentRef>& segments,
                           std::set<std::string, std::less<>>& paths);

}  // namespace brindlex::replay
