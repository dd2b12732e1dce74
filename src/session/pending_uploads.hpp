// The durable pending-upload store: every finished log that still has to
// reach the service, kept so that nothing is lost when an upload fails, when
// uploads are off or paused, or when the program or the machine stops before
// the upload ends.
//
// Layout, in "pending-uploads" inside the application data folder:
//   manifest.json            the entries, in the order they were added
//   manifest.tmp             its staging name while it is rewritten
//   {id}.json                an entry's record: the entry (and what its save
//                            still has to do) beside its stored log
//   {id}.gz                  a stored session or key log
//   {id}.log                 an ended session's raw log (its buffer file,
//                            moved in) until it is compressed into {id}.gz
//   forever/{id}/...         a stored WoW Forever run
//   forever-progress.json    how far each WoW Forever log has been cut
//   held/{id}.json, {id}.gz  a session held across a game-client restart
//
// The entries are those of "manifest.json" and those of the records whose
// stored log is in place (a record names a newer state of an entry the
// manifest lists too). A save writes the record and the stored log and
// touches nothing else, so it costs the same however many entries wait;
// the manifest takes the records in (and they go) whenever it is rewritten:
// at the start, when a retry pass ends, at any other change that rewrites
// it. A removal deletes the stored log first (from then on nothing uploads
// it) and the record; an entry that only the manifest lists goes from it at
// once, or, for the retry passes, once per pass (RemovalBatch).
//
// Every file of the store is written durably (staging name, flush, rename,
// flush of the folder), so a crash or a power loss leaves the old or the new
// file, never a torn one. Every change of the manifest and of a record
// holds the one process-wide manifest lock (see ManifestUpdate).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace brindlex::session {

inline constexpr std::string_view kPendingUploadsTarget = "brindlex_lib::pending_uploads";
inline constexpr std::string_view kPendingUploadsFolderName = "pending-uploads";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kHeldFolderName = "held";
inline constexpr std::string_view kForeverFolderName = "forever";
inline constexpr std::string_view kForeverProgressFileName = "forever-progress.json";

// The largest store files read: a manifest of some hundred thousand
// entries, a progress record of as many logs, one entry's record. A larger
// file is refused unread (a manifest so refused fails the change, as an
// unreadable one does).
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxForeverProgressBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxStoreRecordBytes = 1ull << 20;

// One stored log waiting for upload. Paths are file-system paths in memory
// and UTF-8 text in the files.
struct PendingUpload {
    std::string id;  // a random UUID v4, lower-case hyphenated
    std::filesystem::path gz_path;
    std::string zone_name;
    std::optional<std::string> session_id;  // the live session id, when known
    bool is_public = false;
    std::vector<std::string> guild_ids;
    std::int32_t encounter_count = 0;
    bool is_dungeon = false;
    // Log lines; for kind "forever" the run's log bytes.
    std::uint64_t line_count = 0;
    std::int64_t created_at = 0;  // Unix ms
    // Absent for a raid or dungeon session log, "mplus" or "forever".
    std::optional<std::string> kind;
    std::optional<std::int32_t> key_level;
    std::optional<bool> timed;
    std::optional<std::string> visibility;

    friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

// The record as JSON, keys in file order, absent values as null. Fails with
// "path contains invalid UTF-8 characters" when `gz_path` is not valid UTF-8.
Result<Json> pending_upload_to_json(const PendingUpload& entry);
// Reads one record; unknown keys are skipped, a missing required key, a value
// of the wrong kind or out of its range is refused.
Result<PendingUpload> pending_upload_from_json(const Json& value);
// One record as a file's text (the held record): pretty, two-space indent.
Result<std::string> pending_upload_text(const PendingUpload& entry);
Result<PendingUpload> parse_pending_upload(std::string_view text);

// The manifest's text: {"uploads": [...]}, pretty, two-space indent, no final
// line break. An entry whose path cannot be written is left out, and its
// error names it; the others are all written.
struct ManifestText {
    std::string text;
    std::vector<std::string> refused;  // "{id}: path contains invalid UTF-8 characters"
};
ManifestText manifest_text(const std::vector<PendingUpload>& entries);
// Reads a manifest's text (an object with the key `uploads`; surrounding
// white space only). Every fault refuses the whole document.
Result<std::vector<PendingUpload>> parse_manifest(std::string_view text);

// The store's two paths; it holds nothing else.
class PendingUploadManager {
public:
    explicit PendingUploadManager(std::filesystem::path dir)
        : dir_(std::move(dir)), manifest_path_(dir_ / kManifestFileName) {}
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& manifest_path() const { return manifest_path_; }
    std::filesystem::path held_dir() const { return dir_ / kHeldFolderName; }

