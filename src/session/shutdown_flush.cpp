#include "session/shutdown_flush.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "api/live_sessions.hpp"
#include "capture/capture_client.hpp"
#include "capture/inflight_upload.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/xdg.hpp"
#include "session/held_sessions.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "session/session_end.hpp"
#include "session/uploads_in_flight.hpp"
#include "upload/final_log_upload.hpp"
#include "watcher/sessions/held_session.hpp"
#include "watcher/sessions/pull_recording.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// Runs `work` on the runtime and waits for it on the clock for at most the
// bound; true when it ended in time. At a time-out `work`'s token asks it to
// stop; it may still be running when this returns, so it owns what it uses.
bool run_bounded(const ShutdownFlushEnvironment& env, std::function<void(std::stop_token)> work) {
    auto finished = std::make_shared<std::stop_source>();
    std::stop_source give_up;
    env.runtime->spawn([finished, token = give_up.get_token(), work = std::move(work)] {
        work(token);
        finished->request_stop();
    });
    (void)env.clock->sleep_for(finished->get_token(), kShutdownWaitBound);
    if (finished->stop_requested()) return true;
    give_up.request_stop();
    return false;
}

// What ended before or while the flush runs: the logs of sessions on their
// way into the store (StoreUnderWay) and the uploads of stored logs under
// way (the final uploads and the passes, which start no new one meanwhile).
bool work_under_way() {
    return stores_under_way() || uploads_under_way();
}

void await_work_under_way(std::stop_token stop) {
    // An ending session's upload claims its log before its store ends.
    await_stores_under_way(stop);
    await_uploads_under_way(stop);
}

void warn_work_left() {
    if (stores_under_way()) BRX_WARN(kTarget, "Shutdown gave an ended session's log 10 seconds to be stored; it was not");
    if (uploads_under_way()) {
        BRX_WARN(kTarget, "Shutdown gave the uploads under way 10 seconds; what they did not finish retries next launch");
    }
}

// Stage 1: the durable store of sessions that ended shortly before (their
// log is on its way into the store on a task), the uploads under way, and
// the uploads of keys that ended shortly before, within one bound. False
// when the bound ran out (what was under way is not waited for again).
bool drain_finishing_work(watcher::LogWatcher& watcher, const ShutdownFlushEnvironment& env) {
    std::vector<capture::CaptureSessionBinding> bindings;
    for (const auto& upload : watcher.finishing_key_uploads->snapshot()) bindings.push_back(upload.binding);
    if (bindings.empty() && !work_under_way()) return true;
    if (env.runtime == nullptr) {
        if (!bindings.empty()) {
            BRX_WARN(kTarget, "Shutdown could not drain finishing M+ uploads; durable entries will retry next launch");
        }
        if (stores_under_way()) {
            BRX_WARN(kTarget, "Shutdown could not wait for an ended session's log to be stored");
        }
        return false;
    }
    const bool drained = run_bounded(env, [bindings](std::stop_token stop) {
        await_work_under_way(stop);
        for (const auto& binding : bindings) capture::await_notify_signal(binding, stop);
    });
    if (!drained) warn_work_left();
    if (!drained && !bindings.empty()) {
        BRX_WARN(kTarget, "Shutdown gave finishing M+ uploads 10 seconds; durable entries will retry next launch");
    }
    auto list = watcher.finishing_key_uploads->lock();
    std::erase_if(*list, [](const watcher::FinishingKeyUpload& upload) {
        return upload.binding.state->lock()->pending_live_uploads == 0;
    });
    return drained;
}

// What stage 3 gathers and the bounded upload uses.
struct FlushJob {
    bool is_key = false;
    std::string kind_label;
    std::string zone_name;
    std::optional<std::string> live_session_id;
    capture::CaptureSessionBinding binding;
    std::int32_t key_level = 0;
    std::int32_t completed_encounters = 0;
    std::uint64_t line_count = 0;
    std::optional<fs::path> slice;
    app::UploadSharing sharing;
    bool paused = false;
    std::optional<PendingUpload> pending;
    // Held files the store could not take in: they go once the log is sent.
    std::optional<watcher::HeldUpload> held_kept;
    std::optional<fs::path> app_data_folder;
    std::optional<Shared<api::ApiClient>> api;
    Clock* clock = nullptr;
    // The log kept by its raw log at the take-over: compressed first by the
    // bounded work (the next start does it when the bound cuts it).
    std::optional<KeptSessionLog> kept;
    std::optional<UploadClaim> claim;
};

