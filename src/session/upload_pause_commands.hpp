// The overlay's pause and resume of automatic uploads: the saved setting
// `uploadsPaused` and the watcher's `uploads_paused` flag change together
// (the flag only once the setting is saved). Resuming starts the WoW Forever
// upload pass at once; other stored logs wait for the next retry pass.
#pragma once

#include <functional>

#include "state/commands.hpp"

namespace brindlex::session {

app::CommandResult pause_uploads_command(app::CommandContext& ctx);
// `start_forever_pass` runs after a successful resume.
app::CommandResult resume_uploads_command(app::CommandContext& ctx,
                                          const std::function<void(const platform::AppHandle&)>& start_forever_pass);

// `pause_uploads` and `resume_uploads`.
void register_upload_pause_commands(app::CommandTable& table);

}  // namespace brindlex::session
