/*
 * Takes an ended key's log into the pending-upload store and from there to the server.
 * store_final_mplus_log returns a record whose future tells whether the store kept the log; the
 * record travels in the job to final_mplus_upload_task, which waits for that future, claims the
 * entry and uploads. The upload task removes the entry only once the upload has succeeded or the
 * current settings have cancelled it, so a failure leaves the key to the retry pass. The claim,
 * taken by the entry's id, keeps the task and the retry from uploading one log twice.
 */
#include "session/key_end.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/log.hpp"
#include "core/time_util.hpp"
#include "core/uuid.hpp"
#include "state/activity_log.hpp"
#include "state/client_events.hpp"
#include "state/upload_sharing.hpp"
#include "upload/final_log_upload.hpp"
#include "session/live_session_completion.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/session_end.hpp"
#include "session/uploads_in_flight.hpp"
#include "watcher/sessions/mplus_keys.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

using app::ActivityLogEntry;

// A buffer wins over the lines in memory: its header lines go first, then its file, so the result
// reads like the original log. The first error ends the work and may leave a partial file at
// `path`, which the caller has to remove.
Status key_end_compress_log(const fs::path& path, const watcher::FinalKeyLog& log) {
    BRX_TRY_ASSIGN(GzipWriter gz, GzipWriter::create(path, GzipOptions{1, std::nullopt}));
    if (log.buffer) {
        BRX_TRY(gzip_lines_then_file(gz, log.buffer->header_lines, log.buffer->path));
    } else {
        for (const auto& line : log.lines) BRX_TRY(gz.write_line(line));
    }
    // Finishing can fail as well, and a gzip stream is complete only with its trailer, so this
    // result decides whether the file may go into the store.
    return gz.finish();
}

// "{} +{} in m:ss uploaded" for a finished key with a time, else "{} +{} uploaded".
std::string uploaded_body(const watcher::FinalKeyLog& log) {
    // A time is asked for only on success. A timed +12 of 1,515,000 ms gives "... +12 in 25:15
    // uploaded"; a failed one gives "... +12 uploaded" whatever its total is.
    const auto time = log.success ? format_minutes_seconds(log.total_ms) : std::nullopt;
    if (time) return fmt::format("{} +{} in {} uploaded", log.dungeon_name, log.key_level, *time);
    return fmt::format("{} +{} uploaded", log.dungeon_name, log.key_level);
}

// Whether the key's stored log (or its raw log, waiting for its
// compression) is still in the store.
bool key_end_stored_log_remains(const watcher::PendingKeyRecord& record) {
    // Either file counts. An entry whose compression failed has no finished ".gz" but still has
    // "{id}.log", and treating it as gone would make the upload task believe that a retry had
    // already dealt with it.
    const fs::path& dir = record.store.dir();
    return is_file_in_store(dir, record.entry.gz_path) || is_file_in_store(dir, dir / (record.entry.id + ".log"));
}

// The key's lines as the upload sends them: from the stored log when the
// store kept it, else from the key's buffer or the lines in memory.
Result<std::vector<std::string>> key_end_lines_to_upload(const watcher::FinalKeyLog& log,
                                                     const watcher::PendingKeyRecord* record) {
    // The store comes first because the buffer gives up its file once the store has the log. A
    // read error here is returned as it is, without falling back to the buffer.
    if (record) return open_pending_gz(record->entry.gz_path);
    if (log.buffer) return watcher::read_buffer_lines(*log.buffer);
    return log.lines;
}

}  // namespace

