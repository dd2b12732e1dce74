#include "core/xdg.hpp"

#include <cstdlib>
#include <string>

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

fs::path home_based(const char* variable, const fs::path& fallback_below_home) {
    const fs::path home = env_path("HOME");
    if (home.empty()) return temp_folder();
    const fs::path xdg = env_path(variable);
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return home / fallback_below_home;
}

}  // namespace

fs::path xdg_data_home() { return home_based("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path xdg_config_home() { return home_based("XDG_CONFIG_HOME", ".config"); }

fs::path xdg_runtime_dir() {
    const fs::path xdg = env_path("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return temp_folder();
}

}  // namespace brindlex
