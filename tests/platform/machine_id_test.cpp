/*
 * Derives a machine identifier from temporary id files and checks that it is stable, differs
 * between machines and has the shape of a version 4 UUID, with a random one when no file holds an
 * id.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/fs.hpp"
#include "platform/machine_id.hpp"

using namespace brindlex;

namespace {
// The third group must start with the version digit 4 and the fourth with the variant digit 8, 9,
// a or b.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}

TEST(MachineIdentifier, IsAStableAppSpecificHashShapedAsAUuid) {
    TempDir dir;
    const auto id_file = dir.path() / "machine-id";
    const std::string raw = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(write_file_durable(id_file, raw + "\n"));

    // The missing first file is passed over and the second one used.
    const std::string first = platform::machine_identifier_from({dir.path() / "missing", id_file});
    EXPECT_TRUE(std::regex_match(first, kUuidV4)) << first;
    EXPECT_EQ(first, platform::machine_identifier_from({id_file}));
    // The raw id never shows through.
    std::string compact = first;
    std::erase(compact, '-');
    EXPECT_EQ(compact.find(raw.substr(0, 8)), std::string::npos);

    ASSERT_TRUE(write_file_durable(id_file, "ffffffffffffffffffffffffffffffff"));
    EXPECT_NE(first, platform::machine_identifier_from({id_file}));
}

TEST(MachineIdentifier, FallsBackToAFreshRandomUuid) {
    TempDir dir;
    // A file with only a newline counts as holding no id.
    ASSERT_TRUE(write_file_durable(dir.path() / "empty", "\n"));
    const auto a = platform::machine_identifier_from({dir.path() / "missing", dir.path() / "empty"});
    const auto b = platform::machine_identifier_from({dir.path() / "missing"});
    EXPECT_TRUE(std::regex_match(a, kUuidV4)) << a;
    EXPECT_TRUE(std::regex_match(b, kUuidV4)) << b;
    EXPECT_NE(a, b);
}