// Stage 2: a held session comes back while nothing else is active: the flush
// takes it as it was parked, without putting it into the watcher, where the
// read loop could end it a second time.
std::optional<watcher::HeldSessionContents> take_back_held_session(watcher::LogWatcher& watcher) {
    std::optional<watcher::HeldSession> held;
    {
        auto relog = watcher.relog_state->lock();
        auto state = watcher.session_state->lock();
        if (watcher::is_idle(*state) && relog->held_session) {
            held = std::move(relog->held_session);
            relog->held_session.reset();
        }
    }
    if (!held || !held->contents) return std::nullopt;
    return std::move(*held->contents);
}

// The fields of the job from the session being flushed; false when idle.
bool describe_session(const watcher::SessionState& session, FlushJob& job) {
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&session)) {
        job.is_key = true;
        job.kind_label = "M+";
        job.zone_name = key->dungeon_name;
        job.live_session_id = key->session_id;
        job.binding = key->capture_session;
        job.key_level = key->key_level;
        job.completed_encounters = key->encounter_idx;
        return true;
    }
    if (const auto* raid = std::get_if<watcher::session::Raid>(&session)) {
        job.kind_label = raid->is_dungeon ? "Dungeon" : "Raid";
        job.zone_name = raid->zone_name;
        job.live_session_id = raid->session_id;
        job.binding = raid->capture_session;
        job.completed_encounters = raid->encounter_idx;
        return true;
    }
    return false;
}

void seal_recording(watcher::LogWatcher& watcher, const ShutdownFlushEnvironment& env, bool is_key,
                    std::optional<capture::TakenCaptureClaim> claim, std::vector<std::string> lines,
                    const capture::CaptureSessionBinding& binding) {
    if (!claim) return;
    watcher.env.session_hooks.capture->enqueue_capture_command(
        watcher::claim_seal(*env.clock, std::move(*claim), std::move(lines),
                            is_key ? watcher::ClipKind::Run : watcher::ClipKind::Pull, std::nullopt, binding));
}

// The stored copy of the kept log: its raw log compressed into the store.
void store_kept_log(FlushJob& job) {
    if (!job.kept) return;
    if (auto finished = finish_raw_log(job.kept->store, job.kept->entry.id); !finished) {
        // The raw log stays with its record: the next start stores it.
        BRX_ERROR(kTarget, "Shutdown flush: Failed to save pending upload: {}", finished.error().message());
        return;
    }
    BRX_INFO(kPendingUploadsTarget, "Saved pending upload: {} ({} lines)", job.kept->entry.gz_path.string(),
             job.kept->entry.line_count);
    job.pending = job.kept->entry;
}

// The bound's stop cuts the request under way, so nothing of this upload
// goes on once the flush has given up on it.
Result<std::string> upload_log(const FlushJob& job, const api::ApiClient& client, const fs::path& path,
                               std::stop_token stop) {
    return upload_gz_log(client, GzLogUpload{path, job.is_key, job.zone_name, job.key_level, false, job.live_session_id},
                         job.sharing, *job.clock, std::move(stop));
}

