/*
 * Takes an ended session from the watcher's live state to its final upload, in two halves.
 * upload_finished_session works under the session state lock: it checks the binding, takes the
 * capture claim and the buffer over, keeps the raw log when the gates pass and shows idle. The
 * task it spawns then seals the claim, lets store_and_upload turn the log into a store entry or a
 * loose gzip slice, and runs final_raid_upload_task. One FinalRaidUpload job is moved along that
 * second half and owns the upload claim, the in-flight mark and the store under way, so the points
 * where these are reset matter.
 */
#include "session/session_end.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/xdg.hpp"
#include "session/held_sessions.hpp"
#include "session/live_session_completion.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/uploads_in_flight.hpp"
#include "state/activity_log.hpp"
#include "upload/final_log_upload.hpp"
#include "watcher/follow/run_folder.hpp"
#include "watcher/sessions/pull_recording.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

using app::ActivityLogEntry;

// "\"id\"" for a present id, "None" for an absent one.
std::string optional_id_text(const std::optional<std::string>& id) {
    return id ? fmt::format("\"{}\"", *id) : std::string("None");
}

// Opens the pending-upload store of the slot's folder, when it holds one.
std::optional<PendingUploadManager> open_store(const watcher::PendingUploadDir& slot, std::string_view failure) {
    // Works on a copy of the slot's folder, so the slot is not held while the store opens. A null
    // slot and an unset folder both give none without a log line.
    const auto folder = slot ? slot->snapshot() : std::nullopt;
    if (!folder) return std::nullopt;
    auto manager = pending_uploads_dir(*folder);
    if (!manager) {
        // An empty `failure` keeps a failed open silent; final_raid_upload_task uses that when it
        // only wants to remove an entry it has already uploaded.
        if (!failure.empty()) BRX_ERROR(kTarget, "{}: {}", failure, manager.error().message());
        return std::nullopt;
    }
    return std::move(manager).value();
}

void add_activity(const std::optional<platform::AppHandle>& app, ActivityLogEntry entry) {
    app::emit_activity_log(app, entry);
}

void notify_if(const std::optional<platform::AppHandle>& app, bool wanted, std::string_view title,
               std::string_view body) {
    // Both the optional and the handle inside it can be empty, so both are tested.
    if (wanted && app && *app) app::show_notification(*app, title, body);
}

// The settings a session's end needs, copied out so that no settings lock is held while a log is
// compressed or uploaded. Left at its defaults it asks for no notification.
struct SettingsCopy {
    app::UploadSharing sharing;
    SessionNotify notify;
};

SettingsCopy settings_copy_of(const app::SettingsStore& store) {
    SettingsCopy copy;
    // Sharing is taken over only from a loaded store; before that the defaults of UploadSharing
    // stand. The notification choices below are read in either case.
    if (store.loaded) copy.sharing = app::upload_sharing_of(store.settings);
    const app::AppSettings& s = store.settings;
    // The values follow the field order of SessionNotify: run complete, upload success, upload
    // failure. The general switch overrides each: with notifications_enabled false and
    // notify_on_upload_failure true, the third value is false.
    copy.notify = {s.notifications_enabled && s.notify_on_run_complete,
                   s.notifications_enabled && s.notify_on_upload_success,
                   s.notifications_enabled && s.notify_on_upload_failure};
    return copy;
}

SettingsCopy read_settings(const std::optional<Shared<app::SettingsStore>>& store) {
    if (!store || !*store) return {};
    // The guard is a temporary that lives to the end of this statement, so the copy is complete
    // before the lock is released.
    return settings_copy_of(*(*store)->lock());
}

// The settings without waiting for their lock (whoever holds it briefly is
// given a moment): the end of a session may be called holding the watcher
// lock, which ranks after the settings. None when they stay locked.
std::optional<SettingsCopy> try_read_settings(const std::optional<Shared<app::SettingsStore>>& store) {
    // Having no store differs from having a locked one: this gives default settings that count as
    // read, while none is kept for a lock that never came free.
    if (!store || !*store) return SettingsCopy{};
    // 50 tries with a pause of 200 microseconds after each make a wait of at least 10 ms before it
    // gives up.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto guard = (*store)->try_lock()) return settings_copy_of(**guard);
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return std::nullopt;
}

