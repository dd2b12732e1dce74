#include "app/game_monitor_hooks.hpp"

#include <atomic>

#include "app/overlay.hpp"
#include "core/log.hpp"

namespace brindlex::app {
namespace {

class AppGameMonitorHooks final : public watcher::GameMonitorHooks {
public:
    bool overlay_hidden_by_user() override { return OVERLAY_HIDDEN_BY_USER.load(); }
    void raise_overlay(platform::Shell& shell) override { app::raise_overlay(shell); }
    void reset_tray_attention(platform::Shell& shell) override { app::reset_tray_attention(shell); }

    // Until the session lifecycle's drain is built, only the pages hear that
    // the game stopped; the session stays as it is.
    void drain_and_flush_on_game_exit(platform::AppHandle app, Shared<watcher::LogWatcher>) override {
        if (!drain_said_.exchange(true)) {
            BRX_WARN("brindlex_lib", "drain_and_flush_on_game_exit is not built yet; nothing was done");
        }
        if (app) (void)app->emit("wow-stopped", Json(nullptr));
    }

private:
    std::atomic<bool> drain_said_{false};
};

}  // namespace

std::shared_ptr<watcher::GameMonitorHooks> make_game_monitor_hooks() {
    return std::make_shared<AppGameMonitorHooks>();
}

}  // namespace brindlex::app
