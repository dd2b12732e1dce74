// Page commands around the game folder and combat-log files:
// detect_wow_installations, select_wow_folder, detect_log_files,
// analyze_log_file, copy_to_clipboard, and is_wow_running.
#pragma once

#include "state/commands.hpp"

namespace brindlex::watcher {

// The command handlers.
app::CommandResult detect_wow_installations_command(app::CommandContext& ctx);
app::CommandResult select_wow_folder_command(app::CommandContext& ctx);
app::CommandResult detect_log_files_command(app::CommandContext& ctx);
app::CommandResult analyze_log_file_command(app::CommandContext& ctx);
app::CommandResult copy_to_clipboard_command(app::CommandContext& ctx);
app::CommandResult is_wow_running_command(app::CommandContext& ctx);

// Puts the handlers above into the command table.
void register_log_file_commands(app::CommandTable& table);

}  // namespace brindlex::watcher
