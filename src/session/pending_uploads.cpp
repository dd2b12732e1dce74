#include "session/pending_uploads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "watcher/follow/run_folder.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
constexpr unsigned kStoreFileMode = 0666;

// "{uuid}{suffix}": a file the store names after an entry's id.
bool is_id_file_name(std::string_view name, std::string_view suffix) {
    return name.size() == 36 + suffix.size() && name.ends_with(suffix) && is_uuid_text(name.substr(0, 36));
}

constexpr std::string_view kStoredLogSuffix = ".gz";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kRawLogSuffix = ".log";
constexpr std::string_view kRawLogMember = "raw_log";
constexpr std::string_view kForeverProgressMember = "forever_progress";
constexpr std::string_view kSaveOrderMember = "save_order";

// The place of a new record among the others: the wall clock in nanoseconds,
// never the same twice in this process (entries saved within one
// millisecond keep the order of their saves).
std::int64_t next_save_order() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t seen = last.load();
    std::int64_t next = 0;
    do {
        next = std::max(now, seen + 1);
    } while (!last.compare_exchange_weak(seen, next));
    return next;
}

// The record's text: the entry, then its members beyond the entry.
Result<std::string> record_text(const PendingUpload& entry, const Json& members) {
    BRX_TRY_ASSIGN(Json json, pending_upload_to_json(entry));
    for (const auto& [key, value] : members.items()) json[key] = value;
    if (!json.contains(kSaveOrderMember)) json[std::string(kSaveOrderMember)] = next_save_order();
    return to_json_pretty(json);
}

fs::path stored_log_path(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kStoredLogSuffix));
}

fs::path raw_log_path(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kRawLogSuffix));
}

// Where a queued run's file lies: "forever/{id}/…" of its own id.
fs::path run_folder_of(const fs::path& store_dir, std::string_view id) {
    return store_dir / kForeverFolderName / std::string(id);
}

bool pending_uploads_is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Mutex<std::monostate>& manifest_mutex() {
    static Mutex<std::monostate> lock(LockRank::PendingManifest, std::in_place);
    return lock;
}

Mutex<std::monostate>& forever_progress_mutex() {
    static Mutex<std::monostate> lock(LockRank::ForeverProgress, std::in_place);
    return lock;
}

// How reading the manifest file went.
enum class ManifestRead { Missing, Read, Unreadable, Refused };

struct LoadedManifest {
    ManifestRead outcome = ManifestRead::Missing;
    std::vector<PendingUpload> entries;
    std::string error;  // Unreadable, or Refused for not being a file: why
};

