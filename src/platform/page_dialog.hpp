// The options a page passes to dialog.open, read into the shell's dialog
// options. A starting path that begins with "~/" starts in the home folder.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace brindlex::platform {

// The dialog options and whether a folder (not files) is to be chosen.
Result<std::pair<DialogOptions, bool>> page_dialog_options(const Json& options);

}  // namespace brindlex::platform
