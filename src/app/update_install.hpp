// Installing a verified update package: a .tar.gz of the install folder
// (the folder that holds the program file) is unpacked into a private
// staging folder beside the program file, then its entries are renamed over
// their counterparts in the install folder, the program file last. Until
// that last rename the old program stays whole and runnable; the running
// process keeps its old file open and goes on until it is restarted.
//
// The package must hold the program file under its name, as a regular file.
// A folder the user cannot write is refused with an error: there is no
// privilege prompt.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "core/tar.hpp"

namespace brindlex::app {

// The staging folders' names begin so ("<prefix>XXXXXX", mode 0700); one left
// behind by an install that was cut short is removed by the next install.
inline constexpr std::string_view kUpdateStagingPrefix = ".brindlex-update-";

// Fails with a clear text when the install folder of `program` cannot be
// written by this user.
Status check_install_folder_writable(const std::filesystem::path& program);

// Installs `package` over the install folder of `program` (the path of the
// program file).
Status install_update_package(std::string_view package, const std::filesystem::path& program,
                              const TarLimits& limits = {});

}  // namespace brindlex::app
