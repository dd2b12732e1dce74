#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// The replacement counts follow the "maximal subpart" rule (Unicode table
// 3-8, the WHATWG decoder).
const Case kCases[] = {
    {"empty", "", ""},
    {"ascii", "hello\n", "hello\n"},
    {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"max scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone continuation", "a\x80z", "a" + R + "z"},
    {"two continuations", "\x80\xBF", R + R},
    {"overlong two byte lead", "\xC0\xAF", R + R},
    {"overlong C1", "\xC1\xBF", R + R},
    {"overlong three byte", "\xE0\x80\xAF", R + R + R},
    {"overlong four byte", "\xF0\x80\x80\xAF", R + R + R + R},
    {"surrogate", "\xED\xA0\x80", R + R + R},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
    {"FF byte", "a\xFF" "b", "a" + R + "b"},
    {"truncated three byte", "\xE2\x82", R},
    {"truncated three byte then ascii", "\xE2\x82z", R + "z"},
    {"truncated four byte", "\xF0\x9F\x98", R},
    {"truncated four byte then valid", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
    {"lead then lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
    {"truncated two byte at end", "ab\xC3", "ab" + R},
    {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf8Test, LossyDecodingTable) {
    for (const auto& c : kCases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.name;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in))) << c.name;
    }
}

TEST(Utf8Test, LongAsciiRunsAroundABadByteAtEveryOffset) {
    // The check skips ASCII eight bytes at a time; the bad byte must be found
    // wherever it falls in or after such a run.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'x');
        text[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        text[at] = '\x7F';
        EXPECT_TRUE(is_valid_utf8(text)) << at;
    }
    EXPECT_TRUE(is_valid_utf8(std::string(17, 'a') + "\xC3\xA9" + std::string(9, 'b')));
}

TEST(Utf8Test, ErrorTextNamesWhereTheBytesGoWrong) {
    EXPECT_EQ(utf8_error_text("plain text"), "");
    EXPECT_EQ(utf8_error_text("abc\xFF" "def"), "invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(utf8_error_text("ab\xE2\x82z"), "invalid utf-8 sequence of 2 bytes from index 2");
    EXPECT_EQ(utf8_error_text("ab\xE2\x82"), "incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(utf8_error_text("ab\x80"), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Utf8Test, PathsBecomeText) {
    EXPECT_EQ(path_to_utf8_lossy("/home/me/Logs/WoWCombatLog.txt"), "/home/me/Logs/WoWCombatLog.txt");
    EXPECT_EQ(path_to_utf8_lossy("/tmp/caf\xC3\xA9/x"), "/tmp/caf\xC3\xA9/x");
    EXPECT_EQ(path_to_utf8_lossy("/tmp/caf\xE9/x"), "/tmp/caf" + R + "/x");
}

}  // namespace
}  // namespace brindlex
