/*
 * Runs the raid and dungeon side of the session state machine. Idle steps open a session at a
 * tracked zone change or encounter, raid_line_intake stores each line in the raid buffer, and
 * raid_line then handles zone changes and encounter starts and ends. Within a session, an
 * encounter has its own buffer, recording claim and index, while the raid buffer spans the whole
 * session. Ending a session puts the state back to idle, so whatever is needed afterwards must be
 * copied first, and a cut-off encounter is sealed before its buffer is dropped.
 */
#include "watcher/sessions/raid_sessions.hpp"

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "capture/inflight_upload.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/sessions/pull_recording.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::string_view kUnknownArea = "UNKNOWN AREA";

using app::ActivityLogEntry;
namespace event = app::client_event;

bool is_placeholder_name(std::string_view name) noexcept {
    return name == "Raid" || name == "Dungeon" || name == kUnknownArea;
}

std::string instance_type(bool is_dungeon) { return is_dungeon ? "dungeon" : "raid"; }

bool tracked(const StateStep& step, std::int32_t difficulty_id) noexcept {
    return is_supported_difficulty(difficulty_id, step.line.flavor);
}

// Throws std::bad_variant_access when the state holds another kind of session, so callers must
// already know that a raid or dungeon is in progress.
session::Raid& raid_of(StateStep& step) { return std::get<session::Raid>(*step.state); }

// Ends the raid or dungeon session; `raid` must not be used afterwards (the
// lifecycle has put the state back to idle).
void end_raid(StateStep& step, const session::Raid& raid) {
    // Everything the lifecycle needs is gathered here before end_session replaces the state that
    // `raid` refers to.
    EndedSession ended{raid.session_id, raid.capture_session, raid.zone_name, raid.encounter_idx, raid.is_dungeon};
    end_session(step.ctx, step.state, step.ctx.pieces.raid_buffer, std::move(ended));
}

// The encounter in progress is cut off: its recording is sealed with what it
// has, its buffer goes, and the markers placed before it no longer count.
void cut_encounter(const WatchContext& ctx, const session::Raid& raid) {
    // The seal reads the encounter buffer, so it must come before the discard; the other way round
    // the recording would be sealed without its lines. It also takes the buffer's lock itself,
    // which is why the lock below is taken only afterwards. With no current line given, the end
    // time comes from the last readable buffered line.
    seal_pull_recording(ctx, ctx.pieces.encounter_buffer, std::nullopt, raid.capture_session);
    discard_buffer(*ctx.pieces.encounter_buffer->lock());
    ctx.pieces.world_markers->lock()->clear();
}

// A session opened at a zone change (its raid buffer already holds the line).
void begin_zone_session(StateStep& step, std::string name, std::int32_t zone_id, std::int32_t difficulty_id) {
    session::Raid raid;
    raid.capture_session = new_session_binding(step.ctx);
    raid.zone_name = std::move(name);
    raid.zone_id = zone_id;
    raid.difficulty_id = difficulty_id;
    raid.is_dungeon = is_dungeon_difficulty(difficulty_id);
    // Ids below 1 name no instance and are not stored as an identity.
    if (zone_id >= 1) raid.instance_identity.zone_change_id = zone_id;
    *step.state = std::move(raid);
}

void emit_encounter_started(const WatchContext& ctx, const EncounterEventFields& encounter) {
    emit_session_event(ctx, event::EncounterStarted{event_time_ms(ctx), encounter.encounter_name,
                                                    encounter.encounter_id,
                                                    std::string(difficulty_name(encounter.difficulty_id)),
                                                    encounter.group_size});
}

void announce_session_start(const WatchContext& ctx, const std::string& name, std::int32_t zone_id, bool is_dungeon) {
    emit_session_event(ctx, event::RaidSessionStarted{event_time_ms(ctx), "", name, zone_id, is_dungeon});
}

