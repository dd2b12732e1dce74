#include "watcher/logs/log_clock.hpp"

#include <gtest/gtest.h>

#include "support/combat_log_generator.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlex::watcher {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

ManualClock clock_at_ms(std::int64_t unix_ms) {
    return ManualClock{WallTime{std::chrono::milliseconds{unix_ms}}};
}

// Runs a test under a given TZ and puts the old one back afterwards.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TZ")) saved_ = old;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void use_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// --- seconds and offset --------------------------------------------------------

TEST(LogClockSecondsAndOffset, SeparatesTheOffset) {
    struct Case {
        std::string text;
        std::optional<SecondsAndOffset> expected;
    };
    const std::vector<Case> cases = {
        {"33.512-4", SecondsAndOffset{"33.512", -240}},
        {"33.512-4:30", SecondsAndOffset{"33.512", -270}},
        {"33.512+05:30", SecondsAndOffset{"33.512", 330}},
        {"33.512+0", SecondsAndOffset{"33.512", 0}},
        {"33.512-23:59", SecondsAndOffset{"33.512", -1439}},
        {"33.5122", SecondsAndOffset{"33.512", 120}},  // unsigned offset after three digits
        {"33.51214:59", SecondsAndOffset{"33.512", 899}},
        {"33.51215", SecondsAndOffset{"33.51215", std::nullopt}},  // 15 hours is no offset
        {"33.5121:60", SecondsAndOffset{"33.5121:60", std::nullopt}},
        {"33.512", SecondsAndOffset{"33.512", std::nullopt}},
        {"33.5", SecondsAndOffset{"33.5", std::nullopt}},
        {"33", SecondsAndOffset{"33", std::nullopt}},
        {"-33.5122", SecondsAndOffset{"-33.512", 120}},  // a sign in front is no offset
        {"33.512-24", std::nullopt},
        {"33.512-", std::nullopt},
        {"33.512-4:60", std::nullopt},
        {"33.512-4:", std::nullopt},
        {"33.512-4:30:00", std::nullopt},
        {"33.512-x", std::nullopt},
        {"33.512+5-4", SecondsAndOffset{"33.512+5", -240}},  // a "-" is looked for before any "+"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_seconds_and_offset(c.text), c.expected);
    }
}

// --- line instants --------------------------------------------------------------

// Heads as the game writes them are read in one walk; the same head written
// so that only the general rules take it (a tab between date and time, a
// fourth fraction digit before a signed offset, the offset's minutes) gives
// the same instant, or none for both.
TEST_F(LocalZone, PlainHeadsReadAsTheGeneralRulesReadThem) {
    use_zone("UTC+3");
    const ManualClock clock = clock_at_ms(1'749'935'253'512);
    struct Pair {
        const char* plain;
        const char* general;
    };
    const Pair pairs[] = {
        {"6/14/2025 21:07:33.512-4", "6/14/2025\t21:07:33.5120-4:00"},
        {"6/14/2025 21:07:33.512+10", "6/14/2025\t21:07:33.5129+10:00"},
        {"06/04/2025 01:02:03.004-04", "+06/04/2025\t01:02:03.0040-4"},
        {"6/14 21:07:33.512", "6/14\t21:07:33.512"},  // (a fourth digit here would be an offset)
        {"12/31 23:59:59.999-23", "12/31\t23:59:59.9990-23:00"},
        {"6/14/2025 21:07:33.512-24", "6/14/2025\t21:07:33.5120-24:00"},  // no such offset
        {"2/29/2025 10:00:00.000", "2/29/2025\t10:00:00.0000"},             // no such day
        {"6/14/2025 24:00:00.000", "6/14/2025\t24:00:00.0000"},             // no such hour
        {"6/14/2025 21:07:60.000", "6/14/2025\t21:07:60.0000"},             // no such second
        {"13/1/2025 21:07:33.512", "13/1/2025\t21:07:33.5120"},             // no such month
    };
    for (const Pair& pair : pairs) {
        const std::string plain = std::string(pair.plain) + "  SPELL_DAMAGE,1";
        const std::string general = std::string(pair.general) + "  SPELL_DAMAGE,1";
        EXPECT_EQ(log_line_utc_ms(plain, clock), log_line_utc_ms(general, clock)) << pair.plain;
    }
    EXPECT_TRUE(log_line_utc_ms("6/14/2025 21:07:33.512-4  X,1", clock));
}

