/*
 * Sets a live session aside when the game exits inside its instance, and later puts it back to be
 * ended in the ordinary way. Parking closes a pull that was cut off, moves the session, its buffer
 * and a key's tracker into one contents object, and writes the log to the store's held folder when
 * it qualifies for upload. Completing moves the contents back into the shared state and calls
 * end_session_and_upload. The watcher's threads share this state, so each step takes its own
 * locks; where the relog and session locks are held together, the relog lock is taken first, and
 * new code must keep that order to avoid a deadlock.
 */
#include "session/held_sessions.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "session/pending_uploads.hpp"
#include "watcher/sessions/pull_recording.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::chrono::seconds kGrace{kHeldGraceMinutes * 60};
// The difficulty a zone change has to report for a parked key, whatever the key's level, which is
// kept apart in key_level.
constexpr std::int32_t kKeyDifficulty = 8;

// Whether the last zone change reported (when any) is the session's instance.
bool in_session_instance(const watcher::SessionState& state,
                         const std::optional<std::pair<std::int32_t, std::int32_t>>& zone_change) {
    // No zone change means nothing speaks against the session's instance. A reported zone of zero
    // or less is no instance and refuses the hold.
    if (!zone_change) return true;
    const auto [zone, difficulty] = *zone_change;
    if (zone <= 0) return false;
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) {
        return zone == key->zone_id && difficulty == kKeyDifficulty;
    }
    // The caller has already turned an idle state away; std::get would throw on one.
    const auto& raid = std::get<watcher::session::Raid>(state);
    // A raid session is parked only with an identity, checked by the caller.
    return raid.is_same_instance(zone) && difficulty == raid.difficulty_id;
}

bool has_instance_identity(const watcher::session::Raid& raid) {
    return raid.instance_identity.zone_change_id || raid.instance_identity.encounter_instance_id;
}

// Returns a reference into the state, so it must be used while the state's lock is held. The
// static empty value gives the idle case something that outlives the call.
const std::optional<std::string>& live_id_of(const watcher::SessionState& state) {
    static const std::optional<std::string> none;
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) return key->session_id;
    if (const auto* raid = std::get_if<watcher::session::Raid>(&state)) return raid->session_id;
    return none;
}

// The held record of a parked session.
PendingUpload held_record(const std::string& id, const fs::path& gz, const watcher::SessionState& state,
                          const watcher::LineBuffer& buffer, const app::UploadSharing& sharing, std::int64_t now_ms) {
    // The sharing choice is fixed in the record at the moment of parking. Kind, key level and the
    // timed flag are set for a key; a raid leaves them at their defaults.
    PendingUpload record;
    record.id = id;
    record.gz_path = gz;
    record.is_public = sharing.is_public;
    record.guild_ids = sharing.guild_ids;
    record.visibility = sharing.visibility;
    record.line_count = buffer.line_count;
    record.created_at = now_ms;
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) {
        record.zone_name = key->dungeon_name;
        record.session_id = key->session_id;
        record.encounter_count = key->encounter_idx;
        record.is_dungeon = true;
        record.kind = "mplus";
        record.key_level = key->key_level;
        record.timed = false;
    } else {
        const auto& raid = std::get<watcher::session::Raid>(state);
        record.zone_name = raid.zone_name;
        record.session_id = raid.session_id;
        record.encounter_count = raid.encounter_idx;
        record.is_dungeon = raid.is_dungeon;
    }
    return record;
}

// Writes the held files; the slice goes to the store first, the record
// (which names it) last, so the record never names a missing log.
Result<watcher::HeldUpload> write_held_files(const LifecycleEnvironment& env, const fs::path& folder,
                                             watcher::LineBuffer& buffer, const watcher::SessionState& state,
                                             const app::UploadSharing& sharing) {
    const std::optional<fs::path> slice = write_upload_slice_gz(buffer, slice_folder(env));
    if (!slice) return fail("Failed to write the held session's slice");
    auto store = pending_uploads_dir(folder);
    // For failures up to the copy, when the slice is the one file to clear away. Once the copy is
    // in the store the slice is gone, and later failures remove the copy instead.
    auto failed = [&](Error error) -> Result<watcher::HeldUpload> {
        remove_quietly(*slice);
        return unexpected(std::move(error));
    };
    if (!store) return failed(store.error());
    std::error_code ec;
    fs::create_directories(store->held_dir(), ec);
    if (ec) return failed(Error(ec.message()).context("Failed to create held uploads directory"));

    const std::string id = uuid_v4();
    // Log and record share one id as their stem, so the folder and the id in HeldUpload are enough
    // to find both again.
    const fs::path gz = store->held_dir() / (id + ".gz");
    const fs::path json = store->held_dir() / (id + ".json");
    if (auto copied = copy_file_durable(*slice, gz); !copied) {
        return failed(std::move(copied).error().context(fmt::format("Failed to copy {} to {}", slice->string(),
                                                                    gz.string())));
    }
    remove_quietly(*slice);
    auto text = pending_upload_text(held_record(id, gz, state, buffer, sharing, env.clock->unix_ms()));
    if (!text) {
        // No record will name this log now, so it would stay in the held folder unnoticed.
        remove_quietly(gz);
        return unexpected(std::move(text).error().context("Failed to serialize held upload"));
    }
    if (auto written = write_file_durable(json, *text); !written) {
        remove_quietly(gz);
        return unexpected(std::move(written).error().context("Failed to write held upload"));
    }
    BRX_INFO(kPendingUploadsTarget, "Parked held session upload {} ({} lines)", id, buffer.line_count);
    return watcher::HeldUpload{folder, id};
}

}  // namespace

