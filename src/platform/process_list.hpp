// The machine's running processes, read from /proc: for each its names,
// where it can be read its executable path, and its argv[0] whole (with the
// Wine prefix it runs in when argv[0] is a Windows path).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::platform {

struct ProcessInfo {
    int pid = 0;
    // The names a process is known by: /proc/<pid>/comm, the base name of
    // argv[0] (Windows paths under Wine split at '\'), the base name of the
    // executable. Empty entries are left out.
    std::vector<std::string> names;
    // /proc/<pid>/exe; under Wine that is the loader, not the game.
    std::optional<std::filesystem::path> exe;
    // argv[0] as the process was started; a game client under Wine carries
    // its Windows path here ("C:\Program Files (x86)\World of Warcraft\…").
    std::string argv0;
    // For an argv[0] with a drive letter: the Wine prefix of the process,
    // its WINEPREFIX when /proc/<pid>/environ can be read and names an
    // absolute folder, else ~/.wine.
    std::optional<std::filesystem::path> wine_prefix;
};

// The processes of the folder `root`, laid out as /proc is (one folder per
// process id); kernel threads, and processes that ended but are not yet
// reaped, are left out. Tests give a folder of their own, so that what they
// see never depends on what else runs on the machine.
std::vector<ProcessInfo> list_processes(const std::filesystem::path& root = "/proc");

// The same listing, for one who looks again and again (the game monitor): a
// process that has the same start time, short name and executable as at the
// last look keeps its arguments from then, which are not read again.
class ProcessLister {
public:
    std::vector<ProcessInfo> list(const std::filesystem::path& root = "/proc");

private:
    struct Known {
        unsigned long long start_time = 0;
        std::string comm;
        ProcessInfo info;
    };
    std::map<int, Known> known_;
};

// Whether a text is a Windows path with a drive letter ("C:\…", "z:/…").
bool is_windows_drive_path(std::string_view path) noexcept;

// Where a Windows path of a process in the Wine prefix `prefix` lies:
// through the prefix's drive link (dosdevices/"c:") when there is one, else
// "C:" is the prefix's drive_c and "Z:" the root folder. Pieces are split at
// '\' and '/', and the result is lexically normal. None for a text without a
// drive letter, or another drive the prefix does not map.
std::optional<std::filesystem::path> wine_to_unix_path(std::string_view windows_path,
                                                       const std::filesystem::path& prefix);

// The program a process runs, as a path of this machine: for a Wine client
// its argv[0] mapped through its prefix, otherwise its executable.
std::optional<std::filesystem::path> program_path(const ProcessInfo& process);

}  // namespace brindlex::platform