RaidSessionStart raid_session_start(const WatchContext& ctx, const BindingHandle& binding, const std::string& name,
                                    std::int32_t zone_id, bool is_dungeon) {
    return RaidSessionStart{ctx.app_handle,           *ctx.api,
                            ctx.pieces.session_state, ctx.settings_store,
                            binding,                  instance_type(is_dungeon),
                            name,                     is_placeholder_name(name),
                            zone_id,                  ctx.pieces.session_start_in_flight,
                            ctx.pieces.raid_buffer};
}

// The live session of a session that has none yet, at a tracked encounter.
void start_deferred_live_session(StateStep& step, const session::Raid& raid, std::int32_t zone_id) {
    WatchContext& ctx = step.ctx;
    // The API is checked before the in-flight flag is raised. Raising it first and then returning
    // would leave the flag set with no start under way.
    if (ctx.pieces.uploads_paused->snapshot() || !step.settings.live_analysis || !ctx.api) return;
    if (raid.is_dungeon && !step.settings.analyze_mplus) return;
    // exchange gives the old value, so of two starts close together only the one that finds false
    // goes on. The task receives the same flag with its other arguments.
    if (ctx.pieces.session_start_in_flight->exchange(true)) return;
    const std::string_view kind = kind_word(raid.is_dungeon);
    BRX_INFO(kTarget, "Creating deferred {} session for {} (zone_id: {})", kind, raid.zone_name, zone_id);
    announce_session_start(ctx, raid.zone_name, zone_id, raid.is_dungeon);
    ctx.emit_activity(ActivityLogEntry::event(fmt::format("{} started: {}", kind, raid.zone_name)));
    ctx.hooks.live->deferred_session_start_task(
        raid_session_start(ctx, raid.capture_session, raid.zone_name, zone_id, raid.is_dungeon));
}

