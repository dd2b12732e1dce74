// The replay library's page commands: list_recordings,
// recording_storage_summary, set_recording_pinned and load_recording, all on
// the library in `platform::recordings_dir()`. An error reaches the page as
// its sentence and each cause in turn ("recording not found: No such file or
// directory").
#pragma once

#include "state/commands.hpp"

namespace brindlex::replay {

app::CommandResult list_recordings_command(app::CommandContext& ctx);
app::CommandResult recording_storage_summary_command(app::CommandContext& ctx);
app::CommandResult set_recording_pinned_command(app::CommandContext& ctx);
app::CommandResult load_recording_command(app::CommandContext& ctx);

// Puts the handlers above into the command table.
void register_replay_library_commands(app::CommandTable& table);

}  // namespace brindlex::replay