// Steps after the reset: the settings, the pause and the durable store, then
// the final upload when there is a client. `buffer` is the session's buffer,
// taken over from the watcher; its file goes once the store is done.
void store_and_upload(const LifecycleEnvironment& env, FinalRaidUpload job,
                      std::shared_ptr<watcher::LineBuffer> buffer) {
    // This read may wait for the lock, unlike the one at the end, because the task calls it
    // without holding the session state or the buffer. The job arrives with default sharing and
    // notify, and both are filled in here.
    const SettingsCopy settings = read_settings(job.settings_store);
    job.sharing = settings.sharing;
    job.notify = settings.notify;

    // The gates of the end once more, now with settings that were really read. uploads_paused is
    // still the value captured at the end, so a pause or resume since then does not change the
    // fate of this log.
    const bool stored_if_possible = !job.uploads_paused && job.sharing.auto_upload && job.encounter_count > 0 &&
                                    job.line_count >= kMinSessionLogLines;
    if (job.uploads_paused) {
        BRX_INFO(kTarget, "Uploads paused - skipping final {} log upload", job.kind_label);
        add_activity(job.app_handle, ActivityLogEntry::info(fmt::format("Uploads paused - {} log not uploaded",
                                                                        job.kind_label)));
    }
    if (job.kept && job.kept->copy_from) {
        // The copy the end left out of the session state (another file system).
        if (auto copied = move_raw_log_in(job.kept->store, job.kept->entry.id, *job.kept->copy_from); copied) {
            // Only after the copy has succeeded: until then the buffer has to go on naming the
            // file, since the branch below falls back to compressing it from there.
            watcher::release_buffer_file(*buffer);
            job.kept->copy_from.reset();
        } else {
            // Not kept after all: the buffer goes the way of an unkept log.
            BRX_ERROR(kTarget, "Failed to save pending upload: {}", copied.error().message());
            (void)remove_pending_upload(job.kept->store.manifest_path(), job.kept->entry.id);
            // With both cleared the job continues as one that was never kept: a slice is written
            // from the buffer and may be saved as a new entry. A claim left over would belong to
            // the removed entry, and the new one would go unclaimed.
            job.kept.reset();
            job.claim.reset();
        }
    }
    if (job.kept) {
        // From here the raw log belongs to the store. The buffer let go of its file either at the
        // end or just above, so dropping the buffer does not touch the raw log.
        const KeptSessionLog kept = std::move(*job.kept);
        job.kept.reset();
        buffer.reset();
        if (!stored_if_possible) {
            // The gates were shut after all (the settings could not be read
            // at the end): the log is not kept.
            (void)remove_pending_upload(kept.store.manifest_path(), kept.entry.id);
        } else if (auto finished = finish_raw_log(kept.store, kept.entry.id); !finished) {
            // Its raw log stays with its record: the next start stores it.
            BRX_ERROR(kTarget, "Failed to save pending upload: {}", finished.error().message());
        } else {
            BRX_INFO(kPendingUploadsTarget, "Saved pending upload: {} ({} lines)", kept.entry.gz_path.string(),
                     kept.entry.line_count);
            // Set only once the raw log is compressed. After a failure the job has neither an
            // entry nor a slice, so final_raid_upload_task ends unsettled and leaves the live
            // session uncompleted.
            job.pending = kept.entry;
        }
        // The outcome of the store is known now, so an exit that waits for it can go on; it must
        // not be held up by the network upload that follows.
        job.store_under_way.reset();
        if (job.api) final_raid_upload_task(env, std::move(job));
        return;
    }
    // dropped_at_end counts on its own, because the end has already given the buffer up. Settings
    // that have come to allow uploads since then cannot bring the log back.
    if (!stored_if_possible || job.dropped_at_end) {
        // Nothing uploads a log the gates shut out: nothing is compressed,
        // and the buffer (and held files) go at once.
        buffer.reset();
        if (job.held) delete_held_session_files(*job.held);
        job.held.reset();
        job.store_under_way.reset();
        // Still called although there is no log to send: with the gates shut it takes one of its
        // skip branches, which settle the job, so the live session is completed and announced all
        // the same.
        if (job.api) final_raid_upload_task(env, std::move(job));
        return;
    }
    std::optional<PendingUploadManager> manager =
        open_store(job.pending_upload_dir, "Failed to create pending upload manager");
    // A held session's log is in its held files already: they become the
    // entry as they are. When that fails they stay for the next start.
    bool held_kept = false;
    // The held files are taken in through a store opened on their own folder. `manager` is not
    // used for that; here it only shows that a store can be opened at all.
    if (job.held && manager) {
        auto held_store = pending_uploads_dir(job.held->folder);
        auto taken = held_store ? take_in_held_upload(*held_store, job.held->id)
                                : Result<PendingUpload>(unexpected(held_store.error()));
        if (taken) {
            job.pending = std::move(taken).value();
        } else {
            BRX_ERROR(kTarget, "Failed to save pending upload: {}", taken.error().message());
            // This has two effects below: the slice is not saved as a second entry for the same
            // log, and job.held stays set, so that a successful direct upload can delete the held
            // files.
            held_kept = true;
        }
    } else if (job.held) {
        held_kept = true;  // no store now: the next start takes the held files in
    }
    // A slice is written even when the held files stay behind, since the direct upload needs a
    // file to send. A log that is already an entry needs none.
    if (!job.pending) job.gz_path = write_upload_slice_gz(*buffer, slice_folder(env));
    buffer.reset();  // the buffer's file goes once its log is stored or sliced
    // The slice becomes an entry only when a store is open and the log has no other durable place,
    // neither an entry nor held files.
    if (manager && !job.pending && !held_kept && job.gz_path) {
        auto saved = save_pending_upload(*manager, *job.gz_path,
                                         SessionLogDetails{job.zone_name, job.session_id, job.sharing.is_public,
                                                           job.sharing.guild_ids, job.encounter_count,
                                                           job.kind_label == "Dungeon", job.line_count},
                                         *env.clock);
        // If saving fails, `pending` stays empty while gz_path is still set, which makes
        // final_raid_upload_task send the slice directly.
        if (saved) {
            job.pending = std::move(saved).value();
        } else {
            BRX_ERROR(kTarget, "Failed to save pending upload: {}", saved.error().message());
        }
    }
    if (!held_kept) job.held.reset();
    job.store_under_way.reset();
    if (!job.api) {
        // Nothing uploads a slice that the store did not take.
        if (job.gz_path && !job.pending) remove_quietly(*job.gz_path);
        return;
    }
    final_raid_upload_task(env, std::move(job));
}

}  // namespace