void raid_zone_change(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const auto zone = parse_zone_change_fields(step.line.text);
    if (!zone) return;
    const session::Raid& raid = raid_of(step);
    const std::int32_t zone_id = zone->zone_id;
    const std::int32_t difficulty = zone->difficulty_id;
    const std::string_view kind = kind_word(raid.is_dungeon);

    // Difficulty 0 means the player has left the instance. It is handled before the id check
    // below, so the session ends whatever zone id the line carries.
    if (difficulty == 0) {
        BRX_INFO(kTarget, "Exited {} zone: {} -> {} - uploading immediately", raid.is_dungeon ? "dungeon" : "raid",
                 raid.zone_name, zone->zone_name);
        ctx.emit_activity(ActivityLogEntry::info(fmt::format("{} ended: {}", kind, raid.zone_name)));
        end_raid(step, raid);
        return;
    }
    if (difficulty < 1 || zone_id < 1) return;

    const bool same_instance = raid.is_same_instance(zone_id);
    // A tracked difficulty change inside one instance splits the log into two sessions. An
    // untracked difficulty does not end the session here and falls through to the name handling
    // below.
    if (same_instance && tracked(step, difficulty) && difficulty != raid.difficulty_id) {
        BRX_INFO(kTarget, "Difficulty changed from {} to {} in zone {} - ending session and starting new one",
                 difficulty_name(raid.difficulty_id), difficulty_name(difficulty), raid.zone_name);
        ctx.emit_activity(ActivityLogEntry::info(
            fmt::format("{} ended: {} (difficulty changed to {})", kind, raid.zone_name, difficulty_name(difficulty))));
        // Copied because end_raid makes `raid` unusable. The new session keeps the old session's
        // name rather than the one on this line, since the instance is the same.
        std::string name = raid.zone_name;
        end_raid(step, raid);
        BRX_INFO(kTarget, "Entered {} zone: {} ({}) at {}", kind_word(is_dungeon_difficulty(difficulty)), name,
                 zone_id, difficulty_name(difficulty));
        // end_raid has finished with the old raid buffer by now, so it can be opened afresh. This
        // line starts the new log, although raid_line_intake also wrote it to the old one.
        open_session_buffer(ctx.pieces.raid_buffer, "raid", step.line.text);
        begin_zone_session(step, std::move(name), zone_id, difficulty);
        return;
    }
    if (same_instance) {
        if (zone->zone_name == raid.zone_name || zone->zone_name == kUnknownArea) return;
        // The game can report an outdoor name together with the instance's id. Such a name must
        // not replace the instance's own name, so known outdoor names are ignored here.
        if (ctx.pieces.outdoor_zone_names->lock()->contains(zone->zone_name)) {
            BRX_INFO(kTarget, "Ignoring outdoor zone name '{}' leaking into instance zone_id {}", zone->zone_name,
                     raid.zone_id);
            return;
        }
        BRX_INFO(kTarget, "Updating zone name from '{}' to '{}'", raid.zone_name, zone->zone_name);
        raid_of(step).zone_name = zone->zone_name;
        ctx.emit_activity(ActivityLogEntry::info(fmt::format("{} identified: {}", kind, zone->zone_name)));
        return;
    }

    BRX_INFO(kTarget, "Zone changed from {} ({}) to {} ({}) - ending session", raid.zone_name, raid.zone_id,
             zone->zone_name, zone_id);
    ctx.emit_activity(
        ActivityLogEntry::info(fmt::format("{} ended: {} (entered {})", kind, raid.zone_name, zone->zone_name)));
    end_raid(step, raid);
    // The old session ends whatever comes next, but a new one opens only for a tracked difficulty;
    // otherwise the state stays idle.
    if (!tracked(step, difficulty)) return;
    std::string name = zone->zone_name;
    if (ctx.pieces.outdoor_zone_names->lock()->contains(name)) {
        // A leaked outdoor name is replaced only when the tracked zone has this same id. With id
        // 100 on the line and 200 in the cache, the name on the line is kept.
        const auto cached = ctx.pieces.tracked_zone->snapshot();
        if (cached && cached->zone_id == zone_id) {
            BRX_INFO(kTarget, "Outdoor name '{}' leaked for zone_id {} - using cached '{}'", name, zone_id,
                     cached->zone_name);
            name = cached->zone_name;
        }
    }
    BRX_INFO(kTarget, "Entered {} zone: {} ({}) at {}", kind_word(is_dungeon_difficulty(difficulty)), name, zone_id,
             difficulty_name(difficulty));
    open_session_buffer(ctx.pieces.raid_buffer, "raid", step.line.text);
    begin_zone_session(step, std::move(name), zone_id, difficulty);
}

void raid_encounter_start(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const auto encounter = parse_encounter_event_fields(step.line.text);
    if (!encounter || !tracked(step, encounter->difficulty_id)) return;
    session::Raid& raid = raid_of(step);
    const bool has_instance = encounter->trailing && *encounter->trailing >= 1;
    // The encounter's trailing number is taken as the instance id when it is at least 1. With a
    // trailing 0 or none at all, the zone id known to the session stays in use.
    const std::int32_t zone_id = has_instance ? *encounter->trailing : raid.zone_id;
    BRX_INFO(kTarget, "Encounter started: {} ({})", encounter->encounter_name,
             difficulty_name(encounter->difficulty_id));
    if (!raid.session_id) start_deferred_live_session(step, raid, zone_id);
    // A claim still pending belonged to the encounter this one cuts off.
    claim_pull_recording(ctx, step.settings.record_pulls, step.line.text,
                         PullClaim{encounter->encounter_name,
                                   {*raid.capture_session.client_session_id, encounter->encounter_id,
                                    encounter->difficulty_id, static_cast<std::uint32_t>(raid.encounter_idx)},
                                   false},
                         raid.capture_session, &ctx.pieces.encounter_buffer);

    // The markers placed before the pull and not removed belong to it.
    const WorldMarkerMap markers = ctx.pieces.world_markers->snapshot();
    {
        // The buffer is recreated only after claim_pull_recording, because that call may still
        // need the previous encounter's lines to seal a stale claim. The markers go in ahead of
        // the start line, as they were placed before the pull.
        auto buffer = ctx.pieces.encounter_buffer->lock();
        create_buffer_file(*buffer, "encounter");
        for (const auto& [id, marker_line] : markers) write_buffer_line(*buffer, marker_line);
        write_buffer_line(*buffer, step.line.text);
    }

    raid.zone_id = zone_id;
    // Kept apart from the zone change id, as end_raid_session_on_new_identity compares encounters
    // only with this value.
    if (has_instance) raid.instance_identity.encounter_instance_id = *encounter->trailing;
    raid.current_encounter = ActiveEncounter{encounter->encounter_name, encounter->encounter_id,
                                             encounter->difficulty_id, encounter->group_size, step.line.end};
    emit_encounter_started(ctx, *encounter);
}

