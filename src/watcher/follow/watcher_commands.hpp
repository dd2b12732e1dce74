// The watcher's page commands: start_watching, stop_watching and
// get_watcher_status.
#pragma once

#include "core/clock.hpp"
#include "state/commands.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::watcher {

// Brings the service clients' access token up to date before a watch
// begins; waits at most 2 s (on `clock`) for a busy sign-in manager.
void prepare_watch_start(app::AppState& state, Clock& clock);

// The steps of every watch start: takes the watch control, brings the token
// up to date, then makes the watcher follow `path`. On success the watcher
// lock is still held, so the caller answers (and announces) under it. The
// caller holds no lock.
Result<Mutex<LogWatcher>::Guard> begin_watching(app::AppState& state, const std::string& path);

// The status object of the overlay's status bar.
Json watcher_status(LogWatcher& watcher);

app::CommandResult start_watching_command(app::CommandContext& ctx);
app::CommandResult stop_watching_command(app::CommandContext& ctx);
app::CommandResult get_watcher_status_command(app::CommandContext& ctx);

void register_watcher_commands(app::CommandTable& table);

}  // namespace brindlex::watcher
