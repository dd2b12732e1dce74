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

// Whether the path's metadata can be read (it exists, links followed).
bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// "3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d.gz": the name of a stored log.
bool is_stored_log_name(std::string_view name) {
    if (name.size() != 36 + 3 || !name.ends_with(".gz")) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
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
};

LoadedManifest read_manifest(const fs::path& manifest_path) {
    LoadedManifest loaded;
    if (!metadata_readable(manifest_path)) return loaded;
    auto text = read_file(manifest_path);
    if (!text) {
        BRX_WARN(kPendingUploadsTarget, "Failed to read pending uploads manifest: {}", text.error().message());
        loaded.outcome = ManifestRead::Unreadable;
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

Result<PendingUpload> save_entry(const PendingUploadManager& manager, const fs::path& source_gz,
                                 PendingUpload entry, const Clock& clock) {
    entry.id = uuid_v4();
    entry.gz_path = manager.dir() / (entry.id + ".gz");
    // A path the manifest cannot hold is refused before anything moves.
    if (!is_valid_utf8(entry.gz_path.native())) {
        return unexpected(Error(std::string(kInvalidPath)).context("Failed to serialize manifest"));
    }
    if (auto copied = copy_file_durable(source_gz, entry.gz_path, {.mode = kStoreFileMode}); !copied) {
        return unexpected(std::move(copied).error().context(
            fmt::format("Failed to copy {} to {}", source_gz.string(), entry.gz_path.string())));
    }
    entry.created_at = clock.unix_ms();

    ManifestUpdate update(manager.manifest_path());
    update.entries().push_back(entry);
    if (auto saved = update.save(); !saved) {
        // Not listed: the stored copy goes, the source stays for the caller.
        std::error_code ec;
        fs::remove(entry.gz_path, ec);
        return unexpected(std::move(saved).error());
    }
    std::error_code ec;
    fs::remove(source_gz, ec);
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
    out["session_id"] = optional_json(e.session_id);
    out["is_public"] = e.is_public;
    out["guild_ids"] = e.guild_ids;
    out["encounter_count"] = e.encounter_count;
    out["is_dungeon"] = e.is_dungeon;
    out["line_count"] = e.line_count;
    out["created_at"] = e.created_at;
    out["kind"] = optional_json(e.kind);
    out["key_level"] = e.key_level ? Json(*e.key_level) : Json(nullptr);
    out["timed"] = e.timed ? Json(*e.timed) : Json(nullptr);
    out["visibility"] = optional_json(e.visibility);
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

std::vector<PendingUpload> load_manifest(const fs::path& manifest_path) {
    return read_manifest(manifest_path).entries;
}

std::vector<PendingUpload> load_manifest_present(const fs::path& manifest_path) {
    std::vector<PendingUpload> entries = load_manifest(manifest_path);
    std::erase_if(entries, [](const PendingUpload& e) { return !metadata_readable(e.gz_path); });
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
    keep_aside_ = loaded.outcome == ManifestRead::Unreadable || loaded.outcome == ManifestRead::Refused;
}

Status ManifestUpdate::save() {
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
    auto& entries = update.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; });
    if (it == entries.end()) return ok();
    const PendingUpload removed = std::move(*it);
    entries.erase(it);
    delete_pending_upload_files(removed);
    BRX_TRY(update.save());
    BRX_INFO(kPendingUploadsTarget, "Removed pending upload: {}", removed.id);
    return ok();
}

void delete_pending_upload_files(const PendingUpload& entry) {
    std::error_code ec;
    if (metadata_readable(entry.gz_path)) fs::remove(entry.gz_path, ec);
    if (entry.kind == "forever") fs::remove(entry.gz_path.parent_path(), ec);  // only when empty
}

std::vector<std::string> report_unlisted_store_files(const PendingUploadManager& manager) {
    auto lock = lock_manifest();
    std::set<fs::path> listed;
    for (const auto& entry : load_manifest(manager.manifest_path())) listed.insert(entry.gz_path.lexically_normal());
    std::vector<std::string> unlisted;
    std::error_code ec;
    for (fs::directory_iterator it(manager.dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_stored_log_name(name)) continue;
        if (listed.contains((manager.dir() / name).lexically_normal())) continue;
        unlisted.push_back(name);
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
    auto text = read_file(forever_progress_path(app_data_folder));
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
