// The running program's own file, and starting it afresh.
//
// The path is read from /proc/self/exe on the first call and kept: once an
// update has renamed a new program file over the old one, /proc/self/exe
// names the old, deleted file, while the kept path names the new one.
// Start-up calls current_executable() early so the path is known before any
// update runs.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace brindlex::platform {

const std::filesystem::path& current_executable();

// Replaces this process with the program file at current_executable(),
// started with this process's arguments. Returns only when that fails.
Error exec_current_executable();

}  // namespace brindlex::platform