// Only a file that is not there reads as a missing manifest, and only a
// file that is there and says nothing readable (it does not parse, or it is
// a folder, a FIFO or a device) is refused. Any other failure (no right to
// read, too many open files, an I/O error) says nothing about the file.
LoadedManifest read_manifest(const fs::path& manifest_path) {
    LoadedManifest loaded;
    struct stat st {};
    if (::stat(manifest_path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return loaded;
        loaded.outcome = ManifestRead::Unreadable;
        loaded.error = fmt::format("failed to read {}: {}", manifest_path.string(), errno_text(err));
        return loaded;
    }
    if (!S_ISREG(st.st_mode)) {
        loaded.outcome = ManifestRead::Refused;
        loaded.error = fmt::format("{} is not a regular file", manifest_path.string());
        return loaded;
    }
    auto text = read_file(manifest_path, kMaxManifestBytes);
    if (!text) {
        loaded.outcome = ManifestRead::Unreadable;
        loaded.error = text.error().message();
        return loaded;
    }
    auto parsed = parse_manifest(*text);
    if (!parsed) {
        loaded.outcome = ManifestRead::Refused;
        return loaded;
    }
    loaded.outcome = ManifestRead::Read;
    loaded.entries = std::move(parsed).value();
    return loaded;
}

// "manifest.json.corrupt-{unix ms}", the first such name not yet taken.
Result<fs::path> keep_manifest_aside(const fs::path& manifest_path) {
    std::int64_t ms = system_clock().unix_ms();
    fs::path aside;
    for (;; ++ms) {
        aside = manifest_path;
        aside += fmt::format(".corrupt-{}", ms);
        if (!fs::exists(aside)) break;
    }
    std::error_code ec;
    fs::rename(manifest_path, aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return failf("failed to move {} aside: {}", manifest_path.string(), ec.message());
    }
    if (!ec) (void)sync_directory(manifest_path.parent_path());
    return aside;
}

// One record "{id}.json" beside the stored logs.
struct StoreRecord {
    fs::path path;
    PendingUpload entry;  // as the record names it
    Json json;            // the whole record: its members beyond the entry stay on a rewrite
    // A WoW Forever run's record carries the progress its queueing still has
    // to write: it stays until "forever-progress.json" holds it.
    bool carries_progress = false;
    std::optional<RawSessionLog> raw;  // an ended session's raw log, until it is compressed
    std::int64_t save_order = 0;
};

std::optional<RawSessionLog> raw_log_in(const Json& record) {
    const auto member = record.find(kRawLogMember);
    if (member == record.end() || !member->is_object()) return std::nullopt;
    JsonObjectReader r(*member);
    RawSessionLog raw;
    raw.header_lines = r.required<std::vector<std::string>>("header_lines");
    raw.buffer_file = r.required<std::string>("buffer");
    if (!r.ok()) return std::nullopt;
    return raw;
}

// The record of `id` at `path`; none when it is missing, unreadable or names
// another id.
std::optional<StoreRecord> read_store_record(const fs::path& path, std::string_view id) {
    auto text = read_file(path, kMaxStoreRecordBytes);
    if (!text) return std::nullopt;
    auto json = parse_json_strict(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto entry = pending_upload_from_json(*json);
    if (!entry || entry->id != id) return std::nullopt;
    StoreRecord record{path, std::move(entry).value(), std::move(json).value(), false, std::nullopt};
    record.carries_progress = record.entry.kind == "forever" && record.json.contains(kForeverProgressMember);
    record.raw = raw_log_in(record.json);
    const auto order = record.json.find(kSaveOrderMember);
    record.save_order = order != record.json.end() && order->is_number_integer() ? order->get<std::int64_t>()
                                                                                 : record.entry.created_at * 1'000'000;
    return record;
}

// The record files of the store folder, by name.
std::vector<fs::path> store_record_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_id_file_name(it->path().filename().string(), kRecordSuffix)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The readable records, in the order their entries were saved.
std::vector<StoreRecord> read_store_records(const fs::path& dir) {
    std::vector<StoreRecord> records;
    for (const fs::path& path : store_record_files(dir)) {
        if (auto record = read_store_record(path, path.stem().string())) records.push_back(std::move(*record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const StoreRecord& a, const StoreRecord& b) { return a.save_order < b.save_order; });
    return records;
}

// The stored log of a record, when it is in place: a run file in the run's
// own folder, else "{id}.gz" in the store.
std::optional<fs::path> stored_log_of(const fs::path& dir, const StoreRecord& record) {
    if (record.entry.kind == "forever") {
        if (is_file_in_store(run_folder_of(dir, record.entry.id), record.entry.gz_path)) return record.entry.gz_path;
        return std::nullopt;
    }
    fs::path stored = stored_log_path(dir, record.entry.id);
    if (is_file_in_store(dir, stored)) return stored;
    return std::nullopt;
}

// What taking the records in did to a list of entries.
struct RecordsTakenIn {
    std::vector<fs::path> removable;  // the records the manifest may now replace
    std::size_t added = 0;            // entries the list did not hold before
};

// Puts the entries of `records` whose stored log is in place among `entries`:
// one the list holds takes its record's state, the others follow in the
// order they were saved.
RecordsTakenIn take_in_records(std::vector<PendingUpload>& entries, std::vector<StoreRecord> records,
                               const fs::path& dir) {
    RecordsTakenIn taken;
    for (auto& record : records) {
        const auto stored = stored_log_of(dir, record);
        if (!stored) continue;
        record.entry.gz_path = *stored;
        const auto listed = std::find_if(entries.begin(), entries.end(),
                                         [&](const PendingUpload& e) { return e.id == record.entry.id; });
        if (listed != entries.end()) {
            *listed = std::move(record.entry);
        } else {
            entries.push_back(std::move(record.entry));
            ++taken.added;
        }
        if (!record.carries_progress) taken.removable.push_back(record.path);
    }
    return taken;
}

// Writes `target` durably from a gzip stream of the header lines and the
// file `raw`: under "{target}.tmp", flushed, then renamed.
Status gzip_into_store(const fs::path& target, const std::vector<std::string>& header_lines, const fs::path& raw,
                       int level) {
    fs::path staging = target;
    staging += ".tmp";
    Status written = [&]() -> Status {
        BRX_TRY_ASSIGN(GzipWriter gz, GzipWriter::create(staging, GzipOptions{level, std::nullopt}));
        BRX_TRY(gzip_lines_then_file(gz, header_lines, raw));
        return gz.finish();
    }();
    if (written) {
        UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) written = failf("failed to flush {}: {}", staging.string(), errno_text(errno));
    }
    if (written) {
        std::error_code ec;
        fs::rename(staging, target, ec);
        if (ec) written = failf("failed to rename {}: {}", staging.string(), ec.message());
    }
    if (!written) {
        remove_quietly(staging);
        return written;
    }
    return sync_directory(target.parent_path());
}

// The fields every saved log takes from its caller.
template <typename Details>
PendingUpload entry_of(Details& details) {
    PendingUpload entry;
    entry.zone_name = std::move(details.zone_name);
    entry.session_id = std::move(details.session_id);
    entry.is_public = details.is_public;
    entry.guild_ids = std::move(details.guild_ids);
    entry.line_count = details.line_count;
    return entry;
}

// A new entry of the store: its id, its stored log's path and its time. A
// path the manifest cannot hold is refused before anything moves.
Result<PendingUpload> new_store_entry(const PendingUploadManager& manager, PendingUpload entry, const Clock& clock) {
    entry.id = uuid_v4();
    entry.gz_path = stored_log_path(manager.dir(), entry.id);
    if (!is_valid_utf8(entry.gz_path.native())) {
        return unexpected(Error(std::string(kInvalidPath)).context("Failed to serialize manifest"));
    }
    entry.created_at = clock.unix_ms();
    return entry;
}

// The order keeps every stored log findable: the entry's record is written
// beside the copy before the copy gets its final name, and lists the entry
// from then on. A kill at any moment leaves the copy listed, or a record
// alone that the next start drops (the source is still where it was).
Result<PendingUpload> save_entry(const PendingUploadManager& manager, const fs::path& source_gz,
                                 PendingUpload entry, const Clock& clock) {
    BRX_TRY_ASSIGN(entry, new_store_entry(manager, std::move(entry), clock));
    const fs::path record = pending_record_path(manager.dir(), entry.id);
    const auto copy_failed = [&](Error error) {
        return unexpected(std::move(error).context(
            fmt::format("Failed to copy {} to {}", source_gz.string(), entry.gz_path.string())));
    };
    if (auto written = write_pending_record(manager.dir(), entry); !written) {
        return copy_failed(std::move(written).error());
    }
    if (auto copied = copy_file_durable(source_gz, entry.gz_path, {.mode = kStoreFileMode}); !copied) {
        remove_quietly(record);
        return copy_failed(std::move(copied).error());
    }
    remove_quietly(source_gz);
    return entry;
}

}  // namespace

// ---- records

Result<Json> pending_upload_to_json(const PendingUpload& e) {
    if (!is_valid_utf8(e.gz_path.native())) return fail(std::string(kInvalidPath));
    Json out = Json::object();
    out["id"] = e.id;
    out["gz_path"] = e.gz_path.native();
    out["zone_name"] = e.zone_name;
    out["session_id"] = json_or_null(e.session_id);
    out["is_public"] = e.is_public;
    out["guild_ids"] = e.guild_ids;
    out["encounter_count"] = e.encounter_count;
    out["is_dungeon"] = e.is_dungeon;
    out["line_count"] = e.line_count;
    out["created_at"] = e.created_at;
    out["kind"] = json_or_null(e.kind);
    out["key_level"] = e.key_level ? Json(*e.key_level) : Json(nullptr);
    out["timed"] = e.timed ? Json(*e.timed) : Json(nullptr);
    out["visibility"] = json_or_null(e.visibility);
    return out;
}

Result<PendingUpload> pending_upload_from_json(const Json& value) {
    JsonObjectReader r(value);
    PendingUpload e;
    e.id = r.required<std::string>("id");
    e.gz_path = r.required<std::string>("gz_path");
    e.zone_name = r.required<std::string>("zone_name");
    e.session_id = r.optional<std::string>("session_id");
    e.is_public = r.required<bool>("is_public");
    e.guild_ids = r.required<std::vector<std::string>>("guild_ids");
    e.encounter_count = r.required<std::int32_t>("encounter_count");
    e.is_dungeon = r.required<bool>("is_dungeon");
    e.line_count = r.required<std::uint64_t>("line_count");
    e.created_at = r.required<std::int64_t>("created_at");
    e.kind = r.optional<std::string>("kind");
    e.key_level = r.optional<std::int32_t>("key_level");
    e.timed = r.optional<bool>("timed");
    e.visibility = r.optional<std::string>("visibility");
    BRX_TRY(r.finish());
    return e;
}

Result<std::string> pending_upload_text(const PendingUpload& entry) {
    BRX_TRY_ASSIGN(Json json, pending_upload_to_json(entry));
    return to_json_pretty(json);
}

Result<PendingUpload> parse_pending_upload(std::string_view text) {
    BRX_TRY_ASSIGN(Json json, parse_json_strict(text));
    return pending_upload_from_json(json);
}

ManifestText manifest_text(const std::vector<PendingUpload>& entries) {
    ManifestText out;
    Json uploads = Json::array();
    for (const auto& entry : entries) {
        auto json = pending_upload_to_json(entry);
        if (json) {
            uploads.push_back(std::move(json).value());
        } else {
            out.refused.push_back(fmt::format("{}: {}", entry.id, json.error().message()));
        }
    }
    Json manifest = Json::object();
    manifest["uploads"] = std::move(uploads);
    out.text = to_json_pretty(manifest);
    return out;
}

Result<std::vector<PendingUpload>> parse_manifest(std::string_view text) {
    BRX_TRY_ASSIGN(Json json, parse_json_strict(text));
    JsonObjectReader r(json);
    const Json* uploads = r.find("uploads");
    if (r.is_object() && uploads == nullptr) r.add_error("missing field `uploads`");
    BRX_TRY(r.finish());
    if (!uploads->is_array()) return fail(json_detail::invalid_type(*uploads, "a sequence"));
    std::vector<PendingUpload> entries;
    entries.reserve(uploads->size());
    for (const auto& item : *uploads) {
        BRX_TRY_ASSIGN(PendingUpload entry, pending_upload_from_json(item));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- the store

Result<PendingUploadManager> pending_uploads_dir(const fs::path& app_data_folder) {
    const fs::path dir = app_data_folder / kPendingUploadsFolderName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return unexpected(Error(fmt::format("failed to create {}: {}", dir.string(), ec.message()))
                              .context("Failed to create pending-uploads directory"));
    }
    return PendingUploadManager(dir);
}

bool is_file_in_store(const fs::path& store_dir, const fs::path& path) {
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return false;
    const fs::path store = fs::canonical(store_dir, ec);
    if (ec) return false;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto [store_end, rest] = std::mismatch(store.begin(), store.end(), file.begin(), file.end());
    return store_end == store.end() && rest != file.end();
}

std::vector<PendingUpload> load_manifest(const fs::path& manifest_path) {
    // The records first: a rewrite that takes them in writes the manifest
    // before it removes them, so each entry is read in one of the two.
    std::vector<StoreRecord> records = read_store_records(manifest_path.parent_path());
    LoadedManifest loaded = read_manifest(manifest_path);
    if (!loaded.error.empty()) {
        BRX_WARN(kPendingUploadsTarget, "Failed to read pending uploads manifest: {}", loaded.error);
    }
    if (loaded.outcome == ManifestRead::Unreadable) return {};
    (void)take_in_records(loaded.entries, std::move(records), manifest_path.parent_path());
    return std::move(loaded.entries);
}

std::vector<PendingUpload> load_manifest_present(const fs::path& manifest_path) {
    std::vector<PendingUpload> entries = load_manifest(manifest_path);
    const fs::path store = manifest_path.parent_path();
    std::erase_if(entries, [&](const PendingUpload& e) { return !is_file_in_store(store, e.gz_path); });
    return entries;
}

std::vector<PendingUpload> retain_forever_uploads(std::vector<PendingUpload> entries) {
    std::erase_if(entries, [](const PendingUpload& e) { return e.kind != "forever"; });
    return entries;
}

Status save_manifest(const fs::path& manifest_path, const std::vector<PendingUpload>& entries) {
    fs::path staging = manifest_path;
    staging.replace_extension("tmp");
    ManifestText text = manifest_text(entries);
    DurableWriteStage stage = DurableWriteStage::Staging;
    auto written = write_file_durable(manifest_path, text.text,
                                      {.staging_path = staging, .mode = kStoreFileMode, .failed_stage = &stage});
    if (!written) {
        return unexpected(std::move(written).error().context(stage == DurableWriteStage::Rename
                                                                 ? "Failed to rename manifest temp file"
                                                                 : "Failed to write manifest temp file"));
    }
    if (!text.refused.empty()) {
        return unexpected(Error(fmt::format("{}", fmt::join(text.refused, "; "))).context("Failed to serialize manifest"));
    }
    return ok();
}

ManifestLockGuard lock_manifest() { return manifest_mutex().lock(); }

ManifestUpdate::ManifestUpdate(fs::path manifest_path) : ManifestUpdate(std::move(manifest_path), lock_manifest()) {}

ManifestUpdate::ManifestUpdate(fs::path manifest_path, ManifestLockGuard lock)
    : lock_(std::move(lock)), manifest_path_(std::move(manifest_path)) {
    LoadedManifest loaded = read_manifest(manifest_path_);
    entries_ = std::move(loaded.entries);
    keep_aside_ = loaded.outcome == ManifestRead::Refused;
    if (loaded.outcome == ManifestRead::Unreadable) {
        status_ = unexpected(Error(std::move(loaded.error)).context("Failed to read pending uploads manifest"));
        return;
    }
    const fs::path dir = manifest_path_.parent_path();
    RecordsTakenIn taken = take_in_records(entries_, read_store_records(dir), dir);
    records_taken_in_ = std::move(taken.removable);
    added_from_records_ = taken.added;
}

Status ManifestUpdate::save() {
    BRX_TRY(status_);
    if (keep_aside_) {
        auto aside = keep_manifest_aside(manifest_path_);
        if (!aside) {
            return unexpected(std::move(aside).error().context("Failed to keep the unreadable manifest aside"));
        }
        keep_aside_ = false;
        BRX_WARN(kPendingUploadsTarget,
                 "The pending uploads manifest could not be read; it was kept as {} and a new one was started",
                 aside->string());
    }
    BRX_TRY(save_manifest(manifest_path_, entries_));
    // The manifest holds their entries now.
    if (!records_taken_in_.empty()) {
        for (const fs::path& record : records_taken_in_) remove_quietly(record);
        records_taken_in_.clear();
        added_from_records_ = 0;
        (void)sync_directory(manifest_path_.parent_path());
    }
    return ok();
}

namespace {

// Removes an entry its record lists: its stored files (the log first), a raw
// log still waiting, then the record.
void remove_recorded_entry(const fs::path& dir, const StoreRecord& record) {
    PendingUpload entry = record.entry;
    if (auto stored = stored_log_of(dir, record)) entry.gz_path = *stored;
    delete_pending_upload_files(dir, entry);
    remove_quietly(raw_log_path(dir, entry.id));
    (void)remove_file_durable(record.path);
}

}  // namespace

Status remove_pending_upload(const fs::path& manifest_path, std::string_view id) {
    auto lock = lock_manifest();
    const fs::path dir = manifest_path.parent_path();
    // Listed by its record alone (saved since the manifest was last
    // rewritten): the record goes with the files, the manifest stays.
    if (auto record = read_store_record(pending_record_path(dir, id), id); record && !record->carries_progress) {
        remove_recorded_entry(dir, *record);
        BRX_INFO(kPendingUploadsTarget, "Removed pending upload: {}", id);
        return ok();
    }
    ManifestUpdate update(manifest_path, std::move(lock));
    BRX_TRY(update.status());
    auto& entries = update.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; });
    if (it == entries.end()) return ok();
    const PendingUpload removed = std::move(*it);
    entries.erase(it);
    delete_pending_upload_files(manifest_path.parent_path(), removed);
    BRX_TRY(update.save());
    BRX_INFO(kPendingUploadsTarget, "Removed pending upload: {}", removed.id);
    return ok();
}

