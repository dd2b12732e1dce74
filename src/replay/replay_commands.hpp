// The replay library's page commands, all on the library in
// `platform::recordings_dir()`: list_recordings, recording_storage_summary,
// set_recording_pinned and load_recording; the removals
// (delete_local_recording, preview_recording_cleanup, cleanup_recordings:
// recording_removal.hpp, recording_cleanup.hpp); and the replay window's
// commands that need nothing above the library (the exact open:
// replay_open.hpp; load_recording_coaching_history: coaching_history.hpp).
// An error reaches the page as its sentence and each cause in turn
// ("recording not found: No such file or directory").
#pragma once

#include "core/clock.hpp"
#include "replay/focus_protection.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

app::CommandResult list_recordings_command(app::CommandContext& ctx);
app::CommandResult recording_storage_summary_command(app::CommandContext& ctx);
app::CommandResult set_recording_pinned_command(app::CommandContext& ctx);
app::CommandResult load_recording_command(app::CommandContext& ctx);

// Puts the four library handlers above into the command table.
void register_replay_library_commands(app::CommandTable& table);

// The three removals, which keep what Tonight's focus stands on (`focus`).
void register_library_upkeep_commands(app::CommandTable& table, CoachFocusLink focus);

// The exact open (its retries and the target's age on `clock`) and the
// coaching history.
void register_replay_window_commands(app::CommandTable& table, Clock& clock = system_clock());

}  // namespace brindlex::replay
