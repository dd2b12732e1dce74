// The program's icon as a file of this user's icon folder, for what the
// desktop shows outside the program's own windows: notifications and the
// autostart entry.
//
//   $XDG_DATA_HOME/icons/hicolor/256x256/apps/com.brindlex.desktop.png
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::platform {

std::filesystem::path app_icon_file();

// Writes `png` (the 256 px logo) to app_icon_file() unless the file already
// holds exactly that; the file's path. A program that is not installed
// (platform/executable) writes nothing and fails: its notices go without
// an icon.
Result<std::filesystem::path> install_app_icon(std::string_view png);

}  // namespace brindlex::platform