void RemovalBatch::remove(const PendingUpload& entry) {
    auto lock = lock_manifest();
    const fs::path dir = manifest_path_.parent_path();
    if (auto record = read_store_record(pending_record_path(dir, entry.id), entry.id)) {
        remove_recorded_entry(dir, *record);
    } else {
        delete_pending_upload_files(dir, entry);
    }
    // The manifest may list it as well (taken in since): dropped at the end.
    listed_ids_.push_back(entry.id);
    BRX_INFO(kPendingUploadsTarget, "Removed pending upload: {}", entry.id);
}

Status RemovalBatch::finish() {
    if (listed_ids_.empty()) return ok();
    const std::vector<std::string> ids = std::exchange(listed_ids_, {});
    ManifestUpdate update(manifest_path_);
    BRX_TRY(update.status());
    auto& entries = update.entries();
    bool dropped = false;
    for (const auto& id : ids) {
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; });
        if (it == entries.end()) continue;
        entries.erase(it);
        dropped = true;
    }
    if (!dropped) return ok();
    return update.save();
}

Status update_pending_upload(const fs::path& manifest_path, std::string_view id,
                             const std::function<void(PendingUpload&)>& change) {
    auto lock = lock_manifest();
    const fs::path dir = manifest_path.parent_path();
    if (auto record = read_store_record(pending_record_path(dir, id), id)) {
        PendingUpload changed = record->entry;
        change(changed);
        if (changed == record->entry) return ok();
        BRX_TRY_ASSIGN(const Json entry_json, pending_upload_to_json(changed));
        Json members = Json::object();
        for (const auto& [key, value] : record->json.items()) {
            if (!entry_json.contains(key)) members[key] = value;
        }
        BRX_TRY_ASSIGN(std::string text, record_text(changed, members));
        return write_file_durable(record->path, text, {.mode = kStoreFileMode});
    }
    ManifestUpdate update(manifest_path, std::move(lock));
    BRX_TRY(update.status());
    auto& entries = update.entries();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; });
    if (found == entries.end()) return ok();
    PendingUpload changed = *found;
    change(changed);
    if (changed == *found) return ok();
    *found = std::move(changed);
    return update.save();
}