// The lines a log writes within one second share their head but for its
// milliseconds, and are read from that second's instant: whatever changes
// between them (the clock's year, the machine's offset, the rule of a day
// ahead), each reads as it does by the general rules (a tab between date
// and time, which nothing keeps from line to line).
TEST_F(LocalZone, LinesOfOneSecondReadAsEachAlone) {
    ManualClock clock = clock_at_ms(0);
    const LogClock log_clock{clock};
    struct Step {
        const char* zone;
        std::int64_t clock_ms;
        const char* head;
    };
    const Step steps[] = {
        {"XST-2", 1'749'927'600'000, "6/14 21:07:33.512"},  // 2025-06-14 19:00 UTC
        {"XST-2", 1'749'927'600'000, "6/14 21:07:33.001"},
        {"XST-2", 1'749'927'600'000, "6/14 21:07:33.999-4"},  // a written offset in the same second
        {"XST-2", 1'749'927'600'000, "6/14 21:07:33.998"},
        {"YST-3", 1'749'927'601'000, "6/14 21:07:33.100"},  // the machine's offset changed
        {"YST-3", 1'767'225'630'000, "6/14 21:07:33.200"},  // read in 2026
        {"UTC0", 1'798'761'630'000, "12/31 23:59:59.100"},  // read on 2027-01-01: the year before
        {"UTC0", 1'798'761'630'000, "12/31 23:59:59.200"},
        {"UTC0", 1'830'211'200'000, "12/31 23:59:59.300"},  // read on 2027-12-31: this year
        {"UTC0", 1'830'211'200'000, "12/31 23:59:59.400-5"},
        {"UTC0", 1'830'211'200'000, "6/14/2025 21:07:33.512-4"},
        {"UTC0", 1'830'211'200'000, "6/14/2025 21:07:33.513-4"},
        {"UTC0", 1'830'211'200'000, "6/14/2025 21:07:33.514+5"},
        {"UTC0", 1'830'211'200'000, "2/29/2025 10:00:00.000"},  // no such day
        {"UTC0", 1'830'211'200'000, "2/29/2025 10:00:00.001"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.zone) + " " + step.head);
        use_zone(step.zone);
        clock.set_now(WallTime{std::chrono::milliseconds{step.clock_ms}});
        std::string general = step.head;
        general[general.find(' ')] = '\t';
        EXPECT_EQ(log_clock.line_utc_ms(std::string(step.head) + "  X,1"), log_clock.line_utc_ms(general + "  X,1"));
    }
    EXPECT_EQ(log_clock.line_utc_ms("6/14/2025 21:07:33.513-4  X,1"), 1'749'949'653'513);
}

TEST_F(LocalZone, ReadsTheWorkedExamples) {
    const ManualClock clock = clock_at_ms(1'782'864'000'000);  // 2026-07-01 00:00:00 UTC
    struct Case {
        const char* zone;
        std::string head;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"UTC0", "6/14/2025 21:07:33.512-4", 1'749'949'653'512},
        {"UTC0", "6/14/2025 21:07:33.512-4:30", 1'749'951'453'512},
        {"UTC0", "6/14/2025 21:07:33.512+05:30", 1'749'915'453'512},
        {"UTC0", "6/14/2025 21:07:33.5122", 1'749'928'053'512},
        {"XST-2", "6/14/2025 21:07:33.5", 1'749'928'053'500},  // a machine at UTC+2
        {"UTC0", "6/14/2025 21:07:33.51215", 1'749'935'253'512},
        {"XST-2", "6/14/2025 21:07:33.512-4", 1'749'949'653'512},  // a written offset wins
        {"UTC0", "6/14 21:07:33.512-4", 1'781'485'653'512},  // read during 2026
        {"UTC0", "6/14/2025 21:07:33.512-24", std::nullopt},
        {"UTC0", "6/14/2025 21:07:33.512-", std::nullopt},
        {"UTC0", "6/14/2025 21:07:33.512-4:60", std::nullopt},
        {"UTC0", "6/14/2025 24:00:00.000", std::nullopt},
        {"UTC0", "2/29/2025 10:00:00.000", std::nullopt},
        {"UTC0", "6/14/2025 21:07:33.", std::nullopt},
        {"UTC0", "6/14/2025 21:07", std::nullopt},
        {"UTC0", "6/14/2025 21:07:33.512-4 X", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.head);
        use_zone(c.zone);
        const std::string line = c.head + "  ZONE_CHANGE,812,\"Cinder Hall\",8";
        EXPECT_EQ(log_line_utc_ms(line, clock), c.expected);
        const LogClock log_clock{clock};
        EXPECT_EQ(log_clock.line_utc_ms(line), c.expected);
    }
    EXPECT_EQ(log_line_utc_ms("6/14/2025 21:07:33.512-4 ZONE_CHANGE,812", clock), std::nullopt);
}

