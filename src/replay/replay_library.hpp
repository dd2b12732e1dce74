// The replay library's layout on disk: which recording identities may name
// files, the paths of its records, receipts, journals, staged coaching and
// caches, the process-wide library lock, the cache of parsed library files
// (`RecordingIndex`) and the durable write every writer of a record or a
// receipt goes through.
//
//   recordings/{id}.json                       a sealed recording's record
//   recordings/{id}.failure.json               a failed attempt's receipt
//   recordings/attempt-journal/{id}.json       an attempt in progress
//   recordings/coaching-pending/{sessionId}-{encounterIdx}.json (.deleted)
//   recordings/tactical/{id}.json              the tactical replay cache
//
// Transient names ("{id}.json.storing", "{id}.json.pin-{hex}", ...) never end
// in ".json", so listings never show them.
//
// Lock order: the library lock (`lock_replay_library`) before the index lock
// (`lock_recording_index`); the library lock is not re-entrant, and is held
// across whole read-modify-writes of the library; the index lock only for a
// single lookup, insertion or removal, never across file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/capture_manifest.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "replay/recording_paths.hpp"

namespace brindlex::replay {

// The process-wide library lock. It guards no data: holders keep the library
// from changing under a whole read-modify-write.
Mutex<std::monostate>::Guard lock_replay_library();

// One row of the library listing, built from a record or a receipt.
struct RecordingEntry {
    std::string recording_id;
    std::string encounter_label;
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = -1;
    std::int64_t duration_ms = 0;
    std::int64_t fight_start_offset_ms = 0;
    std::int64_t stored_utc_ms = 0;
    std::uint64_t event_count = 0;
    std::uint64_t byte_length = 0;
    bool pinned = false;
    bool valid = false;
    bool media_available = false;
    std::optional<std::string> failure_reason;
    std::optional<std::string> failure_detail;
    capture::ClipScope clip_scope = capture::ClipScope::Pull;
    capture::ClipCoverage clip_coverage = capture::ClipCoverage::Complete;
    std::optional<std::string> coverage_note;
    friend bool operator==(const RecordingEntry&, const RecordingEntry&) = default;
};

// A segment's video file and the byte length the record gives it.
using SegmentFile = std::pair<std::string, std::uint64_t>;

// A file's modification time: seconds and nanoseconds since the epoch.
using FileTime = std::pair<std::int64_t, std::uint32_t>;

// Which file a name led to when it was read, beyond its size and
// modification time: its device and inode, and the time its inode last
// changed (a rename or a rewrite moves it; no program can set it back).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FileTime changed;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a record's coaching review says of whose pull it is, as the listing
// read it (the focus's scans rule records out by it without loading them):
// the manifest's fight, and the review's player, fight and whether the
// service evaluated its progression.
struct ListedReview {
    std::optional<std::string> manifest_fight_id;
    std::optional<std::string> player_name;
    std::optional<std::string> fight_id;
    bool progression_hydrated = false;
    friend bool operator==(const ListedReview&, const ListedReview&) = default;
};

// The cache of parsed library files, keyed by the listed file's full path,
// reused while the file's modification time and size are unchanged.
class RecordingIndex {
public:
    struct Item {
        RecordingEntry entry;
        std::vector<SegmentFile> segments;  // empty for a receipt
        std::optional<FileTime> modified;
        std::uint64_t size = 0;
        // The file read (kept on disk between runs, see recording_index_file.hpp).
        std::optional<FileIdentity> identity;
        // The tracking keys of the record's exact comparable pull results
        // (the focus's scans pass over records without the focus's key).
        std::vector<std::string> comparable_tracking_keys;
        // The record's review (none: it has none, or a receipt).
        std::optional<ListedReview> review;
        // False for an entry taken from the index saved by the last run
        // until a listing has found its file to be the file it was read
        // from (its identity too, not only its size and modification time).
        bool confirmed = true;
    };

