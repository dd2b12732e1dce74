#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace brindlex::platform {
namespace fs = std::filesystem;
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path home_or_empty() { return env("HOME"); }

}  // namespace

fs::path data_home() {
    const fs::path home = home_or_empty();
    if (home.empty()) return fs::temp_directory_path();
    // The base directory spec: a relative value is invalid and ignored.
    const fs::path xdg = env("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return home / ".local" / "share";
}

fs::path config_home() {
    const fs::path home = home_or_empty();
    if (home.empty()) return fs::temp_directory_path();
    const fs::path xdg = env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return home / ".config";
}

fs::path app_support_dir() { return data_home() / "Brindlex"; }

fs::path app_data_dir() { return data_home() / kAppIdentifier; }

fs::path runtime_dir() {
    const fs::path xdg = env("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return fs::temp_directory_path();
}

}  // namespace brindlex::platform
