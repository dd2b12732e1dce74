#include "platform/process_list.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/fs.hpp"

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
            const std::string_view argv0(cmdline->c_str());  // up to the first NUL
            add_name(info.names, base_name(argv0));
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

}  // namespace brindlex::platform
