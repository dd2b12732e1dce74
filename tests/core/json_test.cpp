#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace brindlex;

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,2,{"c":null}]})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"a":1,"a":1}})", "duplicate field `a`"},
        {R"([{"a":1},{"a":2}])", ""},  // the same key in two objects is fine
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
        {"{\"a\":1}  \n\t", ""},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        // A text cut short ended early: it has no trailing characters.
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,\n  \"b\"", "EOF while parsing an object at line 2 column 5"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {R"({"a":"abc)", "EOF while parsing a string at line 1 column 9"},
        // Other faults name the place without the library's own heads.
        {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {R"({"a":1,})", "unexpected '}'; expected string literal at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":nope})", "invalid literal at line 1 column 7"},
        {R"({"a":1.e5})", "invalid number; expected digit after '.' at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

TEST(StrictJson, ExceptionTextsLeaveOutTheLibrarysHead) {
    try {
        (void)Json("text").get<int>();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(exception_text(e), "type must be number, but is string");
    }
    EXPECT_EQ(exception_text(std::runtime_error("[json.exception.x] not the library's")),
              "[json.exception.x] not the library's");
}

TEST(StrictJson, TypedGettersCheckKindsAndIntegerWidths) {
    EXPECT_EQ(json_as<std::uint8_t>(Json(255)).value(), 255);
    EXPECT_EQ(json_as<std::uint8_t>(Json(256)).error().message(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json_as<std::uint32_t>(Json(-1)).error().message(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(json_as<std::int32_t>(Json(2147483648LL)).error().message(),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(json_as<std::int64_t>(Json(1.5)).error().message(), "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(json_as<bool>(Json("true")).error().message(), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(json_as<std::string>(Json(nullptr)).error().message(), "invalid type: null, expected a string");
    EXPECT_EQ(json_as<std::vector<std::string>>(Json::parse(R"(["a",1])")).error().message(),
              "invalid type: integer `1`, expected a string");
    EXPECT_DOUBLE_EQ(json_as<double>(Json(3)).value(), 3.0);
    EXPECT_FALSE(json_as<std::optional<int>>(Json(nullptr)).value().has_value());
    EXPECT_EQ(json_as<std::uint64_t>(Json(18446744073709551615ULL)).value(), 18446744073709551615ULL);
}

TEST(StrictJson, ObjectReaderCollectsEveryProblem) {
    auto doc = parse_json_strict(R"({"name":"x","count":"7","flag":true})").value();
    JsonObjectReader r(doc);
    EXPECT_EQ(r.required<std::string>("name"), "x");
    EXPECT_EQ(r.required<int>("count"), 0);
    EXPECT_EQ(r.required<bool>("missing"), false);
    EXPECT_EQ(r.optional<std::string>("absent"), std::nullopt);
    EXPECT_EQ(r.optional<bool>("flag"), true);
    ASSERT_EQ(r.errors().size(), 2u);
    EXPECT_EQ(r.errors()[0], "invalid type: string \"7\", expected i32");
    EXPECT_EQ(r.errors()[1], "missing field `missing`");
    EXPECT_EQ(r.finish().error().message(), "invalid type: string \"7\", expected i32");

    JsonObjectReader not_object(Json::array());
    EXPECT_FALSE(not_object.ok());
}

TEST(JsonWriter, KeepsFieldOrderAndWritesTheFormatsExactly) {
    Json v;
    v["zeta"] = 0.4;
    v["alpha"] = 1.0;
    v["list"] = Json::array({"a", "b"});
    EXPECT_EQ(to_json_compact(v), R"({"zeta":0.4,"alpha":1.0,"list":["a","b"]})");
    EXPECT_EQ(to_json_pretty(v), "{\n  \"zeta\": 0.4,\n  \"alpha\": 1.0,\n  \"list\": [\n    \"a\",\n    \"b\"\n  ]\n}");
    // Invalid UTF-8 becomes U+FFFD instead of failing.
    EXPECT_EQ(to_json_compact(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(to_json_compact(Json("quote \" and\nline")), R"("quote \" and\nline")");
}
