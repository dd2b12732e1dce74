#include "session/pending_uploads.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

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

fs::path stored_log_path(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kStoredLogSuffix));
}

bool is_listed(const std::vector<PendingUpload>& entries, std::string_view id) {
    return std::any_of(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; });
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

// The order keeps every stored log findable: the entry's record is written
// beside the copy before the copy gets its final name, and goes only once
// the entry is listed. A kill at any moment leaves the copy listed, or the
// pair of record and copy that the next start lists (list_interrupted_saves),
// or no copy at all (the source is still where it was).
Result<PendingUpload> save_entry(const PendingUploadManager& manager, const fs::path& source_gz,
                                 PendingUpload entry, const Clock& clock) {
    entry.id = uuid_v4();
    entry.gz_path = stored_log_path(manager.dir(), entry.id);
    // A path the manifest cannot hold is refused before anything moves.
    if (!is_valid_utf8(entry.gz_path.native())) {
        return unexpected(Error(std::string(kInvalidPath)).context("Failed to serialize manifest"));
    }
    entry.created_at = clock.unix_ms();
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

    {
        ManifestUpdate update(manager.manifest_path());
        Status saved = update.status();
        if (saved) {
            update.entries().push_back(entry);
            saved = update.save();
        }
        if (!saved) {
            // Not listed: the stored copy goes (before its record), the
            // source stays for the caller.
            remove_quietly(entry.gz_path);
            remove_quietly(record);
            return unexpected(std::move(saved).error());
        }
    }
    remove_quietly(record);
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
    LoadedManifest loaded = read_manifest(manifest_path);
    if (!loaded.error.empty()) {
        BRX_WARN(kPendingUploadsTarget, "Failed to read pending uploads manifest: {}", loaded.error);
    }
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

ManifestUpdate::ManifestUpdate(fs::path manifest_path)
    : lock_(lock_manifest()), manifest_path_(std::move(manifest_path)) {
    LoadedManifest loaded = read_manifest(manifest_path_);
    entries_ = std::move(loaded.entries);
    keep_aside_ = loaded.outcome == ManifestRead::Refused;
    if (loaded.outcome == ManifestRead::Unreadable) {
        status_ = unexpected(Error(std::move(loaded.error)).context("Failed to read pending uploads manifest"));
    }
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
    return save_manifest(manifest_path_, entries_);
}

Status remove_pending_upload(const fs::path& manifest_path, std::string_view id) {
    ManifestUpdate update(manifest_path);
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
    BRX_TRY_ASSIGN(std::string text, pending_upload_text(entry));
    return write_file_durable(pending_record_path(store_dir, entry.id), text, {.mode = kStoreFileMode});
}

Status move_into_store(const fs::path& from, const fs::path& to) {
    const std::error_code renamed = rename_no_replace(from, to);
    if (!renamed) return ok();
    if (renamed == std::errc::file_exists) return failf("{} exists already", to.string());
    // Another file system (or a rename refused): a durable copy, then the
    // first file goes.
    BRX_TRY(copy_file_durable(from, to, {.mode = kStoreFileMode}));
    remove_quietly(from);
    return ok();
}

namespace {

constexpr std::string_view kForeverProgressMember = "forever_progress";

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
           is_id_file_name(name, ".gz.deleting") || is_id_file_name(name, ".json.deleting") || name == "manifest.tmp";
}

// A run file cut while it was written or deleted.
bool is_run_file_leftover(std::string_view name) { return name.ends_with(".txt.tmp") || name.ends_with(".txt.deleting"); }

// Where a queued run's file lies: "forever/{id}/…" of its own id.
fs::path run_folder_of(const fs::path& store_dir, std::string_view id) {
    return store_dir / kForeverFolderName / std::string(id);
}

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
    BRX_TRY_ASSIGN(Json record, pending_upload_to_json(entry));
    Json step = Json::object();
    step["log"] = progress.log_key;
    step["before"] = log_progress_json(progress.before);
    step["after"] = log_progress_json(progress.after);
    record[std::string(kForeverProgressMember)] = std::move(step);
    return write_file_durable(pending_record_path(store_dir, entry.id), to_json_pretty(record),
                              {.mode = kStoreFileMode});
}

