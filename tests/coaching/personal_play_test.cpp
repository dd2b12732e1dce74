// The report flow's records as read from the service, the fight choice and
// the conversion of personal-play findings.
#include "coaching/personal_play.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::coaching {
namespace {

// Reads report and personal-play answers from JSON text, picks the fight to use and turns play
// findings into the findings that are shown. The readers give back a whole record or an error,
// filling in defaults for some absent members, while fight choice and conversion work on plain
// records without a service. The tests mostly walk a table of inputs and expected results and then
// check single details on a chosen record.
TEST(PersonalPlayRecords, ReadWithTheirDefaultsOrAreRefusedWhole) {
    struct Case {
        const char* body;
        std::string error;  // empty: reads; "-": refused by the parser
    };
    // Absent and null are different things here: a report without `fights` reads, one with
    // `fights` null does not. The `encounterId` 2147483648 is one more than a signed 32-bit number
    // can hold. Unknown members such as `extra` are ignored. The second row is read again by its
    // index below, so it has to keep its place.
    const Case reports[] = {
        {R"({"data":{"report":{"status":"parsed"}},"extra":[1,1]})", ""},
        {R"({"data":{"report":{"status":"parsed"},"fights":[{"id":"f","name":"B","encounterId":5}]}})", ""},
        {R"({"data":{"report":{"status":"parsed"},"fights":[{"id":"f","name":"B"}]}})", "missing field `encounterId`"},
        {R"({"data":{"report":{"status":"parsed"},"fights":null}})", "invalid type: null, expected a sequence"},
        {R"({"data":{"report":{}}})", "missing field `status`"},
        {R"({"data":{}})", "missing field `report`"},
        {R"({"data":{"report":{"status":"a","status":"b"}}})", "-"},
        {R"({"data":{"report":{"status":"p"},"fights":[{"id":"f","name":"B","encounterId":2147483648}]}})", "-"},
        {R"({"data":1,"data":2})", "-"},
        {R"({"report":{"status":"parsed"}})", "missing field `data`"},
    };
    for (const auto& c : reports) {
        const auto read = read_report_response(c.body);
        EXPECT_EQ(read.has_value(), c.error.empty()) << c.body;
        if (!read && c.error != "-") {
            EXPECT_EQ(read.error().message(), c.error) << c.body;
        }
    }
    // The pull number and the index were not sent and fall back to 0, and the last member stays
    // unset.
    const auto fight = read_report_response(reports[1].body).value().fights.at(0);
    EXPECT_EQ(fight, (FightData{"f", "B", 0, 0, 5, std::nullopt}));

    // The retry time has to be present and may be neither negative nor fractional.
    const char* pending_refused[] = {
        R"({"data":{"status":"s","retryAfterMs":-1,"attempt":1}})",
        R"({"data":{"status":"s","retryAfterMs":1.5,"attempt":1}})",
        R"({"data":{"status":"s","attempt":1}})",
    };
    for (const char* body : pending_refused) EXPECT_FALSE(read_pending_personal_play_response(body)) << body;
    EXPECT_EQ(read_pending_personal_play_response(R"({"data":{"status":"s","retryAfterMs":2500,"attempt":3}})")
                  .value()
                  .retry_after_ms,
              2500u);

    // A null `suppressed` reads as unset, where a null `fights` was refused. Of a finding's
    // members only `severity` is sent, and the check further down shows that it cannot be left
    // out.
    const auto minimal = read_completed_personal_play_response(
        R"({"data":{"fightId":"f","focalPlayer":"A","findings":[{"severity":"low","suppressed":null}]}})");
    ASSERT_TRUE(minimal) << minimal.error().full();
    EXPECT_EQ(minimal->findings.at(0).suppressed, std::nullopt);
    EXPECT_EQ(minimal->headline, std::nullopt);
    EXPECT_EQ(read_completed_personal_play_response(R"({"data":{"fightId":"f","focalPlayer":"A","findings":[{}]}})")
                  .error()
                  .message(),
              "missing field `severity`");
}

TEST(SelectLatestFight, TakesTheLastBossFightByIndexThenPull) {
    struct Case {
        std::vector<FightData> fights;
        std::optional<std::string> chosen;
    };
    // Takes the index before the pull, while `FightData` stores the pull first.
    auto f = [](std::string id, std::int32_t index, std::int32_t pull, std::int32_t encounter) {
        return FightData{std::move(id), "B", pull, index, encounter, std::nullopt};
    };
    // Fights with an encounter of 0 or less are passed over, so `b` with index 2 loses to `c`,
    // whose pull 3 beats pull 1 at the same index. The index outranks the pull: -1 wins over -2
    // despite pull 9.
    const Case cases[] = {
        {{f("a", 1, 1, 10), f("b", 2, 1, 0), f("c", 1, 3, 12)}, "c"},
        {{f("a", 2, 1, 5), f("b", 2, 1, 7)}, "b"},
        {{f("a", -1, 0, 1), f("b", -2, 9, 1)}, "a"},
        {{f("a", 3, 0, 0), f("b", 4, 0, -1)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = select_latest_fight(c.fights);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen);
    }
}

TEST(PlayFindingConversion, TitlesEvidenceAndMoments) {
    struct Case {
        PlayFinding finding;
        std::string title;
        std::optional<std::string> evidence;
    };
    auto finding = [](std::optional<std::string> spell, std::string category, std::string observed,
                      std::optional<std::string> lost) {
        PlayFinding f;
        f.severity = " High ";
        f.spell_name = std::move(spell);
        f.category = std::move(category);
        f.observed = std::move(observed);
        f.value_lost = std::move(lost);
        return f;
    };
    // The title is the spell name, else the category, else "Finding"; the evidence is the observed
    // text, else the value lost, else unset. Texts are trimmed first and blank ones skipped, but
    // the severity keeps its spaces.
    const Case cases[] = {
        {finding(" Fire Ball ", "Cat", " seen ", "lost"), "Fire Ball", "seen"},
        {finding("  ", " Movement ", "", " 3% "), "Movement", "3%"},
        {finding(std::nullopt, "\t", " ", " "), "Finding", std::nullopt},
        {finding(std::nullopt, "", "", std::nullopt), "Finding", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = post_pull_finding_from_play_finding(c.finding);
        EXPECT_EQ(out.title, c.title);
        EXPECT_EQ(out.evidence, c.evidence);
        EXPECT_EQ(out.severity, " High ");
    }
    PlayFinding timed = finding("S", "", "", std::nullopt);
    // The negative time is dropped before the list is cut to eight, so it ends at 90 and only 100
    // is lost. Cutting first would leave seven times, ending at 80.
    timed.evidence_timestamps_ms = {10, -1, 30, 40, 50, 60, 70, 80, 90, 100};
    // A blank note becomes unset, and the rule id is trimmed before it serves as the tracking key.
    timed.delta_note = "  ";
    timed.rule_id = " rule ";
    const auto out = post_pull_finding_from_play_finding(timed);
    std::vector<std::int64_t> times;
    for (const auto& m : out.evidence_moments) {
        times.push_back(m.timestamp_ms);
        EXPECT_EQ(m.label, "S");
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{10, 30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(out.delta_note, std::nullopt);
    EXPECT_EQ(out.tracking_key, "rule");
    EXPECT_EQ(out.success_criterion, std::nullopt);
    EXPECT_EQ(out.guide_finding_receipt, std::nullopt);

    PlayFinding hidden = timed;
    hidden.suppressed = true;
    PlayFinding shown = timed;
    shown.suppressed = false;
    // Only `suppressed` set to true hides a finding. False and unset, as in `timed`, both stay,
    // which makes 2.
    EXPECT_EQ(collect_unsuppressed_findings({hidden, shown, timed}).size(), 2u);
}

}  // namespace
}  // namespace brindlex::coaching
