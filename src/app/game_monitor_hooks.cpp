/*
 * Forwards the process monitor's reactions to the overlay functions and the session lifecycle. The
 * object has no state of its own; the put-away mark is read afresh from the global on each call.
 */
#include "app/game_monitor_hooks.hpp"

#include "app/overlay.hpp"
#include "session/session_commands.hpp"

namespace brindlex::app {
namespace {

class AppGameMonitorHooks final : public watcher::GameMonitorHooks {
public:
    bool overlay_hidden_by_user() override { return OVERLAY_HIDDEN_BY_USER.load(); }
    // The namespace is required: unqualified, the name would find this method itself.
    void raise_overlay(platform::Shell& shell) override { app::raise_overlay(shell); }
    void reset_tray_attention(platform::Shell& shell) override { app::reset_tray_attention(shell); }

    void drain_and_flush_on_game_exit(platform::AppHandle app, Shared<watcher::LogWatcher> watcher) override {
        session::drain_and_flush_on_game_exit(app, watcher);
    }
};

}  // namespace

std::shared_ptr<watcher::GameMonitorHooks> make_game_monitor_hooks() {
    return std::make_shared<AppGameMonitorHooks>();
}

}  // namespace brindlex::app
