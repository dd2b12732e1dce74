// The one shared state object, built at start-up before any window exists and
// handed to every command handler. Every member is a separately locked,
// reference-counted piece; no member is ever replaced, only what lies behind
// its lock changes.
//
// The subsystems' types are only declared here: this header sits below every
// subsystem, and each handler includes the full headers of the pieces it
// uses (which lie below it). Start-up (src/app) builds every member.
//
// Lock orders: api (or uploader) before auth_manager (a call under the api
// lock takes auth_manager for its refresh after an HTTP 401; the sign-in
// paths release auth_manager before they touch api or uploader),
// auth_manager before its sign-in record, each object before its own token
// slot; settings_store before watcher before the watcher's uploads_paused;
// watcher before any piece of the LogWatcher. No AppState lock is held while
// waiting for the main thread (see core/lock_rank.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/sync.hpp"
#include "state/settings.hpp"

namespace brindlex::api {
class AuthManager;
class ApiClient;
}  // namespace brindlex::api
namespace brindlex::watcher {
class LogWatcher;
class ProcessMonitor;
}  // namespace brindlex::watcher
namespace brindlex::upload {
class FileUploader;
}
namespace brindlex::session {
class PendingUploadManager;
}

namespace brindlex::app {

// The one pending "open this exact pull" target of the replay window: the
// resolved recording, the moment to open at, the request that stored it and
// when (monotonic time, for its expiry).
struct PendingReplayOpenTarget {
    std::string recording_id;
    std::optional<std::int64_t> fight_time_ms;
    std::uint64_t request_id = 0;
    MonoTime stored_at{};
};

struct AppState {
    Shared<api::AuthManager> auth_manager;
    Shared<api::ApiClient> api;
    Shared<watcher::LogWatcher> watcher;
    Shared<watcher::ProcessMonitor> game_monitor;
    Shared<upload::FileUploader> uploader;
    Shared<SettingsStore> settings_store;
    // Absent until the pending-upload task has made the store.
    Shared<std::optional<std::shared_ptr<session::PendingUploadManager>>> pending_upload_manager =
        make_shared_ranked<std::optional<std::shared_ptr<session::PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
    Mutex<std::optional<PendingReplayOpenTarget>> pending_replay_open{LockRank::PendingReplayOpen, std::in_place};
    std::atomic<std::uint64_t> replay_open_generation{1};
};

}  // namespace brindlex::app
