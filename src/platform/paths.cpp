#include "platform/paths.hpp"

#include "core/xdg.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;

fs::path data_home() { return xdg_data_home(); }

fs::path config_home() { return xdg_config_home(); }

fs::path app_support_dir() { return data_home() / "Brindlex"; }

fs::path app_data_dir() { return data_home() / kAppIdentifier; }

fs::path runtime_dir() { return xdg_runtime_dir(); }

}  // namespace brindlex::platform