// Ends the open pull but leaves the session itself running. The lines gathered so far are sealed
// as a pull clip when a capture claim is there, then dropped.
void abandon_pull_cut_by_relog(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                               const Shared<watcher::SessionState>& session_state,
                               const Shared<watcher::LineBuffer>& encounter_buffer,
                               const Shared<watcher::PullTracker>& pull_tracker) {
    bool cut_off = false;
    std::optional<capture::CaptureSessionBinding> binding;
    {
        auto state = session_state->lock();
        // Copied while the state is locked, because the seal that needs it is made after the lock
        // is released.
        if (const auto* held = binding_of(*state)) binding = *held;
        if (auto* key = std::get_if<watcher::session::MythicPlus>(&*state)) {
            // The exchange clears the boss and tells whether one was set, so a second call finds
            // nothing cut off and returns early.
            cut_off = std::exchange(key->current_boss_encounter, std::nullopt).has_value();
            (void)pull_tracker->lock()->close_open_pulls();
        } else if (auto* raid = std::get_if<watcher::session::Raid>(&*state)) {
            cut_off = std::exchange(raid->current_encounter, std::nullopt).has_value();
        }
    }
    if (!cut_off) return;
    BRX_INFO(kTarget, "Relog carried the session mid-pull - abandoning the pull the restart cut off");
    auto buffer = encounter_buffer->lock();
    if (auto claim = capture::take_capture_claim(); claim && enqueue_seal) {
        enqueue_seal(watcher::claim_seal(*env.clock, std::move(*claim), watcher::read_buffer_lines(*buffer),
                                         watcher::ClipKind::Pull, std::nullopt, std::move(binding)));
    }
    // Comes after the seal has read the lines. Left in place, they would run into the next pull's
    // lines.
    watcher::discard_buffer(*buffer);
}

// True means the session now sits in relog_state and the watcher is idle. The checks in the first
// block change nothing, so a refusal there leaves the session running as it was.
bool park_held_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                       const watcher::HeldSessionHandles& h, const app::UploadSharing& sharing) {
    std::optional<std::string> player_guid;
    {
        auto relog = h.relog_state->lock();
        // There is room for one held session; parking over it would lose the earlier one.
        if (relog->held_session) return false;
        player_guid = relog->player_guid;
        auto state = h.session_state->lock();
        if (watcher::is_idle(*state) || !live_id_of(*state)) return false;
        // A raid without either instance id cannot be matched against a reported zone, so it is
        // refused. When no zone change was reported there is nothing to match, and such a raid can
        // still be held.
        if (const auto* raid = std::get_if<watcher::session::Raid>(&*state);
            raid && relog->last_zone_change && !has_instance_identity(*raid)) {
            return false;
        }
        if (!in_session_instance(*state, relog->last_zone_change)) return false;
    }
    // Runs with both locks released, since it locks the session state itself, and before the
    // session is taken out, since it looks for the open pull there.
    abandon_pull_cut_by_relog(env, enqueue_seal, h.session_state, h.encounter_buffer, h.pull_tracker);

    auto contents = std::make_shared<watcher::HeldSessionContents>();
    {
        auto state = h.session_state->lock();
        // The state was unlocked since the first check, so another thread may have ended the
        // session in between.
        if (watcher::is_idle(*state)) return false;
        contents->session = std::exchange(*state, watcher::session::Idle{});
    }
    const bool is_key = std::holds_alternative<watcher::session::MythicPlus>(contents->session);
    {
        // From here the session's kind decides which buffer is emptied. For a key the run's clip
        // is sealed first, because the seal reads its lines from this buffer.
        auto buffer = (is_key ? h.mplus_buffer : h.raid_buffer)->lock();
        if (is_key) {
            if (auto claim = watcher::take_session_end_claim(true); claim && enqueue_seal) {
                std::optional<capture::CaptureSessionBinding> binding;
                if (const auto* held = binding_of(contents->session)) binding = *held;
                enqueue_seal(watcher::claim_seal(*env.clock, std::move(*claim), watcher::read_buffer_lines(*buffer),
                                                 watcher::ClipKind::Run, std::nullopt, std::move(binding)));
            }
        }
        // The fresh buffer would come with an empty folder, so the old one is put back for the
        // sessions that follow; the parked buffer keeps its copy too.
        const fs::path folder = buffer->folder;
        contents->buffer = std::exchange(*buffer, watcher::LineBuffer{});
        buffer->folder = folder;
    }
    if (is_key) {
        auto tracker = h.pull_tracker->lock();
        // Copied before the reset, so the pulls of the key can be restored with it and the next
        // session starts with a clean tracker.
        contents->tracker = *tracker;
        tracker->reset();
    }
    h.session_start_in_flight->store(false);
    BRX_INFO(kTarget, "WoW exited inside the instance - holding the session for {} minutes", kHeldGraceMinutes);

    const bool paused = h.uploads_paused->snapshot();
    const std::optional<fs::path> folder = h.pending_upload_dir->snapshot();
    const std::int32_t encounters = is_key ? std::get<watcher::session::MythicPlus>(contents->session).encounter_idx
                                           : std::get<watcher::session::Raid>(contents->session).encounter_idx;
    // Decides about the files alone. A key with encounter_idx 0, a log under kMinSessionLogLines
    // or paused uploads still gets its session parked, but in memory only, with held_upload left
    // empty. A failed write ends the same way, with a warning.
    if (!paused && sharing.auto_upload && contents->buffer.line_count >= kMinSessionLogLines && encounters >= 1 &&
        folder) {
        auto held = write_held_files(env, *folder, contents->buffer, contents->session, sharing);
        if (held) {
            // The held files carry the log from now on: a start after a
            // kill takes them in, not the parked buffer.
            if (auto note = watcher::session_log_note(contents->session)) {
                note->held_id = held->id;
                watcher::note_session_log(contents->buffer, *note);
            }
            contents->held_upload = std::move(*held);
        } else {
            BRX_WARN(kTarget, "Could not park the held session's log: {}", held.error().message());
        }
    }

    watcher::HeldSession held;
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&contents->session)) {
        held.kind = watcher::HeldSession::kMythicPlus;
        held.zone_id = key->zone_id;
        // For a key this field carries the key level, for a raid the raid difficulty, so kind has
        // to be read before the two are compared with anything.
        held.difficulty_id = key->key_level;
        held.zone_name = key->dungeon_name;
        held.live_session_id = key->session_id;
    } else {
        const auto& raid = std::get<watcher::session::Raid>(contents->session);
        held.kind = watcher::HeldSession::kRaid;
        held.zone_id = raid.zone_id;
        held.difficulty_id = raid.difficulty_id;
        if (has_instance_identity(raid)) held.instance_identity = raid.instance_identity;
        held.zone_name = raid.zone_name;
        held.live_session_id = raid.session_id;
    }
    held.player_guid = std::move(player_guid);
    // The deadline runs on the monotonic clock, so a change of the system time neither shortens
    // nor stretches the grace; held_at_ms is the wall-clock time.
    held.grace_deadline = env.clock->mono() + kGrace;
    held.held_at_ms = env.clock->unix_ms();
    held.contents = std::move(contents);
    // Published as the last step, so whoever takes the relog lock sees either no held session or a
    // complete one.
    h.relog_state->lock()->held_session = std::move(held);
    return true;
}

