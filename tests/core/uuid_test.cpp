#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace brindlex {
namespace {

const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(UuidTest, RandomUuidsAreLowerCaseV4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, kV4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, FromBytesSetsVersionAndVariantOnly) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(uuid_v4_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
    const std::array<std::uint8_t, 16> seq{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(uuid_v4_from_bytes(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UuidTest, TheShapeCheckTakesOnlyTheLowerCaseHyphenatedForm) {
    EXPECT_TRUE(is_uuid_text(uuid_v4()));
    EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));
    for (const char* text : {"", "3F2C1E9A-7B4D-4C21-9A0E-5D6F7A8B9C0D", "3f2c1e9a7b4d4c219a0e5d6f7a8b9c0d",
                             "3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0", "3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0dd",
                             "3f2c1e9a-7b4d-4c21-9a0e_5d6f7a8b9c0d", "../../3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b",
                             "3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0g"}) {
        EXPECT_FALSE(is_uuid_text(text)) << text;
    }
}

}  // namespace
}  // namespace brindlex