void raid_encounter_end(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const auto end = parse_encounter_end(step.line.text);
    if (!end) return;
    session::Raid& raid = raid_of(step);
    // Without an open encounter there is nothing to report or upload, but a claim may still be
    // pending, so it is sealed with this line as its end.
    if (!raid.current_encounter) {
        BRX_WARN(kTarget, "Ignoring ENCOUNTER_END with no active encounter: {}", end->encounter_id);
        seal_pull_recording(ctx, ctx.pieces.encounter_buffer, step.line.text, raid.capture_session);
        return;
    }
    // A copy, because the session's own record is reset at the end of this function. An end that
    // differs in encounter id or difficulty leaves the encounter, its buffer and its claim
    // untouched; a differing group size alone does not matter.
    const ActiveEncounter current = *raid.current_encounter;
    if (end->encounter_id != current.encounter_id || end->difficulty_id != current.difficulty_id) {
        BRX_WARN(kTarget, "Ignoring stale ENCOUNTER_END {} difficulty {} group {} while tracking {} difficulty {} group {}",
                 end->encounter_id, end->difficulty_id, end->group_size, current.encounter_id, current.difficulty_id,
                 current.group_size);
        return;
    }

    std::vector<std::string> lines;
    {
        auto buffer = ctx.pieces.encounter_buffer->lock();
        // raid_line does not store the end line in the encounter buffer, so it is written here
        // before the lines are read back. Recording and upload therefore both include it.
        write_buffer_line(*buffer, step.line.text);
        lines = read_buffer_lines(*buffer);
    }
    // `lines` is copied into the seal, not moved, because the upload below still needs it.
    if (auto claim = capture::take_capture_claim()) {
        seal_encounter_claim(ctx, std::move(*claim), step.line.text, lines, raid.capture_session);
    }

    // An end line without a fight time is reported as 0 ms.
    const std::int64_t duration_ms = end->fight_time_ms.value_or(0);
    BRX_INFO(kTarget, "Encounter {}: {} ({}ms)", end->success ? "KILLED" : "WIPED", current.encounter_name,
             duration_ms);
    emit_session_event(ctx, event::EncounterEnded{event_time_ms(ctx), current.encounter_name, current.encounter_id,
                                                  end->success, duration_ms});

    const bool upload = ctx.api && ctx.settings_store && step.settings.live_analysis &&
                        !(raid.is_dungeon && !step.settings.analyze_mplus);
    // A pause skips only the upload. The recording is already sealed and the events sent, and the
    // encounter is closed below as usual.
    if (ctx.pieces.uploads_paused->snapshot()) {
        BRX_INFO(kTarget, "Uploads paused - skipping encounter upload for {}", current.encounter_name);
    } else if (upload) {
        ctx.hooks.live->deferred_encounter_dispatch_task(EncounterDispatch{
            capture::register_inflight_upload(raid.capture_session), *ctx.api, ctx.app_handle, ctx.settings_store,
            ctx.pieces.uploads_paused, raid.session_id, raid.capture_session, current.encounter_name,
            std::move(lines), raid.is_dungeon, raid.encounter_idx});
    }

    discard_buffer(*ctx.pieces.encounter_buffer->lock());
    // Advanced after the dispatch, so the upload carries the same index as the recording claim
    // made at the start. The first encounter uses 0 for both and the next gets 1.
    raid.encounter_idx += 1;
    raid.current_encounter.reset();
}

}  // namespace

