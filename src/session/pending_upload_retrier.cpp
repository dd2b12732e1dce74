#include "session/pending_upload_retrier.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A held record names its own gzip file: "{id}.gz" beside it in the held
// folder. Anything else (an id that is not a plain name, a path elsewhere)
// is refused, so an altered record can neither pull an outside file into the
// uploads nor place a file outside the store.
bool held_record_is_sound(const PendingUpload& record, const fs::path& held_dir) {
    if (record.id.empty() || record.id == "." || record.id == ".." ||
        record.id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return false;
    }
    if (record.gz_path.filename() != fs::path(record.id + ".gz")) return false;
    std::error_code ec;
    return fs::equivalent(record.gz_path.parent_path(), held_dir, ec) && !ec;
}

// Moves one held record's file into the store and lists it. On an error the
// file is back where it was and the manifest unchanged.
Status recover_one(const PendingUploadManager& manager, ManifestUpdate& update, PendingUpload record) {
    const fs::path held_gz = record.gz_path;
    const fs::path stored = manager.dir() / (record.id + ".gz");
    std::error_code ec;
    fs::rename(held_gz, stored, ec);
    const bool renamed = !ec;
    if (!renamed) {
        if (auto copied = copy_file_durable(held_gz, stored); !copied) {
            return unexpected(std::move(copied).error().context(fmt::format("Failed to recover {}", held_gz.string())));
        }
        fs::remove(held_gz, ec);
    }
    record.gz_path = stored;
    update.entries().push_back(std::move(record));
    if (auto saved = update.save(); !saved) {
        // Put the held file back so the record still finds it next time.
        update.entries().pop_back();
        fs::rename(stored, held_gz, ec);
        return saved;
    }
    return ok();
}

}  // namespace

void cleanup_expired_uploads(const fs::path& manifest_path, std::int64_t now_ms) {
    const std::int64_t cutoff = now_ms - kPendingUploadMaxAgeMs;
    ManifestUpdate update(manifest_path);
    std::vector<PendingUpload> kept;
    std::size_t removed = 0;
    for (auto& entry : update.entries()) {
        const bool present = exists_here(entry.gz_path);
        if (entry.created_at >= cutoff && present) {
            kept.push_back(std::move(entry));
            continue;
        }
        ++removed;
        if (present) {
            delete_pending_upload_files(entry);
            BRX_INFO(kPendingUploadsTarget, "Cleaned up expired pending upload: {}", entry.gz_path.string());
        }
    }
    update.entries() = std::move(kept);
    if (auto saved = update.save(); !saved) {
        BRX_WARN(kTarget, "Failed to clean up expired pending uploads: {}", saved.error().message());
    } else if (removed > 0) {
        BRX_INFO(kPendingUploadsTarget, "Cleaned up {} expired pending uploads", removed);
    }
}

void recover_held_uploads(const PendingUploadManager& manager) {
    const fs::path held_dir = manager.held_dir();
    std::error_code ec;
    fs::directory_iterator it(held_dir, ec);
    if (ec) return;

    ManifestUpdate update(manager.manifest_path());
    std::size_t recovered = 0;
    Status outcome = ok();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path json_path = it->path();
        if (json_path.extension() != ".json") continue;
        auto text = read_file(json_path);
        auto record = text ? parse_pending_upload(*text) : Result<PendingUpload>(unexpected(text.error()));
        if (!record || !exists_here(record->gz_path) || !held_record_is_sound(*record, held_dir)) {
            BRX_WARN(kPendingUploadsTarget, "Discarding unreadable held upload {}", json_path.string());
            fs::remove(json_path, ec);
            ec.clear();
            continue;
        }
        outcome = recover_one(manager, update, std::move(record).value());
        if (!outcome) break;
        fs::remove(json_path, ec);
        ec.clear();
        ++recovered;
    }
    if (!outcome) {
        BRX_WARN(kTarget, "Failed to recover held session uploads: {}", outcome.error().message());
    } else if (recovered > 0) {
        BRX_INFO(kPendingUploadsTarget, "Recovered {} held session upload(s) from a previous run", recovered);
    }
}

std::optional<PendingUploadManager> start_pending_upload_store(const fs::path& app_data_folder,
                                                              const watcher::PendingUploadDir& pending_upload_folder,
                                                              const PendingUploadManagerSlot& pending_upload_manager,
                                                              const Clock& clock) {
    auto made = pending_uploads_dir(app_data_folder);
    if (!made) {
        BRX_ERROR(kTarget, "Failed to initialize pending uploads manager: {}", made.error().message());
        return std::nullopt;
    }
    PendingUploadManager manager = std::move(made).value();
    // Nothing adds to the store before the slot is filled: a stored log that
    // no entry names now was left by an earlier run.
    report_unlisted_store_files(manager);

    *pending_upload_folder->lock() = app_data_folder;
    BRX_INFO(kTarget, "Pending upload dir set: {}", app_data_folder.string());

    cleanup_expired_uploads(manager.manifest_path(), clock.unix_ms());
    recover_held_uploads(manager);

    *pending_upload_manager->lock() = std::make_shared<PendingUploadManager>(manager);
    return manager;
}

void pending_upload_retrier(const platform::AppHandle& app, const watcher::PendingUploadDir& pending_upload_folder,
                            const PendingUploadManagerSlot& pending_upload_manager,
                            const Shared<app::SettingsStore>& settings_store, const Shared<api::ApiClient>& api,
                            Clock& clock, std::stop_token stop) {
    // The application data folder always resolves on this platform (without
    // a home folder the temporary folder stands in).
    auto manager =
        start_pending_upload_store(platform::app_data_dir(), pending_upload_folder, pending_upload_manager, clock);
    if (!manager) return;

    // The retry passes (first 5 s after the start, then 300 s after each
    // pass) start here; until they exist, stored logs wait for the next
    // upload attempt of their own session or the next launch.
    (void)app;
    (void)settings_store;
    (void)api;
    (void)stop;
}

}  // namespace brindlex::session
