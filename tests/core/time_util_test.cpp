#include "core/time_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace brindlex {
namespace {

using namespace std::chrono_literals;

TEST(TimeUtilTest, FormatsUtcToTheSecondAndToTheMillisecond) {
    struct Case {
        std::int64_t ms;
        const char* seconds;
        const char* millis;
    };
    const Case cases[] = {
        {1748801045123, "2025-06-01T18:04:05Z", "2025-06-01T18:04:05.123Z"},
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {1748801045999, "2025-06-01T18:04:05Z", "2025-06-01T18:04:05.999Z"},
        {951782400000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {1735689599001, "2024-12-31T23:59:59Z", "2024-12-31T23:59:59.001Z"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {4102444800000, "2100-01-01T00:00:00Z", "2100-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        const WallTime t = from_unix_ms(c.ms);
        EXPECT_EQ(format_rfc3339(t), c.seconds) << c.ms;
        EXPECT_EQ(format_rfc3339_millis(t), c.millis) << c.ms;
        EXPECT_EQ(to_unix_ms(t), c.ms);
    }
}

TEST(TimeUtilTest, CompactUtcStampsAndMinuteSecondDurations) {
    EXPECT_EQ(format_utc_compact(from_unix_ms(1709622489000)), "20240305_070809");
    EXPECT_EQ(format_utc_compact(from_unix_ms(1735787045999)), "20250102_030405");

    const std::pair<std::int64_t, std::optional<std::string>> durations[] = {
        {0, std::nullopt}, {-5, std::nullopt},  {999, "0:00"},       {61'000, "1:01"},
        {65'000, "1:05"},  {605'500, "10:05"}, {3'600'000, "60:00"},
    };
    for (const auto& [ms, text] : durations) EXPECT_EQ(format_minutes_seconds(ms), text) << ms;
}

TEST(TimeUtilTest, UnixMillisecondsRoundDown) {
    const WallTime t = from_unix_ms(1000) + 999us;
    EXPECT_EQ(to_unix_ms(t), 1000);
    EXPECT_EQ(to_unix_ms(from_unix_ms(-1000) - 1us), -1001);
    EXPECT_EQ(format_rfc3339_millis(from_unix_ms(1748801045123) + 999us), "2025-06-01T18:04:05.123Z");
}

TEST(TimeUtilTest, ParsesRfc3339) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"2025-06-01T18:04:05Z", 1748801045000},
        {"2025-06-01t18:04:05z", 1748801045000},
        {"2025-06-01 18:04:05Z", 1748801045000},
        {"2025-06-01T18:04:05.123Z", 1748801045123},
        {"2025-06-01T18:04:05.1239Z", 1748801045123},
        {"2025-06-01T18:04:05.5Z", 1748801045500},
        {"2025-06-01T18:04:05.123456789123Z", 1748801045123},
        {"2025-06-01T20:04:05+02:00", 1748801045000},
        {"2025-06-01T13:34:05-04:30", 1748801045000},
        {"2025-06-02T00:04:05+06:00", 1748801045000},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2016-12-31T23:59:60Z", 1483228800000},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339_unix_ms(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().full();
        EXPECT_EQ(*r, c.ms) << c.text;
    }
}

TEST(TimeUtilTest, RefusesMalformedTexts) {
    const char* bad[] = {
        "",
        "2025-06-01",
        "2025-06-01T18:04:05",          // no offset
        "2025-06-01T18:04Z",            // no seconds
        "2025-06-01X18:04:05Z",
        "2025-6-01T18:04:05Z",
        "2025-13-01T18:04:05Z",
        "2025-02-29T18:04:05Z",         // not a leap year
        "2025-06-31T18:04:05Z",
        "2025-06-01T24:00:00Z",
        "2025-06-01T18:60:05Z",
        "2025-06-01T18:04:61Z",
        "2025-06-01T18:04:05.Z",
        "2025-06-01T18:04:05+0200",
        "2025-06-01T18:04:05+24:00",
        "2025-06-01T18:04:05Z ",
        " 2025-06-01T18:04:05Z",
        "2025-06-01T18:04:05ZZ",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(TimeUtilTest, ParsedInstantsCompareToTheNanosecond) {
    auto a = *parse_rfc3339("2025-06-01T18:04:05.000000001Z");
    auto b = *parse_rfc3339("2025-06-01T18:04:05.000000002Z");
    auto c = *parse_rfc3339("2025-06-01T20:04:05.000000002+02:00");
    EXPECT_LT(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(a.unix_ms(), b.unix_ms());
    auto leap = *parse_rfc3339("2016-12-31T23:59:60.5Z");
    auto before = *parse_rfc3339("2016-12-31T23:59:59.9Z");
    auto after = *parse_rfc3339("2017-01-01T00:00:00Z");
    EXPECT_LT(before, leap);
    EXPECT_EQ(after.unix_seconds, leap.unix_seconds + 1);
}

TEST(TimeUtilTest, FormatThenParseRoundTrips) {
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1748801045123}, std::int64_t{-86'400'001},
                            std::int64_t{4102444800000}}) {
        EXPECT_EQ(*parse_rfc3339_unix_ms(format_rfc3339_millis(from_unix_ms(ms))), ms);
    }
}

}  // namespace
}  // namespace brindlex
