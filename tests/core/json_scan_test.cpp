/*
 * Holds JsonScanner to the results of the slower-path reference, parse_json_strict. The first test
 * runs a table of texts through four scanner methods and, where one takes the whole text, compares
 * what it produced with the strict result. The second walks a single scanner through an object
 * token by token, where each successful call moves it forward, so the calls must follow the order
 * of the text.
 */
#include "core/json_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"

namespace brindlex {
namespace {

// What the scanner takes of one whole text, read as a string, an integer,
// an unsigned integer and any value, each of them agrees with the strict
// reader; and it takes what it should.
TEST(JsonScanner, TakesOnlyWhatTheStrictReaderReadsTheSame) {
    // Each flag tells whether that method takes the entire text. A row with no flag set says only
    // that the scanner declines; the strict result is not looked at for it.
    struct Case {
        std::string text;
        bool string = false;
        bool integer = false;
        bool unsigned_integer = false;
        bool value = false;
    };
    // The limit is inclusive: exactly kJsonScanMaxDepth open brackets are taken, and one more is
    // declined.
    const std::string nested = std::string(kJsonScanMaxDepth, '[') + std::string(kJsonScanMaxDepth, ']');
    const std::string too_deep = std::string(kJsonScanMaxDepth + 1, '[') + std::string(kJsonScanMaxDepth + 1, ']');
    const Case cases[] = {
        {R"("plain")", true, false, false, true},
        {R"( "blank around" )", true, false, false, true},
        {R"("\" \\ \/ \b \f \n \r \t")", true, false, false, true},
        {R"("\u0041\u00e9\u65e5\uD83D\uDE00\u0000")", true, false, false, true},
        {"\"raw é 日本 \xF0\x9F\x98\x80\"", true, false, false, true},
        {"\"a\tb\"", false, false, false, false},
        {"\"a\x1F" "b\"", false, false, false, false},
        {R"("\uD83D")", false, false, false, false},
        {R"("\uDE00")", false, false, false, false},
        {R"("\uD83D\u0041")", false, false, false, false},
        {R"("\uD83Dx")", false, false, false, false},
        {R"("\x")", false, false, false, false},
        {R"("\u12")", false, false, false, false},
        {R"("open)", false, false, false, false},
        {"0", false, true, true, true},
        {"-0", false, true, false, true},
        {"42", false, true, true, true},
        {"-9223372036854775808", false, true, false, true},
        {"9223372036854775807", false, true, true, true},
        {"9223372036854775808", false, false, true, true},
        {"18446744073709551615", false, false, true, true},
        {"18446744073709551616", false, false, false, true},
        {"01", false, false, false, false},
        {"1.5", false, false, false, true},
        {"1e3", false, false, false, true},
        {"-1E-3", false, false, false, true},
        {"1.", false, false, false, false},
        {".5", false, false, false, false},
        {"-", false, false, false, false},
        {"+1", false, false, false, false},
        {"true", false, false, false, true},
        {"nul", false, false, false, false},
        {R"({"a": [1, {"b": null}], "c": {}})", false, false, false, true},
        {R"({"a" 1})", false, false, false, false},
        {R"({"a": 1,})", false, false, false, false},
        {"[1 2]", false, false, false, false},
        {"[1,]", false, false, false, false},
        {"{1: 2}", false, false, false, false},
        {nested, false, false, false, true},
        {too_deep, false, false, false, false},
        {"1 2", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Parsed once per row as the reference for all four blocks; the parse of the skipped text
        // further down uses the same option so that the two results are comparable.
        const auto strict = parse_json_strict(c.text, JsonReadOptions{.keep_wide_numbers = true});
        {
            JsonScanner in(c.text);
            std::string text;
            // A method may succeed on a prefix, as with the `1` of `1 2`, so at_end() is needed to
            // count only whole texts. Blanks around the value do not matter. Each block starts a
            // new scanner because reading moves its position.
            const bool taken = in.string(text) && in.at_end();
            EXPECT_EQ(taken, c.string);
            if (taken) {
                EXPECT_EQ(text, strict->get<std::string>());
            }
        }
        {
            JsonScanner in(c.text);
            std::int64_t number = 0;
            const bool taken = in.integer(number) && in.at_end();
            EXPECT_EQ(taken, c.integer);
            if (taken) {
                EXPECT_EQ(number, *json_as<std::int64_t>(*strict));
            }
        }
        {
            JsonScanner in(c.text);
            std::uint64_t number = 0;
            const bool taken = in.unsigned_integer(number) && in.at_end();
            EXPECT_EQ(taken, c.unsigned_integer);
            if (taken) {
                EXPECT_EQ(number, *json_as<std::uint64_t>(*strict));
            }
        }
        {
            JsonScanner in(c.text);
            std::string_view value;
            const bool taken = in.skip(value) && in.at_end();
            EXPECT_EQ(taken, c.value);
            if (taken) {
                EXPECT_TRUE(strict.has_value());
                // The text that skip() hands out must be a complete value in its own right: parsed
                // again, it has to equal the parse of the whole row.
                EXPECT_EQ(*parse_json_strict(value, JsonReadOptions{.keep_wide_numbers = true}), *strict);
            }
        }
    }
}

// Keys are taken only as written without escapes, with their colon.
TEST(JsonScanner, KeysAndStructure) {
    JsonScanner in(R"( { "a" : [ true , false ] , "b\u0063": null } )");
    std::string_view key;
    bool flag = true;
    ASSERT_TRUE(in.take('{'));
    // key() takes the colon along with the key, which is why `[` can be taken next. Commas are
    // left to the caller.
    ASSERT_TRUE(in.key(key));
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(in.take('['));
    ASSERT_TRUE(in.boolean(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(in.take(','));
    ASSERT_TRUE(in.boolean(flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(in.take(']'));
    ASSERT_TRUE(in.take(','));
    EXPECT_FALSE(in.key(key)) << "an escaped key is left to the strict reader";
}

}  // namespace
}  // namespace brindlex