// The result points into `state`, so it is valid only while that object lives and is not
// reassigned. For the shared session state this means while its lock is held.
const capture::CaptureSessionBinding* binding_of(const watcher::SessionState& state) {
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) return &key->capture_session;
    if (const auto* raid = std::get_if<watcher::session::Raid>(&state)) return &raid->capture_session;
    return nullptr;
}

fs::path slice_folder(const LifecycleEnvironment& env) {
    if (!env.temp_folder.empty()) return env.temp_folder;
    auto scratch = watcher::scratch_folder();
    // If the scratch folder cannot be had, the private temporary folder takes its place, so the
    // caller needs no failure path here.
    return scratch ? std::move(scratch).value() : private_temp_dir();
}

std::optional<KeptSessionLog> keep_ended_session_log(const watcher::PendingUploadDir& slot, watcher::LineBuffer& taken,
                                                    PendingUpload fields, const Clock& clock,
                                                    std::string_view log_prefix, BufferCopy copy) {
    // Without a file there is nothing to move in. This is not logged as an error, and
    // upload_finished_session then leaves the log to the slice path, which can work from the
    // header lines alone.
    if (!taken.path) return std::nullopt;
    const auto folder = slot ? slot->snapshot() : std::nullopt;
    if (!folder) return std::nullopt;
    auto store = pending_uploads_dir(*folder);
    if (!store) {
        BRX_ERROR(kTarget, "{}Failed to create pending upload manager: {}", log_prefix, store.error().message());
        return std::nullopt;
    }
    const RawSessionLog raw{taken.header_lines, *taken.path};
    std::optional<fs::path> copy_from;
    // The lambda is called at once so that an error from record_raw_log lands in `entry` instead
    // of leaving the whole method; both ways of storing then share one error check. `fields` is
    // moved in one branch only.
    Result<PendingUpload> entry = [&]() -> Result<PendingUpload> {
        if (copy == BufferCopy::Now) return store_raw_log(*store, std::move(fields), raw, clock);
        BRX_TRY_ASSIGN(RecordedRawLog recorded, record_raw_log(*store, std::move(fields), raw, clock));
        // BufferCopy::Later does not mean that a copy is due: the file may have been moved
        // already. Whether copy_from is set tells the two apart, and the later steps test that
        // rather than `copy`.
        if (!recorded.moved) copy_from = raw.buffer_file;
        return std::move(recorded.entry);
    }();
    if (!entry) {
        BRX_ERROR(kTarget, "{}Failed to save pending upload: {}", log_prefix, entry.error().message());
        return std::nullopt;
    }
    if (copy_from) {
        // The record names the file: its note goes, the file stays for the copy.
        watcher::forget_session_log_note(taken);
    } else {
        // The file is the store's now: the buffer lets go of it.
        watcher::release_buffer_file(taken);
    }
    // Built before the return below moves the store and the entry away. An entry with the id "abc"
    // has its raw log at "abc.log" in the store's folder.
    const fs::path raw_log = store->dir() / (entry->id + ".log");
    return KeptSessionLog{std::move(store).value(), std::move(entry).value(), raw_log, std::move(copy_from)};
}

