/*
 * Logs that the capture task started and returns at once, leaving its arguments unnamed because
 * nothing reads them; stopping the helper does nothing.
 */
#include "app/placeholders.hpp"

#include "core/log.hpp"

namespace brindlex::app::placeholder {
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

void log_task_started(std::string_view name) { BRX_INFO(kTarget, "Background task {} started", name); }

void coaching_capture_task(const Shared<SettingsStore>&, const Shared<watcher::ProcessMonitor>&,
                           const Shared<watcher::LogWatcher>&) {
    log_task_started("coaching_capture_task");
}

void stop_capture_helper() {}

}  // namespace brindlex::app::placeholder
