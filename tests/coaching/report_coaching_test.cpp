// The report flow against the fake service on virtual time: the report
// poll, the fight choice, the personal-play poll with its pacing and stop
// answers, the linking warning and the card.
#include "coaching/report_coaching.hpp"

#include <string>
#include <vector>

#include "coaching/flow_support.hpp"

namespace brindlex::coaching::test {
namespace {

constexpr const char* kReportPath = "/api/reports/R-1";
// The path names f-2, the boss fight of the default report. Counting polls on it therefore also
// checks the fight choice: had the flow picked f-1, nothing would arrive here and the count would
// be zero.
constexpr const char* kPlayPath = "/api/desktop/fights/f-2/personal-play";
constexpr const char* kTarget = "brindlex_lib::post_pull_coaching";

// The trash fight has encounterId 0 and the higher index, 9 against 2. A choice made by index
// alone would take f-1, so the default list only works if fights with encounter 0 are passed over.
std::string report(const std::string& status, const Json& fights = Json::array({{{"id", "f-1"}, {"name", "Trash"}, {"encounterId", 0}, {"index", 9}},
                                                                                  {{"id", "f-2"}, {"name", "Ulgrax"}, {"encounterId", 2902}, {"pull", 7}, {"index", 2}, {"attemptLabel", "Pull 7"}}})) {
    return to_json_compact(Json{{"data", {{"report", {{"status", status}}}, {"fights", fights}}}});
}

std::string pending(std::int64_t retry_after_ms) {
    return to_json_compact(Json{{"data", {{"status", "generating"}, {"retryAfterMs", retry_after_ms}, {"attempt", 2}}}});
}

Json play_finding(Json fields) {
    Json f = {{"severity", "high"}, {"fix", "Press it"}};
    // Given fields overwrite the defaults of the same name. The defaults hold just a severity and
    // a fix, so a finding has no title, evidence or moments unless the test adds what they are
    // made from.
    for (auto it = fields.begin(); it != fields.end(); ++it) f[it.key()] = it.value();
    return f;
}

std::string completed(const Json& findings, const std::optional<std::string>& headline = " Good pull ") {
    // This fightId differs on purpose from the f-2 in the request path, so a card shows which of
    // the two ids it took. The default headline has blanks around it, so the card also shows
    // whether it was trimmed.
    Json data = {{"fightId", "fight-from-play"}, {"focalPlayer", "Ayla"}, {"findings", findings},
                 {"baselineFightId", "base-1"}, {"baselinePullNumber", 5}};
    if (headline) data["headline"] = *headline;
    return to_json_compact(Json{{"data", data}});
}

class ReportFlow : public FlowTest {
protected:
    void run_task(const std::string& report_id = "R-1") {
        // The call returns only when the whole flow has ended, and its waits pass on the virtual
        // clock. Tests can therefore read polls, events and the log straight after it, even for a
        // flow that polls for 1200 seconds.
        report_post_pull_coaching_task(env, app, parts.api, settings, report_id);
    }
    std::size_t report_polls() const { return svc.requests_to("GET", kReportPath).size(); }
    std::size_t play_polls() const { return svc.requests_to("GET", kPlayPath).size(); }
    void serve(const std::string& report_body, std::vector<FakeAnswer> play) {
        svc.on("GET", kReportPath, FakeService::json(200, report_body));
        // The play answers are used up in order and the last one then repeats: a single pending
        // answer serves all 120 polls of the PendingUntil1200Seconds case. The report route gives
        // the same body however often it is asked.
        svc.on_sequence("GET", kPlayPath, std::move(play));
    }
    // Every announced task ends with the closing event carrying its id.
    void expect_closed(std::uint64_t id = 1) {
        const auto all = shell->events();
        // A failed ASSERT leaves only this helper, not the test that called it. It is needed here
        // because back() on an empty list is undefined behaviour.
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().name, "post-pull-analyzing-done");
        EXPECT_EQ(all.back().payload, Json({{"requestId", id}}));
    }
};

TEST_F(ReportFlow, AParsedReportsLastBossFightBecomesTheCard) {
    Json findings = Json::array();
    // Ten times go in and eight come out. −2 is dropped before the limit is applied, so 1 and 3 to
    // 9 remain and 10 is cut off. Title and tracking key are trimmed, and each moment takes the
    // trimmed title as its label.
    findings.push_back(play_finding({{"spellName", "  Fire Ball "}, {"observed", "Late"}, {"ruleId", " r1 "},
                                     {"evidenceTimestampsMs", Json::array({1, -2, 3, 4, 5, 6, 7, 8, 9, 10})}}));
    findings.push_back(play_finding({{"category", "Movement"}, {"suppressed", true}}));
    // With spell name and category both blank the title falls back to "Finding". Nothing was
    // observed, so the trimmed valueLost "3%" becomes the evidence, while delta keeps its blanks
    // as " +1 ".
    findings.push_back(play_finding({{"spellName", " "}, {"category", " "}, {"valueLost", " 3% "}, {"delta", " +1 "}}));
    // The first play answer is a 202 that only asks for patience, so the card has to come from the
    // second poll. The report's status is in upper case to show that "COMPLETED" counts as well.
    serve(report("COMPLETED"), {FakeService::json(202, pending(0)), FakeService::json(200, completed(findings))});
    run_task();

    EXPECT_EQ(sent(), (std::vector<std::string>{R"(post-pull-analyzing {"requestId":1})", "post-pull-findings",
                                                R"(post-pull-analyzing-done {"requestId":1})"}));
    EXPECT_EQ(svc.requests_to("GET", kPlayPath).at(0).query, "async=true");
    EXPECT_EQ(svc.requests_to("GET", kPlayPath).at(0).header("Authorization"), "Bearer tok");
    const Json card = findings_events().at(0);
    // The card joins two answers. Player, headline, findings, baseline and fightId come from the
    // play answer; boss name, pull number and attempt label come from the report's fight, whose id
    // f-2 is also the one in fightUrl. The suppressed finding leaves no trace.
    const Json expected = Json::parse(R"({
        "reportId":"R-1","fightId":"fight-from-play","localReplay":null,"playerName":"Ayla","bossName":"Ulgrax",
        "pullNumber":7,"attemptLabel":"Pull 7","headline":"Good pull","reportUrl":"https://web.test/report/R-1/",
        "fightUrl":"https://web.test/report/R-1?fight=f-2","pullEndedAtMs":1750000000000,"baselineFightId":"base-1",
        "baselinePullNumber":5,"baselineEncounterIdx":null,"progressionHydrated":true,"findings":[
          {"severity":"high","title":"Fire Ball","fix":"Press it","action":"Press it","evidence":"Late",
           "successCriterion":null,"delta":null,"deltaNote":null,"trackingKey":"r1","evidenceMoments":[
             {"timestampMs":1,"endTimestampMs":null,"label":"Fire Ball"},{"timestampMs":3,"endTimestampMs":null,"label":"Fire Ball"},
             {"timestampMs":4,"endTimestampMs":null,"label":"Fire Ball"},{"timestampMs":5,"endTimestampMs":null,"label":"Fire Ball"},
             {"timestampMs":6,"endTimestampMs":null,"label":"Fire Ball"},{"timestampMs":7,"endTimestampMs":null,"label":"Fire Ball"},
             {"timestampMs":8,"endTimestampMs":null,"label":"Fire Ball"},{"timestampMs":9,"endTimestampMs":null,"label":"Fire Ball"}]},
          {"severity":"high","title":"Finding","fix":"Press it","action":"Press it","evidence":"3%",
           "successCriterion":null,"delta":" +1 ","deltaNote":null,"trackingKey":null,"evidenceMoments":[]}]})");
    EXPECT_EQ(card, expected);
    expect_closed();
}

