// The one shared state object, built at start-up before any window exists and
// handed to every command handler. Every member is a separately locked,
// reference-counted piece; no member is ever replaced, only what lies behind
// its lock changes.
//
// Lock orders: auth_manager before uploader or api, each before its own token
// slot; settings_store before watcher before the watcher's uploads_paused;
// watcher before any piece of the LogWatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "app/settings.hpp"
#include "core/sync.hpp"
#include "replay/replay_window.hpp"
#include "session/pending_uploads.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/log_watcher.hpp"
#include "watcher/process_monitor.hpp"

namespace brindlex::app {

struct AppState {
    Shared<api::AuthManager> auth_manager;
    Shared<api::ApiClient> api;
    Shared<watcher::LogWatcher> watcher;
    Shared<watcher::ProcessMonitor> game_monitor;
    Shared<upload::FileUploader> uploader;
    Shared<SettingsStore> settings_store;
    Shared<std::optional<std::shared_ptr<session::PendingUploadManager>>> pending_upload_manager =
        make_shared_locked<std::optional<std::shared_ptr<session::PendingUploadManager>>>();
    Mutex<std::optional<replay::PendingReplayOpenTarget>> pending_replay_open;
    std::atomic<std::uint64_t> replay_open_generation{1};
};

// Builds every member in start-up order (sign-in manager, service client with
// its HTTP clients, watcher around the pending-upload folder slot, process
// monitor, uploader with its client, settings store with the defaults). Fails
// when an HTTP client cannot be built.
Result<std::shared_ptr<AppState>> build_app_state(const std::string& device_id,
                                                  const watcher::PendingUploadDir& pending_upload_dir);

}  // namespace brindlex::app
