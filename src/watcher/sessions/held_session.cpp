/*
 * Decides from log lines whether the player has returned to the instance of a held session, then
 * either makes that session live again or has it completed. check_held_session_return turns a line
 * into a decision; while the player is unknown it opens a probe, holds lines back and later
 * rewinds the read position so they are read again. resume_live_session carries the decision out
 * and refills the live buffer, tracker and state through restore_held_session_state. Both work on
 * the relog state, whose lock is taken before the session state's.
 */
#include "watcher/sessions/held_session.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
// Whichever of these two limits is reached first ends a probe; the line count still bounds the
// wait when lines have no readable time.
constexpr std::uint32_t kProbeMaxLines = 2000;
constexpr std::int64_t kProbeMaxLogMs = 20'000;
constexpr std::int32_t kKeyDifficulty = 8;

// The instance a held session was parked in, as the evidence reads it.
struct HeldIdentity {
    std::int32_t zone_id = 0;
    std::optional<std::int32_t> zone_change_id;
    std::optional<std::int32_t> encounter_instance_id;
    std::int32_t difficulty_id = 0;
    bool is_key = false;
    std::int32_t key_level = 0;

    // One matching id is enough, and an absent optional id matches nothing.
    bool belongs(std::int32_t zone) const {
        return (zone_change_id && zone == *zone_change_id) || zone == zone_id ||
               (encounter_instance_id && zone == *encounter_instance_id);
    }
};

std::optional<HeldIdentity> held_identity(const HeldSession& held) {
    HeldIdentity id;
    id.zone_id = held.zone_id;
    if (held.kind == HeldSession::kMythicPlus) {
        if (held.zone_id > 0) id.zone_change_id = held.zone_id;
        id.difficulty_id = kKeyDifficulty;
        id.is_key = true;
        // For a key, the held difficulty_id carries the key level while the difficulty itself is
        // fixed: a held value of 12 gives key_level 12 and difficulty_id 8.
        id.key_level = held.difficulty_id;
        return id;
    }
    // A raid held without its instance identity gets no identity, so evidence_of answers None for
    // every line.
    if (held.kind == HeldSession::kRaid && held.instance_identity) {
        id.zone_change_id = held.instance_identity->zone_change_id;
        id.encounter_instance_id = held.instance_identity->encounter_instance_id;
        id.difficulty_id = held.difficulty_id;
        return id;
    }
    return std::nullopt;
}

ReturnDecision of(bool back) { return back ? ReturnDecision::Back : ReturnDecision::NotBack; }

// What one line says about the player's return.
ReturnDecision evidence_of(const HeldSession& held, const SessionLine& line) {
    const std::optional<HeldIdentity> id = held_identity(held);
    if (!id) return ReturnDecision::None;
    if (line.event == "ZONE_CHANGE") {
        const auto zone = parse_zone_change_fields(line.text);
        if (!zone) return ReturnDecision::None;
        // A zone id below 1 counts as being elsewhere, whereas a line that cannot be parsed is no
        // evidence either way.
        if (zone->zone_id < 1) return ReturnDecision::NotBack;
        return of(id->belongs(zone->zone_id) && zone->difficulty_id == id->difficulty_id);
    }
    if (line.event == "ENCOUNTER_START") {
        const auto fields = parse_encounter_event_fields(line.text);
        if (!fields) return ReturnDecision::None;
        if (!fields->trailing || *fields->trailing <= 0) return ReturnDecision::NotBack;
        return of(id->belongs(*fields->trailing) && fields->difficulty_id == id->difficulty_id);
    }
    if (line.event == "CHALLENGE_MODE_START") {
        const auto start = parse_challenge_mode_start(line.text);
        if (!start) return ReturnDecision::None;
        // A key start always speaks against a held raid; for a held key of level 12, the same
        // instance started at level 13 is NotBack too.
        return of(id->is_key && start->instance_id == id->zone_id && start->key_level == id->key_level);
    }
    return ReturnDecision::None;
}

// "\"id\"" for a present id, "None" for an absent one.
std::string optional_id_text(const std::optional<std::string>& id) {
    return id ? fmt::format("\"{}\"", *id) : std::string("None");
}

// The held session with a new binding, as the state it goes back to.
SessionState resumed_state(const SessionState& held, const BindingHandle& binding) {
    SessionState state = held;
    if (auto* key = std::get_if<session::MythicPlus>(&state)) key->capture_session = binding;
    if (auto* raid = std::get_if<session::Raid>(&state)) raid->capture_session = binding;
    return state;
}

}  // namespace

// Puts the held buffer, tracker and session back in place, taking each lock by itself. The session
// state is stored last, so nobody sees the session live before its buffer and tracker are filled.
void restore_held_session_state(HeldSessionContents contents, const Shared<SessionState>& session_state,
                                const Shared<LineBuffer>& mplus_buffer, const Shared<LineBuffer>& raid_buffer,
                                const Shared<PullTracker>& pull_tracker) {
    const bool is_key = std::holds_alternative<session::MythicPlus>(contents.session);
    {
        auto buffer = (is_key ? mplus_buffer : raid_buffer)->lock();
        discard_buffer(*buffer);
        const std::filesystem::path folder = buffer->folder;
        *buffer = std::move(contents.buffer);
        // A held buffer without a folder takes over the live buffer's, which was copied before the
        // assignment replaced it.
        if (buffer->folder.empty()) buffer->folder = folder;
    }
    if (is_key) {
        auto tracker = pull_tracker->lock();
        // The limits belong to the live tracker and outlast the swap, even when the held session
        // brought no tracker and an empty one is used.
        const PullLimits limits = tracker->limits;
        *tracker = contents.tracker ? std::move(*contents.tracker) : PullTracker{};
        tracker->limits = limits;
    }
    *session_state->lock() = std::move(contents.session);
}

