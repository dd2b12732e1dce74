/*
 * Checks how the stored settings become the sharing options of an upload. A null store, or one
 * that is not loaded yet, must give the private default, so nothing is shared before the user's
 * choice is known.
 */
#include "state/upload_sharing.hpp"

#include <gtest/gtest.h>

using namespace brindlex;
using namespace brindlex::app;

TEST(UploadSharing, FromTheSettingsOrThePrivateDefault) {
    EXPECT_EQ(upload_sharing_from_settings(nullptr), UploadSharing::private_default());
    const UploadSharing fallback = UploadSharing::private_default();
    EXPECT_TRUE(fallback.guild_ids.empty());
    EXPECT_EQ(fallback.visibility, "private");
    EXPECT_FALSE(fallback.auto_upload || fallback.is_public);

    auto store = make_shared_ranked<SettingsStore>(LockRank::SettingsStore);
    // Set to Public while loaded is still false: if the record were used too early, the result
    // would differ from the default.
    store->lock()->settings.upload_privacy = UploadPrivacy::Public;
    EXPECT_EQ(upload_sharing_from_settings(store), UploadSharing::private_default()) << "not loaded yet";

    struct Case {
        UploadPrivacy privacy;
        bool auto_upload;
        UploadSharing expected;
    };
    // The last value, is_public, is true for Public only. The guild ids are passed on even for
    // Private, and auto_upload follows its own setting.
    const Case cases[] = {
        {UploadPrivacy::Public, true, {{"g-1", "g-2"}, "public", true, true}},
        {UploadPrivacy::Guild, false, {{"g-1", "g-2"}, "guild", false, false}},
        {UploadPrivacy::Private, true, {{"g-1", "g-2"}, "private", true, false}},
    };
    for (const auto& c : cases) {
        {
            // The inner block gives the lock back before the call below reads the same store.
            auto s = store->lock();
            s->loaded = true;
            s->settings.upload_privacy = c.privacy;
            s->settings.auto_upload_enabled = c.auto_upload;
            s->settings.shared_guild_ids = {"g-1", "g-2"};
        }
        EXPECT_EQ(upload_sharing_from_settings(store), c.expected) << c.expected.visibility;
    }
}
