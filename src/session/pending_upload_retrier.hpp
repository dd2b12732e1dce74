// The background task that owns the pending-upload store at run time. At its
// start it tells the watcher where the store lives (from then on ended
// sessions are stored durably before any upload is tried), throws away
// entries that are too old or whose file is gone, takes in the sessions held
// by a previous run, and publishes the store's manager in AppState. Its
// retry passes follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "session/pending_uploads.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::session {

using PendingUploadManagerSlot = Shared<std::optional<std::shared_ptr<PendingUploadManager>>>;

// Entries older than this are dropped at start.
inline constexpr std::int64_t kPendingUploadMaxAgeMs = 604'800'000;  // 7 days

// Under the manifest lock: keeps the entries created at or after `now_ms`
// minus 7 days whose stored file exists; deletes the files of the others
// (those that still have one) and rewrites the manifest (always).
void cleanup_expired_uploads(const std::filesystem::path& manifest_path, std::int64_t now_ms);

// Under the manifest lock: turns each held record ("held/{id}.json" with its
// "held/{id}.gz") into an ordinary entry whose file is "{id}.gz" in the store.
void recover_held_uploads(const PendingUploadManager& manager);

// The start of the task: makes the store in `app_data_folder`, fills the
// watcher's `pending_upload_folder` slot, runs the clean-up and the held
// recovery, and publishes the manager. Nothing when the store cannot be made
// (logged; the task then ends).
std::optional<PendingUploadManager> start_pending_upload_store(const std::filesystem::path& app_data_folder,
                                                              const watcher::PendingUploadDir& pending_upload_folder,
                                                              const PendingUploadManagerSlot& pending_upload_manager,
                                                              const Clock& clock);

// The task the setup step starts once: the start above in the application
// data folder, then the retry passes.
void pending_upload_retrier(const platform::AppHandle& app, const watcher::PendingUploadDir& pending_upload_folder,
                            const PendingUploadManagerSlot& pending_upload_manager,
                            const Shared<app::SettingsStore>& settings_store, const Shared<api::ApiClient>& api,
                            Clock& clock, std::stop_token stop);

}  // namespace brindlex::session