std::vector<std::string> ended_session_lines(const watcher::LineBuffer& taken,
                                             const std::optional<KeptSessionLog>& kept) {
    watcher::LineBuffer view;
    view.header_lines = taken.header_lines;
    // Once the file was moved, `taken` names none and the raw log is read instead. While a copy is
    // still due, the lines are where they were, under the path in `taken`.
    view.path = kept && !kept->copy_from ? std::optional<fs::path>(kept->raw_log) : taken.path;
    return watcher::read_buffer_lines(view);
}

std::optional<fs::path> write_upload_slice_gz(watcher::LineBuffer& buffer, const fs::path& folder) {
    // The compression reads the file by its path, so lines still waiting in the writer have to be
    // written out first.
    if (buffer.writer) (void)buffer.writer->flush();
    // The fresh uuid keeps slices apart when two sessions end close together and share a folder.
    const fs::path path = folder / fmt::format("brindlex_upload_{}.gz", uuid_v4());
    auto gz = GzipWriter::create(path, GzipOptions{6, std::nullopt});
    if (!gz) {
        BRX_ERROR(kTarget, "Failed to create gz temp file: {}", gz.error().message());
        return std::nullopt;
    }
    auto give_up = [&](std::string_view why) -> std::optional<fs::path> {
        BRX_ERROR(kTarget, "{}", why);
        remove_quietly(path);
        return std::nullopt;
    };
    if (auto copied = gzip_lines_then_file(*gz, buffer.header_lines, buffer.path); !copied) {
        return give_up(copied.error().message());
    }
    // A gzip stream is complete only with its trailer, so a failed finish counts as a failed slice
    // and the file is removed.
    if (auto finished = gz->finish(); !finished) {
        return give_up(fmt::format("Failed to finish gz compression: {}", finished.error().message()));
    }
    return path;
}

