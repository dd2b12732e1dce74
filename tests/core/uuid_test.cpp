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

TEST(UuidTest, ReadsTheFourTextFormsInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"67E5504410B1426F9247BB680E5FE0C8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"{67E55044-10b1-426F-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        // Everything else is refused.
        {"", false},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"67e5504410b1426f9247bb680e5fe0cg", false},
        {"{67e5504410b1426f9247bb680e5fe0c8}", false},
        {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
        {"urn:uid:{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {std::string("67e55044-10b1-426f-9247-bb680e5fe0c8\0", 37), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_uuid(c.text), c.valid ? std::optional<std::string>(canonical) : std::nullopt) << c.text;
    }
    EXPECT_EQ(read_uuid("nope", "review baseline fight identity").error().message(),
              "review baseline fight identity is not a UUID");
    EXPECT_EQ(format_uuid(*read_uuid("00112233445566778899AABBCCDDEEFF", "x")), "00112233-4455-6677-8899-aabbccddeeff");
    // Any version reads; only the bytes count.
    EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000"), UuidBytes{});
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
