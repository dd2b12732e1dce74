// The user's folders: home expansion and the private folder that stands in
// for folders below HOME when there is none.
#include "core/xdg.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/scoped_env.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(ExpandHome, ReplacesALeadingTilde) {
    ScopedEnv home("HOME", "/home/player");
    EXPECT_EQ(expand_home("~/Applications/World of Warcraft"), "/home/player/Applications/World of Warcraft");
    EXPECT_EQ(expand_home("~"), "~");
    EXPECT_EQ(expand_home("~other/x"), "~other/x");
    EXPECT_EQ(expand_home("/Applications/World of Warcraft"), "/Applications/World of Warcraft");
    ScopedEnv bad_home("HOME", "/home/\xff");
    EXPECT_EQ(expand_home("~/x"), "~/x");
}

class UserFolders : public ::testing::Test {
protected:
    fs::path private_tmp() const { return tmp_.path() / ("brindlex-" + std::to_string(::geteuid())); }

    TempDir tmp_{"brx-tmp"};
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(UserFolders, WithoutHomeAndRuntimeFolderAPrivateFolderStandsIn) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", "/data");
    // Named without making it (what --help shows)...
    EXPECT_EQ(xdg_data_home_name(), private_tmp());
    EXPECT_FALSE(fs::exists(private_tmp()));
    // ...and made when a folder is asked for.
    EXPECT_EQ(xdg_data_home(), private_tmp());
    EXPECT_EQ(xdg_config_home(), private_tmp());
    EXPECT_EQ(xdg_cache_home(), private_tmp());
    EXPECT_EQ(xdg_runtime_dir(), private_tmp());
    struct stat st {};
    ASSERT_EQ(::lstat(private_tmp().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(UserFolders, TheCacheHomeFromItsVariableElseBelowHome) {
    ScopedEnv home("HOME", "/home/player");
    {
        ScopedEnv cache("XDG_CACHE_HOME", "/fast/cache");
        EXPECT_EQ(xdg_cache_home(), "/fast/cache");
    }
    for (const char* ignored : {"", "relative/cache"}) {
        ScopedEnv cache("XDG_CACHE_HOME", ignored);
        EXPECT_EQ(xdg_cache_home(), "/home/player/.cache") << ignored;
    }
}

TEST_F(UserFolders, APlantedLinkIsNeverUsed) {
    // Another user made the name a link to a folder of theirs (or of the victim's).
    TempDir target("brx-target");
    fs::create_symlink(target.path(), private_tmp());
    ScopedEnv home("HOME", std::nullopt);
    const fs::path dir = private_temp_dir();
    EXPECT_NE(dir, private_tmp());
    EXPECT_FALSE(dir.string().starts_with(target.path().string()));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(private_temp_dir(), dir) << "one stand-in for the whole run";
    EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace brindlex
