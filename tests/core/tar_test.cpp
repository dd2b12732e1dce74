#include "core/tar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "support/tar_builder.hpp"

namespace brindlex {
namespace {
namespace fs = std::filesystem;
using test::make_tar;
using test::make_tar_gz;
using test::pax_record;
using test::TarEntry;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string tar_slurp(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

// The destination is a folder inside a scratch folder, so anything that
// escapes lands beside it where the test can see it.
struct Scratch {
    TempDir dir{"brx-tar"};
    fs::path dest = dir.path() / "root";
    Scratch() { fs::create_directory(dest); }
    // Everything in the scratch folder outside `dest`.
    std::vector<std::string> escaped() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path() != dest) out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST(TarTest, UnpacksFilesFoldersAndLinksThatStayInside) {
    const std::string long_name = "share/" + std::string(120, 'n') + ".txt";
    Scratch s;
    const auto archive = make_tar_gz({
        {"./", '5'},
        {"bin/", '5', "", "", 0755},
        {"bin/tool", '0', "#!/bin/sh\necho new\n", "", 04775},  // setuid is not taken over
        {"README", '0', "read me", "", 0600},
        {"empty", '0', ""},
        {"current", '2', "", "bin/tool"},
        {"bin/readme", '2', "", "../README"},
        {"bin/tool-copy", '1', "", "bin/tool"},
        {"././/nested/deep/file", '0', "implicit folders"},
        {"././@LongLink", 'L', long_name + std::string(1, '\0')},
        {"placeholder", '0', "long"},
        {"PaxHeaders/x", 'x', pax_record("path", "pax name.txt") + pax_record("mtime", "1750000000.5")},
        {"short", '0', "pax"},
        {"pax_global_header", 'g', pax_record("comment", "ignored")},
    });
    // The modes do not depend on the umask.
    const mode_t umask_before = ::umask(077);
    const auto st = extract_tar_gz(archive, s.dest);
    ::umask(umask_before);
    ASSERT_TRUE(st) << st.error().full();

    EXPECT_EQ(tar_slurp(s.dest / "bin/tool"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(s.dest / "nested"), 0755u);
    EXPECT_EQ(mode_of(s.dest / "bin/tool"), 0755u);
    EXPECT_EQ(mode_of(s.dest / "README"), 0644u);
    EXPECT_EQ(mode_of(s.dest / "bin"), 0755u);
    EXPECT_EQ(tar_slurp(s.dest / "empty"), "");
    EXPECT_EQ(fs::read_symlink(s.dest / "current"), "bin/tool");
    EXPECT_EQ(tar_slurp(s.dest / "bin/readme"), "read me");
    EXPECT_EQ(tar_slurp(s.dest / "bin/tool-copy"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(tar_slurp(s.dest / "nested/deep/file"), "implicit folders");
    EXPECT_EQ(tar_slurp(s.dest / long_name), "long");
    EXPECT_FALSE(fs::exists(s.dest / "placeholder"));
    EXPECT_EQ(tar_slurp(s.dest / "pax name.txt"), "pax");
    EXPECT_FALSE(fs::exists(s.dest / "short"));
    EXPECT_TRUE(s.escaped().empty());
}

TEST(TarTest, ReadsWhatGnuTarWritesInBothFormats) {
    TempDir src("brx-tar-src");
    const std::string long_name = std::string(150, 'x');
    fs::create_directories(src.path() / "lib");
    ASSERT_TRUE(write_file_durable(src.path() / "brindlex", "program"));
    fs::permissions(src.path() / "brindlex", fs::perms(0755));
    ASSERT_TRUE(write_file_durable(src.path() / "lib" / long_name, "long"));
    fs::create_symlink("../brindlex", src.path() / "lib/link");
    for (const char* format : {"gnu", "posix"}) {
        Scratch s;
        const fs::path archive = s.dir.path() / "package.tar.gz";
        const std::string command = "tar --format=" + std::string(format) + " -czf '" + archive.string() + "' -C '" +
                                    src.path().string() + "' .";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto st = extract_tar_gz(tar_slurp(archive), s.dest);
        ASSERT_TRUE(st) << format << ": " << st.error().full();
        EXPECT_EQ(tar_slurp(s.dest / "brindlex"), "program") << format;
        EXPECT_EQ(mode_of(s.dest / "brindlex"), 0755u) << format;
        EXPECT_EQ(tar_slurp(s.dest / "lib" / long_name), "long") << format;
        EXPECT_EQ(fs::read_symlink(s.dest / "lib/link"), "../brindlex") << format;
    }
}

TEST(TarTest, RefusesTheWholeArchiveAtAnEntryThatCouldLeaveTheFolderOrIsSpecial) {
    struct Case {
        const char* what;
        std::string archive;  // gzip-compressed
        std::string error;
    };
    const TarEntry ok_file{"ok", '0', "fine"};
    std::string bad_checksum = make_tar({ok_file});
    bad_checksum[0] = 'O';
    std::string not_ustar = make_tar({ok_file});
    not_ustar.replace(257, 6, "nope!!");
    const auto gz = [](const std::string& tar) { return gzip_compress(tar).value(); };
    const Case cases[] = {
        {"absolute name", make_tar_gz({ok_file, {"/tmp/brx-evil", '0', "x"}}), "has an absolute name"},
        {"dot-dot", make_tar_gz({{"../evil", '0', "x"}}), "leads outside the folder"},
        {"dot-dot inside", make_tar_gz({{"a/b/../../../evil", '0', "x"}}), "leads outside the folder"},
        {"dot-dot folder", make_tar_gz({{"../evil/", '5'}}), "leads outside the folder"},
        {"absolute link", make_tar_gz({{"evil", '2', "", "/etc"}}), "points outside the folder"},
        {"link climbing out", make_tar_gz({{"a/", '5'}, {"a/evil", '2', "", "../../x"}}), "points outside the folder"},
        {"link climbing after a name", make_tar_gz({{"a/", '5'}, {"a/l", '2', "", "b/../../.."}}),
         "points outside the folder"},
        {"entry through a link", make_tar_gz({{"sub/", '5'}, {"l", '2', "", "sub"}, {"l/evil", '0', "x"}}),
         "passes through a link"},
        {"hard link out", make_tar_gz({{"evil", '1', "", "/etc/passwd"}}), "points to no earlier file"},
        {"hard link to nothing", make_tar_gz({{"evil", '1', "", "missing"}}), "points to no earlier file"},
        {"character device", make_tar_gz({{"null", '3'}}), "is a device, FIFO or other special file"},
        {"block device", make_tar_gz({{"disk", '4'}}), "is a device, FIFO or other special file"},
        {"FIFO", make_tar_gz({{"pipe", '6'}}), "is a device, FIFO or other special file"},
        {"duplicate file", make_tar_gz({ok_file, ok_file}), "appears twice"},
        {"pax size", make_tar_gz({{"p", 'x', pax_record("size", "4")}, {"f", '0', "data"}}), "not supported"},
        {"bad checksum", gz(bad_checksum), "bad checksum"},
        {"not ustar", gz(not_ustar), "not a ustar archive"},
        {"no end marker", make_tar_gz({ok_file}, false), "truncated"},
        {"cut inside a file", gz(make_tar({ok_file}).substr(0, 520)), "truncated"},
        {"data after the end", gz(make_tar({ok_file}) + std::string(512, 'z')), "after its end marker"},
        {"not gzip", make_tar({ok_file}), "gzip"},
    };
    for (const auto& c : cases) {
        Scratch s;
        const auto st = extract_tar_gz(c.archive, s.dest);
        ASSERT_FALSE(st) << c.what;
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.what << ": " << st.error().full();
        EXPECT_TRUE(s.escaped().empty()) << c.what;
    }
    EXPECT_FALSE(fs::exists("/tmp/brx-evil"));
}

TEST(TarTest, RefusesArchivesBeyondTheLimits) {
    const auto archive = make_tar_gz({{"a", '0', std::string(600, 'a')}, {"b", '0', std::string(600, 'b')}});
    struct Case {
        TarLimits limits;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {{1200, 2}, true, ""},
        {{1199, 2}, false, "unpacks to more than 1199 bytes"},
        {{1200, 1}, false, "more than 1 entries"},
    };
    for (const auto& c : cases) {
        Scratch s;
        const auto st = extract_tar_gz(archive, s.dest, c.limits);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.error;
        if (!st) {
            EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().full();
        }
    }
}

}  // namespace
}  // namespace brindlex
