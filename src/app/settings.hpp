// The user settings record and its file. (Filled in by the settings work.)
#pragma once

#include <filesystem>
#include <optional>

namespace brindlex::app {

struct AppSettings {};

struct SettingsStore {
    AppSettings settings;
    std::optional<std::filesystem::path> path;
    bool loaded = false;
};

}  // namespace brindlex::app
