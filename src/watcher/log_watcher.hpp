// The combat-log watcher: its links to the rest of the program and the
// separately locked pieces that its threads and tasks share.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/api_client.hpp"
#include "state/settings.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"

namespace brindlex::watcher {

using PendingUploadDir = Shared<std::optional<std::filesystem::path>>;

class LogWatcher {
public:
    explicit LogWatcher(PendingUploadDir pending_upload_dir)
        : pending_upload_dir(std::move(pending_upload_dir)) {}

    // Links, filled by start-up and the setup step.
    std::optional<platform::AppHandle> app_handle;
    std::optional<Shared<api::ApiClient>> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<Shared<bool>> game_running;

    std::optional<std::filesystem::path> log_path;
    std::chrono::milliseconds poll_interval{2000};
    std::shared_ptr<std::atomic<std::uint64_t>> stop_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    PendingUploadDir pending_upload_dir;
    Shared<bool> uploads_paused = make_shared_ranked<bool>(LockRank::UploadsPaused, false);
    bool is_running = false;
};

}  // namespace brindlex::watcher
