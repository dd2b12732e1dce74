// Builds the shared state at start-up.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::app {

// Builds every member in start-up order (sign-in manager, service client with
// its HTTP clients, watcher around the pending-upload folder slot, process
// monitor, uploader with its client, settings store with the defaults), each
// with its lock rank. Fails when an HTTP client cannot be built.
Result<std::shared_ptr<AppState>> build_app_state(const std::string& device_id,
                                                  const watcher::PendingUploadDir& pending_upload_dir);

}  // namespace brindlex::app
