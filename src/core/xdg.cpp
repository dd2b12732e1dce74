/*
 * Finds the user's home, data, cache, config and runtime folders, reading the environment afresh
 * at each call. The data, cache and config homes share one rule: with HOME set, an absolute XDG
 * value wins over a folder below HOME; without it, a private temporary folder stands in. That
 * folder is first tried under a name built from the user id, then under a random name that is
 * kept, behind a mutex, for the rest of the process.
 */
#include "core/xdg.hpp"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace brindlex {
namespace fs = std::filesystem;
namespace {

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return v ? fs::path(v) : fs::path();
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

// "<tmp>/brindlex-<uid>", nothing made.
fs::path private_temp_dir_name() { return temp_folder() / ("brindlex-" + std::to_string(::geteuid())); }

fs::path home_based(const char* variable, const fs::path& fallback_below_home, fs::path (*without_home)()) {
    const fs::path home = env_path("HOME");
    if (home.empty()) return without_home();
    const fs::path xdg = env_path(variable);
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return home / fallback_below_home;
}

// The stand-in when "<tmp>/brindlex-<uid>" is taken: one fresh folder per
// process, made by mkdtemp (mode 0700, ours by construction).
fs::path process_private_dir(const fs::path& refused, const std::string& why) {
    // Later callers get the folder already made. A failure is not remembered, so the next call
    // tries again.
    static std::mutex mutex;
    static fs::path made;
    std::lock_guard<std::mutex> l(mutex);
    if (!made.empty()) return made;
    std::string templ = refused.string() + "-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) {
        made = templ;
        BRX_WARN("brindlex_lib", "{}; using {} for this run", why, made.string());
        return made;
    }
    // Saved first, because logging may change errno.
    const int err = errno;
    // No private folder can be had: a path below /dev/null, where no folder
    // can ever be made, so that writing fails instead of landing in a
    // folder another user controls.
    BRX_ERROR("brindlex_lib", "{}, and no private folder could be made: {}", why, std::strerror(err));
    return fs::path("/dev/null") / refused.filename();
}

}  // namespace

fs::path xdg_data_home() { return home_based("XDG_DATA_HOME", fs::path(".local") / "share", private_temp_dir); }

fs::path xdg_data_home_name() {
    return home_based("XDG_DATA_HOME", fs::path(".local") / "share", private_temp_dir_name);
}

fs::path xdg_cache_home() { return home_based("XDG_CACHE_HOME", ".cache", private_temp_dir); }

fs::path xdg_config_home() { return home_based("XDG_CONFIG_HOME", ".config", private_temp_dir); }

fs::path xdg_runtime_dir() {
    const fs::path xdg = env_path("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return private_temp_dir();
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The strings in `entry` point into this buffer, so pw_dir is copied out before it goes.
    // sysconf answers -1 when it has no figure.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::string expand_home(std::string_view text) {
    if (!text.starts_with("~/")) return std::string(text);
    const auto home = home_dir();
    if (!home || !is_valid_utf8(*home)) return std::string(text);
    // Keeps the slash: "~/a" with home "/home/u" gives "/home/u/a".
    return *home + std::string(text.substr(1));
}

fs::path private_temp_dir() {
    const fs::path dir = private_temp_dir_name();
    auto made = ensure_private_dir(dir);
    if (made) return dir;
    return process_private_dir(dir, made.error().message());
}

}  // namespace brindlex