void delete_pending_upload_files(const fs::path& store_dir, const PendingUpload& entry) {
    if (!is_file_in_store(store_dir, entry.gz_path)) return;
    if (auto removed = remove_file_durable(entry.gz_path); !removed) {
        BRX_WARN(kPendingUploadsTarget, "Failed to delete stored log {}: {}", entry.gz_path.string(),
                 removed.error().message());
    }
    if (entry.kind != "forever") return;
    // The run's own folder, when it is empty; never the store or "forever".
    const fs::path run_folder = entry.gz_path.parent_path().lexically_normal();
    const fs::path store = store_dir.lexically_normal();
    if (run_folder != store && run_folder != store / kForeverFolderName) {
        std::error_code ec;
        fs::remove(run_folder, ec);  // only when empty
    }
}

fs::path pending_record_path(const fs::path& store_dir, std::string_view id) {
    return store_dir / (std::string(id) + std::string(kRecordSuffix));
}

Status write_pending_record(const fs::path& store_dir, const PendingUpload& entry) {
    BRX_TRY_ASSIGN(std::string text, record_text(entry, Json::object()));
    return write_file_durable(pending_record_path(store_dir, entry.id), text, {.mode = kStoreFileMode});
}

Status move_into_store(const fs::path& from, const fs::path& to) {
    const std::error_code renamed = rename_no_replace(from, to);
    if (!renamed) {
        (void)sync_directory(to.parent_path());
        return ok();
    }
    if (renamed == std::errc::file_exists) return failf("{} exists already", to.string());
    // Another file system (or a rename refused): a durable copy, then the
    // first file goes.
    BRX_TRY(copy_file_durable(from, to, {.mode = kStoreFileMode}));
    remove_quietly(from);
    return ok();
}