// The future returned for a superseded session has no shared state, so a caller has to test
// valid() before waiting on it.
std::shared_future<void> upload_finished_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                                                 watcher::FinishedSessionUpload upload,
                                                 std::optional<watcher::HeldUpload> held) {
    const watcher::EndedSession& ended = upload.session;
    // end_session_and_upload passes false for a key, so the job of a key carries the label "Raid"
    // as well.
    const std::string kind_label = ended.is_dungeon ? "Dungeon" : "Raid";
    // Before the session state: the settings rank first.
    const std::optional<SettingsCopy> settings = try_read_settings(upload.settings_store);

    // Under the session state and the buffer only the buffer is taken over
    // and, when the gates pass, kept by its raw log (one small write, one
    // rename): reading it for a seal and compressing it (seconds for a raid
    // night) happen on the task, while the read loop and the status go on.
    auto taken = std::shared_ptr<watcher::LineBuffer>(new watcher::LineBuffer(), [](watcher::LineBuffer* buffer) {
        // Tied to the last owner, so the buffer is discarded on whichever path lets go of it, also
        // if the task is destroyed before it ran. A file that moved into the store is out of
        // reach, as the buffer no longer names it.
        watcher::discard_buffer(*buffer);
        delete buffer;
    });
    bool is_key = false;
    bool uploads_paused = false;
    std::optional<capture::TakenCaptureClaim> claim;
    std::optional<StoreUnderWay> store_under_way;
    std::optional<KeptSessionLog> kept;
    std::optional<UploadClaim> upload_claim;
    std::uint64_t line_count = 0;
    bool dropped = false;
    {
        auto state = upload.session_state->lock();
        const auto* binding = binding_of(*state);
        // `upload` was built from an earlier look at the state, which may be idle or hold a newer
        // session by now. Leaving before the claim and the buffer are touched keeps that newer
        // session whole.
        if (binding == nullptr || !binding->same_binding(ended.binding)) {
            BRX_WARN(kTarget, "Ignoring completion for superseded local session {}", *ended.binding.client_session_id);
            return {};
        }
        // Has to be read before the state is set to idle; the seal needs it later to choose
        // between a run and a pull clip.
        is_key = std::holds_alternative<watcher::session::MythicPlus>(*state);
        claim = watcher::take_session_end_claim(is_key);
        *taken = watcher::take_buffer_over(*upload.buffer->lock());
        // Copied out because the buffer may be discarded below, while the job still needs the
        // count.
        line_count = taken->line_count;
        uploads_paused = upload.uploads_paused->snapshot();
        // The gates of the final upload, before anything is kept; settings
        // that could not be read keep the log (the task decides).
        const bool auto_upload = !settings || settings->sharing.auto_upload;
        // With uploads on and 3 encounters, a log of 199 lines fails here and one of 200 passes.
        // No encounter fails at any length.
        const bool gates_pass = !uploads_paused && auto_upload && ended.encounter_idx > 0 &&
                                taken->line_count >= kMinSessionLogLines;
        // A held session is not kept by its raw log even when the gates pass: store_and_upload
        // takes its held files in instead, and a second entry would duplicate the log.
        if (!held && gates_pass) {
            // With unread settings the record gets the private default. The upload made by this
            // end uses the sharing that store_and_upload reads later.
            const app::UploadSharing sharing = settings ? settings->sharing : app::UploadSharing::private_default();
            PendingUpload fields =
                session_log_entry({ended.name, ended.session_id, sharing.is_public, sharing.guild_ids,
                                   ended.encounter_idx, ended.is_dungeon, taken->line_count});
            // A copy (another file system) is the task's, not the session state's.
            kept = keep_ended_session_log(upload.pending_upload_dir, *taken, std::move(fields), *env.clock, {},
                                          BufferCopy::Later);
            // Its upload is this end's: no retry pass takes it meanwhile.
            if (kept) upload_claim = claim_upload(kept->entry.id);
        } else if (!gates_pass) {
            // Nothing is kept of this log: it goes now, or, when the seal
            // still reads it, after the seal (a kill meanwhile leaves it
            // without its note: not uploaded, kept a week for the player).
            dropped = true;
            if (claim) {
                watcher::forget_session_log_note(*taken);
            } else {
                watcher::discard_buffer(*taken);
            }
        }
        // Before the state shows idle: an exit that finds nothing to flush
        // waits for this log's store.
        store_under_way.emplace(begin_store_under_way());
        *state = watcher::session::Idle{};
        // Cleared under the same lock as the change to idle, so whoever holds the session state
        // never sees idle together with the old session's flag.
        upload.session_start_in_flight->store(false);
    }

    FinalRaidUpload job;
    job.api = upload.api;
    job.app_handle = upload.app_handle;
    job.settings_store = upload.settings_store;
    job.kind_label = kind_label;
    job.zone_name = ended.name;
    job.session_id = ended.session_id;
    // The binding of an ended session has to carry a client session id, as it is read here without
    // a test.
    job.client_session_id = *ended.binding.client_session_id;
    job.line_count = line_count;
    job.dropped_at_end = dropped;
    job.encounter_count = ended.encounter_idx;
    job.uploads_paused = uploads_paused;
    job.session_state = upload.session_state;
    job.pending_upload_dir = upload.pending_upload_dir;
    job.overlay_session = upload.session_id_text;
    job.binding = ended.binding;
    // Registered before the task is spawned. If the task did this itself, the session would look
    // free of uploads for as long as the task waits to run.
    if (job.api) job.inflight.emplace(capture::register_inflight_upload(ended.binding));
    job.held = std::move(held);
    job.store_under_way = std::move(store_under_way);
    job.kept = std::move(kept);
    job.claim = std::move(upload_claim);

    return env.runtime
        ->spawn_with_result([env, enqueue_seal, claim = std::move(claim), is_key, taken = std::move(taken),
                             job = std::move(job)]() mutable {
            // The seal has to come before store_and_upload, which drops the buffer and compresses
            // the raw log, the two places the lines are read from. Without a claim the lines are
            // not read at all.
            if (claim && enqueue_seal) {
                // The buffer's header lines come first.
                enqueue_seal(watcher::claim_seal(*env.clock, std::move(*claim), ended_session_lines(*taken, job.kept),
                                                 is_key ? watcher::ClipKind::Run : watcher::ClipKind::Pull,
                                                 std::nullopt, job.binding));
            }
            store_and_upload(env, std::move(job), std::move(taken));
        })
        .share();
}