    // The entry of `path`; one not confirmed yet is not given out.
    std::optional<Item> find(const std::filesystem::path& path) const;
    // For the listing: the row and segments of `path`'s entry while the file
    // is unchanged (`modified` and `size`; an unconfirmed entry: `identity`
    // too, and it is confirmed then).
    std::optional<std::pair<RecordingEntry, std::vector<SegmentFile>>> unchanged(
        const std::filesystem::path& path, const std::optional<FileTime>& modified, std::uint64_t size,
        const FileIdentity& identity);
    // Whether `path` has an entry, confirmed or not.
    bool contains(const std::filesystem::path& path) const { return items_.contains(path.native()); }
    void insert(const std::filesystem::path& path, Item item);
    // Removes one path's entry and returns it.
    std::optional<Item> remove(const std::filesystem::path& path);
    std::size_t size() const { return items_.size(); }
    // The entries of the files directly in `folder`.
    std::vector<std::pair<std::filesystem::path, Item>> items_in(const std::filesystem::path& folder) const;
    // Counts every insertion and removal: unchanged, the index holds what
    // it held.
    std::uint64_t changes() const { return changes_; }

private:
    std::map<std::string, Item, std::less<>> items_;
    std::uint64_t changes_ = 0;
};

// Locks the process-wide index.
Mutex<RecordingIndex>::Guard lock_recording_index();
// Removes one path's entry (every writer of a library file does so after
// writing it).
void forget_indexed_file(const std::filesystem::path& path);

// The largest file of each kind the library reads: a larger one is refused
// before it is read (the listing passes over it). Each is far above what
// the writers of the kind make: a record holds one pull's events and its
// coaching, pending coaching what a card gave (a card is at most 8 MiB), a
// receipt or a journal a few short texts.
inline constexpr std::uint64_t kMaxRecordingRecordBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxFailureReceiptBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxAttemptJournalBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxPendingCoachingBytes = 16ull << 20;

// The whole content of a library file that must hold UTF-8 text, when it is
// a regular file (a FIFO, a device or a link to one is refused at once,
// never waited for or read) of at most `max_bytes`; the error is the short
// text ("No such file or directory", "not a regular file", "larger than
// 1048576 bytes") or names the first bytes that are not UTF-8.
Result<std::string> read_library_text(const std::filesystem::path& path, std::uint64_t max_bytes);

// The messages of one kind of durable write, one per step (nullptr for a
// step the kind does not take), and how it creates its staged file.
struct DurableWriteMessages {
    const char* create_folder = nullptr;  // step 1; the folder is created only when set
    const char* stage;                    // 3: create the staged file
    const char* write;                    // 4: write the document
    const char* flush_staged;             // 5-6: sync and close the staged file
    const char* replace = nullptr;        // 7: delete the old final file first, when set
    const char* save;                     // 8: rename over the final name
    const char* flush_final;              // 9: reopen and sync the final file
    const char* flush_folder = nullptr;   // 10: sync the folder; `flush_final` when unset
    // Step 3 fails when the staged name exists (kinds whose staged name is
    // new for every write, `unique_staged_path`); otherwise a file there is
    // truncated.
    bool create_exclusive = false;
};

// The steps of a receipt and of a pin rewrite.
extern const DurableWriteMessages kReceiptWrite;
extern const DurableWriteMessages kPinWrite;

// A staged name of its own for one write of `path`, in the same folder:
// "." + the file's name + "." + a fresh random UUID + ".staged"
// ("recordings/.x.json.3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d.staged").
std::filesystem::path unique_staged_path(const std::filesystem::path& path);
// Removes what killed writes of `path` left under such names (the caller
// holds the lock of the file's writers); returns how many.
std::size_t remove_unique_staged_leftovers(const std::filesystem::path& path);

// The {hex} of a transient name ("{id}.json.pin-{hex}",
// "{id}.json.interrupted-{hex}"): a fresh random UUID v4 as 32 lower-case
// hexadecimal digits, without hyphens.
std::string fresh_name_hex();

// Writes `document` under `staged` (created, or truncated unless the kind
// creates it exclusively; mode 0666 before the umask), syncs it to the
// device, closes it, renames it over `path`
// (deleting an old `path` first when the kind says so), syncs the final file
// and its folder, and drops `path` from the index. A reader sees under
// `path` the old document or the new one, whole. Each failing step ends the
// write with its message and the system's error as cause; the staged file is
// removed after a failure only when `remove_staged_on_failure`.
Status write_library_file_durable(const std::filesystem::path& path, const std::filesystem::path& staged,
                                  std::string_view document, const DurableWriteMessages& messages,
                                  bool remove_staged_on_failure);

}  // namespace brindlex::replay
