// Whether the game runs: a snapshot of the process list, the running flag and
// whether a monitor loop has been started.
#pragma once

#include <vector>

#include "core/sync.hpp"
#include "platform/process_list.hpp"

namespace brindlex::watcher {

class ProcessMonitor {
public:
    ProcessMonitor()
        : system(make_shared_locked<std::vector<platform::ProcessInfo>>()),
          running(make_shared_locked<bool>(false)),
          monitoring(make_shared_locked<bool>(false)) {}

    Shared<std::vector<platform::ProcessInfo>> system;
    Shared<bool> running;
    Shared<bool> monitoring;
};

}  // namespace brindlex::watcher
