/*
 * Reads JSON documents into two sample structs and checks the resulting fields or the exact
 * refusal. Each struct has a member table and a read_value overload that passes the table to
 * read_members; read_document starts at Outer, whose `items` lead to Inner and from there to
 * Colour. The Path handed down through these calls is what lets a message name a nested place such
 * as `items[1].n`. Outer skips unknown keys while Inner refuses them, so both policies are
 * exercised in one document.
 */
#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <array>

namespace brindlex {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

enum class Colour : std::uint8_t { Red, Green };
// Must stay in enumerator order: read_enum receives only these names and the output, so position
// is what ties a text to a value. The refusal of an unknown variant lists them in this order too.
constexpr std::array<std::string_view, 2> kColours = {"red", "green"};

struct Inner {
    std::uint32_t n = 0;
    Colour colour = Colour::Red;
};
Status read_value(const Json& value, Colour& out, const Path& at) { return json_record::read_enum(value, out, kColours, at); }
// Each entry gives the struct, the JSON key, whether the key is required, and the field. The order
// matters, since messages list the expected keys in it.
const std::array kInnerMembers = {
    BRX_JSON_MEMBER(Inner, "n", true, n),
    BRX_JSON_MEMBER(Inner, "colour", false, colour),
};
Status read_value(const Json& value, Inner& out, const Path& at) {
    // The name passed here appears in messages, as in `expected struct Inner`.
    return json_record::read_members(value, out, kInnerMembers, UnknownKeys::Refuse, "Inner", at);
}

struct Outer {
    std::string name;
    // Being optional lets this member accept null as absent; for `flag`, which is not required
    // either, null is a type error.
    std::optional<std::int64_t> when;
    bool flag = true;
    std::vector<Inner> items;
};
const std::array kOuterMembers = {
    BRX_JSON_MEMBER(Outer, "name", true, name),
    BRX_JSON_MEMBER(Outer, "when", false, when),
    BRX_JSON_MEMBER(Outer, "flag", false, flag),
    BRX_JSON_MEMBER(Outer, "items", true, items),
};
Status read_value(const Json& value, Outer& out, const Path& at) {
    // Skip applies to this level only; an unknown key inside an element of `items` is still
    // refused by Inner's own policy.
    return json_record::read_members(value, out, kOuterMembers, UnknownKeys::Skip, "Outer", at);
}

// The record reader's kinds of refusal, each naming its key and where the
// value stands; the first problem in document order wins, missing members
// come last in member order.
TEST(JsonRecord, RefusalsNameTheirKindKeyAndPlace) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {R"({"name":"a","items":[]})", ""},
        {R"({"name":"a","items":[],"extra":{"deep":[1,{"x":null}]}})", ""},
        // An unknown member is skipped whatever number it holds; a known one
        // refuses a number beyond its range, naming it.
        {R"({"name":"a","items":[],"extra":[1e999,-1e400,)" + std::string(5000, '4') + "]}", ""},
        {R"({"name":"a","items":[],"when":1e999})", "invalid type: floating point `1e999`, expected i64 at when, line 1 column 31"},
        {R"({"name":"a","items":[],"when":99999999999999999999})",
         "invalid value: integer `99999999999999999999`, expected i64 at when, line 1 column 31"},
        {R"({"items":[],"flag":false})", "missing field `name` at line 1 column 25"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {R"({"flag":null,"name":"a","items":[]})", "invalid type: null, expected a boolean at flag, line 1 column 9"},
        {R"({"name":"a","items":null})", "invalid type: null, expected a sequence at items, line 1 column 21"},
        {R"({"name":"a","items":[{"n":1},{"n":-1}]})", "invalid value: integer `-1`, expected u32 at items[1].n, line 1 column 35"},
        {R"({"name":"a","items":[{"n":1.0}]})", "invalid type: floating point `1.0`, expected u32 at items[0].n, line 1 column 27"},
        {R"({"name":"a","items":[{"n":1e2}]})", "invalid type: floating point `100.0`, expected u32 at items[0].n, line 1 column 27"},
        {R"({"name":"a","items":[{"n":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at items[0].n, line 1 column 27"},
        {R"({"name":"a","items":[{"colour":"green"}]})", "missing field `n` at items[0], line 1 column 39"},
        {R"({"name":"a","items":[{"n":1,"colour":"Green"}]})",
         "unknown variant `Green`, expected `red` or `green` at items[0].colour, line 1 column 38"},
        {R"({"name":"a","items":[{"n":1,"N":2}]})",
         "unknown field `N`, expected `n` or `colour` at items[0], line 1 column 29"},
        {R"({"name":"a","items":["x"]})", "invalid type: string \"x\", expected struct Inner at items[0], line 1 column 22"},
        {R"([])", "invalid type: sequence, expected struct Outer at line 1 column 1"},
        {R"({"name":"a","name":"b","items":[]})", "duplicate field `name` at line 1 column 13"},
        {R"({"name":"a","items":[]} x)", "trailing characters at line 1 column 25"},
        {"{\"name\":\"a\",\"items\":[]}\n", ""},
        // Lines and columns count from 1, in bytes, after a byte order mark too.
        {"\xEF\xBB\xBF{\n  \"name\": \"a\",\n  \"items\": [\n    {\"n\": -1}\n  ]\n}",
         "invalid value: integer `-1`, expected u32 at items[0].n, line 4 column 11"},
        {"{\n  \"name\": \"a\",\n  \"items\": [{\"n\": 1, \"\\u004E\": 2}]\n}",
         "unknown field `N`, expected `n` or `colour` at items[0], line 3 column 22"},
        {"{\"name\":\"a\",\"items\":[{\"n\":1}],\n\"items\":[]}", "duplicate field `items` at line 2 column 1"},
        // Outside keys and texts are named by their first 64 characters.
        {R"({"name":"a","items":[{"n":1,")" + std::string(300, 'K') + R"(":2}]})",
         "unknown field `" + std::string(64, 'K') + "...`, expected `n` or `colour` at items[0], line 1 column 29"},
        {R"({"name":"a","items":[{"n":1,"colour":")" + std::string(300, 'g') + R"("}]})",
         "unknown variant `" + std::string(64, 'g') + "...`, expected `red` or `green` at items[0].colour, line 1 column 38"},
    };
    for (const auto& c : cases) {
        auto read = json_record::read_document<Outer>(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful read.
            EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
        } else {
            // Has to be an ASSERT: the next line calls error(), which requires a refused read.
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error().message(), c.error) << c.text;
        }
    }
}

TEST(JsonRecord, AbsentMembersKeepTheirDefaultsAndNullIsAbsentOnlyForOptionals) {
    // 4294967295 is 2^32 - 1, the largest value `n` can take, one below the number refused in the
    // table above.
    auto read = json_record::read_document<Outer>(R"({"name":"a","when":null,"items":[{"n":4294967295}]})");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->when.has_value());
    EXPECT_TRUE(read->flag);
    EXPECT_EQ(read->items.at(0).n, 4294967295u);
    EXPECT_EQ(read->items.at(0).colour, Colour::Red);
    // The lowest i64 has no positive counterpart, so a reader that parsed the digits as i64 and
    // then negated them would fail here. An empty optional compares unequal to a number, so this
    // also proves that the member was set.
    EXPECT_EQ(json_record::read_document<Outer>(R"({"name":"a","when":-9223372036854775808,"items":[]})")->when,
              std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace brindlex