// Tries the cheap way first, handing over the buffer's file, and falls through to compressing on
// the calling thread when there is no such file or it could not be recorded. A null result means
// the store has no entry, and the upload then depends on the log that the job itself carries.
watcher::PendingKeyRecordHandle store_final_mplus_log(const LifecycleEnvironment& env,
                                                      const std::optional<fs::path>& folder,
                                                      const watcher::FinalKeyLog& log) {
    if (!folder) return nullptr;
    auto manager = pending_uploads_dir(*folder);
    if (!manager) {
        BRX_ERROR(kTarget, "Failed to create M+ pending upload manager: {}", manager.error().message());
        return nullptr;
    }
    const KeyLogDetails details{log.dungeon_name, log.session_id, log.sharing.is_public, log.sharing.guild_ids,
                                log.key_level,    log.success,    log.sharing.visibility, log.line_count()};
    const std::shared_ptr<watcher::LineBuffer>& buffer = log.buffer;
    if (buffer && buffer->path) {
        auto recorded =
            record_raw_log(*manager, key_log_entry(details), {buffer->header_lines, *buffer->path}, *env.clock);
        if (recorded) {
            // The store is copied, not moved, since the task below needs its own copy. The future
            // is filled in before the record is handed out as const.
            auto record = std::make_shared<watcher::PendingKeyRecord>(
                watcher::PendingKeyRecord{std::move(recorded->entry), *manager, {}});
            std::shared_ptr<watcher::LineBuffer> copy_from;
            if (recorded->moved) {
                // After a rename the file belongs to the store, so the buffer must let go of it,
                // or two owners would hold one file.
                watcher::release_buffer_file(*buffer);
            } else {
                // The record names the file; the task copies it in.
                watcher::forget_session_log_note(*buffer);
                copy_from = buffer;
            }
            // The copy and the compression are the task's, so that nothing
            // slow happens under the session state; the exit waits for it.
            record->stored =
                env.runtime
                    ->spawn_with_result([store = *manager, entry = record->entry, copy_from = std::move(copy_from),
                                         under_way = begin_store_under_way()] {
                        // The copy must come before the compression, which works on the raw log
                        // inside the store. `copy_from` is set only when the rename did not
                        // happen, and holding it keeps the buffer alive until the task is done.
                        if (copy_from) {
                            if (auto copied = move_raw_log_in(store, entry.id, *copy_from->path); !copied) {
                                BRX_ERROR(kTarget, "Failed to durably queue final M+ upload: {}",
                                          copied.error().message());
                                (void)remove_pending_upload(store.manifest_path(), entry.id);
                                // With the entry taken out again, no retry finds a manifest line
                                // without a log. False sends the upload task back to the buffer,
                                // whose file has not been released at this point.
                                return false;
                            }
                            // Released only after the copy has succeeded, so the log is in the
                            // buffer's file or in the store at every moment.
                            watcher::release_buffer_file(*copy_from);
                        }
                        if (auto finished = finish_raw_log(store, entry.id); !finished) {
                            BRX_ERROR(kTarget, "Failed to durably queue final M+ upload: {}",
                                      finished.error().message());
                            return true;  // its raw log waits for the next start
                        }
                        BRX_INFO(kPendingUploadsTarget, "Saved pending M+ upload: {} +{} ({} lines)", entry.zone_name,
                                 *entry.key_level, entry.line_count);
                        return true;
                    })
                    .share();
            return record;
        }
        BRX_ERROR(kTarget, "Failed to durably queue final M+ upload: {}", recorded.error().message());
    }
    // The lines (or the buffer's) compressed into a file that the store takes.
    const fs::path path = slice_folder(env) / fmt::format("brindlex-mplus-pending-{}.log.gz", uuid_v4());
    if (!key_end_compress_log(path, log)) {
        BRX_ERROR(kTarget, "Failed to compress final M+ upload for durable queue");
        remove_quietly(path);
        return nullptr;
    }
    auto saved = save_pending_mplus_upload(*manager, path, details, *env.clock);
    if (!saved) {
        BRX_ERROR(kTarget, "Failed to durably queue final M+ upload: {}", saved.error().message());
        remove_quietly(path);
        return nullptr;
    }
    // The future stays empty here: the entry is listed already, and the upload task reads an
    // invalid future as nothing to wait for.
    return std::make_shared<const watcher::PendingKeyRecord>(
        watcher::PendingKeyRecord{std::move(saved).value(), std::move(manager).value(), {}});
}

