#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/child_process.hpp"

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

// Each way the write can fail, made so that it fails for root too: the
// answer is a failure, the old file keeps its text and no staging file is
// left behind.
TEST(DurableWrite, ReportsFailureWithoutTouchingTheOldFile) {
    struct Case {
        std::string name;
        // Prepares the folder; returns the path to write.
        std::function<fs::path(const fs::path& dir)> setup;
    };
    const std::vector<Case> cases = {
        {"final name is a folder with entries",
         [](const fs::path& dir) {
             fs::create_directories(dir / "taken" / "inside");
             return dir / "taken";
         }},
        {"a folder of the path is a file",
         [](const fs::path& dir) { return dir / "x.json" / "below.json"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path old_file = dir.path() / "x.json";
        ASSERT_TRUE(write_file_durable(old_file, "old"));
        const fs::path target = c.setup(dir.path());

        EXPECT_FALSE(write_file_durable(target, "new"));
        EXPECT_EQ(read_file(old_file).value(), "old");
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target.string() + ".tmp"))));
    }
}

// The staging name belongs to the writer: whatever a crash, a user or
// another program left there is cleared, never written through, and never
// blocks the write for good.
TEST(DurableWrite, WhateverStandsAtTheStagingNameIsClearedFirst) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& staging, const fs::path& outside)> setup;
    };
    const std::vector<Case> cases = {
        {"a stale staging file", [](const fs::path& staging, const fs::path&) {
             ASSERT_TRUE(write_file_durable(staging, std::string(10'000, 's')));
         }},
        {"a folder with entries", [](const fs::path& staging, const fs::path&) {
             fs::create_directories(staging / "inside" / "deeper");
         }},
        {"a link to a file elsewhere", [](const fs::path& staging, const fs::path& outside) {
             fs::create_symlink(outside, staging);
         }},
        {"a link to a missing file", [](const fs::path& staging, const fs::path& outside) {
             fs::create_symlink(outside.parent_path() / "missing", staging);
         }},
        {"a link to a folder", [](const fs::path& staging, const fs::path& outside) {
             fs::create_symlink(outside.parent_path(), staging);
         }},
        {"a second name of a file elsewhere", [](const fs::path& staging, const fs::path& outside) {
             fs::create_hard_link(outside, staging);
         }},
        {"a FIFO", [](const fs::path& staging, const fs::path&) {
             ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        const fs::path outside = elsewhere.path() / "theirs.txt";
        ASSERT_TRUE(write_file_durable(outside, "theirs"));
        const fs::path file = dir.path() / "manifest.json";
        const fs::path staging = dir.path() / "manifest.tmp";
        c.setup(staging, outside);

        ASSERT_TRUE(write_file_durable(file, "new", {.staging_path = staging}));
        EXPECT_EQ(read_file(file).value(), "new");
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(read_file(outside).value(), "theirs") << "written through";
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
    }
}

// Reading never waits and reads only files: a FIFO, a folder or a device
// under the name is refused at once.
TEST(ReadFile, ReadsRegularFilesOnly) {
    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir.path() / "file", "text"));
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    EXPECT_EQ(read_file(dir.path() / "link").value(), "text") << "a link to a file is read";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    for (const fs::path& path : {dir.path() / "fifo", dir.path() / "folder", fs::path("/dev/zero")}) {
        auto r = read_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), fmt::format("{} is not a regular file", path.string()));
    }
    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("failed to open {}: No such file or directory", (dir.path() / "missing").string()));
}

// A bound stops the reading before more than it is held: a file over it
// is refused whole, by its size or as it grows past it.
TEST(ReadFile, ABoundRefusesWhatIsLarger) {
    TempDir dir;
    const fs::path file = dir.path() / "file";
    ASSERT_TRUE(write_file_durable(file, "0123456789"));
    EXPECT_EQ(read_file(file, 10).value(), "0123456789");
    EXPECT_EQ(read_file(file, 9).error().message(), fmt::format("{} is larger than 9 bytes", file.string()));
    EXPECT_EQ(read_file_contents(file, 10).value(), "0123456789");
    EXPECT_EQ(read_file_contents(file, 0).error().message(), "larger than 0 bytes");
    // A file whose size says nothing (the kernel's) is held to the bound as it is read.
    EXPECT_EQ(read_file("/proc/self/cmdline", 1).error().message(), "/proc/self/cmdline is larger than 1 bytes");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file_contents(dir.path() / "fifo", 10).error().message(), "not a regular file");
    EXPECT_EQ(read_file_contents(dir.path() / "missing", 10).error().message(), "No such file or directory");
}

