// Process start-up: logging, the machine identifier, the shared state, the
// shell services, the command table, and the event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "platform/shell.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

inline constexpr const char* kVersion = kAppVersion;

// Process entry: standard streams reopened onto /dev/null when closed,
// SIGPIPE ignored, the main thread named "main"; then `run`. When `run`
// returns, the process ends with status 0 without running static
// destructors (runtime workers may still be busy).
[[noreturn]] void process_main(int argc, char** argv);

// Start-up, in order, ending in the event loop. Returns when the loop ends.
int run(std::vector<std::string> args);

// Hands the API client, the settings store and the game-running flag to the watcher.
void wire_log_watcher(const Shared<watcher::ProcessMonitor>& monitor, const Shared<watcher::LogWatcher>& watcher,
                      const Shared<api::ApiClient>& api, const Shared<SettingsStore>& settings);

// Runs `fn` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it. Fails when the thread cannot be created.
Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> fn);

}  // namespace brindlex::app
