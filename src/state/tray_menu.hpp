// The tray icon "main" and its menu in the two sign-in states. The menu is
// rebuilt whole and set on the icon whenever the sign-in state changes (the
// tray's own sign-in and sign-out, the sign-in start-up task, the sign-in
// commands), so every layer that changes the sign-in state reaches it here.
#pragma once

#include <string_view>

#include "platform/shell.hpp"

namespace brindlex::app {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Brindlex Desktop";
inline constexpr std::string_view kTrayTitle = "Brindlex";

// Menu item ids, as the menu handler matches them.
namespace tray_item {
inline constexpr std::string_view kShowOverlay = "show_overlay";
inline constexpr std::string_view kUploadLog = "upload_log";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kCheckUpdates = "check_updates";
inline constexpr std::string_view kQuit = "quit";
}  // namespace tray_item

// The menu, top to bottom: "Show Overlay", "Upload Log..." (signed in only),
// "Settings", separator, the disabled status line, separator, "Logout" or
// "Login with Brindlex", separator, "Check for Updates", separator, "Quit".
platform::TrayMenu build_tray_menu(bool signed_in);

// When the tray icon "main" exists, builds the menu of the sign-in state and
// sets it on the icon; a failure to set it is dropped. True when the icon
// exists. Waits for the main thread: call it with no shared-state lock held.
bool set_tray_menu_for_sign_in(platform::Shell& shell, bool signed_in);

}  // namespace brindlex::app