bool end_session_and_upload(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                            const watcher::WatchContext& ctx) {
    return end_session_and_upload(env, enqueue_seal, ctx.held_session_handles());
}

bool end_session_and_upload(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                            const watcher::HeldSessionHandles& h, std::optional<watcher::HeldUpload> held) {
    // A snapshot, so the lock is free again when upload_finished_session takes it. If the session
    // changes in between, the binding check there ignores the call and this method still returns
    // true: it reports that a session was found, not that its upload started.
    const watcher::SessionState state = h.session_state->snapshot();
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) {
        BRX_INFO(kTarget, "Ending active M+ session: {} +{} {}", key->dungeon_name, key->key_level,
                 optional_id_text(key->session_id));
        (void)upload_finished_session(
            env, enqueue_seal,
            watcher::finished_session_upload(h, h.mplus_buffer, {key->session_id, key->capture_session,
                                                                 key->dungeon_name, key->encounter_idx, false}),
            std::move(held));
        return true;
    }
    if (const auto* raid = std::get_if<watcher::session::Raid>(&state)) {
        BRX_INFO(kTarget, "Ending active {} session: {}", raid->is_dungeon ? "dungeon" : "raid",
                 optional_id_text(raid->session_id));
        (void)upload_finished_session(
            env, enqueue_seal,
            watcher::finished_session_upload(h, h.raid_buffer, {raid->session_id, raid->capture_session,
                                                                raid->zone_name, raid->encounter_idx,
                                                                raid->is_dungeon}),
            std::move(held));
        return true;
    }
    return false;
}

