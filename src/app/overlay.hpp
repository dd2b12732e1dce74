// What the native side does with the overlay for the user and for the
// overlay page: putting it away (hide, minimise, close into the tray),
// showing it without taking focus, the live opacity preview, and bringing it
// forward when a second launch hands over.
#pragma once

#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/commands.hpp"
#include "state/overlay_attention.hpp"
#include "state/settings.hpp"

namespace brindlex::app {

// hide_overlay_by_user, minimize_overlay, show_overlay_passive, update_overlay_opacity.
void register_overlay_commands(CommandTable& table);

// The overlay window's event handler (main thread). A close request while
// `closeToTray` is on keeps the window, puts it away and hides it; with the
// setting off the close goes ahead. Every other event is ignored.
void on_overlay_window_event(platform::Shell& shell, const Shared<SettingsStore>& settings_store,
                             platform::WindowEvent& event);

// A later launch was handed over to this instance (posted to the main thread
// by the launch inbox, app/second_launch): clears the put-away flag and
// restores the tooltip, then unminimises, shows and focuses the overlay.
void on_second_instance(platform::Shell& shell);

}  // namespace brindlex::app
