// The user's folders from the environment: the home folder and the XDG base
// folders. With HOME unset or empty, the user's private folder in the
// temporary folder (private_temp_dir) stands in for the data and config
// homes, and with XDG_RUNTIME_DIR unset for the runtime folder; a relative
// XDG_* value is invalid and ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

std::filesystem::path xdg_data_home();
// The folder xdg_data_home() answers, without making or checking anything:
// with HOME unset or empty, the name private_temp_dir() tries first.
std::filesystem::path xdg_data_home_name();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_cache_home();
std::filesystem::path xdg_runtime_dir();

// $HOME when set and not empty, else the home folder of the user database.
std::optional<std::string> home_dir();

// "~/rest" with the home folder in place of "~"; anything else, or no home
// folder in UTF-8, unchanged.
std::string expand_home(std::string_view text);

// This user's own folder in the temporary folder, "<tmp>/brindlex-<uid>":
// created with mode 0700, and used only while it is a real folder of this
// user closed to others. When another user holds that name, a fresh private
// folder of this process ("<tmp>/brindlex-<uid>-XXXXXX") takes its place,
// with a warning. Files of this user that cannot go below HOME go here, never
// straight into the shared temporary folder.
std::filesystem::path private_temp_dir();

}  // namespace brindlex
