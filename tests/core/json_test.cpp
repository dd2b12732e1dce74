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
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 8"},
        {R"({"x":{"a":1,"a":1}})", "duplicate field `a` at line 1 column 13"},
        {"[{},\n {\"b\":{\"a\":1}, \"a\":[{\"a\":1,\n \"a\":2}]}]", "duplicate field `a` at line 3 column 2"},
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
        // A byte order mark is skipped at the very start only.
        {"\xEF\xBB\xBF{\"a\":1}", ""},
        {" \xEF\xBB\xBF{}", "invalid literal at line 1 column 2"},
        {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
        {"\xEF\xBB{}", "invalid BOM; must be 0xEF 0xBB 0xBF if given at line 1 column 3"},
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

// The library's reader stops at a NUL byte outside a string as if the text
// ended there; the strict reader refuses it wherever it stands.
TEST(StrictJson, ANulByteIsNeverTheEndOfTheText) {
    using namespace std::string_literals;
    const std::pair<std::string, const char*> cases[] = {
        {"{\"a\":1}\0"s, "trailing characters at line 1 column 8"},
        {"{\"a\":1}\0{\"a\":2}"s, "trailing characters at line 1 column 8"},
        {"{\"a\":1}\n \0 "s, "trailing characters at line 2 column 2"},
        {"{\"a\":\0}"s, "unexpected NUL byte at line 1 column 6"},
        {"[1,\0 2]"s, "unexpected NUL byte at line 1 column 4"},
        {"\0"s, "unexpected NUL byte at line 1 column 1"},
        {"{\"a\":\"x\0y\"}"s, "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 8"},
    };
    for (const auto& [text, error] : cases) {
        auto r = parse_json_strict(text);
        ASSERT_FALSE(r.has_value()) << testing::PrintToString(text);
        EXPECT_EQ(r.error().message(), error) << testing::PrintToString(text);
    }
    EXPECT_EQ(parse_json_strict("{\"a\":\"x\\u0000y\"}").value()["a"], "x\0y"s) << "an escaped NUL is text";
}

// Nesting is capped as it is read, so no document can make the code that
// walks it (copies, comparisons, the writer) overflow the stack; a deep
// document far beyond the cap fails with the same clear text.
TEST(StrictJson, NestingDeeperThanTheCapIsRefused) {
    auto nested = [](std::size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    auto at_cap = parse_json_strict(nested(kMaxJsonDepth, "[", "]", "1"));
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    Json copy = *at_cap;  // walking it is safe
    EXPECT_EQ(copy, *at_cap);
    EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth - 1, "{\"k\":", "}", "[\"[[[[\"]")))
        << "brackets inside a string do not count";

    const std::pair<std::string, const char*> refused[] = {
        {nested(kMaxJsonDepth + 1, "[", "]", ""), "nested deeper than 128 levels at line 1 column 129"},
        {nested(kMaxJsonDepth + 1, "{\"k\":", "}", "1"), "nested deeper than 128 levels at line 1 column 641"},
        {"{\"s\":\"{[\\\"\",\n\"a\":" + nested(kMaxJsonDepth, "[", "]", "0") + "}",
         "nested deeper than 128 levels at line 2 column 132"},
        // 160 KB and 2 MB of brackets: refused, never a crash.
        {std::string(160'000, '['), "nested deeper than 128 levels at line 1 column 129"},
        {nested(1'000'000, "[", "]", ""), "nested deeper than 128 levels at line 1 column 129"},
    };
    for (const auto& [text, error] : refused) {
        auto r = parse_json_strict(text);
        ASSERT_FALSE(r.has_value()) << text.substr(0, 80);
        EXPECT_EQ(r.error().message(), error) << text.substr(0, 80);
    }
}

// Objects keep their members in text order and are built without a lookup
// per key: many members, the duplicate check and the reader that skips some
// members all still hold.
TEST(StrictJson, LargeObjectsKeepOrderAndRefuseDuplicates) {
    constexpr int kMembers = 50'000;
    std::string text = "{";
    for (int i = kMembers; i > 0; --i) text += fmt::format("{}\"k{}\":{}", i == kMembers ? "" : ",", i, i);
    text += "}";
    auto doc = parse_json_strict(text);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(doc->size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(doc->begin().key(), fmt::format("k{}", kMembers));
    EXPECT_EQ((*doc)["k1"], 1);

    text.back() = ',';
    const std::string repeat = fmt::format("\"k{}\":0}}", kMembers / 2);
    text += repeat;
    // Named where the repeat stands: the last member.
    EXPECT_EQ(parse_json_strict(text).error().message(),
              fmt::format("duplicate field `k{}` at line 1 column {}", kMembers / 2, text.size() - repeat.size() + 1));

    // Inside a member the reader skips, a repeated key is let through and the last one wins.
    auto skipped = parse_json_strict(R"({"extra":{"a":1,"b":2,"a":3},"kept":{"x":1}})",
                                     [](std::string_view key) { return key == "kept"; });
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(to_json_compact((*skipped)["extra"]), R"({"a":3,"b":2})");
    EXPECT_EQ(parse_json_strict(R"({"extra":{},"kept":{"x":1,"x":2}})",
                                [](std::string_view key) { return key == "kept"; })
                  .error()
                  .message(),
              "duplicate field `x` at line 1 column 27");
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

// A reader that keeps wide numbers reads a document holding numbers no
// double or 64-bit integer holds; each stays its text, and a typed read
// refuses it naming it (an integer as out of range, never as a floating
// value). Without the option such a document is refused as before.
TEST(StrictJson, WideNumbersAreKeptAsTheirTextWhenAsked) {
    const std::string digits(5000, '9');
    const std::string text = R"({"inf":1e999,"neg":-1.5e400,"big":)" + digits +
                             R"(,"two64":18446744073709551616,"fine":1.5,"list":[1e999,3],"u":18446744073709551615})";
    EXPECT_EQ(parse_json_strict(text).error().message().substr(0, 15), "number overflow");
    EXPECT_TRUE(parse_json_strict(R"({"two64":18446744073709551616})")->at("two64").is_number_float());

    const auto read = parse_json_strict(text, JsonReadOptions{.keep_wide_numbers = true});
    ASSERT_TRUE(read) << read.error().full();
    const Json& doc = *read;
    for (const char* key : {"inf", "neg", "big", "two64"}) EXPECT_TRUE(is_wide_number(doc.at(key))) << key;
    EXPECT_EQ(wide_number_text(doc.at("neg")), "-1.5e400");
    EXPECT_EQ(wide_number_text(doc.at("big")), digits);
    EXPECT_EQ(doc.at("fine").get<double>(), 1.5);
    EXPECT_TRUE(is_wide_number(doc.at("list")[0]));
    EXPECT_EQ(doc.at("list")[1].get<int>(), 3) << "the numbers after it keep their places";
    EXPECT_EQ(doc.at("u").get<std::uint64_t>(), 18446744073709551615u);

    struct Case {
        const char* key;
        std::string as_u64;
        std::string as_double;
    };
    const Case cases[] = {
        {"two64", "invalid value: integer `18446744073709551616`, expected u64", ""},
        {"big", "invalid value: integer `" + std::string(40, '9') + "...`, expected u64",
         "invalid value: integer `" + std::string(40, '9') + "...`, expected f64"},
        {"inf", "invalid type: floating point `1e999`, expected u64",
         "invalid value: floating point `1e999`, expected f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(json_as<std::uint64_t>(doc.at(c.key)).error().message(), c.as_u64);
        EXPECT_EQ(json_as<std::int32_t>(doc.at(c.key)).error().message().substr(0, 12), c.as_u64.substr(0, 12));
        const auto as_double = json_as<double>(doc.at(c.key));
        if (c.as_double.empty()) {
            EXPECT_EQ(*as_double, 18446744073709551616.0);
        } else {
            EXPECT_EQ(as_double.error().message(), c.as_double);
        }
    }
    EXPECT_EQ(json_as<std::string>(doc.at("inf")).error().message(),
              "invalid type: floating point `1e999`, expected a string");
    // Other faults still refuse the text, at their own place.
    EXPECT_EQ(parse_json_strict(R"({"a":1e999,"b":})", JsonReadOptions{.keep_wide_numbers = true}).error().message(),
              "unexpected '}'; expected '[', '{', or a literal at line 1 column 16");
}

// A reader that names the members it reads refuses only a named member
// given twice; every other member is skipped whatever it holds, repeats
// inside it and numbers no double holds included. The shape of an error
// envelope: {"error": {"code", "message", "details": {"code", "retryable"}}}.
TEST(StrictJson, AShapedReaderRefusesOnlyNamedMembersGivenTwice) {
    static const JsonShapeMember details_members[] = {{"code"}, {"retryable"}};
    static const JsonShape details_shape{details_members};
    static const JsonShapeMember error_members[] = {{"code"}, {"message"}, {"details", &details_shape}};
    static const JsonShape error_shape{error_members};
    static const JsonShape maps_shape{.each = &details_shape};
    static const JsonShapeMember envelope_members[] = {
        {"error", &error_shape}, {"items", &details_shape}, {"maps", &maps_shape}};
    static const JsonShape envelope{envelope_members};

    const std::string digits(5000, '9');
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {R"({"error":{"code":"A","message":"m"},"trace":1,"trace":2})", ""},
        {R"({"error":{"code":"A","message":"m","hint":[],"hint":{}}})", ""},
        {R"({"error":{"code":"A","details":{"retryable":true,"x":1,"x":2}}})", ""},
        {R"({"error":{"code":"A","extra":{"a":1,"a":2,"b":1e999}}})", ""},
        {R"({"meta":)" + digits + R"(,"error":{"code":"A","n":-2e400}})", ""},
        {R"({"items":[{"code":1,"other":1,"other":2},{"code":2}]})", ""},
        // A map's keys are data: a key given again replaces the earlier member.
        {R"({"maps":{"7":{"code":1},"7":{"code":2,"x":1,"x":2}}})", ""},
        {R"({"maps":{"7":{"code":1,"code":2}}})", "duplicate field `code` at line 1 column 24"},
        {R"({"error":{"code":"A"},"error":{"code":"B"}})", "duplicate field `error` at line 1 column 23"},
        {R"({"error":{"code":"A","code":"B"}})", "duplicate field `code` at line 1 column 22"},
        {R"({"error":{"details":{"code":"A","code":"B"}}})", "duplicate field `code` at line 1 column 33"},
        {R"({"items":[{"code":1},{"code":2,"code":3}]})", "duplicate field `code` at line 1 column 32"},
        // A named member read whole refuses every repeat inside it.
        {R"({"error":{"message":{"a":1,"a":2}}})", "duplicate field `a` at line 1 column 28"},
        // Faults of the text itself refuse it wherever they stand.
        {R"({"trace":[1,}, "error":{}})", "unexpected '}'; expected '[', '{', or a literal at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto read = parse_json_strict(c.text, JsonReadOptions{.shape = &envelope});
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // A skipped member given twice keeps its last value (nobody reads it);
    // a wide number in a named member is kept and refused where it is read.
    const auto read = parse_json_strict(R"({"t":1,"t":2,"error":{"code":1e999},"maps":{"7":1,"8":2,"7":3}})",
                                        JsonReadOptions{.shape = &envelope});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->at("t"), 2);
    EXPECT_EQ(to_json_compact(read->at("maps")), R"({"7":3,"8":2})");
    EXPECT_EQ(json_as<std::string>(read->at("error").at("code")).error().message(),
              "invalid type: floating point `1e999`, expected a string");

    // The reader that names its top-level members by a test reads the same way.
    const auto named = [](std::string_view key) { return key == "data"; };
    EXPECT_TRUE(parse_json_strict(R"({"x":1,"x":)" + digits + R"(,"data":{"a":1}})", named));
    EXPECT_EQ(parse_json_strict(R"({"data":{"a":1,"a":2}})", named).error().message(),
              "duplicate field `a` at line 1 column 16");
}

// Outside text reaches an error text only by its start: a string, a key or
// a number of any length is named by at most its first 64 (a number's 40)
// characters.
TEST(StrictJson, ErrorTextsCarryOnlyAnExcerptOfTheText) {
    const std::string long_key(5000, 'k');
    const std::string digits(5000, '9');
    const std::string long_text(5000, 'x');
    const std::string key_excerpt = std::string(64, 'k') + "...";

    EXPECT_EQ(parse_json_strict(R"({")" + long_key + R"(":1,")" + long_key + R"(":2})").error().message(),
              "duplicate field `" + key_excerpt + "` at line 1 column 5007");
    EXPECT_EQ(parse_json_strict("[" + digits + "]").error().message(),
              "number overflow parsing '" + std::string(40, '9') + "...' at line 1 column 5001");
    EXPECT_EQ(json_as<bool>(Json(long_text)).error().message(),
              "invalid type: string \"" + std::string(64, 'x') + "\"..., expected a boolean");
    EXPECT_EQ(describe_json_value(Json("short")), "string \"short\"");
}
