#include "watcher/state_machine.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/pull_recording.hpp"
#include "watcher/raid_sessions.hpp"
#include "watcher/session_steps.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

void idle_line(StateStep& step, bool lfr_allowed) {
    step.ctx.pieces.session_start_in_flight->store(false);
    const std::string_view event = step.line.event;
    if (event == "ZONE_CHANGE") {
        idle_zone_change(step);
    } else if (event == "ENCOUNTER_START") {
        idle_encounter_start(step, lfr_allowed);
    } else if (event == "CHALLENGE_MODE_START") {
        // Mythic+ hand-over: a key opening from idle.
    }
}

}  // namespace

void end_key_for_raid_content(const WatchContext& ctx, const SessionLine& line, SessionState& state) {
    const session::MythicPlus key = std::get<session::MythicPlus>(state);
    BRX_INFO(kTarget, "Raid content while tracking {} +{} \u2014 the key is over; ending the M+ session",
             key.dungeon_name, key.key_level);
    if (ctx.api && key.session_id) {
        ctx.hooks->close_live_session(LiveSessionClose{LiveSessionClosing::CompleteAbandonedKey, *ctx.api,
                                                       key.session_id, key.capture_session});
    }
    seal_run_recording(ctx, ctx.pieces.mplus_buffer, line.text);
    // Its open pulls end without events.
    ctx.pieces.pull_tracker->lock()->reset();
    discard_buffer(*ctx.pieces.mplus_buffer->lock());
    ctx.emit_activity(
        app::ActivityLogEntry::info(fmt::format("M+ ended: {} +{} (raid content detected)", key.dungeon_name,
                                                key.key_level)));
    state = session::Idle{};
}

LineOutcome handle_session_line(WatchContext& ctx, const SessionLine& line) {
    // Held-session return: not handled here yet.
    // Mythic+ hand-over: a repeated key start after a relog is recognised here.

    const SessionSettings settings = needs_session_settings(line.event) ? read_session_settings(ctx) : SessionSettings{};
    SessionStateLock state(ctx.pieces.session_state);
    StateStep step{ctx, line, settings, state};

    // Raid content ends a key; an LFR encounter on this very line may then
    // open a session from idle.
    bool lfr_allowed = false;
    if (auto* key = std::get_if<session::MythicPlus>(&*state);
        key && is_raid_content_line(key->raid_content_evidence, line.text)) {
        end_key_for_raid_content(ctx, line, *state);
        lfr_allowed = true;
    }
    if (line.event == "ENCOUNTER_START") {
        bool lfr_carried = false;
        if (end_raid_session_on_new_identity(step, lfr_carried)) lfr_allowed = lfr_allowed || lfr_carried;
    }

    if (is_idle(*state)) {
        idle_line(step, lfr_allowed);
    } else if (std::holds_alternative<session::Raid>(*state)) {
        raid_line_intake(step);
        if (line.event == "CHALLENGE_MODE_START") {
            // Mythic+ hand-over: a dungeon session turning into a key.
        } else {
            raid_line(step);
        }
    } else {
        // Mythic+ hand-over: the key's lines (its buffer, pulls, bosses,
        // a new key and the key's end).
    }
    return LineOutcome::Continue;
}

}  // namespace brindlex::watcher