bool complete_held_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                           const watcher::HeldSessionHandles& h) {
    std::optional<watcher::HeldSession> held;
    {
        auto relog = h.relog_state->lock();
        // Restoring writes into the shared session state, so it must be idle or the running
        // session would be overwritten. A refusal leaves the held session where it is.
        if (!relog->held_session || !watcher::is_idle(*h.session_state->lock())) return false;
        // Taken out under the lock, so of two callers one completes the session and the other gets
        // false.
        held = std::exchange(relog->held_session, std::nullopt);
    }
    BRX_INFO(kTarget, "Completing the session held since WoW exited");
    if (!held->contents) return false;
    watcher::HeldSessionContents contents = std::move(*held->contents);
    // This and the session id below are copied out first: binding points into contents, which the
    // restore moves away.
    const std::optional<watcher::HeldUpload> held_upload = contents.held_upload;
    const capture::CaptureSessionBinding* binding = binding_of(contents.session);
    const std::string client_session_id = binding ? *binding->client_session_id : std::string();
    watcher::restore_held_session_state(std::move(contents), h.session_state, h.mplus_buffer, h.raid_buffer,
                                        h.pull_tracker);
    watcher::store_session_text(h.session_id_text, client_session_id);
    // The held files stay until the log is in the store (or is not to be
    // stored): the session's end takes them in or deletes them.
    return end_session_and_upload(env, enqueue_seal, h, held_upload);
}

// Works from the id alone and ignores files that cannot be removed. If the store's folder cannot
// be opened, both files stay.
void delete_held_session_files(const watcher::HeldUpload& held) {
    auto store = pending_uploads_dir(held.folder);
    if (!store) return;
    // The log first: a cut between the two leaves a record without its log,
    // which the next start discards, never a log that nothing names.
    (void)remove_file_durable(store->held_dir() / (held.id + ".gz"));
    (void)remove_file_durable(store->held_dir() / (held.id + ".json"));
}

// The running session goes first. A held one is tried when nothing was running, and the error is
// returned when neither could be ended.
Status end_active_session(const LifecycleEnvironment& env, const EnqueueSeal& enqueue_seal,
                          const watcher::HeldSessionHandles& handles) {
    if (end_session_and_upload(env, enqueue_seal, handles)) return ok();
    if (complete_held_session(env, enqueue_seal, handles)) return ok();
    return fail("No active session to end");
}

}  // namespace brindlex::session