struct ReportCase {
    const char* name;
    // Receives the seconds passed on the virtual clock when the request arrives, so a case can
    // change its answer with time instead of counting calls.
    std::function<FakeAnswer(double)> report;
    std::size_t report_polls;
    std::string log_line;  // a debug line the flow writes
};

class ReportPoll : public ReportFlow, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportPoll, EndsWithoutACardAsTheReportSays) {
    const ReportCase& c = GetParam();
    svc.on("GET", kReportPath, [&](const RecordedRequest&) { return c.report(clock.elapsed_s()); });
    run_task();
    EXPECT_EQ(report_polls(), c.report_polls);
    EXPECT_EQ(play_polls(), 0u);
    EXPECT_TRUE(findings_events().empty());
    EXPECT_TRUE(log.has("DEBUG", kTarget, c.log_line)) << log.text();
    expect_closed();
}

// Polls are 3 s apart, so 300 s give 100 of them. FailedInAnyCase hears "queued" at 0 s and
// "Failed" at 3 s, which makes two. "complete" is not one of the finishing words, so that case
// runs until the deadline.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReportPoll,
    ::testing::Values(
        ReportCase{"StillProcessingFor300Seconds", [](double) { return FakeService::json(200, report("complete")); },
                   100, "post-pull coaching timed out waiting for report R-1"},
        ReportCase{"FailedInAnyCase", [](double t) { return FakeService::json(200, report(t < 3 ? "queued" : "Failed")); },
                   2, "post-pull coaching skipped: report R-1 finished with status Failed"},
        ReportCase{"Unsupported", [](double) { return FakeService::json(200, report("unsupported")); }, 1,
                   "post-pull coaching skipped: report R-1 finished with status unsupported"},
        ReportCase{"NoBossFight",
                   [](double) {
                       return FakeService::json(200, report("parsed", Json::array({{{"id", "t"}, {"name", "Trash"}, {"encounterId", 0}}})));
                   },
                   1, "post-pull coaching skipped: no boss fight in report R-1"},
        ReportCase{"AccessRefused", [](double) { return FakeService::text(403, "no"); }, 1,
                   "post-pull coaching stopped for report R-1: Failed to get report: HTTP 403 Forbidden - no"},
        ReportCase{"UnreadableAnswersAreRetried",
                   [](double t) {
                       // The polls at 0 s and 3 s get a report without a status and are retried.
                       // The one at 6 s gets "invalid", which ends the flow, so three polls are
                       // counted and the log line comes from the earlier two.
                       return t < 6 ? FakeService::json(200, R"({"data":{"report":{}}})")
                                    : FakeService::json(200, report("invalid"));
                   },
                   3, "post-pull coaching report poll failed for R-1: Failed to parse report response"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportFlow, AFailedTokenRefreshKeepsTheReportPollGoingUntilItsDeadline) {
    svc.on("GET", kReportPath, FakeService::text(401, ""));
    // A 401 makes the client try to refresh its token, and here the refresh fails too. Wrapped in
    // "Failed to get report" this no longer counts as an access refusal, so the flow goes on
    // polling for the full 100 times, unlike the 403 that stops it at once.
    svc.on("POST", "/api/desktop/refresh-token", FakeService::text(500, "down"));
    run_task();
    EXPECT_EQ(report_polls(), 100u);
    EXPECT_TRUE(log.has("DEBUG", kTarget, "post-pull coaching report poll failed for R-1: Failed to get report"));
    expect_closed();
}

struct PlayCase {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::size_t polls;
    // An empty list means that the waits are not compared, not that none took place:
    // PendingUntil1200Seconds leaves it empty although the flow waits between its 120 polls.
    std::vector<std::chrono::milliseconds> waits;  // after the report poll
    bool card = false;
};

class PersonalPlayPoll : public ReportFlow, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PersonalPlayPoll, PacesAndStopsAsTheServiceSays) {
    const PlayCase& c = GetParam();
    // The report is ready at the first poll, so no report wait enters the clock's record and
    // slept() holds nothing but the pacing of the play polls.
    serve(report("parsed"), c.answers);
    run_task();
    EXPECT_EQ(play_polls(), c.polls);
    EXPECT_EQ(findings_events().size(), c.card ? 1u : 0u);
    if (!c.waits.empty()) {
        EXPECT_EQ(clock.slept(), c.waits);
    }
    expect_closed();
}

