/*
 * Applies the saved settings once to the parts that act on them: capture quality, the watcher's
 * pause flag and the login item. A failed load ends the task before any of the three is touched,
 * while a failed login item is only logged.
 */
#include "app/settings_init.hpp"

#include "app/autostart.hpp"
#include "app/settings_commands.hpp"
#include "core/log.hpp"

namespace brindlex::app {
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

void init_settings_task(const platform::AppHandle& /*app*/, const Shared<SettingsStore>& settings_store,
                        const Shared<watcher::LogWatcher>& watcher) {
    auto store = settings_store->lock();
    if (auto loaded = load_settings(*store); !loaded) {
        BRX_ERROR(kTarget, "Failed to initialize settings: {}", loaded.error().full());
        return;
    }
    BRX_INFO(kTarget, "Settings initialized successfully");

    apply_record_quality(store->settings.record_quality);

    if (store->settings.uploads_paused) {
        BRX_INFO(kTarget, "Restoring paused upload state from settings");
        // This guard lives to the end of the block, so the watcher is released before the login
        // item is applied; the settings lock is kept throughout.
        auto log_watcher = watcher->lock();
        *log_watcher->uploads_paused->lock() = true;
        BRX_INFO("brindlex_lib::log_watcher", "Uploads paused");
    }

    const bool launch_at_startup = store->settings.clone().launch_at_startup;
    if (auto applied = apply_autostart(launch_at_startup); !applied) {
        BRX_ERROR(kTarget, "Failed to apply autostart setting: {}", applied.error().full());
    } else {
        BRX_INFO(kTarget, "Autostart setting applied: {}", launch_at_startup);
    }
}

}  // namespace brindlex::app
