// The auto-start of watching: finds the combat log the player is most likely
// writing right now and starts watching it, with no input from the player.
// Sources in order of authority: a WoW Forever client that runs without a log
// yet (the answer is then that it waits), the folder chosen in the settings,
// the installations under the install roots, and installations derived from
// the programs of running game clients.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.hpp"
#include "platform/process_list.hpp"
#include "state/commands.hpp"
#include "watcher/logs/installations.hpp"

namespace brindlex::watcher {

class LogWatcher;

// The game clients of a process table: their programs (distinct, in table
// order), their game names (distinct, in table order), and how many of them
// run a program that cannot be told.
struct RunningClients {
    std::vector<std::filesystem::path> programs;
    std::vector<std::string> names;
    std::size_t without_program = 0;
};
RunningClients running_clients_of(const std::vector<platform::ProcessInfo>& table);

// Among the Retail and WoW Forever entries, the one whose newest log was
// written last; on equal times the later entry wins. Entries without a
// readable newest log are skipped.
std::optional<InstallationLog> newest_retail_or_forever_log(const std::vector<WowInstallation>& candidates);

// The newest combat log of a folder the player chose: the folder itself when
// it is a "Logs" folder, else its "Logs" folder, else the newest log among its
// flavour folders' "Logs" folders (on equal times the earlier one).
std::optional<std::filesystem::path> find_log_in_folder(const std::filesystem::path& folder);

// Page command auto_start_log_watching (no arguments): {"flavor", "logPath"}
// when watching started, {"awaitingForeverLog": true} while a WoW Forever
// client waits for its first log, null when no combat log was found.
app::CommandResult auto_start_log_watching_command(app::CommandContext& ctx);

// Follows the player to another installation when the watched log's
// installation has no running client while another runs (the game has not
// stopped, so nothing else elects again): when every running client's
// program is known, the election above (quiet) chooses among the logs again,
// and a log of a running client's installation, written after the watched
// log's last line, is watched instead; the pages hear its flavour
// ("watcher-flavor"). Called by the game monitor at each look while the game
// runs; takes the watch control, so the caller holds no lock.
void reelect_across_installations(const Shared<LogWatcher>& watcher, const RunningClients& clients);

}  // namespace brindlex::watcher