namespace {

Json log_progress_json(const LogProgress& p) {
    Json out = Json::object();
    out["header"] = p.header;
    out["sliced_through"] = p.sliced_through;
    return out;
}

std::optional<LogProgress> log_progress_from(const Json* value) {
    if (value == nullptr) return std::nullopt;
    JsonObjectReader r(*value);
    LogProgress p;
    p.header = r.required<std::string>("header");
    p.sliced_through = r.required<std::uint64_t>("sliced_through");
    if (!r.ok()) return std::nullopt;
    return p;
}

// The run's progress step of a WoW Forever run's record; none when the
// record carries none (or not in this form).
std::optional<ForeverRunProgress> forever_run_progress_in(std::string_view record_text) {
    auto json = parse_json_strict(record_text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto member = json->find(kForeverProgressMember);
    if (member == json->end() || !member->is_object()) return std::nullopt;
    const auto key = member->find("log");
    if (key == member->end() || !key->is_string()) return std::nullopt;
    const auto before = member->find("before");
    const auto after = member->find("after");
    auto before_value = log_progress_from(before == member->end() ? nullptr : &*before);
    auto after_value = log_progress_from(after == member->end() ? nullptr : &*after);
    if (!before_value || !after_value) return std::nullopt;
    return ForeverRunProgress{key->get<std::string>(), std::move(*before_value), std::move(*after_value)};
}

// One record found beside the stored logs at start.
struct FoundRecord {
    fs::path path;
    PendingUpload entry;
    std::optional<fs::path> held_source;  // the held log it moves into the store
    std::optional<ForeverRunProgress> forever_progress;
};

// Staging files that a killed writer left in the store or its held folder: a
// stored (or held) log or record cut while it was written, and the
// manifest's, or a stored log or held record cut while it was deleted.
bool is_staging_leftover(std::string_view name) {
    return is_id_file_name(name, ".gz.tmp") || is_id_file_name(name, ".json.tmp") ||
           is_id_file_name(name, ".log.tmp") || is_id_file_name(name, ".gz.deleting") ||
           is_id_file_name(name, ".json.deleting") || is_id_file_name(name, ".log.deleting") ||
           name == "manifest.tmp";
}

// A run file cut while it was written or deleted.
bool is_run_file_leftover(std::string_view name) { return name.ends_with(".txt.tmp") || name.ends_with(".txt.deleting"); }

// The run folders "forever/{id}": staging leftovers go, and a folder that is
// then empty and that no entry or record names goes too. A folder holding a
// run file that nothing names is left (report_unlisted_store_files names it).
void sweep_run_folders(const fs::path& store_dir, const std::set<std::string>& named_ids) {
    std::error_code ec;
    for (fs::directory_iterator it(store_dir / kForeverFolderName, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        const std::string id = it->path().filename().string();
        if (!is_uuid_text(id)) continue;
        std::error_code inner_ec;
        for (fs::directory_iterator f(it->path(), inner_ec), f_end; !inner_ec && f != f_end; f.increment(inner_ec)) {
            if (is_run_file_leftover(f->path().filename().string())) remove_quietly(f->path());
        }
        if (named_ids.contains(id)) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);  // only when empty
    }
}

}  // namespace

LogProgress progress_after_run(const LogProgress& before, const std::string& header, std::uint64_t run_end) {
    if (before.header == header) return LogProgress{header, std::max(before.sliced_through, run_end)};
    return LogProgress{header, run_end};
}

bool apply_forever_run_progress(ForeverProgress& progress, const ForeverRunProgress& step) {
    const auto found = progress.logs.find(step.log_key);
    const LogProgress current = found == progress.logs.end() ? LogProgress{} : found->second;
    if (current.header == step.after.header) {
        progress.logs[step.log_key].sliced_through = std::max(current.sliced_through, step.after.sliced_through);
        return true;
    }
    if (current != step.before) return false;
    progress.logs[step.log_key] = step.after;
    return true;
}

Status write_forever_run_record(const fs::path& store_dir, const PendingUpload& entry,
                                const ForeverRunProgress& progress) {
    Json step = Json::object();
    step["log"] = progress.log_key;
    step["before"] = log_progress_json(progress.before);
    step["after"] = log_progress_json(progress.after);
    Json members = Json::object();
    members[std::string(kForeverProgressMember)] = std::move(step);
    BRX_TRY_ASSIGN(std::string text, record_text(entry, members));
    return write_file_durable(pending_record_path(store_dir, entry.id), text, {.mode = kStoreFileMode});
}

std::size_t list_interrupted_saves(const PendingUploadManager& manager, const std::optional<fs::path>& runs_folder) {
    const fs::path& dir = manager.dir();
    // A WoW Forever run's record moves the progress on: its lock comes first.
    const auto progress_lock = lock_forever_progress();
    auto manifest_lock = lock_manifest();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_staging_leftover(it->path().filename().string())) remove_quietly(it->path());
    }
    for (fs::directory_iterator it(manager.held_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != "manifest.tmp" && is_staging_leftover(name)) remove_quietly(it->path());
    }

    // Each record as its save left it: a held log or a kept buffer file it
    // was moving in is moved first; a record whose save stored nothing goes.
    std::vector<FoundRecord> settled;
    std::set<std::string> named_run_ids;  // run folders an entry or a kept record names
    for (const fs::path& path : store_record_files(dir)) {
        const std::string id = path.stem().string();
        auto record = read_store_record(path, id);
        if (!record) {
            BRX_WARN(kPendingUploadsTarget, "Discarding unreadable pending upload record {}", path.string());
            remove_quietly(path);
            continue;
        }
        FoundRecord found{path, record->entry, std::nullopt, std::nullopt};
        if (record->entry.kind == "forever") {
            // A queued run: its file lies in its own folder, as it was named.
            if (!stored_log_of(dir, *record)) {
                remove_quietly(path);  // the run file never got its name: nothing was queued
                continue;
            }
            if (record->carries_progress) {
                found.forever_progress = forever_run_progress_in(to_json_pretty(record->json));
            }
            named_run_ids.insert(id);
            settled.push_back(std::move(found));
            continue;
        }
        const fs::path stored = stored_log_path(dir, id);
        const fs::path raw = raw_log_path(dir, id);
        if (record->entry.gz_path != stored && is_file_in_store(manager.held_dir(), record->entry.gz_path)) {
            found.held_source = record->entry.gz_path;
        }
        if (!is_file_in_store(dir, stored) && found.held_source) {
            if (auto moved = move_into_store(*found.held_source, stored); !moved) {
                BRX_WARN(kPendingUploadsTarget, "Failed to recover {}: {}", found.held_source->string(),
                         moved.error().message());
                continue;  // the record stays for the next start
            }
        }
        if (!is_file_in_store(dir, stored) && record->raw && !pending_uploads_is_plain_file(raw) && runs_folder &&
            is_file_in_store(*runs_folder, record->raw->buffer_file) &&
            watcher::is_ended_run_log(record->raw->buffer_file)) {
            // A kill came between the record and the move of the buffer file.
            if (auto moved = move_into_store(record->raw->buffer_file, raw); !moved) {
                BRX_WARN(kPendingUploadsTarget, "Failed to recover {}: {}", record->raw->buffer_file.string(),
                         moved.error().message());
                continue;  // the record stays for the next start
            }
        }
        if (record->raw && runs_folder && (is_file_in_store(dir, stored) || pending_uploads_is_plain_file(raw)) &&
            is_file_in_store(*runs_folder, record->raw->buffer_file) &&
            watcher::is_ended_run_log(record->raw->buffer_file)) {
            // A copy into the store cut before the buffer file was removed.
            remove_quietly(record->raw->buffer_file);
            remove_quietly(watcher::session_log_note_path(record->raw->buffer_file));
        }
        if (is_file_in_store(dir, stored)) {
            remove_quietly(raw);  // compressed already: the raw log was on its way out
            settled.push_back(std::move(found));
        } else if (record->raw && pending_uploads_is_plain_file(raw)) {
            continue;  // compressed by finish_raw_logs
        } else {
            remove_quietly(path);  // the save never stored a log
        }
    }

    std::size_t listed = 0;
    {
        ManifestUpdate update(manager.manifest_path(), std::move(manifest_lock));
        if (!update.status()) {
            BRX_WARN(kPendingUploadsTarget, "Failed to list interrupted pending uploads: {}",
                     update.status().error().message());
            return 0;
        }
        listed = update.added_from_records();
        if (update.took_in_records()) {
            if (auto saved = update.save(); !saved) {
                BRX_WARN(kPendingUploadsTarget, "Failed to list interrupted pending uploads: {}",
                         saved.error().message());
                return 0;
            }
        }
        if (listed > 0) BRX_INFO(kPendingUploadsTarget, "Listed {} stored upload(s) from their records", listed);
        for (const auto& entry : update.entries()) {
            if (entry.kind == "forever" && is_file_in_store(run_folder_of(dir, entry.id), entry.gz_path)) {
                named_run_ids.insert(entry.id);
            }
        }
    }
    // The progress of the runs listed here (or before the cut), as their
    // queueing would have written it; their records stay until it is.
    bool progress_written = true;
    if (std::any_of(settled.begin(), settled.end(), [](const FoundRecord& f) { return f.forever_progress.has_value(); })) {
        const fs::path app_data_folder = dir.parent_path();
        ForeverProgress progress = load_forever_progress(app_data_folder);
        const ForeverProgress before = progress;
        for (const FoundRecord& found : settled) {
            if (found.forever_progress) (void)apply_forever_run_progress(progress, *found.forever_progress);
        }
        if (progress != before) {
            if (auto saved = save_forever_progress(app_data_folder, progress); !saved) {
                BRX_WARN(kPendingUploadsTarget, "Failed to record the progress of interrupted WoW Forever runs: {}",
                         saved.error().message());
                progress_written = false;
            }
        }
    }
    for (const FoundRecord& found : settled) {
        if (found.held_source) {
            // A copy into the store cut before the held log was removed.
            remove_quietly(*found.held_source);
            remove_quietly(fs::path(*found.held_source).replace_extension(std::string(kRecordSuffix)));
        }
        if (found.entry.kind == "forever" && (progress_written || !found.forever_progress)) remove_quietly(found.path);
    }
    sweep_run_folders(dir, named_run_ids);
    return listed;
}

