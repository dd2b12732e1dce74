#include "session/pending_upload_retrier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/live_sessions.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "platform/paths.hpp"
#include "session/forever_upload_pass.hpp"
#include "session/key_end.hpp"
#include "session/session_end.hpp"
#include "session/uploads_in_flight.hpp"
#include "state/activity_log.hpp"
#include "state/upload_sharing.hpp"
#include "upload/final_log_upload.hpp"
#include "watcher/follow/run_folder.hpp"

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

// Whether an entry's path leads out of the store: written outside it, or
// naming something there that is not a file inside it (a link out, a folder).
bool names_outside_store(const fs::path& store, const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    const fs::path root = store.lexically_normal();
    const auto [root_end, rest] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
    if (root_end != root.end() || rest == normal.end()) return true;
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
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
        // upload nor deleted, and the entry is named once as it goes.
        const bool present = is_file_in_store(store, entry.gz_path);
        if (entry.created_at >= cutoff && present) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (!present && names_outside_store(store, entry.gz_path)) {
            BRX_WARN(kPendingUploadsTarget,
                     "Dropping pending upload {}: {} is not a file inside the pending-uploads folder (left as it is)",
                     entry.id, entry.gz_path.string());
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

Result<PendingUpload> take_in_held_upload(const PendingUploadManager& manager, std::string_view held_id) {
    const fs::path held_dir = manager.held_dir();
    const fs::path json_path = held_dir / (std::string(held_id) + ".json");
    ManifestUpdate update(manager.manifest_path());
    BRX_TRY(update.status());
    BRX_TRY_ASSIGN(const std::string text, read_file(json_path, kMaxStoreRecordBytes));
    BRX_TRY_ASSIGN(PendingUpload record, parse_pending_upload(text));
    if (record.id != held_id || !held_record_is_sound(record, held_dir) || !is_file_in_store(held_dir, record.gz_path)) {
        return failf("{} does not name its held log", json_path.string());
    }
    BRX_TRY(recover_one(manager, update, json_path, std::move(record)));
    PendingUpload entry = update.entries().back();
    BRX_INFO(kPendingUploadsTarget, "Stored held session upload {} as {} ({} lines)", held_id, entry.gz_path.string(),
             entry.line_count);
    return entry;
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
        auto text = read_file(json_path, kMaxStoreRecordBytes);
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

std::optional<SessionEndGates> session_end_gates(const Shared<app::SettingsStore>& settings_store) {
    if (!settings_store) return std::nullopt;
    auto store = settings_store->lock();
    if (!store->loaded) return std::nullopt;
    return SessionEndGates{store->settings.auto_upload_enabled && !store->settings.uploads_paused,
                           app::upload_sharing_of(store->settings)};
}

namespace {

// The whole lines of a buffer file. A last line without its line feed (the
// kill cut its write) is cut off the file: the rest of it died with the
// process.
Result<std::uint64_t> retrier_whole_buffer_lines(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failf("failed to open {}: {}", path.string(), errno_text(errno));
    std::vector<char> chunk(64 * 1024);
    std::uint64_t lines = 0;
    std::uint64_t read = 0;
    std::uint64_t whole = 0;  // the bytes up to the last line feed
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("failed to read {}: {}", path.string(), errno_text(errno));
        }
        if (n == 0) break;
        const char* begin = chunk.data();
        const char* end = begin + n;
        lines += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
        const auto last = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), '\n');
        if (last != std::make_reverse_iterator(begin)) whole = read + static_cast<std::uint64_t>(last.base() - begin);
        read += static_cast<std::uint64_t>(n);
    }
    if (whole < read && ::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0) {
        return failf("failed to cut the torn last line of {}: {}", path.string(), errno_text(errno));
    }
    return lines;
}

void retrier_remove_kept_log(const fs::path& log) {
    remove_quietly(log);
    remove_quietly(watcher::session_log_note_path(log));  // the log first: a lone note names nothing
}

// The entry the end of the noted session would have stored, as the exit
// stores a session it flushes (a key as a key, not timed).
PendingUpload retrier_noted_session_entry(const watcher::SessionLogNote& note, const app::UploadSharing& sharing,
                                     std::uint64_t lines) {
    if (note.kind) {
        return key_log_entry({note.zone_name, note.session_id, sharing.is_public, sharing.guild_ids,
                              note.key_level.value_or(0), std::nullopt, sharing.visibility, lines});
    }
    return session_log_entry({note.zone_name, note.session_id, sharing.is_public, sharing.guild_ids,
                              note.encounter_count, note.is_dungeon, lines});
}

