// The lifecycle's side of a Mythic+ key's end: the key's whole log goes into
// the durable pending-upload store before `final_mplus_upload_task` tries to
// upload it, so a failed or interrupted upload is retried later. The task
// uploads the log as a report, shares it with the player's guilds, tells the
// player and the overlay, asks for the report's coaching, and completes the
// key's live session once every other upload of the key has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/pending_uploads.hpp"
#include "watcher/sessions/session_hooks.hpp"

namespace brindlex::watcher {

// The key's entry in the durable store and the store it lies in. A key kept
// by its raw log is listed once `stored` is ready and true (its compression
// done, or failed: the raw log then waits for the next start); false: the
// store kept nothing after all (its copy from another file system failed),
// and the key's buffer still holds the log. No future: listed already.
struct PendingKeyRecord {
    ::brindlex::session::PendingUpload entry;
    ::brindlex::session::PendingUploadManager store;
    std::shared_future<bool> stored;
};

}  // namespace brindlex::watcher

namespace brindlex::session {

// How long the key's upload waits for a live session id it was not given.
inline constexpr std::chrono::seconds kKeyLiveIdWait{90};

// Keeps the key's log in the store of `folder`: its buffer's file, when `log`
// has one, recorded and renamed in as the entry's raw log (record_raw_log;
// the buffer lets go of it), then copied in when it lies on another file
// system and compressed (level 1) by a task on the runtime; else its lines
// compressed (level 1) into a temporary file that is moved into the store.
// Nothing (logged) without a folder or on a failure.
watcher::PendingKeyRecordHandle store_final_mplus_log(const LifecycleEnvironment& env,
                                                      const std::optional<std::filesystem::path>& folder,
                                                      const watcher::FinalKeyLog& log);

// Rewrites the sharing of the manifest's first entry with this id (and its
// live session id when one is given); an id not there changes nothing.
Status refresh_pending_upload_settings(const std::filesystem::path& manifest_path, std::string_view id,
                                       const std::optional<std::string>& session_id, bool is_public,
                                       const std::vector<std::string>& guild_ids, const std::string& visibility);

// Runs on the calling thread.
void final_mplus_upload_task(const LifecycleEnvironment& env, watcher::FinalKeyUpload job);

// Spawns the task on the environment's runtime.
std::shared_future<void> spawn_final_mplus_upload(const LifecycleEnvironment& env, watcher::FinalKeyUpload job);

}  // namespace brindlex::session
