// The WoW Forever upload pass: every WoW Forever run waiting in the
// pending-upload store goes up through the whole-file uploader once
// automatic upload is on, uploads are not paused and the player is signed
// in; an uploaded run leaves the store, a failed one waits for the next pass
// (its failure told to the player once per run and process). Passes never
// overlap: one started while another runs waits for it.
#pragma once

#include <filesystem>
#include <optional>

#include "api/auth.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/settings.hpp"
#include "state/upload_sharing.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::session {

// What one pass uses.
struct ForeverUploadPass {
    std::filesystem::path app_data_folder;
    std::optional<platform::AppHandle> app;
    Shared<app::SettingsStore> settings_store;
    Shared<api::AuthManager> auth_manager;
    Shared<upload::FileUploader> uploader;
};

// The sharing a background pass uploads with: only while the settings are
// loaded, automatic upload is on and uploads are not paused.
std::optional<app::UploadSharing> pass_upload_sharing(const Shared<app::SettingsStore>& settings_store);

// One pass with these pieces (runs on the calling thread).
void upload_forever_runs(const ForeverUploadPass& pass);

// One pass with the application's state and data folder; nothing when the
// application has no state.
void upload_pending_forever_runs(const platform::AppHandle& app);

// Starts `upload_pending_forever_runs` on the shared runtime and returns.
void spawn_forever_upload_pass(const platform::AppHandle& app);

}  // namespace brindlex::session
