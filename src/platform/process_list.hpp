// The machine's running processes, read from /proc: for each its name and,
// where it can be read, its executable path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindlex::platform {

struct ProcessInfo {
    int pid = 0;
    // The names a process is known by: /proc/<pid>/comm, the base name of
    // argv[0] (Windows paths under Wine split at '\'), the base name of the
    // executable. Empty entries are left out.
    std::vector<std::string> names;
    std::optional<std::filesystem::path> exe;
};

std::vector<ProcessInfo> list_processes();

}  // namespace brindlex::platform
