// Page commands of the whole-file uploads: upload_file, upload_and_wait,
// get_report_status, get_upload_progress, get_all_uploads and cancel_upload.
#pragma once

#include <string>

#include "core/result.hpp"
#include "platform/chosen_paths.hpp"
#include "state/commands.hpp"

namespace brindlex::upload {

// Which local file a page may send to the service: a regular file (not a
// folder, device, pipe or symbolic link) that is a combat log by its name, or
// that the user picked in a file dialog or dropped on a window in this run.
// Nothing of the file is read. A missing path answers "File not found: {}".
Status check_upload_source(const std::string& path, const platform::ChosenPaths& chosen);

app::CommandResult upload_file_command(app::CommandContext& ctx);
app::CommandResult upload_and_wait_command(app::CommandContext& ctx);
app::CommandResult get_report_status_command(app::CommandContext& ctx);
app::CommandResult get_upload_progress_command(app::CommandContext& ctx);
app::CommandResult get_all_uploads_command(app::CommandContext& ctx);
app::CommandResult cancel_upload_command(app::CommandContext& ctx);

// Puts the handlers above into the command table.
void register_upload_commands(app::CommandTable& table);

}  // namespace brindlex::upload