    friend bool operator==(const PendingUploadManager&, const PendingUploadManager&) = default;

private:
    std::filesystem::path dir_;
    std::filesystem::path manifest_path_;
};

// Makes the store's folder (with its parents) in the application data folder
// and the manager for it. Failure: "Failed to create pending-uploads directory".
Result<PendingUploadManager> pending_uploads_dir(const std::filesystem::path& app_data_folder);

// Whether `path` is a regular file inside the store folder `store_dir` (at
// any depth), every link in both resolved. Only such files are ever deleted
// or uploaded for an entry: an entry's `gz_path` is not trusted.
bool is_file_in_store(const std::filesystem::path& store_dir, const std::filesystem::path& path);

// The entries: those of the manifest, each in the newer state its record
// holds when it has one, then those that only a record lists (in the order
// they were saved). A missing manifest is empty (silently), an unreadable
// one is empty with a warning, one that does not parse is empty (silently:
// a change of the manifest keeps it aside, see ManifestUpdate). Takes no
// lock: a concurrent change shows as before or after, never half done.
std::vector<PendingUpload> load_manifest(const std::filesystem::path& manifest_path);
// The entries whose stored file is a file inside the store (the manifest's
// folder, is_file_in_store), in manifest order; the manifest is not
// rewritten.
std::vector<PendingUpload> load_manifest_present(const std::filesystem::path& manifest_path);
// The entries of kind "forever", in order.
std::vector<PendingUpload> retain_forever_uploads(std::vector<PendingUpload> entries);

// Rewrites the manifest durably through "manifest.tmp". Errors: "Failed to
// serialize manifest" (an entry's path is not valid UTF-8: the other entries
// are still written), "Failed to write manifest temp file", "Failed to rename
// manifest temp file" (the previous manifest stays as it was). Call it only
// through ManifestUpdate, which holds the manifest lock and keeps an
// unreadable manifest aside before it is overwritten.
Status save_manifest(const std::filesystem::path& manifest_path, const std::vector<PendingUpload>& entries);

// The one process-wide manifest lock. Held from the read to the end of the
// rewrite by every change of the manifest, and by nothing else: no other
// lock is taken while it is held.
using ManifestLockGuard = Mutex<std::monostate>::Guard;
ManifestLockGuard lock_manifest();

// One read-modify-write of the manifest: takes the manifest lock, loads the
// entries (the records' included, as load_manifest), lets the caller change
// them and save (as often as it likes) and releases the lock when it goes
// away. A save takes the records it read into the manifest, then removes
// them (a WoW Forever run's record stays while it carries the progress
// its queueing has still to write).
//
// A manifest that cannot be read now (no right to read it, too many open
// files, an I/O error) fails the change: `status` says why, the entries are
// empty and `save` refuses, so the file is left as it is. A manifest that
// was read and does not parse, or is not a file at all (a folder, a FIFO),
// reads as empty; before the first save overwrites it, it is moved aside as
// "manifest.json.corrupt-{unix ms}" with a warning naming it, so the entries
// it held can still be recovered by hand.
class ManifestUpdate {
public:
    explicit ManifestUpdate(std::filesystem::path manifest_path);
    // The same under a manifest lock the caller took already.
    ManifestUpdate(std::filesystem::path manifest_path, ManifestLockGuard lock);

