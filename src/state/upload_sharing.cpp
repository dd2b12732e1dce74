/*
 * Condenses the settings into the few values an upload decision needs, as a copy that is usable
 * after the store's lock is gone.
 */
#include "state/upload_sharing.hpp"

namespace brindlex::app {

UploadSharing upload_sharing_of(const AppSettings& settings) {
    UploadSharing sharing;
    sharing.guild_ids = settings.shared_guild_ids;
    sharing.visibility = std::string(to_string(settings.upload_privacy));
    sharing.auto_upload = settings.auto_upload_enabled;
    // Derived from the same upload_privacy as visibility, so the two agree.
    sharing.is_public = settings.upload_privacy == UploadPrivacy::Public;
    return sharing;
}

UploadSharing upload_sharing_from_settings(const Shared<SettingsStore>& settings_store) {
    if (!settings_store) return UploadSharing::private_default();
    auto store = settings_store->lock();
    // Read under the same lock as the settings copied below.
    if (!store->loaded) return UploadSharing::private_default();
    return upload_sharing_of(store->settings);
}

}  // namespace brindlex::app
