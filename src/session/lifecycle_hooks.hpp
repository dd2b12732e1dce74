// The session lifecycle as the watcher reaches it: the one implementation of
// `watcher::SessionHooks` that start-up hands to the watcher. Each operation
// calls the lifecycle's own task or step; the operations whose work is not
// built yet fall through to the watcher's stand-in, which logs so once.
#pragma once

#include <memory>

#include "core/runtime.hpp"
#include "watcher/session_hooks.hpp"

namespace brindlex::session {

struct LifecycleEnvironment {
    // Where the lifecycle's tasks run.
    Runtime* runtime = &Runtime::shared();
};

std::shared_ptr<watcher::SessionHooks> make_lifecycle_hooks(LifecycleEnvironment env = {});

}  // namespace brindlex::session