    // Success, or "Failed to read pending uploads manifest: {why}".
    const Status& status() const { return status_; }
    std::vector<PendingUpload>& entries() { return entries_; }
    Status save();
    // The entries only records listed when the update began (0 after a save).
    std::size_t added_from_records() const { return added_from_records_; }
    // Whether records were read in that a save takes into the manifest.
    bool took_in_records() const { return added_from_records_ > 0 || !records_taken_in_.empty(); }

private:
    ManifestLockGuard lock_;
    std::filesystem::path manifest_path_;
    std::vector<PendingUpload> entries_;
    Status status_;
    bool keep_aside_ = false;
    // The records read in: removed once the manifest holds their entries.
    std::vector<std::filesystem::path> records_taken_in_;
    std::size_t added_from_records_ = 0;
};

// Removes the first entry with this id and its stored files (files first).
// An entry its record lists goes with the record, without a rewrite of the
// manifest; one only the manifest lists goes by a rewrite. An id that is
// not there changes, writes and logs nothing. A manifest that cannot be
// read fails the removal.
Status remove_pending_upload(const std::filesystem::path& manifest_path, std::string_view id);

// Removals of one pass over the store: each entry's stored files go at once
// (`remove`: from then on nothing uploads its log), and the manifest drops
// them all in one rewrite (`finish`, also run when the batch goes away). A
// kill before the rewrite leaves entries without their files, which the
// next start drops.
class RemovalBatch {
public:
    explicit RemovalBatch(std::filesystem::path manifest_path) : manifest_path_(std::move(manifest_path)) {}
    RemovalBatch(const RemovalBatch&) = delete;
    RemovalBatch& operator=(const RemovalBatch&) = delete;
    ~RemovalBatch() { (void)finish(); }

