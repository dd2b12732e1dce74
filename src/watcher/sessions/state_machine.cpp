#include "watcher/sessions/state_machine.hpp"

#include "watcher/sessions/held_session.hpp"
#include "watcher/sessions/mplus_keys.hpp"
#include "watcher/sessions/raid_sessions.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::watcher {
namespace {

void idle_line(StateStep& step, bool lfr_allowed) {
    step.ctx.pieces.session_start_in_flight->store(false);
    const std::string_view event = step.line.event;
    if (event == "ZONE_CHANGE") {
        idle_zone_change(step);
    } else if (event == "ENCOUNTER_START") {
        idle_encounter_start(step, lfr_allowed);
    } else if (event == "CHALLENGE_MODE_START") {
        idle_key_start(step);
    }
}

}  // namespace

LineOutcome handle_session_line(WatchContext& ctx, const SessionLine& line) {
    // The return of a session held across a client restart: the line may be
    // held back, or the position rewound.
    switch (check_held_session_return(ctx, line)) {
        case ReturnStep::HoldBack: return LineOutcome::Continue;
        case ReturnStep::EndCall: return LineOutcome::EndCall;
        case ReturnStep::Handle: break;
    }

    // Before the session state is locked: a key start repeated after a relog,
    // and the settings the line's steps decide on.
    const bool repeated_key_start = take_repeated_key_start(ctx, line);
    const SessionSettings settings =
        needs_session_settings(line.event) ? read_session_settings(ctx, line.event) : SessionSettings{};
    SessionStateLock state(ctx.pieces.session_state);
    StateStep step{ctx, line, settings, state};

    // Raid content ends a key; an LFR encounter on this very line may then
    // open a session from idle.
    bool lfr_allowed = false;
    if (auto* key = std::get_if<session::MythicPlus>(&*state);
        key && is_raid_content_line(key->raid_content_evidence, line.text)) {
        end_key_for_raid_content(step);
        lfr_allowed = true;
    }
    if (line.event == "ENCOUNTER_START") {
        bool lfr_carried = false;
        if (end_raid_session_on_new_identity(step, lfr_carried)) lfr_allowed = lfr_allowed || lfr_carried;
    }
    // A key never takes over a raid session: the raid ends first.
    (void)end_raid_session_for_key_start(step);

    if (is_idle(*state)) {
        idle_line(step, lfr_allowed);
    } else if (std::holds_alternative<session::Raid>(*state)) {
        raid_line_intake(step);
        if (line.event == "CHALLENGE_MODE_START" && std::get<session::Raid>(*state).is_dungeon) {
            dungeon_key_start(step);
        } else {
            raid_line(step);
        }
    } else {
        key_line(step, repeated_key_start);
    }
    // The lines that open, rename, count or end sessions keep the note of
    // the session's log in step (other lines change nothing in it).
    if (needs_session_settings(line.event) || line.event == "ZONE_CHANGE") {
        keep_session_log_note(*state, ctx.pieces.mplus_buffer, ctx.pieces.raid_buffer);
    }
    return LineOutcome::Continue;
}

}  // namespace brindlex::watcher