// The bounded upload (on a worker).
void bounded_upload(FlushJob& job, std::stop_token stop) {
    // The stored log is this upload's; nothing else may upload it meanwhile.
    std::optional<UploadClaim> claim = std::move(job.claim);
    store_kept_log(job);
    capture::await_notify_signal(job.binding, stop);
    if (stop.stop_requested()) return;
    const api::ApiClient client = *(*job.api)->lock();
    bool settled = false;
    if (!job.sharing.auto_upload || job.paused) {
        BRX_INFO(kTarget, "Shutdown flush: auto-upload disabled or paused, skipping upload");
        settled = true;
    } else if (job.completed_encounters < 1) {
        BRX_INFO(kTarget, "Shutdown flush: {} log has no completed encounters; skipping upload", job.kind_label);
        settled = true;
    } else if (job.line_count < kMinSessionLogLines) {
        BRX_INFO(kTarget, "Shutdown flush: {} log too short ({} lines), skipping upload", job.kind_label,
                 job.line_count);
        settled = true;
    } else if (job.pending) {
        if (!claim) claim = claim_upload(job.pending->id);
        auto report = claim ? upload_log(job, client, job.pending->gz_path, stop)
                            : Result<std::string>(fail("it is being uploaded by another task"));
        if (report) {
            // The service has it: the store lets go of it before anything else.
            if (job.app_data_folder) {
                if (auto store = pending_uploads_dir(*job.app_data_folder)) {
                    (void)remove_pending_upload(store->manifest_path(), job.pending->id);
                }
            }
            BRX_INFO(kTarget, "Shutdown flush: {} log uploaded: {}", job.kind_label, *report);
            settled = true;
            if (!job.sharing.guild_ids.empty()) {
                if (auto shared = upload::set_report_guild_visibility(client, *report, job.sharing.guild_ids);
                    !shared) {
                    BRX_WARN(kTarget, "Shutdown flush: Failed to set guild sharing: {}", shared.error().message());
                }
            }
        } else {
            BRX_ERROR(kTarget, "Shutdown flush: Failed to upload {} log: {} - saved as pending for retry on next launch",
                      job.kind_label, report.error().message());
        }
    } else if (job.slice) {
        std::error_code ec;
        if (fs::exists(*job.slice, ec)) {
            auto report = upload_log(job, client, *job.slice, stop);
            if (report) {
                BRX_INFO(kTarget, "Shutdown flush: {} log uploaded (direct): {}", job.kind_label, *report);
                settled = true;
                if (job.held_kept) delete_held_session_files(*job.held_kept);
            } else {
                BRX_ERROR(kTarget, "Shutdown flush: Failed to upload {} log: {}", job.kind_label,
                          report.error().message());
            }
        }
        remove_quietly(*job.slice);
    }

    // A slice nothing stored or uploaded is not kept.
    if (!job.pending && job.slice) remove_quietly(*job.slice);
    if (!settled) {
        BRX_INFO(kTarget, "Shutdown flush: upload pending - session will be completed on retry");
        return;
    }
    if (!job.live_session_id) return;
    auto completed = api::complete_live_session(client, *job.live_session_id, stop);
    if (!completed) {
        BRX_ERROR(kTarget, "Shutdown flush: Failed to complete session: {}", completed.error().message());
        return;
    }
    BRX_INFO(kTarget, "Shutdown flush: session completed: {} encounters",
             completed->encounter_count.value_or(job.completed_encounters));
}

// What the store keeps of the flushed session (an unfinished key is not timed).
SessionLogDetails flush_session_details(const FlushJob& job) {
    return {job.zone_name,           job.live_session_id,         job.sharing.is_public, job.sharing.guild_ids,
            job.completed_encounters, job.kind_label == "Dungeon", job.line_count};
}

KeyLogDetails flush_key_details(const FlushJob& job) {
    return {job.zone_name, job.live_session_id, job.sharing.is_public,  job.sharing.guild_ids,
            job.key_level, std::nullopt,        job.sharing.visibility, job.line_count};
}

// Whether the gates let the flushed session's log into the store.
bool flush_gates_pass(const FlushJob& job) {
    return job.sharing.auto_upload && !job.paused && job.line_count >= kMinSessionLogLines &&
           job.completed_encounters >= 1;
}

// After the take-over: the recording's seal, a held session's files taken in
// as its entry, and, for a log not kept by its raw log, the slice (stored
// when the gates allow, else for the direct upload).
void flush_taken_session(watcher::LogWatcher& watcher, const ShutdownFlushEnvironment& env, FlushJob& job,
                         watcher::LineBuffer& taken, std::optional<capture::TakenCaptureClaim> seal_claim,
                         const std::optional<watcher::HeldUpload>& held_files) {
    seal_recording(watcher, env, job.is_key, std::move(seal_claim), ended_session_lines(taken, job.kept), job.binding);
    if (job.kept) return;
    std::optional<PendingUploadManager> store;
    if (flush_gates_pass(job) && job.app_data_folder) {
        auto made = pending_uploads_dir(*job.app_data_folder);
        if (made) {
            store = std::move(made).value();
        } else {
            BRX_ERROR(kTarget, "Shutdown flush: Failed to create pending upload manager: {}", made.error().message());
        }
    }
    bool held_kept = false;
    if (held_files && store) {
        auto held_store = pending_uploads_dir(held_files->folder);
        auto taken_in = held_store ? take_in_held_upload(*held_store, held_files->id)
                                   : Result<PendingUpload>(unexpected(held_store.error()));
        if (taken_in) {
            job.pending = std::move(taken_in).value();
        } else {
            BRX_ERROR(kTarget, "Shutdown flush: Failed to save pending upload: {}", taken_in.error().message());
            held_kept = true;  // the next launch takes the held files in
        }
    } else if (held_files && flush_gates_pass(job)) {
        held_kept = true;
    } else if (held_files) {
        delete_held_session_files(*held_files);
    }
    if (!job.pending) {
        job.slice = write_upload_slice_gz(taken, slice_folder(LifecycleEnvironment{.temp_folder = env.temp_folder}));
    }
    watcher::discard_buffer(taken);
    if (store && !job.pending && !held_kept && job.slice) {
        auto saved = job.is_key ? save_pending_mplus_upload(*store, *job.slice, flush_key_details(job), *env.clock)
                                : save_pending_upload(*store, *job.slice, flush_session_details(job), *env.clock);
        if (saved) {
            job.pending = std::move(saved).value();
        } else {
            BRX_ERROR(kTarget, "Shutdown flush: Failed to save pending upload: {}", saved.error().message());
        }
    }
    if (held_kept) job.held_kept = held_files;
}

}  // namespace

