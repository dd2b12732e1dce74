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

TEST(Utf8Test, TheVectorCheckAgreesWithTheBytewiseOneAcrossItsBlocks) {
    // The check works on blocks of 64 bytes: every sequence of the table, at
    // every offset of a run that spans three blocks, is judged as the
    // bytewise walk behind utf8_error_text judges it.
    for (const auto& c : kCases) {
        for (std::size_t at = 0; at <= 130; ++at) {
            std::string text(at, 'x');
            text += c.in;
            text.append(140 - at, 'y');
            EXPECT_EQ(is_valid_utf8(text), utf8_error_text(text).empty()) << c.name << " at " << at;
            const std::string_view cut(text.data(), at + c.in.size());  // the sequence at the very end
            EXPECT_EQ(is_valid_utf8(cut), utf8_error_text(cut).empty()) << c.name << " ending at " << at;
        }
    }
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

TEST(Utf8Test, AppendsEachScalarValueInItsShortestForm) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},          {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},     {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [scalar, bytes] : cases) {
        std::string out = "a";
        append_utf8(out, scalar);
        EXPECT_EQ(out, "a" + bytes) << static_cast<std::uint32_t>(scalar);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace brindlex

namespace brindlex {
namespace {

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
    struct TrimCase {
        std::string in;
        std::string out;
    };
    const TrimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"\t\n\v\f\r a b \r\n", "a b"},
        // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "x"},
        // Not white space: U+200B (zero width space), U+FEFF, U+180E, NUL, U+001F.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},
        {std::string("\0x\x1F", 3), std::string("\0x\x1F", 3)},
        // A multi-byte letter at either end is kept whole.
        {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
        // Ill-formed bytes are never white space.
        {"\x85 x \xA0", "\x85 x \xA0"},
        {"\xE2\x80 x", "\xE2\x80 x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
    EXPECT_TRUE(is_blank("\xE3\x80\x80 \t"));
    EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8Test, FirstScalarValuesCountsCharactersNotBytes) {
    EXPECT_EQ(first_scalar_values("abc", 2), "ab");
    EXPECT_EQ(first_scalar_values("abc", 5), "abc");
    EXPECT_EQ(first_scalar_values("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(first_scalar_values("\xC3\xA9", 0), "");
}

}  // namespace
}  // namespace brindlex