std::vector<std::string> report_unlisted_store_files(const PendingUploadManager& manager) {
    auto lock = lock_manifest();
    std::vector<StoreRecord> records = read_store_records(manager.dir());
    LoadedManifest loaded = read_manifest(manager.manifest_path());
    if (loaded.outcome == ManifestRead::Unreadable) return {};  // nothing is known about what is listed
    std::set<std::string> raw_held;  // raw logs whose record waits for them
    for (const auto& record : records) {
        if (record.raw) raw_held.insert(record.entry.id);
    }
    (void)take_in_records(loaded.entries, std::move(records), manager.dir());
    std::set<fs::path> listed;
    for (const auto& entry : loaded.entries) listed.insert(entry.gz_path.lexically_normal());
    std::vector<std::string> unlisted;
    std::error_code ec;
    for (fs::directory_iterator it(manager.dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_id_file_name(name, kRawLogSuffix)) {
            if (!raw_held.contains(name.substr(0, 36))) unlisted.push_back(name);
            continue;
        }
        if (!is_id_file_name(name, kStoredLogSuffix)) continue;
        if (listed.contains((manager.dir() / name).lexically_normal())) continue;
        unlisted.push_back(name);
    }
    // A run file in its own folder that no entry names.
    for (fs::directory_iterator it(manager.dir() / kForeverFolderName, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner_ec;
        if (!it->is_directory(inner_ec) || it->is_symlink(inner_ec)) continue;
        for (fs::directory_iterator f(it->path(), inner_ec), f_end; !inner_ec && f != f_end; f.increment(inner_ec)) {
            if (f->path().extension() != ".txt" || listed.contains(f->path().lexically_normal())) continue;
            unlisted.push_back(fmt::format("{}/{}/{}", kForeverFolderName, it->path().filename().string(),
                                           f->path().filename().string()));
        }
    }
    ec.clear();
    // A held log without its record: parking cut between the two. It is the
    // whole log of the session that was parked, which nothing can list.
    for (fs::directory_iterator it(manager.held_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_id_file_name(name, kStoredLogSuffix)) continue;
        std::error_code exists_ec;
        if (fs::exists(manager.held_dir() / (name.substr(0, 36) + std::string(kRecordSuffix)), exists_ec)) continue;
        unlisted.push_back(std::string(kHeldFolderName) + "/" + name);
    }
    std::sort(unlisted.begin(), unlisted.end());
    if (!unlisted.empty()) {
        BRX_WARN(kPendingUploadsTarget,
                 "{} stored log(s) in {} are named by no pending upload and were kept for a manual upload: {}",
                 unlisted.size(), manager.dir().string(), fmt::join(unlisted, ", "));
    }
    return unlisted;
}

// ---- saving finished logs

PendingUpload session_log_entry(SessionLogDetails details) {
    PendingUpload entry = entry_of(details);
    entry.encounter_count = details.encounter_count;
    entry.is_dungeon = details.is_dungeon;
    return entry;
}

PendingUpload key_log_entry(KeyLogDetails details) {
    PendingUpload entry = entry_of(details);
    entry.encounter_count = 0;
    entry.is_dungeon = true;
    entry.kind = "mplus";
    entry.key_level = details.key_level;
    entry.timed = details.timed;
    entry.visibility = std::move(details.visibility);
    return entry;
}

Result<PendingUpload> save_pending_upload(const PendingUploadManager& manager, const fs::path& source_gz,
                                          SessionLogDetails details, const Clock& clock) {
    BRX_TRY_ASSIGN(PendingUpload entry,
                   save_entry(manager, source_gz, session_log_entry(std::move(details)), clock));
    BRX_INFO(kPendingUploadsTarget, "Saved pending upload: {} ({} lines)", entry.gz_path.string(), entry.line_count);
    return entry;
}

Result<PendingUpload> save_pending_mplus_upload(const PendingUploadManager& manager, const fs::path& source_gz,
                                                KeyLogDetails details, const Clock& clock) {
    BRX_TRY_ASSIGN(PendingUpload entry, save_entry(manager, source_gz, key_log_entry(std::move(details)), clock));
    BRX_INFO(kPendingUploadsTarget, "Saved pending M+ upload: {} +{} ({} lines)", entry.zone_name,
             *entry.key_level, entry.line_count);
    return entry;
}

// ---- ended sessions kept by their raw log

Status gzip_lines_then_file(GzipWriter& gz, const std::vector<std::string>& header_lines,
                            const std::optional<fs::path>& path) {
    for (const auto& header : header_lines) {
        if (!gz.write_line(header)) return fail("Failed to write header to gz file");
    }
    if (!path) return ok();
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failf("Failed to open temp file for compression: {}", errno_text(errno));
    std::vector<char> chunk(64 * 1024);
    char last = '\n';
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("Failed to open temp file for compression: {}", errno_text(errno));
        }
        if (n == 0) break;
        if (!gz.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            return fail("Failed to write line to gz file");
        }
        last = chunk[static_cast<std::size_t>(n) - 1];
    }
    if (last != '\n' && !gz.write("\n")) return fail("Failed to write line to gz file");
    return ok();
}

