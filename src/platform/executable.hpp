// The running program's own file, and starting it afresh.
//
// The path is read from /proc/self/exe on the first call and kept: once an
// update has renamed a new program file over the old one, /proc/self/exe
// names the old, deleted file, while the kept path names the new one.
// Start-up calls current_executable() early so the path is known before any
// update runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::platform {

// The program's path; empty when /proc/self/exe cannot be read.
const std::filesystem::path& current_executable();

// The install record that an update package carries beside its program
// (app/update_install reads and writes it).
inline constexpr std::string_view kInstallRecordName = ".brindlex-install.json";

// Where the program file lies. Only an installed program joins the user's
// desktop (login item, menu entry, icons): a program started from its build
// folder leaves no trace there.
enum class Installation {
    // "<prefix>/lib/brindlex/" with the package's menu entry
    // "<prefix>/share/applications/com.brindlex.desktop.desktop" (the Debian
    // package in /usr, or `cmake --install` of a build to any prefix).
    Package,
    // A folder holding the install record as a regular file: an update
    // package unpacked by the player.
    UpdatePackage,
    // Anywhere else: a build folder, a copy of the program.
    NotInstalled,
};

// The installation of the program file `program` (a resolved path).
Installation installation_of(const std::filesystem::path& program);

// That of current_executable(), looked at once (NotInstalled when the path is
// unknown).
Installation this_installation();
inline bool runs_installed() { return this_installation() != Installation::NotInstalled; }

// Tests: this_installation() answers `installation` from now on (nullopt:
// the program's own again).
void set_installation_for_tests(std::optional<Installation> installation);

// Replaces this process with the program file at current_executable(),
// started with this process's arguments. Returns only when that fails.
Error exec_current_executable();

}  // namespace brindlex::platform