TEST_F(LocalZone, YearlessDecemberLineReadOnNewYearsDayBelongsToTheYearBefore) {
    use_zone("UTC0");
    const ManualClock clock = clock_at_ms(1'798'761'630'000);  // 2027-01-01 00:00:30 UTC
    const LogClock log_clock{clock};

    const std::string december = "12/31 23:59:59.999-5  SPELL_CAST_SUCCESS,1";
    const std::string january = "1/1 00:00:31.000-5  SPELL_CAST_SUCCESS,1";
    // 2026-12-31 23:59:59.999 at UTC-5, not 2027-12-31.
    EXPECT_EQ(log_clock.line_utc_ms(december), 1'798'779'599'999);
    EXPECT_EQ(log_clock.line_utc_ms(january), 1'798'779'631'000);

    // The December line no longer pins the lines after it a year ahead.
    const std::int64_t first = log_clock.line_time_ms_at_least(december, 0);
    EXPECT_EQ(log_clock.line_time_ms_at_least(january, first), 1'798'779'631'000);

    // Up to one day ahead the current year holds (clock skew, zones east of UTC).
    const ManualClock june = clock_at_ms(1'812'974'400'000);  // 2027-06-14 12:00 UTC
    EXPECT_EQ(log_line_utc_ms("6/14 21:07:33.512-4  X,1", june), 1'813'021'653'512);  // 13 h ahead
    EXPECT_EQ(log_line_utc_ms("6/16 12:00:00.000+0  X,1", june), 1'781'611'200'000);  // 2 days ahead: 2026
}