std::size_t list_interrupted_saves(const PendingUploadManager& manager) {
    const fs::path& dir = manager.dir();
    // A WoW Forever run's record moves the progress on: its lock comes first.
    const auto progress_lock = lock_forever_progress();
    ManifestUpdate update(manager.manifest_path());
    if (!update.status()) {
        BRX_WARN(kPendingUploadsTarget, "Failed to list interrupted pending uploads: {}",
                 update.status().error().message());
        return 0;
    }
    std::vector<fs::path> record_files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_staging_leftover(name)) {
            remove_quietly(it->path());
        } else if (is_id_file_name(name, kRecordSuffix)) {
            record_files.push_back(it->path());
        }
    }
    std::sort(record_files.begin(), record_files.end());
    for (fs::directory_iterator it(manager.held_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != "manifest.tmp" && is_staging_leftover(name)) remove_quietly(it->path());
    }

    std::vector<FoundRecord> settled;
    std::set<std::string> named_run_ids;  // run folders an entry or a kept record names
    std::size_t listed = 0;
    for (const fs::path& path : record_files) {
        const std::string id = path.stem().string();
        auto text = read_file(path, kMaxStoreRecordBytes);
        auto entry = text ? parse_pending_upload(*text) : Result<PendingUpload>(unexpected(text.error()));
        if (!entry || entry->id != id) {
            BRX_WARN(kPendingUploadsTarget, "Discarding unreadable pending upload record {}", path.string());
            remove_quietly(path);
            continue;
        }
        FoundRecord found{path, std::move(entry).value(), std::nullopt, std::nullopt};
        if (found.entry.kind == "forever") {
            // A queued run: its file lies in its own folder, as it was named.
            if (!is_file_in_store(run_folder_of(dir, id), found.entry.gz_path)) {
                remove_quietly(path);  // the run file never got its name: nothing was queued
                continue;
            }
            found.forever_progress = forever_run_progress_in(*text);
            named_run_ids.insert(id);
        } else {
            const fs::path stored = stored_log_path(dir, id);
            if (found.entry.gz_path != stored && is_file_in_store(manager.held_dir(), found.entry.gz_path)) {
                found.held_source = found.entry.gz_path;
            }
            if (!is_file_in_store(dir, stored) && found.held_source) {
                if (auto moved = move_into_store(*found.held_source, stored); !moved) {
                    BRX_WARN(kPendingUploadsTarget, "Failed to recover {}: {}", found.held_source->string(),
                             moved.error().message());
                    continue;  // the record stays for the next start
                }
            }
            if (!is_file_in_store(dir, stored)) {
                remove_quietly(path);  // the copy never got its name: nothing was stored
                continue;
            }
            found.entry.gz_path = stored;
        }
        if (!is_listed(update.entries(), id)) {
            update.entries().push_back(found.entry);
            ++listed;
        }
        settled.push_back(std::move(found));
    }
    if (listed > 0) {
        if (auto saved = update.save(); !saved) {
            BRX_WARN(kPendingUploadsTarget, "Failed to list interrupted pending uploads: {}", saved.error().message());
            return 0;
        }
        BRX_INFO(kPendingUploadsTarget, "Listed {} stored upload(s) whose save was interrupted", listed);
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
        if (found.forever_progress && !progress_written) continue;
        remove_quietly(found.path);
    }
    for (const auto& entry : update.entries()) {
        if (entry.kind == "forever" && is_file_in_store(run_folder_of(dir, entry.id), entry.gz_path)) {
            named_run_ids.insert(entry.id);
        }
    }
    sweep_run_folders(dir, named_run_ids);
    return listed;
}

std::vector<std::string> report_unlisted_store_files(const PendingUploadManager& manager) {
    auto lock = lock_manifest();
    const LoadedManifest loaded = read_manifest(manager.manifest_path());
    if (loaded.outcome == ManifestRead::Unreadable) return {};  // nothing is known about what is listed
    std::set<fs::path> listed;
    for (const auto& entry : loaded.entries) listed.insert(entry.gz_path.lexically_normal());
    std::vector<std::string> unlisted;
    std::error_code ec;
    for (fs::directory_iterator it(manager.dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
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

Result<PendingUpload> save_pending_upload(const PendingUploadManager& manager, const fs::path& source_gz,
                                          SessionLogDetails details, const Clock& clock) {
    PendingUpload entry = entry_of(details);
    entry.encounter_count = details.encounter_count;
    entry.is_dungeon = details.is_dungeon;
    BRX_TRY_ASSIGN(entry, save_entry(manager, source_gz, std::move(entry), clock));
    BRX_INFO(kPendingUploadsTarget, "Saved pending upload: {} ({} lines)", entry.gz_path.string(), entry.line_count);
    return entry;
}

Result<PendingUpload> save_pending_mplus_upload(const PendingUploadManager& manager, const fs::path& source_gz,
                                                KeyLogDetails details, const Clock& clock) {
    PendingUpload entry = entry_of(details);
    entry.encounter_count = 0;
    entry.is_dungeon = true;
    entry.kind = "mplus";
    entry.key_level = details.key_level;
    entry.timed = details.timed;
    entry.visibility = std::move(details.visibility);
    BRX_TRY_ASSIGN(entry, save_entry(manager, source_gz, std::move(entry), clock));
    BRX_INFO(kPendingUploadsTarget, "Saved pending M+ upload: {} +{} ({} lines)", entry.zone_name,
             *entry.key_level, entry.line_count);
    return entry;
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