bool has_session_to_flush(watcher::LogWatcher& watcher) {
    if (!watcher::is_idle(watcher.session_state->snapshot())) return true;
    return watcher.relog_state->lock()->held_session.has_value();
}

void shutdown_flush(watcher::LogWatcher& watcher, const app::UploadSharing& sharing,
                    const ShutdownFlushEnvironment& env) {
    // The passes over the store start no upload the exit would cut.
    const NewUploadsHeld uploads_held;
    const bool drained = drain_finishing_work(watcher, env);
    std::optional<watcher::HeldSessionContents> held = take_back_held_session(watcher);
    const std::optional<watcher::HeldUpload> held_files = held ? held->held_upload : std::nullopt;

    // Stage 3: the session, taken as an ending session takes it: under the
    // session state, so that of the flush and a session the read loop ends
    // meanwhile only one stores the log.
    FlushJob job;
    job.sharing = sharing;
    job.app_data_folder = watcher.pending_upload_dir->snapshot();
    job.api = watcher.api;
    job.clock = env.clock;
    watcher::LineBuffer taken;
    std::optional<capture::TakenCaptureClaim> seal_claim;
    bool flushed = false;
    {
        auto state = watcher.session_state->lock();
        if (held) {
            flushed = describe_session(held->session, job);
            if (flushed) taken = watcher::take_buffer_over(held->buffer);
        } else if (describe_session(*state, job)) {
            flushed = true;
            taken = watcher::take_buffer_over(*(job.is_key ? watcher.mplus_buffer : watcher.raid_buffer)->lock());
        }
        if (flushed) {
            BRX_INFO(kTarget, "App shutting down with pending {} session - flushing upload for {}", job.kind_label,
                     job.zone_name);
            seal_claim = watcher::take_session_end_claim(job.is_key);
            job.line_count = taken.line_count;
            job.paused = watcher.uploads_paused->snapshot();
            // The durable copy first, before the state shows idle. A held
            // session's log is in its held files: they become the entry.
            if (flush_gates_pass(job) && !held_files) {
                PendingUpload fields = job.is_key ? key_log_entry(flush_key_details(job))
                                                  : session_log_entry(flush_session_details(job));
                job.kept = keep_ended_session_log(watcher.pending_upload_dir, taken, std::move(fields), *env.clock,
                                                  "Shutdown flush: ");
                if (job.kept) job.claim = claim_upload(job.kept->entry.id);
            }
            if (!held) *state = watcher::session::Idle{};
            watcher.session_start_in_flight->store(false);
        }
    }
    if (flushed) flush_taken_session(watcher, env, job, taken, std::move(seal_claim), held_files);

    // The bounded work: the session's upload, then whatever ended meanwhile
    // (a session the read loop ended, the uploads under way).
    if (env.runtime == nullptr) {
        if (flushed && job.api) {
            BRX_ERROR(kTarget, "Shutdown flush: no task runtime is available, so the log cannot be uploaded now");
        }
        watcher::discard_buffer(taken);
        return;
    }
    watcher::discard_buffer(taken);
    const bool upload = flushed && job.api.has_value();
    // What ended meanwhile is waited for, unless the first bound ran out on
    // what was under way already.
    const bool await_others = drained;
    if (!upload && !job.kept && !(await_others && work_under_way())) return;
    const bool stored = job.pending || job.kept;
    const std::optional<fs::path> slice = job.slice;
    auto work = std::make_shared<FlushJob>(std::move(job));
    if (!run_bounded(env, [work, upload, await_others](std::stop_token stop) {
            if (upload) {
                bounded_upload(*work, stop);
            } else {
                store_kept_log(*work);
            }
            work->claim.reset();
            if (await_others) await_work_under_way(stop);
        })) {
        if (upload) {
            BRX_WARN(kTarget, "Shutdown flush exceeded 10 seconds; the durable pending upload will retry next launch");
            if (stored && slice) remove_quietly(*slice);
        } else {
            warn_work_left();
        }
    }
}

}  // namespace brindlex::session
