#include "platform/process_list.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/xdg.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;
namespace {

// A small /proc file read whole; empty when the process ended meanwhile or
// the file cannot be read (ESRCH, EACCES: never an exception).
std::optional<std::string> read_proc_file(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::move(text).value();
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
std::optional<fs::path> wine_prefix_of(const fs::path& proc_dir) {
    if (auto environ_text = read_proc_file(proc_dir / "environ")) {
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

bool is_pid(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string pid_text = it->path().filename().native();
        if (!is_pid(pid_text)) continue;
        const fs::path dir = it->path();
        ProcessInfo info;
        try {
            info.pid = std::stoi(pid_text);
        } catch (const std::exception&) {
            continue;
        }

        if (auto comm = read_proc_file(dir / "comm")) {
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            add_name(info.names, std::move(*comm));
        }
        if (auto cmdline = read_proc_file(dir / "cmdline")) {
            info.argv0 = cmdline->c_str();  // up to the first NUL
            add_name(info.names, base_name(info.argv0));
            if (is_windows_drive_path(info.argv0)) info.wine_prefix = wine_prefix_of(dir);
        }
        std::error_code link_ec;
        fs::path exe = fs::read_symlink(dir / "exe", link_ec);
        if (!link_ec && !exe.empty()) {
            std::string text = exe.native();
            constexpr std::string_view kDeleted = " (deleted)";
            if (text.ends_with(kDeleted)) {
                text.resize(text.size() - kDeleted.size());
                exe = text;
            }
            add_name(info.names, exe.filename().native());
            info.exe = std::move(exe);
        }
        // A process that ended while we looked has no names left: leave it out.
        if (info.names.empty()) continue;
        out.push_back(std::move(info));
    }
    return out;
}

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
