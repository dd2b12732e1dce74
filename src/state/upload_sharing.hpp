// The sharing choice read from the settings at the moment an upload decision
// is taken: which guilds see the report, its visibility, and whether
// automatic upload is on. Readers on every layer (the watcher's threads, the
// session end, the upload tasks) take it here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/sync.hpp"
#include "state/settings.hpp"

namespace brindlex::app {

struct UploadSharing {
    std::vector<std::string> guild_ids;
    // "private", "public" or "guild".
    std::string visibility = "private";
    bool auto_upload = false;
    bool is_public = false;

    // No guilds, private, automatic upload off: stands for the settings
    // whenever they cannot be read.
    static UploadSharing private_default() { return {}; }

    friend bool operator==(const UploadSharing&, const UploadSharing&) = default;
};

// The sharing of a settings record.
UploadSharing upload_sharing_of(const AppSettings& settings);

// Reads the settings store (waiting for its lock, released at once): the
// private default without a store or while the store is not loaded yet. The
// one form serves threads and tasks alike (tasks may block).
UploadSharing upload_sharing_from_settings(const Shared<SettingsStore>& settings_store);

}  // namespace brindlex::app
