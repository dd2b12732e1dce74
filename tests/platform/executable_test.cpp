#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/executable.hpp"

using namespace brindlex;
namespace fs = std::filesystem;

// The Debian package (or an install of the build to a prefix) has the menu
// entry beside the program; an update package unpacked by the player has its
// install record; anything else, a build folder first of all, is not
// installed.
TEST(Installation, ThePackagesLayoutTheUnpackedRecordOrNothing) {
    TempDir root("brx-installation");
    const fs::path usr = root.path() / "usr";
    const fs::path entry = usr / "share" / "applications" / "com.brindlex.desktop.desktop";
    ASSERT_TRUE(write_file_durable(entry, "[Desktop Entry]\n", {.create_parents = true}));
    fs::create_directories(root.path() / "local" / "share" / "applications");
    const fs::path unpacked = root.path() / "opt" / "brindlex";
    ASSERT_TRUE(write_file_durable(unpacked / platform::kInstallRecordName, "{}", {.create_parents = true}));
    const fs::path linked = root.path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(unpacked / platform::kInstallRecordName, linked / platform::kInstallRecordName);
    const fs::path folder = root.path() / "folder";
    fs::create_directories(folder / platform::kInstallRecordName);

    using I = platform::Installation;
    struct Case {
        fs::path program;
        I installation;
    };
    const Case cases[] = {
        {usr / "lib" / "brindlex" / "brindlex", I::Package},
        {root.path() / "local" / "lib" / "brindlex" / "brindlex", I::NotInstalled},  // no entry beside it
        {usr / "lib64" / "brindlex" / "brindlex", I::NotInstalled},
        {usr / "lib" / "other" / "brindlex", I::NotInstalled},
        {usr / "bin" / "brindlex", I::NotInstalled},
        {unpacked / "brindlex", I::UpdatePackage},
        {linked / "brindlex", I::NotInstalled},  // a link is no record
        {folder / "brindlex", I::NotInstalled},  // nor a folder
        {root.path() / "checkout" / "build" / "brindlex", I::NotInstalled},
        {fs::path("brindlex"), I::NotInstalled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::installation_of(c.program), c.installation) << c.program;
    }
    // A folder where the menu entry belongs is no entry.
    fs::remove(entry);
    fs::create_directories(entry);
    EXPECT_EQ(platform::installation_of(usr / "lib" / "brindlex" / "brindlex"), platform::Installation::NotInstalled);
}

// The test program lies in its build folder.
TEST(Installation, TheTestProgramIsNotInstalled) {
    EXPECT_EQ(platform::this_installation(), platform::Installation::NotInstalled);
}