bool end_raid_session_on_new_identity(StateStep& step, bool& lfr_carried) {
    const auto* raid = std::get_if<session::Raid>(&*step.state);
    if (!raid) return false;
    const auto encounter = parse_encounter_event_fields(step.line.text);
    if (!encounter || encounter->encounter_id < 1 || !tracked(step, encounter->difficulty_id)) return false;
    // Only an instance id seen at an earlier encounter can show a move to another instance. With
    // 100 seen, a trailing 200 ends the session, while a trailing 0 or no earlier id does not.
    const auto& seen = raid->instance_identity.encounter_instance_id;
    const bool other_difficulty = encounter->difficulty_id != raid->difficulty_id;
    const bool other_instance =
        seen && encounter->trailing && *encounter->trailing >= 1 && *encounter->trailing != *seen;
    if (!other_difficulty && !other_instance) return false;

    BRX_INFO(kTarget, "Encounter identity changed - completing {} before the new boss", raid->zone_name);
    cut_encounter(step.ctx, *raid);
    const InstanceIdentity& identity = raid->instance_identity;
    // Worked out before end_raid, which destroys the session that `raid` and `identity` refer to.
    // Both sides must be difficulty 17, so this is true only when the instance changed. On the
    // early returns `lfr_carried` keeps the caller's value.
    lfr_carried = raid->difficulty_id == 17 && (identity.zone_change_id || identity.encounter_instance_id) &&
                  encounter->difficulty_id == 17;
    end_raid(step, *raid);
    return true;
}

bool end_raid_session_for_key_start(StateStep& step) {
    const auto* raid = std::get_if<session::Raid>(&*step.state);
    // Dungeon sessions are left alone, because dungeon_key_start turns those into a key itself.
    if (!raid || raid->is_dungeon || step.line.event != "CHALLENGE_MODE_START") return false;
    const auto start = parse_challenge_mode_start(step.line.text);
    if (!start) return false;
    BRX_INFO(kTarget, "M+ started during the raid session {} - ending the raid session before {} +{}",
             raid->zone_name, start->zone_name, start->key_level);
    step.ctx.emit_activity(ActivityLogEntry::info(fmt::format("Raid ended: {}", raid->zone_name)));
    // The encounter is cut before the session ends, since its recording needs the session's
    // binding.
    cut_encounter(step.ctx, *raid);
    end_raid(step, *raid);
    return true;
}

void idle_zone_change(StateStep& step) {
    WatchContext& ctx = step.ctx;
    // Cleared before the line is parsed, so markers from the previous zone go even when the line
    // is unreadable or its zone is not tracked.
    ctx.pieces.world_markers->lock()->clear();
    const auto zone = parse_zone_change_fields(step.line.text);
    if (!zone || zone->difficulty_id < 1) return;
    if (!tracked(step, zone->difficulty_id)) {
        BRX_INFO(kTarget, "Skipping unsupported difficulty {}: {} ({})", zone->difficulty_id, zone->zone_name,
                 difficulty_name(zone->difficulty_id));
        return;
    }
    const std::string_view kind = kind_word(is_dungeon_difficulty(zone->difficulty_id));
    if (!advanced_logging_gate(ctx, step.line)) {
        BRX_WARN(kTarget, "Entered {} but advanced logging not enabled - rejecting", kind);
        ctx.emit_activity(ActivityLogEntry::warn(
            fmt::format("{} rejected: {} - enable advanced combat logging!", kind, zone->zone_name)));
        ctx.emit("advanced-logging-required",
                 Json{{"message", "Advanced combat logging required"}, {"zoneName", zone->zone_name}});
        return;
    }
    BRX_INFO(kTarget, "Entered {} zone: {} ({}) difficulty {}", kind, zone->zone_name, zone->zone_id,
             difficulty_name(zone->difficulty_id));
    open_session_buffer(ctx.pieces.raid_buffer, "raid", step.line.text);
    std::string name = zone->zone_name;
    // A kind word stands in for the missing name. A later zone change in the same instance with a
    // real name replaces it in raid_zone_change.
    if (name == kUnknownArea) {
        BRX_INFO(kTarget, "Zone name is 'UNKNOWN AREA' - using '{}' placeholder until corrective ZONE_CHANGE", kind);
        name = kind;
    }
    begin_zone_session(step, std::move(name), zone->zone_id, zone->difficulty_id);
}