// Whether a log was last written more than the store's 7 days ago.
bool retrier_kept_log_expired(const fs::path& log, const Clock& clock) {
    struct stat st {};
    if (::lstat(log.c_str(), &st) != 0) return false;
    const std::int64_t written_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    return written_ms < clock.unix_ms() - kPendingUploadMaxAgeMs;
}

}  // namespace

EndedRunLogs take_in_ended_run_logs(const PendingUploadManager& store, const fs::path& runs_folder,
                                    const std::optional<SessionEndGates>& gates, const Clock& clock) {
    EndedRunLogs done;
    watcher::sweep_ended_runs(runs_folder);  // what is no log (an encounter's buffer, a lone note) goes first
    for (const watcher::KeptRunLog& kept : watcher::kept_run_logs(runs_folder)) {
        if (!kept.note) {
            if (retrier_kept_log_expired(kept.log, clock)) {
                retrier_remove_kept_log(kept.log);
                ++done.expired;
            } else {
                ++done.kept;
            }
            continue;
        }
        const watcher::SessionLogNote& note = kept.note->note;
        if (note.held_id) {
            retrier_remove_kept_log(kept.log);  // its held files carry the log
            continue;
        }
        if (!gates) {
            ++done.waiting;
            continue;
        }
        const auto lines = retrier_whole_buffer_lines(kept.log);
        if (!lines) {
            BRX_WARN(kPendingUploadsTarget, "Could not read the log of an interrupted session: {}",
                     lines.error().message());
            continue;
        }
        if (!gates->uploads_on || note.encounter_count < 1 || *lines < kMinSessionLogLines) {
            BRX_INFO(kPendingUploadsTarget,
                     "Removed the log of an interrupted session ({}, {} lines, {} encounters): not to be uploaded",
                     note.zone_name, *lines, note.encounter_count);
            retrier_remove_kept_log(kept.log);
            ++done.dropped;
            continue;
        }
        auto entry = store_raw_log(store, retrier_noted_session_entry(note, gates->sharing, *lines),
                                   {kept.note->header_lines, kept.log}, clock);
        if (!entry) {
            BRX_WARN(kPendingUploadsTarget, "Failed to store the log of an interrupted session: {}",
                     entry.error().message());
            continue;
        }
        // The store's record names the log now.
        remove_quietly(watcher::session_log_note_path(kept.log));
        if (auto finished = finish_raw_log(store, entry->id); !finished) {
            BRX_WARN(kPendingUploadsTarget, "Failed to store the log of an ended session: {}",
                     finished.error().message());  // its raw log waits for the next start
        }
        BRX_INFO(kPendingUploadsTarget, "Stored the log of an interrupted session: {} ({} lines, {} encounters)",
                 note.zone_name, *lines, note.encounter_count);
        ++done.stored;
    }
    watcher::sweep_ended_runs(runs_folder);
    return done;
}

std::optional<PendingUploadManager> start_pending_upload_store(const fs::path& app_data_folder,
                                                              const watcher::PendingUploadDir& pending_upload_folder,
                                                              const PendingUploadManagerSlot& pending_upload_manager,
                                                              const Clock& clock,
                                                              const std::optional<fs::path>& runs_folder) {
    auto made = pending_uploads_dir(app_data_folder);
    if (!made) {
        BRX_ERROR(kTarget, "Failed to initialize pending uploads manager: {}", made.error().message());
        return std::nullopt;
    }
    PendingUploadManager manager = std::move(made).value();
    // Nothing adds to the store before the slot is filled: a record or a
    // stored log that no entry names now was left by an earlier run.
    list_interrupted_saves(manager, runs_folder);
    finish_raw_logs(manager);
    report_unlisted_store_files(manager);
    if (runs_folder) watcher::sweep_ended_runs(*runs_folder);

    *pending_upload_folder->lock() = app_data_folder;
    BRX_INFO(kTarget, "Pending upload dir set: {}", app_data_folder.string());

    cleanup_expired_uploads(manager.manifest_path(), clock.unix_ms());
    recover_held_uploads(manager);

    *pending_upload_manager->lock() = std::make_shared<PendingUploadManager>(manager);
    return manager;
}