void final_raid_upload_task(const LifecycleEnvironment& env, FinalRaidUpload job) {
    if (!job.api || !*job.api) return;
    // Copies the client, so its lock is not held during the uploads.
    const api::ApiClient client = *(*job.api)->lock();
    // `uploaded` says that the service accepted the log and shapes the notifications. `settled`
    // says that nothing is left to send, which allows completing the session. A log without
    // encounters ends as settled but not uploaded.
    bool uploaded = false;
    bool settled = false;
    std::optional<std::string> final_report_id;
    const auto& app = job.app_handle;

    // A failed sharing is logged; the upload stays a success.
    auto share_with_guilds = [&](const std::string& report_id, bool from_store) {
        if (job.sharing.guild_ids.empty()) return;
        auto shared = upload::set_report_guild_visibility(client, report_id, job.sharing.guild_ids);
        if (shared) return;
        if (from_store) {
            BRX_WARN(kTarget, "Failed to set guild sharing for raid report {}: {}", report_id, shared.error().message());
        } else {
            BRX_WARN(kTarget, "Failed to set guild sharing: {}", shared.error().message());
        }
    };
    auto upload_file = [&](const fs::path& path) {
        return upload::upload_raid_log(client,
                                       upload::RaidLogUpload{path, job.zone_name, job.sharing.is_public,
                                                             job.session_id, job.sharing.visibility,
                                                             job.sharing.guild_ids},
                                       *env.clock);
    };

    // Done ahead of the branches, so the binding is remembered even when the completion is
    // deferred below.
    if (job.session_id) remember_session_binding(*job.session_id, job.binding);
    // The stored log is this task's while it uploads it; a retry pass that
    // holds it already uploads it and completes the session itself.
    std::optional<UploadClaim> claim = std::move(job.claim);
    // A kept log brought its claim along from the end. Entries made from held files or from a
    // slice are claimed only here.
    if (job.pending && !claim) claim = claim_upload(job.pending->id);

    // Tested first, with `settled` left false: the retry pass that owns the entry completes the
    // session, and doing it here as well would complete it twice.
    if (job.pending && !claim) {
        BRX_INFO(kTarget, "Final {} log is being uploaded by the pending-upload retry", job.kind_label);
    } else if (!(job.sharing.auto_upload && !job.uploads_paused)) {
        BRX_INFO(kTarget, "Auto-upload disabled, skipping final raid log upload");
        settled = true;
        // The same rule holds in each skip branch: a loose slice is deleted, while a log with an
        // entry is left to the store.
        if (job.gz_path && !job.pending) remove_quietly(*job.gz_path);
    } else if (job.encounter_count <= 0) {
        BRX_INFO(kTarget, "{} log has no completed encounters; skipping upload", job.kind_label);
        settled = true;
        if (job.gz_path && !job.pending) remove_quietly(*job.gz_path);
    } else if (job.line_count < kMinSessionLogLines) {
        BRX_INFO(kTarget, "Raid log too short ({} lines), skipping upload", job.line_count);
        settled = true;
        if (job.gz_path && !job.pending) remove_quietly(*job.gz_path);
    } else if (job.pending) {
        auto report = upload_file(job.pending->gz_path);
        if (report) {
            // The service has it: the store lets go of it before anything else.
            if (auto manager = open_store(job.pending_upload_dir, {})) {
                (void)remove_pending_upload(manager->manifest_path(), job.pending->id);
            }
            BRX_INFO(kTarget, "Final raid log uploaded: {}", *report);
            settled = true;
            final_report_id = *report;
            share_with_guilds(*report, true);
            add_activity(app, ActivityLogEntry::success(fmt::format("{} uploaded: {}", job.kind_label, job.zone_name)));
            uploaded = true;
        } else {
            // `settled` stays false here, so the entry remains in the store and the session stays
            // open until a retry has sent the log.
            const std::string why = report.error().message();
            BRX_ERROR(kTarget, "Failed to upload final raid log: {} - saved as pending for retry", why);
            add_activity(app, ActivityLogEntry::error(
                                  fmt::format("{} upload failed (will retry next launch): {}", job.kind_label, why)));
            notify_if(app, job.notify.on_upload_failure, "Upload failed",
                      fmt::format("{} is saved. We'll retry the upload automatically.", job.zone_name));
        }
    } else if (job.gz_path) {
        // Reached whenever a slice exists without an entry: no folder was set, the store did not
        // open, saving failed, or held files stayed in place.
        BRX_WARN(kTarget, "Pending upload dir not ready - uploading directly");
        std::error_code ec;
        // The error code overload does not throw; a path that cannot be examined counts as absent.
        if (fs::exists(*job.gz_path, ec)) {
            auto report = upload_file(*job.gz_path);
            if (report) {
                BRX_INFO(kTarget, "Final raid log uploaded (direct): {}", *report);
                settled = true;
                // Held files the store could not take in are not sent again.
                if (job.held) delete_held_session_files(*job.held);
                final_report_id = *report;
                share_with_guilds(*report, false);
                add_activity(app,
                             ActivityLogEntry::success(fmt::format("{} uploaded: {}", job.kind_label, job.zone_name)));
                uploaded = true;
            } else {
                const std::string why = report.error().message();
                BRX_ERROR(kTarget, "Failed to upload final raid log (direct): {}", why);
                add_activity(app, ActivityLogEntry::error(fmt::format("{} upload failed: {}", job.kind_label, why)));
                notify_if(app, job.notify.on_upload_failure, "Upload failed",
                          fmt::format("Couldn't reach Brindlex, so {} wasn't uploaded.", job.zone_name));
            }
            // Removed after success and failure alike, because no record names the slice and so no
            // retry would find it.
            remove_quietly(*job.gz_path);
        }
    } else {
        BRX_ERROR(kTarget, "Failed to compress raid log for upload");
    }

    // The claim and the in-flight mark both go before the completion, which is held back until the
    // session's other uploads have finished; this one must no longer count among them.
    claim.reset();
    if (job.inflight) job.inflight->release();
    if (!settled) {
        BRX_INFO(kTarget, "Upload queued as pending - deferring session completion to retry");
        return;
    }
    if (job.session_id && job.api) {
        auto completed = complete_session_call(*job.api, job.binding, *job.session_id, env.runtime->stop_token());
        if (!completed) {
            BRX_ERROR(kTarget, "Failed to complete live session: {}", completed.error().message());
            // A failed completion sends no raid_session_ended; the player hears about the upload
            // alone.
            if (app && *app) {
                app::notify_session_uploaded(*app, job.kind_label, job.zone_name, job.encounter_count, uploaded,
                                             job.notify.on_upload_success);
            }
        } else {
            // Takes the larger of both counts and falls back to the local one when the answer has
            // none. With 7 counted here, an answer of 5 gives 7, an answer of 9 gives 9 and a
            // missing one gives 7.
            const std::int32_t count = std::max(completed->encounter_count.value_or(job.encounter_count),
                                                job.encounter_count);
            BRX_INFO(kTarget, "Live session completed: {} encounters", count);
            announce_raid_session_end({env.clock->unix_ms(), *job.session_id, final_report_id, count, job.zone_name},
                                      app, job.kind_label, uploaded, job.notify, job.client_session_id,
                                      job.session_state, job.overlay_session);
        }
    } else if (app) {
        // Without a session id there was no live session to complete, so the event carries an
        // empty id and the local encounter count.
        announce_raid_session_end({env.clock->unix_ms(), "", final_report_id, job.encounter_count, job.zone_name},
                                  app, job.kind_label, uploaded, job.notify, job.client_session_id, job.session_state,
                                  job.overlay_session);
    }
    // Needs a report from this upload, so skipped and failed uploads do not ask for it. The hook
    // may be left empty.
    if (final_report_id && env.request_report_coaching && job.api) {
        env.request_report_coaching(*job.api, job.settings_store, app, *final_report_id);
    }
}