void idle_encounter_start(StateStep& step, bool lfr_allowed) {
    WatchContext& ctx = step.ctx;
    const auto encounter = parse_encounter_event_fields(step.line.text);
    if (!encounter) return;
    const std::int32_t difficulty = encounter->difficulty_id;
    if (!tracked(step, difficulty)) {
        BRX_INFO(kTarget, "Skipping encounter with unsupported difficulty {}: {} ({})", difficulty,
                 encounter->encounter_name, difficulty_name(difficulty));
        return;
    }
    const bool has_instance = encounter->trailing && *encounter->trailing >= 1;
    // Difficulty 17 needs proof while idle: either the caller allows it, or the trailing id equals
    // the noted LFR zone. With zone 100 noted, a trailing 100 goes on and a trailing 0 is ignored.
    if (difficulty == 17 && !lfr_allowed) {
        const auto lfr_zone = ctx.pieces.raid_content_evidence->snapshot().lfr_zone_id;
        if (encounter->encounter_id < 1 || !lfr_zone || !has_instance || *encounter->trailing != *lfr_zone) {
            BRX_INFO(kTarget, "Ignoring difficulty 17 encounter while idle without a matching LFR zone: {}",
                     encounter->encounter_name);
            return;
        }
    }
    if (!advanced_logging_gate(ctx, step.line)) return;

    const bool is_dungeon = is_dungeon_difficulty(difficulty);
    const std::string_view kind = kind_word(is_dungeon);
    std::string name(kind);
    std::int32_t zone_id = encounter->trailing.value_or(0);
    // The tracked zone supplies name and id only when the encounter names no zone or the same one.
    // A trailing 0 against tracked zone 100 does not match, so the kind word stays as the name and
    // the zone id is 0.
    if (const auto zone = ctx.pieces.tracked_zone->snapshot();
        zone && (!encounter->trailing || *encounter->trailing == zone->zone_id)) {
        name = zone->zone_name;
        zone_id = zone->zone_id;
    }
    BRX_INFO(kTarget, "Encounter started while idle - auto-starting {} session ({})", kind, name);

    const bool live = step.settings.live_analysis;
    const bool analyze = step.settings.analyze_mplus;
    bool wanted = false;
    // The pause is tested first, so no notice about live cards is sent while uploads are paused.
    // Each branch still tracks the session; only `wanted` decides whether a live one is started.
    if (ctx.pieces.uploads_paused->snapshot()) {
        BRX_INFO(kTarget, "Uploads paused - tracking encounter locally without upload");
        if (!live) BRX_INFO(kTarget, "Live analysis disabled - tracking session for auto-upload only");
    } else if (!live) {
        ctx.hooks.capture->notify_live_cards_off(ctx.app_handle, false, analyze, is_dungeon);
        BRX_INFO(kTarget, "Live analysis disabled - tracking session for auto-upload only");
    } else if (is_dungeon && !analyze) {
        ctx.hooks.capture->notify_live_cards_off(ctx.app_handle, true, false, true);
        BRX_INFO(kTarget, "Analyze M+ disabled - tracking dungeon for auto-upload only");
    } else {
        wanted = true;
    }

    open_session_buffer(ctx.pieces.raid_buffer, "raid", step.line.text);
    open_session_buffer(ctx.pieces.encounter_buffer, "encounter", step.line.text);
    session::Raid raid;
    raid.capture_session = new_session_binding(ctx);
    raid.zone_name = name;
    raid.zone_id = zone_id;
    raid.difficulty_id = difficulty;
    raid.is_dungeon = is_dungeon;
    if (zone_id >= 1) raid.instance_identity.zone_change_id = zone_id;
    if (has_instance) raid.instance_identity.encounter_instance_id = *encounter->trailing;
    raid.current_encounter = ActiveEncounter{encounter->encounter_name, encounter->encounter_id, difficulty,
                                             encounter->group_size, 0};
    // Copied before the session is moved into the state, because the claim and the live start
    // below still need the binding.
    const BindingHandle binding = raid.capture_session;
    *step.state = std::move(raid);
    // No stale lines are passed: the encounter buffer was just reopened for this encounter, so its
    // content would not belong to an older claim. The index is 0 as this is the session's first
    // encounter.
    claim_pull_recording(ctx, step.settings.record_pulls, step.line.text,
                         PullClaim{encounter->encounter_name,
                                   {*binding.client_session_id, encounter->encounter_id, difficulty, 0},
                                   false},
                         binding);

    if (!wanted) {
        // No live session will be requested on this path, so the binding is settled at once.
        binding.mark_resolved();
        return;
    }
    announce_session_start(ctx, name, zone_id, is_dungeon);
    emit_encounter_started(ctx, *encounter);
    ctx.emit_activity(ActivityLogEntry::event(fmt::format("{} started: {}", kind, name)));
    if (!ctx.api) {
        binding.mark_resolved();
        return;
    }
    if (ctx.pieces.session_start_in_flight->exchange(true)) {
        BRX_WARN(kTarget, "Session start already in flight, skipping duplicate API call (ENCOUNTER_START)");
        return;
    }
    ctx.hooks.live->start_raid_session_task(raid_session_start(ctx, binding, name, zone_id, is_dungeon));
}

