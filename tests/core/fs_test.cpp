#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.hpp"

using namespace brindlex;
namespace fs = std::filesystem;

TEST(DurableWrite, ReplacesTheFileAndLeavesNoStagingFile) {
    TempDir dir;
    const fs::path file = dir.path() / "sub" / "x.json";
    ASSERT_TRUE(write_file_durable(file, "one", {.staging_suffix = ".storing"}));
    ASSERT_TRUE(write_file_durable(file, "two", {.staging_suffix = ".storing"}));
    EXPECT_EQ(read_file(file).value(), "two");
    EXPECT_FALSE(fs::exists(dir.path() / "sub" / "x.json.storing"));

    ASSERT_TRUE(remove_file_durable(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir.path() / "sub" / "x.json.deleting"));
    EXPECT_TRUE(remove_file_durable(file)) << "removing a missing file succeeds";
}

TEST(DurableWrite, ReportsFailureWithoutTouchingTheOldFile) {
    TempDir dir;
    const fs::path file = dir.path() / "x.json";
    ASSERT_TRUE(write_file_durable(file, "old"));
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto st = write_file_durable(file, "new");
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    EXPECT_FALSE(st);
    EXPECT_EQ(read_file(file).value(), "old");
}

// A writer killed at any moment leaves either the old or the new text,
// never a torn file: a child rewrites the file in a loop with large texts and
// is killed; then the file must be exactly one of the texts it wrote.
TEST(DurableWrite, AWriterKilledMidwayNeverLeavesATornFile) {
    TempDir dir;
    const fs::path file = dir.path() / "state.json";
    auto text_for = [](int i) { return std::string(256 * 1024, static_cast<char>('a' + i % 26)); };
    ASSERT_TRUE(write_file_durable(file, text_for(0)));
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1;; ++i) (void)write_file_durable(file, text_for(i));
        }
        ::usleep(20000 + round * 7000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto contents = read_file(file);
        ASSERT_TRUE(contents.has_value());
        ASSERT_EQ(contents->size(), 256u * 1024u);
        EXPECT_EQ(contents->find_first_not_of(contents->front()), std::string::npos) << "torn file";
    }
}
