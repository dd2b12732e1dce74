// The overlay's session commands and the drain when the game stops.
//
// `end_session` ends the active session now (or completes a held one);
// `start_new_session` ends a raid or dungeon session that the watcher
// continued (after a relog or a resume) and starts a fresh local session in
// the same instance. The drain, spawned by the game-process monitor when the
// game stops, waits 3 s for the watcher to read the last lines, then holds
// the active session for a client restart or ends it, ends every open WoW
// Forever run, and tells the pages "wow-stopped".
#pragma once

#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/commands.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::session {

void register_session_commands(app::CommandTable& table);

// The commands' work on the watcher (what the handlers call).
Status end_session(const Shared<watcher::LogWatcher>& watcher);
Status start_new_session(const Shared<watcher::LogWatcher>& watcher, const std::string& session_key);

// The drain; runs on the calling task (the monitor spawns it). The wait
// is on the watcher's clock.
void drain_and_flush_on_game_exit(const platform::AppHandle& app, const Shared<watcher::LogWatcher>& watcher);

}  // namespace brindlex::session