void raid_line_intake(StateStep& step) {
    const SessionLine& line = step.line;
    if (line.event == "ZONE_CHANGE") {
        if (const auto zone = parse_zone_change_id(line.text)) {
            const auto [zone_id, difficulty] = *zone;
            const session::Raid& raid = raid_of(step);
            // The encounter must be cut before the zone change is handled, because
            // raid_zone_change may end the session and with it the binding that the seal uses. A
            // line with a negative difficulty, or with an id below 1 and a difficulty other than
            // 0, does not count as leaving.
            const bool leaves = difficulty == 0 || (zone_id >= 1 && difficulty >= 1 &&
                                                    (!raid.is_same_instance(zone_id) || difficulty != raid.difficulty_id));
            if (leaves) cut_encounter(step.ctx, raid);
        }
    }
    // Written after the cut and whatever the event is, so the session's log also holds the line
    // that ends it.
    write_buffer_line(*step.ctx.pieces.raid_buffer->lock(), line.text);
}

void raid_line(StateStep& step) {
    const std::string_view event = step.line.event;
    if (event == "ZONE_CHANGE") return raid_zone_change(step);
    if (event == "ENCOUNTER_START") return raid_encounter_start(step);
    if (event == "ENCOUNTER_END") return raid_encounter_end(step);
    // The encounter start and end handlers store their own lines, so only the lines between them
    // are added here, and none is written twice.
    if (raid_of(step).current_encounter) write_buffer_line(*step.ctx.pieces.encounter_buffer->lock(), step.line.text);
}

}  // namespace brindlex::watcher
