// The raid and dungeon half of the session state machine: ZONE_CHANGE lines
// open, rename, restart and end raid and dungeon sessions; an ENCOUNTER_START
// while idle opens a session by itself; the encounters of a session are
// followed, sealed, reported and handed to the encounter upload; the live
// session of a raid or dungeon starts at its first accepted encounter.
#pragma once

#include <string_view>

#include "watcher/sessions/session_steps.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// A tracked ENCOUNTER_START of another difficulty or instance than the raid
// session's ends that session. Answers whether it did; `lfr_carried` tells
// whether an LFR session gave way to an LFR encounter (which then opens the
// next session without the LFR zone check).
bool end_raid_session_on_new_identity(StateStep& step, bool& lfr_carried);

// A CHALLENGE_MODE_START that reads while a raid (not a dungeon) session is
// open: the raid session ends as any other does (stored and uploaded), so
// that the key opens from idle. Answers whether it ended.
bool end_raid_session_for_key_start(StateStep& step);

// Idle: a ZONE_CHANGE into a tracked instance opens a session.
void idle_zone_change(StateStep& step);

// Idle: a tracked ENCOUNTER_START opens a session; `lfr_allowed` lets an LFR
// encounter in without the LFR zone memory.
void idle_encounter_start(StateStep& step, bool lfr_allowed);

// Raid: the ZONE_CHANGE pre-check and the line's write into the session's
// buffer, which come before every branch.
void raid_line_intake(StateStep& step);

// Raid: the branches of a line after its intake (zone changes, encounters,
// the encounter's own lines). CHALLENGE_MODE_START is not handled here.
void raid_line(StateStep& step);

}  // namespace brindlex::watcher
