// The tray icon "main": its creation, the menu handler, the click handler and
// the two tray tasks that sign the user in and out. The menu itself is
// `build_tray_menu` (state/tray_menu.hpp).
//
// Both handlers run on the main thread and only start tasks (Quit excepted);
// the tasks run on the runtime and touch the shell with no lock held.
#pragma once

#include <functional>
#include <string>

#include "api/auth_commands.hpp"
#include "app/shutdown.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace brindlex::app {

// What the tray needs of sign-in: the two operations of the shared sign-in
// steps (`api::sign_in_with_browser`, `api::sign_out`).
using TraySignIn = api::SignInOperations;

// The program's own.
TraySignIn program_sign_in();

struct TrayServices {
    Runtime* runtime = nullptr;  // where the tray's tasks run
    TraySignIn sign_in;
    ShutdownSteps shutdown;
};

// Creates the tray icon "main" with the signed-out menu, the tooltip
// "Brindlex Desktop" and the title "Brindlex", and attaches the two handlers.
Status create_tray_icon(const platform::AppHandle& app, TrayServices services);

// The menu handler, by item id; any other id does nothing.
void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id, const TrayServices& services);

// The click handler: only the left button's release acts. It hides a visible
// overlay (putting it away) and shows and focuses one that is not.
void on_tray_icon_event(platform::Shell& shell, platform::TrayIconEvent event);

// Sign-in from the tray: `api::sign_in_with_browser` (the manager hands the
// token to the uploader and the API client before it is released), then the
// signed-in menu and "auth-state-changed" true. `stop` ends the wait for the
// browser.
void tray_login(const platform::AppHandle& app, const TraySignIn& sign_in, std::stop_token stop = {});

// Sign-out from the tray: `api::sign_out`, which empties both token slots
// also when the sign-out cannot be saved, then the signed-out menu and
// "auth-state-changed" false.
void tray_logout(const platform::AppHandle& app, const TraySignIn& sign_in);

}  // namespace brindlex::app