Result<RecordedRawLog> record_raw_log(const PendingUploadManager& manager, PendingUpload entry,
                                      const RawSessionLog& raw, const Clock& clock) {
    BRX_TRY_ASSIGN(entry, new_store_entry(manager, std::move(entry), clock));
    const fs::path record = pending_record_path(manager.dir(), entry.id);
    const fs::path target = raw_log_path(manager.dir(), entry.id);
    const auto copy_failed = [&](Error error) {
        return unexpected(std::move(error).context(
            fmt::format("Failed to copy {} to {}", raw.buffer_file.string(), target.string())));
    };
    Json raw_json = Json::object();
    raw_json["header_lines"] = raw.header_lines;
    raw_json["buffer"] = path_to_utf8_lossy(raw.buffer_file);
    Json members = Json::object();
    members[std::string(kRawLogMember)] = std::move(raw_json);
    BRX_TRY_ASSIGN(std::string text, record_text(entry, members));
    // The record names the buffer file: a kill before the move leaves both
    // for the next start (list_interrupted_saves).
    if (auto written = write_file_durable(record, text, {.mode = kStoreFileMode}); !written) {
        return copy_failed(std::move(written).error());
    }
    const std::error_code renamed = rename_no_replace(raw.buffer_file, target);
    if (!renamed) {
        (void)sync_directory(manager.dir());
        return RecordedRawLog{std::move(entry), true};
    }
    if (renamed == std::errc::file_exists) {
        remove_quietly(record);
        return copy_failed(Error(fmt::format("{} exists already", target.string())));
    }
    return RecordedRawLog{std::move(entry), false};  // another file system: copied by move_raw_log_in
}

