/*
 * Finds the running program's path once, judges from the folders around it how it was installed,
 * and can replace the process with that file. The path and the installation are cached on first
 * use, so later changes on disk do not alter them. The restart relies on the cached path and takes
 * its arguments from /proc.
 */
#include "platform/executable.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "platform/paths.hpp"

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
    // "/opt/app (deleted)" becomes "/opt/app", the path where a replacement would lie.
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
}

}  // namespace

const fs::path& current_executable() {
    static const fs::path path = read_executable_path();
    return path;
}

Installation installation_of(const fs::path& program) {
    std::error_code ec;
    const fs::path dir = program.parent_path();
    // For "/usr/lib/brindlex/x" the prefix is "/usr", and the menu entry is looked for under
    // "/usr/share/applications".
    if (dir.filename() == "brindlex" && dir.parent_path().filename() == "lib") {
        const fs::path entry = dir.parent_path().parent_path() / "share" / "applications" /
                               (std::string(kAppIdentifier) + ".desktop");
        if (fs::is_regular_file(entry, ec)) return Installation::Package;
    }
    // symlink_status does not follow links, so a symlinked record does not count. An empty folder
    // would make the lookup relative to the working directory.
    if (!dir.empty() && fs::is_regular_file(fs::symlink_status(dir / kInstallRecordName, ec))) {
        return Installation::UpdatePackage;
    }
    return Installation::NotInstalled;
}

namespace {
// -1: none; else the Installation tests set.
std::atomic<int> g_installation_for_tests{-1};
}  // namespace

Installation this_installation() {
    // Read before the cached value on every call, so tests can set and clear it at any time.
    if (const int set = g_installation_for_tests.load(); set >= 0) return static_cast<Installation>(set);
    static const Installation installation =
        current_executable().empty() ? Installation::NotInstalled : installation_of(current_executable());
    return installation;
}

void set_installation_for_tests(std::optional<Installation> installation) {
    g_installation_for_tests.store(installation ? static_cast<int>(*installation) : -1);
}

Error exec_current_executable() {
    const fs::path& program = current_executable();
    if (program.empty()) return Error("the program's own file is unknown");
    std::vector<std::string> args;
    if (auto cmdline = read_file("/proc/self/cmdline")) {
        std::string current;
        for (char c : *cmdline) {
            // Each argument ends in a null byte: "a\0\0b\0" gives "a", an empty argument and "b".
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
    // Pointers are taken only once args is complete, since growing it could move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed, with errno still holding its reason.
    return Error(std::error_code(errno, std::generic_category()).message());
}

}  // namespace brindlex::platform
