#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;

namespace {

fs::path read_executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // A program file replaced before this process looked is shown so.
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = path.string();
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
}

}  // namespace

const fs::path& current_executable() {
    static const fs::path path = read_executable_path();
    return path;
}

Error exec_current_executable() {
    const fs::path& program = current_executable();
    if (program.empty()) return Error("the program's own file is unknown");
    std::vector<std::string> args;
    if (auto cmdline = read_file("/proc/self/cmdline")) {
        std::string current;
        for (char c : *cmdline) {
            if (c == '\0') {
                args.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(c);
            }
        }
    }
    if (args.empty()) args.push_back(program.filename().string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return Error(std::error_code(errno, std::generic_category()).message());
}

}  // namespace brindlex::platform
