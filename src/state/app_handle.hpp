// The application handle that start-up stores for the whole process, for
// work that may run before the setup step has handed out its own copy.
#pragma once

#include <optional>

#include "platform/shell.hpp"

namespace brindlex::app {

// Start-up stores the handle once the shell exists (a later call replaces it).
void store_startup_app_handle(platform::AppHandle app);

// The given handle when present, else the one stored at start-up, else none.
std::optional<platform::AppHandle> resolve_app_handle(const std::optional<platform::AppHandle>& app);

}  // namespace brindlex::app