TEST_F(LocalZone, UsesTheOffsetInForceWhenTheLineIsRead) {
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::string line = "1/15/2025 12:00:00.000  X,1";  // a winter line, no offset
    const std::int64_t as_utc = 1'736'942'400'000;
    EXPECT_EQ(log_line_utc_ms(line, clock_at_ms(as_utc)), as_utc - 60 * 60'000);                    // read in winter
    EXPECT_EQ(log_line_utc_ms(line, clock_at_ms(1'752'580'800'000)), as_utc - 120 * 60'000);         // read in summer
    EXPECT_EQ(LogClock{clock_at_ms(1'752'580'800'000)}.machine_utc_offset_minutes(), 120);
}

TEST_F(LocalZone, TruncatesOffsetsWithSecondsTowardZero) {
    use_zone("ODD-0:30:59");  // 30 min 59 s east
    EXPECT_EQ(LogClock{clock_at_ms(1'749'935'253'512)}.machine_utc_offset_minutes(), 30);
    use_zone("ODD+0:30:59");  // 30 min 59 s west
    EXPECT_EQ(LogClock{clock_at_ms(1'749'935'253'512)}.machine_utc_offset_minutes(), -30);
}

TEST_F(LocalZone, KeepsTheMachineOffsetForAtMostOneSecond) {
    use_zone("XST-2");
    ManualClock clock = clock_at_ms(1'749'935'253'000);
    const LogClock log_clock{clock};
    const std::string line = "6/14/2025 21:07:33.512  X,1";
    EXPECT_EQ(log_clock.line_utc_ms(line), 1'749'935'253'512 - 120 * 60'000);

    ::setenv("TZ", "YST-3", 1);  // the zone changes within the same second
    clock.advance(std::chrono::milliseconds{999});
    EXPECT_EQ(log_clock.machine_utc_offset_minutes(), 120);

    clock.advance(std::chrono::milliseconds{1});  // the next second asks again
    EXPECT_EQ(log_clock.machine_utc_offset_minutes(), 180);
    EXPECT_EQ(log_clock.line_utc_ms(line), 1'749'935'253'512 - 180 * 60'000);
}

TEST_F(LocalZone, SharesOneCacheAcrossThreads) {
    use_zone("XST-2");
    const ManualClock clock = clock_at_ms(1'749'935'253'000);
    const LogClock log_clock{clock};
    std::vector<std::thread> threads;
    std::vector<std::optional<std::int64_t>> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) results[t] = log_clock.line_utc_ms("6/14/2025 21:07:33.512  X,1");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, 1'749'935'253'512 - 120 * 60'000);
}

// --- monotonic line times ---------------------------------------------------------

TEST_F(LocalZone, LineTimesNeverGoBackwards) {
    use_zone("UTC0");
    const ManualClock clock = clock_at_ms(1'782'864'000'000);
    const std::string line = "6/14/2025 21:07:33.512-4  ZONE_CHANGE,812,\"Cinder Hall\",8";
    EXPECT_EQ(line_time_ms_at_least(line, 1'749'949'653'600, clock), 1'749'949'653'601);
    EXPECT_EQ(line_time_ms_at_least(line, 1'749'949'653'000, clock), 1'749'949'653'512);
    EXPECT_EQ(line_time_ms_at_least(line, kInt64Max, clock), kInt64Max);

    // Without a time: the current time, unless that is not later than previous.
    EXPECT_EQ(line_time_ms_at_least("garbage", 0, clock), 1'782'864'000'000);
    EXPECT_EQ(line_time_ms_at_least("garbage", 1'782'864'000'000, clock), 1'782'864'000'001);
    EXPECT_EQ(line_time_ms_at_least("", kInt64Max - 1, clock), kInt64Max);
}

TEST_F(LocalZone, ReadsTheInstantOfEveryGeneratedLine) {
    using testsupport::CombatLogGenerator;
    using testsupport::CombatLogOptions;
    using testsupport::LogFlavor;
    use_zone("XST4");  // the machine that wrote the logs: UTC-4
    const ManualClock clock = clock_at_ms(1'751'328'000'000);  // 2025-07-01 00:00:00 UTC
    const LogClock log_clock{clock};
    const std::vector<CombatLogOptions> logs = {
        {.flavor = LogFlavor::Retail, .seed = 3},
        {.flavor = LogFlavor::Retail, .seed = 4, .utc_offset_minutes = 330},  // written offset "+5:30"
        {.flavor = LogFlavor::Classic, .seed = 5},
        {.flavor = LogFlavor::Forever, .seed = 6},
    };
    for (const auto& options : logs) {
        SCOPED_TRACE(static_cast<int>(options.flavor));
        CombatLogGenerator generator(options);
        std::int64_t previous = 0;
        for (int i = 0; i < 5'000; ++i) {
            const std::string& line = generator.next_line();
            ASSERT_EQ(log_clock.line_utc_ms(line), generator.last_unix_ms()) << line;
            previous = log_clock.line_time_ms_at_least(line, previous);
            ASSERT_GE(previous, generator.last_unix_ms());
        }
    }
}

TEST(LogClockSystem, ReadsLinesOnTheSystemClock) {
    const std::string line = "6/14/2025 21:07:33.512-4  X,1";
    EXPECT_EQ(log_line_utc_ms(line), 1'749'949'653'512);
    EXPECT_EQ(log_line_utc_ms(line, system_clock()), 1'749'949'653'512);
    const std::int64_t before = system_clock().unix_ms();
    EXPECT_GE(line_time_ms_at_least("no time here", 0), before);
}

}  // namespace
}  // namespace brindlex::watcher