// Handle lets the caller process the line as usual, HoldBack keeps it waiting on the probe, and
// EndCall means the read position was moved back.
ReturnStep check_held_session_return(WatchContext& ctx, const SessionLine& line) {
    ReturnDecision decision = ReturnDecision::None;
    std::optional<std::uint64_t> rewind_to;
    {
        auto relog = ctx.pieces.relog_state->lock();
        // A probe's resume position is only meaningful in its own log, so a line from another log
        // drops the probe without a rewind.
        if (relog->return_probe && line.path && relog->return_probe->log_path != *line.path) {
            relog->return_probe.reset();
        }
        if (!relog->return_probe && !relog->held_session) return ReturnStep::Handle;
        const bool idle = is_idle(*ctx.pieces.session_state->lock());
        if (!relog->return_probe) {
            if (!idle) return ReturnStep::Handle;
            const HeldSession& held = *relog->held_session;
            decision = evidence_of(held, line);
            // The instance matches, but another character could have entered it. With the current
            // player unknown, a probe starts at this line; a held session without a player is
            // accepted on the instance alone.
            if (decision == ReturnDecision::Back && held.player_guid) {
                if (!relog->player_guid) {
                    relog->return_probe = ReturnProbe{log_line_utc_ms(line.text, *ctx.clock),
                                                      line.path ? *line.path : std::filesystem::path{}, line.start, 0};
                    return ReturnStep::HoldBack;
                }
                decision = of(*relog->player_guid == *held.player_guid);
            }
        } else {
            ReturnProbe& probe = *relog->return_probe;
            // Copied out before the probe is reset, because every decision below must still rewind
            // to the first line held back.
            rewind_to = probe.resume_position;
            // The session was taken or another became live during the wait: nothing is resumed,
            // yet the held lines are still read again.
            if (!relog->held_session || !idle) {
                relog->return_probe.reset();
                decision = ReturnDecision::None;
            } else if (line.player_guid_revealed && relog->player_guid) {
                decision = of(relog->held_session->player_guid &&
                              *relog->player_guid == *relog->held_session->player_guid);
            } else if (evidence_of(*relog->held_session, line) == ReturnDecision::NotBack) {
                decision = ReturnDecision::NotBack;
            } else {
                const std::optional<std::int64_t> time = log_line_utc_ms(line.text, *ctx.clock);
                const bool in_time = !time || !probe.line_time_ms || *time - *probe.line_time_ms < kProbeMaxLogMs;
                if (probe.lines_waited < kProbeMaxLines && in_time) {
                    ++probe.lines_waited;
                    return ReturnStep::HoldBack;
                }
                decision = ReturnDecision::Back;
            }
            relog->return_probe.reset();
        }
    }
    // The relog state is released: the decision may call into the lifecycle.
    resume_live_session(ctx, decision);
    // Without a probe no line was held back, so the current one is simply handled after the
    // decision.
    if (!rewind_to) return ReturnStep::Handle;
    *ctx.pieces.read_position->lock() = *rewind_to;
    return ReturnStep::EndCall;
}

// Must be called without the relog lock, which it takes itself on the way to resuming.
void resume_live_session(WatchContext& ctx, ReturnDecision decision) {
    if (decision == ReturnDecision::None) return;
    if (decision == ReturnDecision::NotBack) {
        ctx.hooks.held->complete_held_session(ctx.held_session_handles());
        return;
    }
    std::optional<HeldSession> held;
    {
        auto relog = ctx.pieces.relog_state->lock();
        if (!is_idle(*ctx.pieces.session_state->lock())) return;
        // Taking the session out under the same lock as the idle check means that it can be
        // resumed only once.
        held = std::exchange(relog->held_session, std::nullopt);
        if (!held) return;
        relog->resumed_key = ResumedKey{held->kind == HeldSession::kMythicPlus, held->zone_id, held->difficulty_id};
    }
    if ((held->kind != HeldSession::kMythicPlus && held->kind != HeldSession::kRaid) || !held->contents) return;

    const BindingHandle binding;
    HeldSessionContents contents = std::move(*held->contents);
    contents.session = resumed_state(contents.session, binding);
    // Copied before contents is moved away; the files it names are deleted only after the buffer
    // has been restored.
    const std::optional<HeldUpload> held_upload = contents.held_upload;
    restore_held_session_state(std::move(contents), ctx.pieces.session_state, ctx.pieces.mplus_buffer,
                               ctx.pieces.raid_buffer, ctx.pieces.pull_tracker);
    if (held_upload) ctx.hooks.held->delete_held_session_files(*held_upload);
    // With the held files gone, the buffer carries the log again.
    keep_session_log_note(ctx.pieces.session_state->snapshot(), ctx.pieces.mplus_buffer, ctx.pieces.raid_buffer);
    store_session_text(ctx.pieces.session_id_text, *binding.client_session_id);

    // Only the contents were moved out of held, so its zone name and live session id can still be
    // read here.
    BRX_INFO(kTarget, "Player is back in {} - continuing live session {}", held->zone_name,
             optional_id_text(held->live_session_id));
    ctx.emit_activity(app::ActivityLogEntry::success(fmt::format("Continued your {} session", held->zone_name)));
    ctx.emit("session-resumed", Json{{"zoneName", held->zone_name},
                                     {"sessionId", held->live_session_id ? Json(*held->live_session_id) : Json(nullptr)},
                                     {"sessionKey", *binding.client_session_id},
                                     {"canStartNew", held->kind == HeldSession::kRaid}});
}

}  // namespace brindlex::watcher
