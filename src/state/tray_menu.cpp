/*
 * Turns one flag, signed_in, into a complete tray menu and hands it to the shell. No menu state is
 * kept here, so the caller has to pass the current sign-in state on each call.
 */
#include "state/tray_menu.hpp"

namespace brindlex::app {

platform::TrayMenu build_tray_menu(bool signed_in) {
    using platform::TrayMenuItem;
    platform::TrayMenu menu;
    menu.push_back(TrayMenuItem::item(std::string(tray_item::kShowOverlay), "Show Overlay"));
    // This item has no signed-out counterpart, so the signed-in menu is one entry longer, whereas
    // Logout and Login take the same place below.
    if (signed_in) menu.push_back(TrayMenuItem::item(std::string(tray_item::kUploadLog), "Upload Log..."));
    menu.push_back(TrayMenuItem::item(std::string(tray_item::kSettings), "Settings"));
    menu.push_back(TrayMenuItem::separator());
    menu.push_back(TrayMenuItem::item(std::string(tray_item::kStatus),
                                      signed_in ? "Status: Logged In" : "Status: Not Logged In", false));
    menu.push_back(TrayMenuItem::separator());
    if (signed_in) {
        menu.push_back(TrayMenuItem::item(std::string(tray_item::kLogout), "Logout"));
    } else {
        menu.push_back(TrayMenuItem::item(std::string(tray_item::kLogin), "Login with Brindlex"));
    }
    menu.push_back(TrayMenuItem::separator());
    menu.push_back(TrayMenuItem::item(std::string(tray_item::kCheckUpdates), "Check for Updates"));
    menu.push_back(TrayMenuItem::separator());
    menu.push_back(TrayMenuItem::item(std::string(tray_item::kQuit), "Quit"));
    return menu;
}

bool set_tray_menu_for_sign_in(platform::Shell& shell, bool signed_in) {
    // Checked before building, so without an icon no menu is made and nothing is set on the shell.
    if (!shell.tray_exists(kTrayId)) return false;
    (void)shell.set_tray_menu(kTrayId, build_tray_menu(signed_in));
    return true;
}

}  // namespace brindlex::app