// One finding that is not suppressed, with the default headline, is enough for a card. As a
// namespace-scope object it is initialised in the order of this source file, so the helpers it
// calls must not rely on globals defined further down.
const FakeAnswer kCard = FakeService::json(200, completed(Json::array({play_finding({})})));

// The service's wait is held between 500 and 10,000 ms: 0 becomes 500, 2,500 stays and 60,000
// becomes 10,000. Unreadable answers and other 503s wait 3,000 ms instead. At 10,000 ms a poll,
// the limit of 1,200 s is reached after 120 polls.
INSTANTIATE_TEST_SUITE_P(
    Answers, PersonalPlayPoll,
    ::testing::Values(
        PlayCase{"RetryAfterIsClamped",
                 {FakeService::json(202, pending(0)), FakeService::json(202, pending(2500)),
                  FakeService::json(202, pending(60000)), kCard},
                 4, {500ms, 2500ms, 10000ms}, true},
        PlayCase{"BadRequestStops", {FakeService::text(400, "nope")}, 1, {}, false},
        PlayCase{"GuideGenerationUnavailableStops",
                 {FakeService::text(503, R"({"code":"PERSONAL_PLAY_GUIDE_GENERATION_UNAVAILABLE"})")}, 1, {}, false},
        PlayCase{"GenerationFailedStops", {FakeService::text(503, R"({"code":"PERSONAL_PLAY_GENERATION_FAILED"})")}, 1,
                 {}, false},
        PlayCase{"OtherUnavailableRetries", {FakeService::text(503, "busy"), kCard}, 2, {3000ms}, true},
        PlayCase{"AccessRefusedStops", {FakeService::text(403, "")}, 1, {}, false},
        PlayCase{"AnUnreadableAnswerRetries",
                 {FakeService::json(200, R"({"data":{"fightId":"f","focalPlayer":"A","findings":[{"fix":"x"}]}})"),
                  FakeService::json(202, R"({"data":{"status":"s","retryAfterMs":-1,"attempt":1}})"), kCard},
                 3, {3000ms, 3000ms}, true},
        PlayCase{"PendingUntil1200Seconds", {FakeService::json(202, pending(10000))}, 120, {}, false},
        PlayCase{"OnlySuppressedFindingsAndABlankHeadline",
                 {FakeService::json(200, completed(Json::array({play_finding({{"suppressed", true}})}), "  "))}, 1, {},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportFlow, AnAccountWithoutLinkedCharactersIsToldOncePerRun) {
    serve(report("parsed"), {FakeService::text(400, R"({"error":"No linked characters found for this account"})")});
    // The second run asks the service again and closes its own task, hence two polls and two
    // closing events. Only the warning is held back, so what remembers it must outlive a single
    // task.
    run_task();
    run_task();
    const std::string warning =
        "warn: Post-pull coaching can't find your character: Brindlex has no WoW characters linked to your account. "
        "Allow \"World of Warcraft profile\" for Brindlex at web.test/settings/connections (remove Brindlex there, "
        "then sign in again) so your post-pull cards can find you.";
    EXPECT_EQ(entries(), std::vector<std::string>{warning});
    EXPECT_EQ(play_polls(), 2u);
    EXPECT_EQ(shell->events_named("post-pull-analyzing-done").size(), 2u);
}

TEST_F(ReportFlow, TheLinkingWarningNamesTheBuiltInWebOriginByDefault) {
    brindlex::test::ScopedEnv web("BRINDLEX_WEB_BASE_URL", nullptr);
    EXPECT_EQ(connections_page_address(), "brindlex.example/settings/connections");
}

TEST_F(ReportFlow, AFightIdWithSlashOrQuestionMarkTravelsAsOneSegment) {
    svc.on("GET", kReportPath,
           FakeService::json(200, report("parsed", Json::array({{{"id", "a/b?c"}, {"name", "Boss"}, {"encounterId", 1}}}))));
    // The route is registered in its encoded form, with %2F for the slash and %3F for the question
    // mark. Sent raw, the slash would split the id into two segments and the question mark would
    // start the query.
    svc.on("GET", "/api/desktop/fights/a%2Fb%3Fc/personal-play", kCard);
    run_task();
    ASSERT_EQ(findings_events().size(), 1u);
    // The link on the card carries the id as it was given, so the encoding applies to the request
    // path and not to fightUrl.
    EXPECT_EQ(findings_events()[0]["fightUrl"], "https://web.test/report/R-1?fight=a/b?c");
}

TEST_F(ReportFlow, WithCoachingOffEachUploadLogsAndTheNoticeShowsOnce) {
    set_coaching(false);
    run_task("R-1");
    run_task("R-2");
    // This is the whole list of what was sent: no analyzing event opens, so there is no closing
    // event to wait for either. The second upload adds a log line but no second notice.
    EXPECT_EQ(sent(), std::vector<std::string>{
                          "warn: Uploaded, but post-pull coaching cards are off in Settings, so no card will show here. "
                          "Your review is on brindlex under My Logs. Turn on \"Post-pull coaching cards\" in Settings "
                          "to get a card after every pull."});
    EXPECT_TRUE(log.has("INFO", kTarget, "post-pull coaching not requested for report R-1: OffInSettings"));
    EXPECT_TRUE(log.has("INFO", kTarget, "post-pull coaching not requested for report R-2: OffInSettings"));
    EXPECT_TRUE(svc.requests().empty());
}

TEST(IsAccessError, TellsAccessRefusalsFromOtherFailures) {
    struct Case {
        Error error;
        bool access;
    };
    // The verdict rests on the text of the message, so the wording of the API errors is part of
    // the contract. The 404 counts as a refusal because "401 Unauthorized" occurs in the body
    // quoted after it, while a plain 500 does not.
    const Case cases[] = {
        {Error("Failed to get report: HTTP 403 Forbidden - x"), true},
        {Error("Failed to get auto-coaching card: HTTP 401 Unauthorized - "), true},
        {Error("HTTP 401 and token refresh failed: down"), true},
        // Wrapped, the refresh failure no longer shows.
        {Error("HTTP 401 and token refresh failed: down").context("Failed to get report"), false},
        {Error("Failed to get report: HTTP 404 Not Found - 401 Unauthorized?"), true},
        {Error("Failed to get report: HTTP 500 Internal Server Error - "), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_access_error(c.error), c.access) << c.error.full();
}

}  // namespace
}  // namespace brindlex::coaching::test