Result<std::vector<std::string>> open_pending_gz(const fs::path& path) {
    auto text = gzip_decompress_file(path);
    if (!text) {
        return unexpected(std::move(text).error().context(fmt::format("Failed to open pending gz {}", path.string())));
    }
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

Result<std::string> upload_gz_log(const api::ApiClient& client, const GzLogUpload& log,
                                  const app::UploadSharing& sharing, const Clock& clock, std::stop_token stop) {
    if (log.is_key) {
        BRX_TRY_ASSIGN(std::vector<std::string> lines, open_pending_gz(log.gz_path));
        return upload::upload_mplus_log(client,
                                        upload::KeyLogUpload{std::move(lines), log.zone_name, log.key_level, log.timed,
                                                             sharing.is_public, log.session_id, sharing.visibility,
                                                             sharing.guild_ids},
                                        clock, std::move(stop));
    }
    return upload::upload_raid_log(client,
                                   upload::RaidLogUpload{log.gz_path, log.zone_name, sharing.is_public, log.session_id,
                                                         sharing.visibility, sharing.guild_ids},
                                   clock, std::move(stop));
}

namespace {

// The entries a pass retries: every stored session or key log in manifest
// order. One whose file lies outside the store is never read: it is named in
// a warning and waits until it expires; one whose file is gone is skipped.
std::vector<PendingUpload> entries_to_retry(const PendingUploadManager& store) {
    std::vector<PendingUpload> out;
    for (auto& entry : load_manifest(store.manifest_path())) {
        if (entry.kind == "forever") continue;
        if (!is_file_in_store(store.dir(), entry.gz_path)) {
            std::error_code ec;
            if (fs::exists(entry.gz_path, ec)) {
                BRX_WARN(kTarget, "Pending upload {} names a file outside the pending-uploads folder ({}); not uploaded",
                         entry.id, entry.gz_path.string());
            }
            continue;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

void retry_entry(const RetryPass& pass, const PendingUploadManager& store, const api::ApiClient& client,
                 const app::UploadSharing& sharing, const PendingUpload& entry, RemovalBatch& removals) {
    auto claim = claim_upload(entry.id);
    if (!claim) {
        BRX_INFO(kTarget, "Pending upload {} is being uploaded already; leaving it to that upload", entry.id);
        return;
    }
    // Another upload may have ended it between the pass's read and the
    // claim: a removal takes the stored log first.
    if (!is_file_in_store(store.dir(), entry.gz_path)) return;
    BRX_INFO(kTarget, "Retrying pending upload: {} ({})", entry.zone_name, entry.id);
    const Result<std::string> report =
        upload_gz_log(client,
                      GzLogUpload{entry.gz_path, entry.kind == "mplus", entry.zone_name, entry.key_level.value_or(0),
                                  entry.timed.value_or(false), entry.session_id},
                      sharing, *pass.clock, pass.stop);
    if (!report) {
        BRX_WARN(kTarget, "Retry failed for {}: {} - will retry in 5 minutes", entry.zone_name,
                 report.error().message());
        return;
    }
    // The service has it: the store lets go of it before anything else.
    removals.remove(entry);
    BRX_INFO(kTarget, "Pending upload succeeded: {} -> {}", entry.zone_name, *report);
    if (!sharing.guild_ids.empty()) {
        if (auto shared = upload::set_report_guild_visibility(client, *report, sharing.guild_ids); !shared) {
            BRX_WARN(kTarget, "Failed to set guild sharing for retried upload: {}", shared.error().message());
        }
    }
    if (entry.session_id) {
        // After the session's last upload of this run, as its own end would.
        await_session_uploads(*entry.session_id, pass.stop);
        if (auto completed = api::complete_live_session(client, *entry.session_id); !completed) {
            BRX_WARN(kTarget, "Failed to complete live session for retried upload: {}", completed.error().message());
        }
    }
    app::emit_activity_log(pass.app,
                           app::ActivityLogEntry::success(fmt::format("Pending upload completed: {}", entry.zone_name)));
}

// The sharing of now for every entry of the pass, in one rewrite (only when
// it changes something).
Status refresh_pass_sharing(const PendingUploadManager& store, const std::vector<PendingUpload>& entries,
                            const app::UploadSharing& sharing) {
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(entry.id);
    ManifestUpdate update(store.manifest_path());
    BRX_TRY(update.status());
    bool changed = update.took_in_records();
    std::set<std::string> done;
    for (auto& entry : update.entries()) {
        if (!ids.contains(entry.id) || !done.insert(entry.id).second) continue;
        const PendingUpload before = entry;
        entry.is_public = sharing.is_public;
        entry.guild_ids = sharing.guild_ids;
        entry.visibility = sharing.visibility;
        changed = changed || entry != before;
    }
    if (!changed) return ok();
    return update.save();
}

// The logs ended runs left, taken in before the pass lists the store; the
// player hears what became pending uploads, and once what stays for a
// manual upload.
void retrier_take_in_ended_runs(const RetryPass& pass, const PendingUploadManager& store) {
    const EndedRunLogs done =
        take_in_ended_run_logs(store, *pass.runs_folder, session_end_gates(pass.settings_store), *pass.clock);
    if (done.stored > 0) {
        BRX_INFO(kTarget, "Stored {} session log(s) left open when an earlier run ended", done.stored);
        app::emit_activity_log(pass.app, app::ActivityLogEntry::info(fmt::format(
                                             "{} session log(s) left open when Brindlex last stopped will be uploaded",
                                             done.stored)));
    }
    if (done.expired > 0) {
        BRX_INFO(kTarget, "Removed {} log(s) that earlier runs left in {} for 7 days", done.expired,
                 pass.runs_folder->string());
    }
    if (done.kept > 0 && !pass.kept_logs_named->exchange(true)) {
        BRX_WARN(kTarget, "{} log(s) that earlier runs left in {} are named by no session and are kept for 7 days",
                 done.kept, pass.runs_folder->string());
        app::emit_activity_log(pass.app, app::ActivityLogEntry::warn(fmt::format(
                                             "{} log(s) from an earlier run are kept in {} for 7 days for a manual "
                                             "upload",
                                             done.kept, pass.runs_folder->string())));
    }
}

}  // namespace

bool run_retry_pass(const RetryPass& pass) {
    auto made = pending_uploads_dir(pass.app_data_folder);
    if (!made) {
        BRX_ERROR(kTarget, "Failed to open pending uploads manager for retry: {}", made.error().message());
        return false;
    }
    const PendingUploadManager store = std::move(made).value();
    if (pass.runs_folder) retrier_take_in_ended_runs(pass, store);
    if (pass.forever_pass) pass.forever_pass();

    std::vector<PendingUpload> entries = entries_to_retry(store);
    if (entries.empty()) return true;
    const auto sharing = pass_upload_sharing(pass.settings_store);
    if (!sharing) {
        BRX_INFO(kTarget, "Pending uploads are waiting for auto-upload to be enabled and unpaused");
        return true;
    }
    BRX_INFO(kTarget, "Found {} pending uploads to retry", entries.size());
    if (auto refreshed = refresh_pass_sharing(store, entries, *sharing); !refreshed) {
        BRX_WARN(kTarget, "Failed to refresh pending upload settings: {}", refreshed.error().message());
        return true;
    }
    // A copy of the client: a backlog never holds the client's lock, so a
    // live session can start while a pass uploads.
    const api::ApiClient client = *pass.api->lock();
    RemovalBatch removals(store.manifest_path());
    for (PendingUpload& entry : entries) {
        if (pass.stop.stop_requested() || new_uploads_held()) break;
        entry.is_public = sharing->is_public;
        entry.guild_ids = sharing->guild_ids;
        entry.visibility = sharing->visibility;
        retry_entry(pass, store, client, *sharing, entry, removals);
    }
    if (auto removed = removals.finish(); !removed) {
        BRX_ERROR(kTarget, "Failed to remove completed pending upload: {}", removed.error().message());
    }
    return true;
}

void run_pending_upload_retrier(const fs::path& app_data_folder, RetryPass pass,
                                const watcher::PendingUploadDir& pending_upload_folder,
                                const PendingUploadManagerSlot& pending_upload_manager) {
    pass.app_data_folder = app_data_folder;
    if (!start_pending_upload_store(app_data_folder, pending_upload_folder, pending_upload_manager, *pass.clock,
                                    pass.runs_folder)) {
        return;
    }
    if (!pass.clock->sleep_for(pass.stop, kFirstRetryDelay)) return;
    while (run_retry_pass(pass)) {
        if (!pass.clock->sleep_for(pass.stop, kRetryPeriod)) return;
    }
}

void pending_upload_retrier(const platform::AppHandle& app, const watcher::PendingUploadDir& pending_upload_folder,
                            const PendingUploadManagerSlot& pending_upload_manager,
                            const Shared<app::SettingsStore>& settings_store, const Shared<api::ApiClient>& api,
                            Clock& clock, std::stop_token stop) {
    RetryPass pass{{}, app, settings_store, api, &clock, stop, [app] { upload_pending_forever_runs(app); },
                   watcher::runs_folder()};
    // The application data folder always resolves on this platform (without
    // a home folder the temporary folder stands in).
    run_pending_upload_retrier(platform::app_data_dir(), std::move(pass), pending_upload_folder,
                               pending_upload_manager);
}

}  // namespace brindlex::session
