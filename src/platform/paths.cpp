/*
 * Derives the program's folders by appending fixed names to the XDG base folders. private_temp_dir
 * goes further: each call creates its folder or checks the existing one, and reports failure
 * through its Result.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/xdg.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;

fs::path data_home() { return xdg_data_home(); }

fs::path config_home() { return xdg_config_home(); }

fs::path app_support_dir() { return data_home() / "Brindlex"; }

fs::path recordings_dir() { return app_support_dir() / "recordings"; }

fs::path capture_videos_dir() { return app_support_dir() / "videos"; }

fs::path app_data_dir() { return data_home() / kAppIdentifier; }

fs::path app_cache_dir() { return xdg_cache_home() / kAppIdentifier; }

fs::path runtime_dir() { return xdg_runtime_dir(); }

Result<fs::path> private_temp_dir() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // The lookup fails when, for instance, TMPDIR names no existing folder.
    if (ec) tmp = "/tmp";
    const uid_t uid = ::geteuid();
    const fs::path dir = tmp / ("brindlex-" + std::to_string(uid));
    const auto errno_text = [](int err) { return std::error_code(err, std::generic_category()).message(); };

    // EEXIST only says that the name is taken, by anything at all; the checks below decide whether
    // it is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failf("Cannot create the private temporary folder {}: {}", dir.string(), errno_text(errno));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the folder test even when it points
    // to a folder.
    if (::lstat(dir.c_str(), &st) != 0) {
        return failf("Cannot inspect the private temporary folder {}: {}", dir.string(), errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return failf("The private temporary folder {} is not a folder", dir.string());
    if (st.st_uid != uid) return failf("The private temporary folder {} belongs to another user", dir.string());
    // Mode 0755 leaves 055 under the mask and is narrowed; 0700 leaves 0. chmod follows links, so
    // it must come after the type and owner checks.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return failf("Cannot restrict the private temporary folder {}: {}", dir.string(), errno_text(errno));
    }
    return dir;
}

}  // namespace brindlex::platform