Status move_raw_log_in(const PendingUploadManager& manager, std::string_view id, const fs::path& buffer_file) {
    const fs::path target = raw_log_path(manager.dir(), id);
    if (auto moved = move_into_store(buffer_file, target); !moved) {
        return unexpected(std::move(moved).error().context(
            fmt::format("Failed to copy {} to {}", buffer_file.string(), target.string())));
    }
    return ok();
}

Result<PendingUpload> store_raw_log(const PendingUploadManager& manager, PendingUpload entry,
                                    const RawSessionLog& raw, const Clock& clock) {
    BRX_TRY_ASSIGN(RecordedRawLog recorded, record_raw_log(manager, std::move(entry), raw, clock));
    if (!recorded.moved) {
        if (auto moved = move_raw_log_in(manager, recorded.entry.id, raw.buffer_file); !moved) {
            remove_quietly(pending_record_path(manager.dir(), recorded.entry.id));
            return unexpected(std::move(moved).error());
        }
    }
    return std::move(recorded.entry);
}

Status finish_raw_log(const PendingUploadManager& manager, std::string_view id) {
    const fs::path stored = stored_log_path(manager.dir(), id);
    const fs::path raw = raw_log_path(manager.dir(), id);
    if (is_file_in_store(manager.dir(), stored)) {
        remove_quietly(raw);
        return ok();
    }
    const fs::path record_path = pending_record_path(manager.dir(), id);
    const auto record = read_store_record(record_path, id);
    if (!record || !record->raw) return failf("{} names no raw log", record_path.string());
    if (!pending_uploads_is_plain_file(raw)) return failf("{} is gone", raw.string());
    BRX_TRY(gzip_into_store(stored, record->raw->header_lines, raw, record->entry.kind == "mplus" ? 1 : 6));
    remove_quietly(raw);
    return ok();
}

std::size_t finish_raw_logs(const PendingUploadManager& manager) {
    std::size_t finished = 0;
    for (const auto& record : read_store_records(manager.dir())) {
        if (!record.raw || stored_log_of(manager.dir(), record)) continue;
        if (!pending_uploads_is_plain_file(raw_log_path(manager.dir(), record.entry.id))) continue;
        if (auto done = finish_raw_log(manager, record.entry.id); !done) {
            BRX_WARN(kPendingUploadsTarget, "Failed to store the log of an ended session: {}", done.error().message());
            continue;
        }
        BRX_INFO(kPendingUploadsTarget, "Stored the log of an ended session: {} ({} lines)",
                 stored_log_path(manager.dir(), record.entry.id).string(), record.entry.line_count);
        ++finished;
    }
    return finished;
}

// ---- WoW Forever progress

fs::path forever_progress_path(const fs::path& app_data_folder) {
    return app_data_folder / kPendingUploadsFolderName / kForeverProgressFileName;
}

ForeverProgress load_forever_progress(const fs::path& app_data_folder) {
    ForeverProgress progress;
    auto text = read_file(forever_progress_path(app_data_folder), kMaxForeverProgressBytes);
    if (!text) return progress;
    auto json = parse_json_strict(*text);
    if (!json) return progress;
    JsonObjectReader r(*json);
    const Json* logs = r.find("logs");
    if (logs == nullptr || !logs->is_object()) return progress;
    for (const auto& [key, value] : logs->items()) {
        JsonObjectReader entry(value);
        LogProgress p;
        p.header = entry.required<std::string>("header");
        p.sliced_through = entry.required<std::uint64_t>("sliced_through");
        if (!entry.ok()) return ForeverProgress{};
        progress.logs.emplace(key, std::move(p));
    }
    return progress;
}

Status save_forever_progress(const fs::path& app_data_folder, const ForeverProgress& progress) {
    Json logs = Json::object();
    for (const auto& [key, p] : progress.logs) {
        Json entry = Json::object();
        entry["header"] = p.header;
        entry["sliced_through"] = p.sliced_through;
        logs[key] = std::move(entry);
    }
    Json root = Json::object();
    root["logs"] = std::move(logs);
    return write_file_durable(forever_progress_path(app_data_folder), to_json_pretty(root),
                              {.staging_suffix = ".tmp", .mode = kStoreFileMode});
}

Mutex<std::monostate>::Guard lock_forever_progress() { return forever_progress_mutex().lock(); }

}  // namespace brindlex::session
