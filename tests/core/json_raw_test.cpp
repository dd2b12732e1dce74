/*
 * Checks how parse_json_raw turns JSON text into a RawJson tree and what it refuses. Parsed
 * objects are read back through keys() and items(), which run side by side in text order, so the
 * tests reach members by index rather than by name. Refusals are compared by their exact message,
 * including line and column, and describe_raw_json is held to the wording it gives values in
 * errors.
 */
#include "core/json_raw.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(RawJson, KeepsEveryMemberInTextOrderAndHowNumbersWereWritten) {
    // The last number is 2^64 - 1, the largest an unsigned 64-bit integer holds; a detour through
    // a double would change it. `3.0` has to stay Float although its value is whole.
    const auto value = parse_json_raw(R"({"b":1,"a":-2,"b":3.0,"c":[true,null,"x"],"d":18446744073709551615})");
    ASSERT_TRUE(value) << value.error().full();
    EXPECT_EQ(value->keys(), (std::vector<std::string>{"b", "a", "b", "c", "d"}));
    const auto& items = value->items();
    EXPECT_EQ(items[0].kind(), RawJson::Kind::Unsigned);
    EXPECT_EQ(items[1].kind(), RawJson::Kind::Integer);
    EXPECT_EQ(items[1].as_int(), -2);
    EXPECT_EQ(items[2].kind(), RawJson::Kind::Float);
    EXPECT_EQ(items[3].size(), 3u);
    EXPECT_EQ(items[4].as_unsigned(), 18446744073709551615u);
    EXPECT_EQ(*find_repeated_key(*value), "b");
    EXPECT_EQ(find_repeated_key(items[3]), nullptr);
}

TEST(RawJson, RefusesWhatIsNotOneWholeValue) {
    struct Case {
        std::string text;
        std::string error;
    };
    // An error of `-` marks a text that must parse, and an empty one a refusal whose message is
    // not compared. Columns point at the offending byte: in `{"a":1} x` the `x` is the ninth. The
    // bytes C0 AF are not valid UTF-8. Depth 128 is accepted, while the 129th `[` is refused at
    // its own column.
    const Case cases[] = {
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"[\"\xC0\xAF\"]", ""},
        {std::string(128, '[') + std::string(128, ']'), "-"},
        {std::string(129, '[') + std::string(129, ']'), "nested deeper than 128 levels at line 1 column 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const auto value = parse_json_raw(c.text);
        if (c.error == "-") {
            EXPECT_TRUE(value);
        } else {
            // Ends the test on failure, because error() below needs a parse that was refused.
            ASSERT_FALSE(value);
            if (!c.error.empty()) {
                EXPECT_EQ(value.error().message(), c.error);
            }
        }
    }
}

// A number no double holds is kept as its text, so a reader can skip it
// with an unknown member and refuse it where it reads one.
TEST(RawJson, NumbersNoDoubleHoldsAreKeptAsTheirText) {
    const std::string digits(5000, '7');
    const auto value = parse_json_raw(R"({"a":1e999,"b":[-1e400,2.5],"c":)" + digits + R"(,"d":1e308})");
    ASSERT_TRUE(value) << value.error().full();
    const auto& items = value->items();
    EXPECT_EQ(items[0].kind(), RawJson::Kind::Wide);
    EXPECT_EQ(items[0].as_string(), "1e999");
    // A Wide value does not count as a number, so code that branches on is_number() has to handle
    // this kind separately and read it with as_string().
    EXPECT_FALSE(items[0].is_number());
    EXPECT_EQ(items[1].items()[0].as_string(), "-1e400");
    EXPECT_EQ(items[1].items()[1].as_double(), 2.5) << "the numbers after it keep their places";
    EXPECT_EQ(items[2].kind(), RawJson::Kind::Wide);
    EXPECT_EQ(items[2].as_string(), digits);
    // 1e308 is still below the largest double, about 1.8e308, so it stays an ordinary Float.
    EXPECT_EQ(items[3].kind(), RawJson::Kind::Float);
    EXPECT_EQ(describe_raw_json(items[0]), "floating point `1e999`");
    // The spelling decides the wording: an exponent gives floating point, digits alone give
    // integer. Of the 5000 digits only 40 are shown.
    EXPECT_EQ(describe_raw_json(items[2]), "integer `" + std::string(40, '7') + "...`");
    EXPECT_EQ(parse_json_raw(R"({"a":1e999 x})").error().message(), "invalid literal; expected '}' at line 1 column 12");
}

TEST(RawJson, DescribesValuesForErrors) {
    EXPECT_EQ(describe_raw_json(*parse_json_raw("1.5")), "floating point `1.5`");
    EXPECT_EQ(describe_raw_json(*parse_json_raw("{}")), "map");
    const std::string long_text = "\"" + std::string(100, 'x') + "\"";
    // The closing quote comes before the dots, after 64 of the 100 characters.
    EXPECT_EQ(describe_raw_json(*parse_json_raw(long_text)), "string \"" + std::string(64, 'x') + "\"...");
}

}  // namespace
}  // namespace brindlex
