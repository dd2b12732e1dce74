#include "platform/process_list.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/xdg.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace brindlex::platform {
namespace fs = std::filesystem;
namespace {

// A small file of one process's /proc folder (`dir_fd`), read up to the
// first `stop` byte (kept) or its end; none when the process ended meanwhile
// or the file cannot be read (ESRCH, EACCES: never an exception). Opened
// relative to the folder, so each file costs no path walk through /proc.
std::optional<std::string> read_proc_file(int dir_fd, const char* name, std::optional<char> stop = std::nullopt) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (stop && std::memchr(buf, *stop, static_cast<std::size_t>(n)) != nullptr) break;
    }
    return out;
}

// The last piece of a path written with "/" or, under Wine, "\".
std::string base_name(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

void add_name(std::vector<std::string>& names, std::string name) {
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(std::move(name));
}

// The process's own WINEPREFIX when its environment can be read and it is
// an absolute folder, else the default prefix ~/.wine.
std::optional<fs::path> wine_prefix_of(int dir_fd) {
    if (auto environ_text = read_proc_file(dir_fd, "environ")) {
        constexpr std::string_view kKey = "WINEPREFIX=";
        std::string_view rest = *environ_text;
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const std::string_view entry = rest.substr(0, end);
            if (entry.starts_with(kKey)) {
                const fs::path prefix{std::string(entry.substr(kKey.size()))};
                if (prefix.is_absolute()) return prefix.lexically_normal();
                break;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    const std::string home_prefix = expand_home("~/.wine");
    if (home_prefix.starts_with("~")) return std::nullopt;
    return fs::path(home_prefix);
}

// What /proc/<pid>/stat says of a process: its short name, and whether it is
// worth a closer look: not a kernel thread (no program, no arguments), and
// not ended (a zombie waiting to be reaped keeps its short name, so it would
// still look like the program it ran).
struct StatLine {
    std::string comm;
    bool live_program = false;
    unsigned long long start_time = 0;  // since boot, in clock ticks: a process id's reuse changes it
};

std::optional<StatLine> read_stat(int dir_fd) {
    const auto text = read_proc_file(dir_fd, "stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": the name
    // may hold any byte, ")" and spaces included.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine line;
    line.comm = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    std::string state;
    std::string skipped;
    unsigned long flags = 0;
    rest >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
    for (int field = 10; field < 22 && rest; ++field) rest >> skipped;  // minflt .. nice, threads, itrealvalue
    rest >> line.start_time;
    if (!rest || state.empty()) return std::nullopt;
    constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
    line.live_program = state != "Z" && state != "X" && (flags & kKernelThread) == 0;
    return line;
}

bool is_pid(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::vector<ProcessInfo> ProcessLister::list(const fs::path& root) {
    std::vector<ProcessInfo> out;
    std::map<int, Known> seen;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string pid_text = it->path().filename().native();
        if (!is_pid(pid_text)) continue;
        int pid = 0;
        try {
            pid = std::stoi(pid_text);
        } catch (const std::exception&) {
            continue;
        }
        const UniqueFd dir(::open(it->path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;
        auto stat = read_stat(dir.get());
        if (!stat || !stat->live_program) continue;

        std::optional<fs::path> exe;
        char link[PATH_MAX];
        if (const ssize_t n = ::readlinkat(dir.get(), "exe", link, sizeof link); n > 0) {
            std::string text(link, static_cast<std::size_t>(n));
            constexpr std::string_view kDeleted = " (deleted)";
            if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
            exe = fs::path(std::move(text));
        }
        // The same process as at the last look, running the same program
        // under the same name: its arguments (the costly read) are known.
        if (auto known = known_.find(pid); known != known_.end() && known->second.start_time == stat->start_time &&
                                           known->second.comm == stat->comm && known->second.info.exe == exe) {
            out.push_back(known->second.info);
            seen.emplace(pid, std::move(known->second));
            continue;
        }

        ProcessInfo info;
        info.pid = pid;
        add_name(info.names, stat->comm);
        if (auto cmdline = read_proc_file(dir.get(), "cmdline", '\0')) {
            info.argv0 = cmdline->c_str();  // up to the first NUL
            add_name(info.names, base_name(info.argv0));
            if (is_windows_drive_path(info.argv0)) info.wine_prefix = wine_prefix_of(dir.get());
        }
        if (exe) {
            add_name(info.names, exe->filename().native());
            info.exe = std::move(exe);
        }
        // A process that ended while we looked has no names left: leave it out.
        if (info.names.empty()) continue;
        out.push_back(info);
        seen.emplace(pid, Known{stat->start_time, std::move(stat->comm), std::move(info)});
    }
    known_ = std::move(seen);
    return out;
}

std::vector<ProcessInfo> list_processes(const fs::path& root) { return ProcessLister().list(root); }

bool is_windows_drive_path(std::string_view path) noexcept {
    if (path.size() < 3) return false;
    const char drive = ascii_lower(path[0]);
    return drive >= 'a' && drive <= 'z' && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::optional<fs::path> wine_to_unix_path(std::string_view windows_path, const fs::path& prefix) {
    if (!is_windows_drive_path(windows_path)) return std::nullopt;
    const char drive = ascii_lower(windows_path[0]);
    fs::path out;
    const fs::path devices = prefix / "dosdevices";
    std::error_code ec;
    if (fs::path link = fs::read_symlink(devices / std::string{drive, ':'}, ec); !ec && !link.empty()) {
        out = link.is_absolute() ? link : devices / link;
    } else if (drive == 'c') {
        out = prefix / "drive_c";
    } else if (drive == 'z') {
        out = "/";
    } else {
        return std::nullopt;
    }
    std::string_view rest = windows_path.substr(3);
    while (!rest.empty()) {
        const auto cut = rest.find_first_of("\\/");
        const std::string_view piece = rest.substr(0, cut);
        if (!piece.empty()) out /= std::string(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out.lexically_normal();
}

std::optional<fs::path> program_path(const ProcessInfo& process) {
    if (process.wine_prefix) {
        if (auto mapped = wine_to_unix_path(process.argv0, *process.wine_prefix)) return mapped;
    }
    return process.exe;
}

}  // namespace brindlex::platform