    // Logs "Removed pending upload: {id}" once the files are gone.
    void remove(const PendingUpload& entry);
    Status finish();

private:
    std::filesystem::path manifest_path_;
    std::vector<std::string> listed_ids_;
};

// Changes the first entry with this id (`change` edits a copy) and saves it
// when that changed anything: in its record when it has one, else in the
// manifest. An id that is not there changes nothing.
Status update_pending_upload(const std::filesystem::path& manifest_path, std::string_view id,
                             const std::function<void(PendingUpload&)>& change);
// Deletes an entry's stored file and, for a WoW Forever run, its run folder
// when that is empty; only a file inside the store folder `store_dir`
// (is_file_in_store) is touched. Never fails.
void delete_pending_upload_files(const std::filesystem::path& store_dir, const PendingUpload& entry);

// The record "{id}.json" in the store folder: written durably before the
// entry's log gets its name in the store; from then on it lists the entry
// until the manifest takes it in.
std::filesystem::path pending_record_path(const std::filesystem::path& store_dir, std::string_view id);
Status write_pending_record(const std::filesystem::path& store_dir, const PendingUpload& entry);
// The record of a WoW Forever run (its run file "forever/{id}/..."), with the
// progress its queueing makes (the member "forever_progress").
struct ForeverRunProgress;
Status write_forever_run_record(const std::filesystem::path& store_dir, const PendingUpload& entry,
                                const ForeverRunProgress& progress);

// Moves a log to its name in the store without replacing anything there
// (std::errc::file_exists is an error); across file systems by a durable
// copy, after which the first file goes.
Status move_into_store(const std::filesystem::path& from, const std::filesystem::path& to);

// The start's step that takes every record into the manifest (run it before
// anything saves into the store): each record "{id}.json" whose stored log
// "{id}.gz" (a WoW Forever run's: its run file in "forever/{id}/") is in the
// store is listed unless it is already, and then removed; a record whose raw
// log waits for its compression stays (finish_raw_logs); any other record
// is removed (the save never stored a log). A WoW Forever run's record
// moves "forever-progress.json" on as its queueing would have (kept until
// that is written). A record may name the held log that a cut recovery was
// moving in, or, for a raw log, the buffer file of an ended run in
// `runs_folder` (`watcher::is_ended_run_log`) that a kill kept from moving:
// that log is moved in first (and such a buffer file whose log is in the
// store already, a copy cut before its source went, is removed). Staging files ("{id}.gz.tmp", "{id}.log.tmp",
// "{id}.json.tmp", "manifest.tmp", a held record's "{id}.json.deleting"; in
// the held folder too; a run file's "….txt.tmp" and "….txt.deleting") are
// removed, and so is a run folder "forever/{id}" that is empty then and
// that nothing names. Returns the number of entries listed from records the
// manifest did not hold yet.
std::size_t list_interrupted_saves(const PendingUploadManager& manager,
                                   const std::optional<std::filesystem::path>& runs_folder = std::nullopt);

// Lists, in one warning, the stored logs "{uuid}.gz" of the store's folder
// and the run files "forever/{uuid}/{name}.txt" that no entry names (left by
// an earlier fault or put there by hand), the raw logs "{uuid}.log" without
// their record, and the held logs "held/{uuid}.gz" without their held
// record (a parking cut between the two). They are kept. Returns their
// names, relative to the store's folder.
std::vector<std::string> report_unlisted_store_files(const PendingUploadManager& manager);

// ---- Saving finished logs into the store

struct SessionLogDetails {
    std::string zone_name;
    std::optional<std::string> session_id;
    bool is_public = false;
    std::vector<std::string> guild_ids;
    std::int32_t encounter_count = 0;
    bool is_dungeon = false;
    std::uint64_t line_count = 0;
};

struct KeyLogDetails {
    std::string zone_name;  // the dungeon
    std::optional<std::string> session_id;
    bool is_public = false;
    std::vector<std::string> guild_ids;
    std::int32_t key_level = 0;
    std::optional<bool> timed;
    std::string visibility;
    std::uint64_t line_count = 0;
};

// The fields of a new entry for such a log (its id, stored path and time
// are the store's to make), as the saves below and store_raw_log take them.
PendingUpload session_log_entry(SessionLogDetails details);
PendingUpload key_log_entry(KeyLogDetails details);

// Moves a finished raid or dungeon session's gzip log into the store as a new
// entry and returns it. The entry's record "{id}.json" is written first, then
// the copy durably under a staging name: the record lists the entry once the
// copy has its name. A kill at any moment leaves the log listed or no copy
// at all (the record alone goes at the next start). The source is deleted
// only once the entry is listed, so a failed save leaves the source where it
// was (and no stored copy). Errors: "Failed to serialize manifest" (a path
// that is not valid UTF-8, before anything is written) and "Failed to copy
// {} to {}" (the record or the copy).
Result<PendingUpload> save_pending_upload(const PendingUploadManager& manager,
                                          const std::filesystem::path& source_gz, SessionLogDetails details,
                                          const Clock& clock = system_clock());
// The same for a Mythic+ key's gzip log (kind "mplus", `is_dungeon` true,
// `encounter_count` 0).
Result<PendingUpload> save_pending_mplus_upload(const PendingUploadManager& manager,
                                                const std::filesystem::path& source_gz, KeyLogDetails details,
                                                const Clock& clock = system_clock());

// ---- Ended sessions kept by their raw log

// The buffer file of an ended session and the header lines that head it.
struct RawSessionLog {
    std::vector<std::string> header_lines;
    std::filesystem::path buffer_file;
};

// Keeps an ended session's log durably at the price of one small durable
// write and one rename, whatever its size: the entry's record (with the
// header lines and the buffer's path) first, then the buffer file moved in
// as "{id}.log" (across file systems by a durable copy; the buffer file is
// then the caller's to remove). `entry` gives the fields of the entry; its
// id, stored path and time are made here. The entry is listed once
// finish_raw_log has made its "{id}.gz". Errors: "Failed to serialize
// manifest" (a path that is not valid UTF-8, before anything is written),
// "Failed to copy {} to {}" (the record or the move).
Result<PendingUpload> store_raw_log(const PendingUploadManager& manager, PendingUpload entry,
                                    const RawSessionLog& raw, const Clock& clock = system_clock());

// The first half of store_raw_log, for callers that hold locks a copy must
// not be made under: the record, then the buffer file renamed in when the
// two lie on one file system. `moved` false: the record names the buffer
// file, which move_raw_log_in copies in later (a kill meanwhile leaves the
// record naming it: the next start moves it in).
struct RecordedRawLog {
    PendingUpload entry;
    bool moved = false;
};
Result<RecordedRawLog> record_raw_log(const PendingUploadManager& manager, PendingUpload entry,
                                      const RawSessionLog& raw, const Clock& clock = system_clock());
// The second half: the buffer file copied in durably as "{id}.log", then
// removed. Errors: "Failed to copy {} to {}" (the buffer stays).
Status move_raw_log_in(const PendingUploadManager& manager, std::string_view id,
                       const std::filesystem::path& buffer_file);

// Compresses an entry's raw log (its record's header lines, then "{id}.log",
// a line feed after each line) durably into "{id}.gz", at level 1 for a key
// and 6 otherwise, and removes the raw log: the entry is listed from then
// on. Success at once when "{id}.gz" is there already.
Status finish_raw_log(const PendingUploadManager& manager, std::string_view id);

// The start's step after list_interrupted_saves: every record whose raw log
// waits is compressed (finish_raw_log). Returns the number of logs listed.
std::size_t finish_raw_logs(const PendingUploadManager& manager);

// The header lines, then each line of the file `path` (none when absent), a
// line feed after each line (also after a last line without one), into one
// gzip stream. Errors: "Failed to write header to gz file", "Failed to open
// temp file for compression: {}", "Failed to write line to gz file".
Status gzip_lines_then_file(GzipWriter& gz, const std::vector<std::string>& header_lines,
                            const std::optional<std::filesystem::path>& path);

// ---- WoW Forever progress ("forever-progress.json")

struct LogProgress {
    std::string header;  // the log's first line when last written
    std::uint64_t sliced_through = 0;
    friend bool operator==(const LogProgress&, const LogProgress&) = default;
};

// From a log's path as text (`progress_key`) to its progress.
struct ForeverProgress {
    std::map<std::string, LogProgress> logs;
    friend bool operator==(const ForeverProgress&, const ForeverProgress&) = default;
};

std::filesystem::path forever_progress_path(const std::filesystem::path& app_data_folder);
// The record; empty when the file is missing, unreadable or does not parse.
ForeverProgress load_forever_progress(const std::filesystem::path& app_data_folder);
// Writes the record durably through "forever-progress.json.tmp", creating the
// store's folder when missing.
Status save_forever_progress(const std::filesystem::path& app_data_folder, const ForeverProgress& progress);
// The one process-wide lock that every read-modify-write of the progress
// record holds from its read to its last write. The manifest lock may be
// taken while it is held, never the other way round.
Mutex<std::monostate>::Guard lock_forever_progress();

// A log's progress once a run ending at `run_end` is taken from it while its
// first line is `header`: the same first line moves on (never back), another
// one starts again at the run's end.
LogProgress progress_after_run(const LogProgress& before, const std::string& header, std::uint64_t run_end);

// What queueing one WoW Forever run does to its log's progress, carried by
// the run's record ("{id}.json" in the store, see write_pending_record) from
// before its run file is written until "forever-progress.json" holds it. The
// start (list_interrupted_saves) applies it to a progress still at `before`
// (or already on `after`'s first line), so a run listed before a kill is
// never cut and listed again.
struct ForeverRunProgress {
    std::string log_key;  // the progress record's key of the log
    LogProgress before;   // the log's progress when the run was taken (empty when none)
    LogProgress after;
};
// Applies one run's step to the record; false when the record has moved on
// to another first line since (the step is then dropped).
bool apply_forever_run_progress(ForeverProgress& progress, const ForeverRunProgress& step);

}  // namespace brindlex::session