TEST(RenameNoReplace, NeverReplacesWhatIsThere) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    ASSERT_TRUE(write_file_durable(a, "a"));
    ASSERT_TRUE(write_file_durable(b, "b"));
    EXPECT_EQ(rename_no_replace(a, b), std::errc::file_exists);
    EXPECT_EQ(read_file(a).value(), "a");
    EXPECT_EQ(read_file(b).value(), "b");
    fs::create_symlink(dir.path() / "missing", c);
    EXPECT_EQ(rename_no_replace(a, c), std::errc::file_exists) << "a dangling link is something too";
    fs::remove(c);
    EXPECT_FALSE(rename_no_replace(a, c));
    EXPECT_EQ(read_file(c).value(), "a");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(rename_no_replace(a, dir.path() / "d"), std::errc::no_such_file_or_directory);
}

TEST(DurableWrite, AFailedWriteLeavesTheOldFileAndNoStagingFile) {
    // The write itself fails (the file size limit): the staging file is
    // removed and the old text stays. In a child, since limits are per process.
    TempDir dir;
    const fs::path file = dir.path() / "x.json";
    ASSERT_TRUE(write_file_durable(file, "old"));
    EXPECT_TRUE(test::passes_in_child([&] {
        test::limit_file_size(4);
        return !write_file_durable(file, std::string(4096, 'n'));
    })) << "the write did not report its failure";
    EXPECT_EQ(read_file(file).value(), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "x.json.tmp"));
}

TEST(PrivateDir, IsMadeClosedAndRefusesWhatIsNotAFolderOfThisUser) {
    TempDir dir;
    const fs::path made = dir.path() / "made";
    ASSERT_TRUE(ensure_private_dir(made));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    ASSERT_TRUE(ensure_private_dir(open)) << "a folder of ours is closed to others";
    EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::create_symlink(made, dir.path() / "link");
    EXPECT_FALSE(ensure_private_dir(dir.path() / "link"));
    ASSERT_TRUE(write_file_durable(dir.path() / "file", "x"));
    EXPECT_FALSE(ensure_private_dir(dir.path() / "file"));
    EXPECT_FALSE(ensure_private_dir(dir.path() / "missing" / "below"));

    if (::geteuid() == 0) {
        // Another user's folder (root can make one to try).
        const fs::path theirs = dir.path() / "theirs";
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        fs::permissions(theirs, fs::perms::owner_all);
        EXPECT_FALSE(ensure_private_dir(theirs));
        EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST(DurableWrite, StagingNamesOfAnotherShapeAndTheStageThatFailed) {
    TempDir dir;
    const fs::path file = dir.path() / "manifest.json";
    const fs::path staging = dir.path() / "manifest.tmp";
    DurableWriteStage stage = DurableWriteStage::Rename;
    ASSERT_TRUE(write_file_durable(file, "one", {.staging_path = staging, .failed_stage = &stage}));
    EXPECT_EQ(read_file(file).value(), "one");
    EXPECT_FALSE(fs::exists(staging));

    // The staging file cannot be made: its folder is missing.
    const fs::path nowhere = dir.path() / "missing" / "manifest.json";
    EXPECT_FALSE(write_file_durable(nowhere, "two",
                                    {.staging_path = nowhere.parent_path() / "manifest.tmp",
                                     .create_parents = false,
                                     .failed_stage = &stage}));
    EXPECT_EQ(stage, DurableWriteStage::Staging);

    const fs::path blocked = dir.path() / "folder.json";
    fs::create_directories(blocked / "x");  // a full folder under the final name: the rename fails
    EXPECT_FALSE(write_file_durable(blocked, "three", {.failed_stage = &stage}));
    EXPECT_EQ(stage, DurableWriteStage::Rename);
    EXPECT_FALSE(fs::exists(dir.path() / "folder.json.tmp"));
    EXPECT_EQ(read_file(file).value(), "one");
}

TEST(DurableCopy, CopiesLargeFilesWholeAndLeavesTheSource) {
    TempDir dir;
    std::string big;
    for (int i = 0; big.size() < 300'001; ++i) big += std::to_string(i) + ',';
    const fs::path source = dir.path() / "source.gz";
    const fs::path target = dir.path() / "store" / "copy.gz";
    ASSERT_TRUE(write_file_durable(source, big));
    ASSERT_TRUE(copy_file_durable(source, target));
    EXPECT_EQ(read_file(target).value(), big);
    EXPECT_EQ(read_file(source).value(), big);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

    auto missing = copy_file_durable(dir.path() / "gone.gz", target);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("gone.gz"), std::string::npos);
    EXPECT_EQ(read_file(target).value(), big) << "a failed copy leaves the target as it was";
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