Status refresh_pending_upload_settings(const fs::path& manifest_path, std::string_view id,
                                       const std::optional<std::string>& session_id, bool is_public,
                                       const std::vector<std::string>& guild_ids, const std::string& visibility) {
    return update_pending_upload(manifest_path, id, [&](PendingUpload& entry) {
        // Without a new id the stored one stays, so an id known when the key was stored is not
        // wiped by a refresh that has none.
        if (session_id) entry.session_id = session_id;
        entry.is_public = is_public;
        entry.guild_ids = guild_ids;
        entry.visibility = visibility;
    });
}

void final_mplus_upload_task(const LifecycleEnvironment& env, watcher::FinalKeyUpload job) {
    const watcher::FinalKeyLog& log = job.log;
    const auto& app = job.app_handle;
    const bool has_app = app && *app;
    const std::string instance = fmt::format("{} +{}", log.dungeon_name, log.key_level);
    const std::stop_token stop = env.runtime->stop_token();

    // An id that is still missing after the wait of 90 seconds does not stop the upload: the
    // report goes out without one, and the completion at the end is skipped.
    std::optional<std::string> session_id = job.session_id;
    if (!session_id) {
        session_id =
            capture::await_capture_binding_with_timeout(job.binding, kKeyLiveIdWait, *env.clock, *env.runtime, stop);
    }

    // Pause and settings are read now, not taken from the key's end, so a change made while the
    // task waited for its id or its turn still counts.
    const bool paused = job.uploads_paused && job.uploads_paused->snapshot();
    const app::UploadSharing sharing = job.settings_store && *job.settings_store
                                           ? app::upload_sharing_from_settings(*job.settings_store)
                                           : app::UploadSharing::private_default();
    // The client is copied out under the lock, which ends with this statement; the long upload
    // calls below then don't hold up others that need it.
    const api::ApiClient client = *job.api->lock();
    const watcher::PendingKeyRecord* record = job.pending_record.get();
    // A key kept by its raw log is listed once its compression is done; a
    // store that kept nothing after all leaves the log in the key's buffer.
    if (record && record->stored.valid() && !record->stored.get()) record = nullptr;
    auto forget_record = [&] {
        if (record) (void)remove_pending_upload(record->store.manifest_path(), record->entry.id);
    };

    if (session_id) remember_session_binding(*session_id, job.binding);
    // The stored log is this task's while it uploads it; a retry pass that
    // holds it already uploads it and completes the session itself, and one
    // that has uploaded it meanwhile removed it.
    std::optional<UploadClaim> claim;
    if (record) claim = claim_upload(record->entry.id);
    // The claim is taken before the files are looked for. The other way round, a retry could
    // upload and remove the log between the look and the claim.
    if (record && (!claim || !key_end_stored_log_remains(*record))) {
        BRX_INFO(kTarget, "Final M+ log is being uploaded by the pending-upload retry");
        job.inflight.release();
        return;
    }

    std::string_view completion_failure = "Failed to complete M+ session: {}";
    if (paused || !sharing.auto_upload) {
        BRX_INFO(kTarget, "Final M+ upload canceled by current pause/settings state");
        if (job.notify.on_run_complete && has_app) {
            app::show_notification(*app, log.success ? "Key complete!" : "Key ended",
                                   watcher::mplus_result_label(log.dungeon_name, log.key_level, log.success, log.total_ms));
        }
        // The entry goes as well, or a later retry would find a log whose upload was cancelled
        // here.
        forget_record();
        completion_failure = "Failed to complete canceled M+ session: {}";
    } else {
        if (record) {
            auto refreshed = refresh_pending_upload_settings(record->store.manifest_path(), record->entry.id,
                                                             session_id, sharing.is_public, sharing.guild_ids,
                                                             sharing.visibility);
            if (!refreshed) BRX_WARN(kTarget, "Failed to refresh pending M+ upload metadata: {}", refreshed.error().message());
        }
        // The lines are read from what the store kept (a read failure is an
        // upload failure: the stored key waits for the retry).
        Result<std::vector<std::string>> lines = key_end_lines_to_upload(log, record);
        // Counted before the upload, because the lines are moved into the request.
        const std::size_t line_count = lines ? lines->size() : 0;
        auto report = lines ? upload::upload_mplus_log(client,
                                                       upload::KeyLogUpload{std::move(lines).value(), log.dungeon_name,
                                                                            log.key_level, log.success,
                                                                            sharing.is_public, session_id,
                                                                            sharing.visibility, sharing.guild_ids},
                                                       *env.clock)
                            : Result<std::string>(unexpected(std::move(lines).error()));
        if (report) {
            const std::string& report_id = *report;
            BRX_INFO(kTarget, "M+ log uploaded: {} ({} lines)", report_id, line_count);
            // Removed as soon as the report exists, before the sharing call: a failure to share is
            // only logged, and an entry left behind would upload the same log again.
            forget_record();
            if (auto shared = upload::set_report_guild_visibility(client, report_id, sharing.guild_ids); !shared) {
                BRX_WARN(kTarget, "Failed to set guild sharing for M+ report {}: {}", report_id,
                         shared.error().message());
            }
            if (has_app) {
                (void)app::emit_client_event(*app, app::client_event::ChallengeModeUploaded{
                                                       env.clock->unix_ms(), log.dungeon_name, log.key_level,
                                                       report_id, report_id});
                app::emit_activity_log(app, ActivityLogEntry::success(fmt::format("Uploaded: {}", instance)));
                if (job.notify.on_upload_success) {
                    app::show_notification(*app, log.success ? "Key complete" : "Key not completed",
                                           uploaded_body(log));
                }
            }
            if (env.request_report_coaching) {
                env.request_report_coaching(job.api, job.settings_store, app, report_id);
            }
        } else {
            const std::string why = report.error().message();
            BRX_ERROR(kTarget, "Failed to upload M+ log: {}", why);
            if (has_app) {
                Json payload = Json::object();
                payload["error"] = why;
                payload["instanceName"] = instance;
                // True only when the store holds the key; the notification texts below promise a
                // retry by the same test.
                payload["queuedForRetry"] = record != nullptr;
                (void)(*app)->emit("upload-failed", payload);
                (void)app::emit_client_event(
                    *app, app::client_event::Error{env.clock->unix_ms(), fmt::format("Upload failed: {}", why)});
                app::emit_activity_log(
                    app, ActivityLogEntry::error(record ? fmt::format("Upload failed: {} — key saved, will retry", why)
                                                        : fmt::format("Upload failed: {}", why)));
                if (job.notify.on_upload_failure) {
                    app::show_notification(
                        *app, "Upload failed",
                        record ? fmt::format("{} is saved. We'll retry the upload automatically.", instance)
                               : fmt::format("Couldn't reach Brindlex, so {} wasn't uploaded.", instance));
                }
            }
        }
    }

    // Given back whether the upload worked or not, so that a retry pass can take a key that
    // failed.
    claim.reset();
    // This upload must leave the in-flight count before the session is completed, since completion
    // comes after the key's other uploads and would otherwise find this one still open.
    job.inflight.release();
    if (session_id) {
        auto completed = complete_session_call(job.api, job.binding, *session_id, stop);
        if (!completed) {
            // fmt::runtime is needed because the format is chosen above at run time; both texts
            // have exactly one placeholder.
            BRX_WARN(kTarget, "{}", fmt::format(fmt::runtime(completion_failure), completed.error().message()));
        }
    }
}

std::shared_future<void> spawn_final_mplus_upload(const LifecycleEnvironment& env, watcher::FinalKeyUpload job) {
    // The environment is copied and the job moved into the task, as both must outlive this call;
    // `mutable` lets the job be moved on from there.
    return env.runtime
        ->spawn_with_result([env, job = std::move(job)]() mutable { final_mplus_upload_task(env, std::move(job)); })
        .share();
}

}  // namespace brindlex::session
