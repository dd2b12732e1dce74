/*
 * Keeps one process-wide handle behind a lock and hands out copies of it as the fallback for
 * callers without their own.
 */
#include "state/app_handle.hpp"

#include "core/sync.hpp"

namespace brindlex::app {
namespace {

Mutex<platform::AppHandle>& startup_handle() {
    static auto* slot = new Mutex<platform::AppHandle>();  // used until the process ends
    return *slot;
}

}  // namespace

void store_startup_app_handle(platform::AppHandle app) { *startup_handle().lock() = std::move(app); }

std::optional<platform::AppHandle> resolve_app_handle(const std::optional<platform::AppHandle>& app) {
    // An optional that holds a null handle counts as absent too.
    if (app && *app) return app;
    platform::AppHandle stored = startup_handle().snapshot();
    if (stored) return stored;
    return std::nullopt;
}

}  // namespace brindlex::app