void announce_raid_session_end(const app::client_event::RaidSessionEnded& event,
                               const std::optional<platform::AppHandle>& app_handle, const std::string& kind_label,
                               bool uploaded, const SessionNotify& notify, const std::string& client_session_id,
                               const Shared<watcher::SessionState>& session_state,
                               const Shared<std::optional<std::string>>& overlay_session) {
    if (!app_handle || !*app_handle) return;
    const platform::AppHandle& app = *app_handle;
    const auto texts = app::session_notification_texts(kind_label, event.zone_name, event.encounter_count, uploaded,
                                                       notify.on_run_complete, notify.on_upload_success);
    auto notify_uploaded = [&] {
        app::notify_session_uploaded(app, kind_label, event.zone_name, event.encounter_count, uploaded,
                                     notify.on_upload_success);
    };
    // Without a client id there is nothing to compare the overlay with, so only the upload
    // notification is sent.
    if (client_session_id.empty()) return notify_uploaded();

    bool shown = false;
    {
        // Both locks are held together, the session state first, so that idle and the overlay's id
        // are judged at one moment. They are released before the event and the notification go
        // out.
        auto state = session_state->lock();
        auto overlay = overlay_session->lock();
        // An overlay that shows no session compares unequal to any id, so it counts as not shown,
        // just like one that has moved on to another session.
        shown = watcher::is_idle(*state) && *overlay == client_session_id;
    }
    if (!shown) {
        BRX_INFO(kTarget, "Previous session uploaded; keeping the newer instance active in the overlay");
        return notify_uploaded();
    }
    (void)app::emit_client_event(app, event);
    if (texts) app::show_notification(app, texts->title, texts->body);
}

}  // namespace brindlex::session
