#include "session/pending_upload_retrier.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "platform/paths.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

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

bool name_taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Moves one held record's log into the store and lists it. The entry's
// record goes into the store first (naming the held log it moves), then the
// held record goes, then the log moves: whatever moment a kill picks, the
// next start finds the held pair, or the store's record with the held log or
// with its stored copy, and lists the log exactly once
// (list_interrupted_saves). A held id that the store already uses (or that
// is not a UUID) gets a new one: nothing stored is ever replaced.
Status recover_one(const PendingUploadManager& manager, ManifestUpdate& update, const fs::path& held_json,
                   PendingUpload record) {
    const fs::path held_gz = record.gz_path;
    std::string id = record.id;
    const auto taken = [&](const std::string& candidate) {
        return std::any_of(update.entries().begin(), update.entries().end(),
                           [&](const PendingUpload& e) { return e.id == candidate; }) ||
               name_taken(manager.dir() / (candidate + ".gz")) ||
               name_taken(pending_record_path(manager.dir(), candidate));
    };
    while (!is_uuid_text(id) || taken(id)) id = uuid_v4();
    record.id = id;
    const fs::path stored = manager.dir() / (id + ".gz");
    const auto failed = [&](Error error) {
        return unexpected(std::move(error).context(fmt::format("Failed to recover {}", held_gz.string())));
    };

    if (auto written = write_pending_record(manager.dir(), record); !written) return failed(std::move(written).error());
    std::error_code ec;
    fs::remove(held_json, ec);
    if (auto moved = move_into_store(held_gz, stored); !moved) return failed(std::move(moved).error());

    record.gz_path = stored;
    update.entries().push_back(std::move(record));
    if (auto saved = update.save(); !saved) {
        update.entries().pop_back();
        return saved;  // the store's record lists the log at the next start
    }
    fs::remove(pending_record_path(manager.dir(), id), ec);
    return ok();
}

}  // namespace

void cleanup_expired_uploads(const fs::path& manifest_path, std::int64_t now_ms) {
    const std::int64_t cutoff = now_ms - kPendingUploadMaxAgeMs;
    const fs::path store = manifest_path.parent_path();
    ManifestUpdate update(manifest_path);
    if (!update.status()) {
        BRX_WARN(kTarget, "Failed to clean up expired pending uploads: {}", update.status().error().message());
        return;
    }
    std::vector<PendingUpload> kept;
    std::size_t removed = 0;
    for (auto& entry : update.entries()) {
        // A file outside the store counts as gone: it is neither kept for
        // upload nor deleted.
        const bool present = is_file_in_store(store, entry.gz_path);
        if (entry.created_at >= cutoff && present) {
            kept.push_back(std::move(entry));
            continue;
        }
        ++removed;
        if (present) {
            delete_pending_upload_files(store, entry);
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
    if (!update.status()) {
        BRX_WARN(kTarget, "Failed to recover held session uploads: {}", update.status().error().message());
        return;
    }
    std::vector<fs::path> records;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") records.push_back(it->path());
    }
    std::size_t recovered = 0;
    Status outcome = ok();
    for (const fs::path& json_path : records) {
        auto text = read_file(json_path);
        auto record = text ? parse_pending_upload(*text) : Result<PendingUpload>(unexpected(text.error()));
        if (!record || !held_record_is_sound(*record, held_dir) || !is_file_in_store(held_dir, record->gz_path)) {
            BRX_WARN(kPendingUploadsTarget, "Discarding unreadable held upload {}", json_path.string());
            fs::remove(json_path, ec);
            continue;
        }
        outcome = recover_one(manager, update, json_path, std::move(record).value());
        if (!outcome) break;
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
    // Nothing adds to the store before the slot is filled: a record or a
    // stored log that no entry names now was left by an earlier run.
    list_interrupted_saves(manager);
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
