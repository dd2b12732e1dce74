// The XDG base folders from the environment. With HOME unset or empty the
// temporary folder stands in for the data and config homes; a relative
// XDG_* value is invalid and ignored.
#pragma once

#include <filesystem>

namespace brindlex {

std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_runtime_dir();

}  // namespace brindlex
