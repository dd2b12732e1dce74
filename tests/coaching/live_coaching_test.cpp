// The live flow against the fake service on virtual time: the gate, the
// poll's outcomes, its one warning and its deadline, and the card's
// delivery (payload, replay coaching, event order).
#include "coaching/live_coaching.hpp"

#include <functional>
#include <string>
#include <vector>

#include "coaching/card_fixture.hpp"
#include "coaching/flow_support.hpp"

namespace brindlex::coaching::test {
namespace {

// Runs the live coaching task from the settings gate to the delivered card and compares what it
// leaves behind: events and entries in the headless shell, requests at the fake service, waits on
// the virtual clock, replay jobs in `staged` and log lines. `LiveFlow` adds the staging hook and
// the call to the task, `LivePoll` drives that call from a table of answers, and `Delivery` goes
// round the polling by handing a card straight to the delivery step. Answers must be registered
// before `run_task`, because the expectations read the results as soon as it returns.
constexpr const char* kPath = "/api/live-sessions/sess-1/encounters/3/auto-coaching";
constexpr const char* kTarget = "brindlex_lib::post_pull_coaching";

// Without a card the `card` key is left out altogether, not sent as null, so a case can send a
// bare status.
std::string envelope(const std::string& status, const std::optional<Json>& card = std::nullopt) {
    Json data = {{"status", status}};
    if (card) data["card"] = *card;
    return to_json_compact(Json{{"data", data}});
}

// The card's own status is set apart from the envelope's, so a case can wrap a skipped or queued
// card in a completed envelope. Each finding gets one moment, at 1000 ms for the first, 2000 ms
// for the second and so on, so the number of findings is also the number of moments to stage.
Json card_with_findings(int count, std::string status = "completed") {
    Json card = card_json();
    card["status"] = std::move(status);
    Json findings = Json::array();
    for (int i = 0; i < count; ++i) {
        Json f = finding_json("Finding " + std::to_string(i));
        f["evidenceVisual"] = {{"kind", "fight_timeline"},
                               {"label", "L"},
                               {"events", Json::array({{{"timestampMs", 1000 * (i + 1)}, {"label", "at"}}})}};
        findings.push_back(f);
    }
    card["findings"] = findings;
    return card;
}

class LiveFlow : public FlowTest {
protected:
    LiveFlow() {
        // The hook keeps the job and emits an event of its own, which puts staging into the same
        // ordered list as the flow's events; without it the order of staging and showing could not
        // be checked. The count is read from the stored job because `job` has been moved from by
        // then.
        env.persist_replay_coaching = [this](ReplayCoachingJob job) {
            std::lock_guard<std::mutex> l(mutex);
            staged.push_back(std::move(job));
            (void)shell->emit("test-staging-started", Json{{"moments", staged.back().moments.size()}});
        };
    }
    // Encounter indexes start at zero, so the default index 3 is what the texts call pull 4.
    void run_task(LiveCoachingTarget target = {"sess-1", "Ulgrax", 3}) {
        post_pull_coaching_task(env, app, parts.api, settings, target);
    }
    // Counts the default path only: token refreshes are left out, and a case with another
    // encounter index has to count on its own path.
    std::size_t polls() const { return svc.requests_to("GET", kPath).size(); }

    std::mutex mutex;
    std::vector<ReplayCoachingJob> staged;
};

TEST_F(LiveFlow, ACompletedCardOnTheFirstAnswerIsShownAndStagedInOrder) {
    // The handler holds this by reference and sets it to the number of events sent when the
    // request arrives. The analyzing event and the waiting entry make the 2 expected below.
    std::size_t events_at_request = 0;
    svc.on("GET", kPath, [&](const RecordedRequest&) {
        events_at_request = shell->events().size();
        return FakeService::json(200, envelope("completed", card_with_findings(2)));
    });
    run_task();

    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(post-pull-analyzing {"bossName":"Ulgrax","requestId":1})",
                          "info: Post-pull coaching: waiting for Ulgrax pull 4",
                          R"(test-staging-started {"moments":2})",
                          "post-pull-findings",
                          "success: Post-pull coaching ready: Ulgrax pull 4",
                          R"(post-pull-analyzing-done {"requestId":1})",
                      }));
    // The request went out after the "waiting" entry, with the bearer token.
    EXPECT_EQ(events_at_request, 2u);
    ASSERT_EQ(polls(), 1u);
    EXPECT_EQ(svc.requests()[0].header("Authorization"), "Bearer tok");
    // The first poll goes out without a wait, and a card in its answer ends the flow before any
    // sleep.
    EXPECT_TRUE(clock.slept().empty());
}

// One row of the poll table: what the service answers over time, and the entries and poll count
// this must lead to. `delivered` decides whether one findings event is expected or none.
struct PollCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    // The answer to a poll at this many seconds of virtual time.
    std::function<FakeAnswer(double)> answer;
    std::vector<std::string> entries;  // after the "waiting" entry
    std::size_t polls;
    bool delivered = false;
    std::int32_t encounter_idx = 3;
};

FakeAnswer card_answer() { return FakeService::json(200, envelope("completed", card_with_findings(1))); }
// The body matters as well as the status, since it closes the warning text, as in "HTTP 500
// Internal Server Error - boom".
FakeAnswer fails(int status, std::string body = "boom") { return FakeService::text(status, std::move(body)); }

class LivePoll : public LiveFlow, public ::testing::WithParamInterface<PollCase> {};

TEST_P(LivePoll, EndsAsTheAnswersSay) {
    const PollCase& c = GetParam();
    const std::string path = fmt::format("/api/live-sessions/sess-1/encounters/{}/auto-coaching", c.encounter_idx);
    // The answer is chosen by the clock's elapsed time, which moves only when the task sleeps.
    // Requests take no virtual time, so polls fall at exactly 0, 3, 6 seconds and so on.
    svc.on("GET", path, [&](const RecordedRequest&) { return c.answer(clock.elapsed_s()); });
    // The refresh works in this whole table, so a 401 leads to a new token and a second try at
    // once. That is why the row that keeps answering 401 counts 2 polls.
    svc.on("POST", "/api/desktop/refresh-token",
           FakeService::json(200, R"({"data":{"token":"fresh","expiresIn":3600}})"));
    run_task({"sess-1", "Ulgrax", c.encounter_idx});

    std::vector<std::string> expected = {
        fmt::format("info: Post-pull coaching: waiting for Ulgrax pull {}", std::int64_t{c.encounter_idx} + 1)};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(entries(), expected) << log.text();
    EXPECT_EQ(svc.requests_to("GET", path).size(), c.polls);
    EXPECT_EQ(findings_events().size(), c.delivered ? 1u : 0u);
    // Every announced task ends with the closing event.
    const auto all = shell->events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().name, "post-pull-analyzing");
    EXPECT_EQ(all.back().name, "post-pull-analyzing-done");
    EXPECT_EQ(all.back().payload, Json({{"requestId", 1}}));
    // Checks the waits that took place; a row that ends on its first answer has none.
    for (const auto s : clock.slept()) EXPECT_EQ(s, 3s);
}

// Both texts name pull 4, so they fit only rows that keep the default index 3.
const std::string kTimedOut = "warn: Post-pull coaching timed out for Ulgrax pull 4";
const std::string kReady = "success: Post-pull coaching ready: Ulgrax pull 4";

// Poll counts follow from the three-second step. A card that appears at 20 s is missed at 0, 3 and
// so on up to 18 and found at 21, which makes 8 polls. One that appears at 6 s follows failures at
// 0 and 3, yet only one warning is written. Statuses that mean waiting run out after 30 polls, the
// last at 87 s. Failed and skipped end the flow at once, and their warning repeats the status in
// the capitals the service used.
INSTANTIATE_TEST_SUITE_P(
    Answers, LivePoll,
    ::testing::Values(
        PollCase{"NotFoundForTwentySecondsThenACard",
                 [](double t) { return t < 20 ? fails(404, R"({"error":"not yet"})") : card_answer(); },
                 {kReady}, 8, true},
        PollCase{"ServerErrorsWarnOnce",
                 [](double t) { return t < 6 ? fails(500) : card_answer(); },
                 {"warn: Post-pull coaching poll issue for Ulgrax: Failed to get auto-coaching card: HTTP 500 "
                  "Internal Server Error - boom",
                  kReady},
                 3, true},
        PollCase{"AServerErrorNaming404DoesNotWarn",
                 [](double t) { return t < 6 ? fails(500, "upstream 404") : card_answer(); }, {kReady}, 3, true},
        PollCase{"AnUnreadableEnvelopeWarns",
                 [](double t) {
                     // The key `status` stands twice, which the reader refuses. That counts as a
                     // poll issue and not as the end, so the next poll at 3 s still delivers.
                     return t < 3 ? FakeService::json(200, R"({"data":{"status":"completed","status":"x"}})")
                                  : card_answer();
                 },
                 {"warn: Post-pull coaching poll issue for Ulgrax: Failed to parse auto-coaching response", kReady},
                 2, true},
        PollCase{"CompletedInCapitalsWithoutACardKeepsPolling",
                 [](double t) {
                     // Case does not matter in a status, but a completed envelope without a card
                     // counts as not ready: the polls at 0, 3 and 6 s wait on, and the one at 9 s
                     // delivers.
                     return t < 9 ? FakeService::json(200, envelope("COMPLETED"))
                                  : FakeService::json(200, envelope("Completed", card_with_findings(1, "COMPLETED")));
                 },
                 {kReady}, 4, true},
        PollCase{"ACardThatWasSkipped",
                 [](double) { return FakeService::json(200, envelope("completed", card_with_findings(1, "Skipped"))); },
                 {"warn: Post-pull coaching Skipped for Ulgrax pull 4"}, 1},
        PollCase{"ACardStillPendingInACompletedEnvelope",
                 [](double) { return FakeService::json(200, envelope("completed", card_with_findings(1, "queued"))); },
                 {kTimedOut}, 30},
        PollCase{"AFailedAnalysis",
                 [](double) { return FakeService::json(200, envelope("Failed")); },
                 {"warn: Post-pull coaching Failed for Ulgrax pull 4"}, 1},
        PollCase{"ASkippedAnalysis",
                 [](double) { return FakeService::json(200, envelope("skipped")); },
                 {"warn: Post-pull coaching skipped for Ulgrax pull 4"}, 1},
        PollCase{"UnauthorizedAfterTheRefreshStops", [](double) { return fails(401); }, {}, 2},
        PollCase{"ForbiddenStops", [](double) { return fails(403); }, {}, 1},
        PollCase{"PendingUntilTheDeadline",
                 [](double) { return FakeService::json(200, envelope("pending")); }, {kTimedOut}, 30},
        PollCase{"IndexZeroIsPullOne",
                 [](double) { return FakeService::json(200, envelope("skipped")); },
                 {"warn: Post-pull coaching skipped for Ulgrax pull 1"}, 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the refresh itself fails, so the poll is not repeated: 1 request, against 2 when the
// refresh works. The reason goes to the log only.
TEST_F(LiveFlow, AFailedTokenRefreshStopsAtOnceWithoutAnEntry) {
    svc.on("GET", kPath, fails(401));
    svc.on("POST", "/api/desktop/refresh-token", fails(500, "down"));
    run_task();
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(entries(), std::vector<std::string>{"info: Post-pull coaching: waiting for Ulgrax pull 4"});
    EXPECT_NE(log.text().find("post-pull live coaching stopped for session sess-1 encounter 3: unauthorized: HTTP 401 "
                              "and token refresh failed"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(shell->events().back().name, "post-pull-analyzing-done");
}

TEST_F(LiveFlow, WithCoachingOffOnlyOneLineIsWritten) {
    set_coaching(false);
    run_task();
    // The gate comes before the analyzing event, so no closing event is owed either.
    EXPECT_TRUE(shell->events().empty());
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(log.has("INFO", kTarget, "post-pull live coaching not requested for session sess-1 encounter 3: OffInSettings"));
}

TEST_F(LiveFlow, AnAnswerOverEightMebibytesIsAReadFailure) {
    std::string huge = envelope("pending");
    // The spaces go in front of the last brace, where JSON allows them. The text stays valid, so
    // its size is what makes the read fail.
    huge.insert(huge.size() - 1, std::string(9 * 1024 * 1024, ' '));
    svc.on_sequence("GET", kPath, {FakeService::json(200, huge), card_answer()});
    run_task();
    // Entry 0 is the waiting line, which puts the warning at index 1.
    EXPECT_EQ(entries()[1], "warn: Post-pull coaching poll issue for Ulgrax: Failed to parse auto-coaching response");
    EXPECT_EQ(findings_events().size(), 1u);
}

TEST_F(LiveFlow, ATimedOutRequestIsAPollFailure) {
    svc.on_sequence("GET", kPath, {FakeService::drop(), card_answer()});
    run_task();
    // Searching backwards from position 0 matches only at the start, so whatever detail follows
    // this prefix is left open.
    EXPECT_EQ(entries()[1].rfind("warn: Post-pull coaching poll issue for Ulgrax: Failed to get auto-coaching card", 0),
              0u);
    // The waiting line, one warning and the ready line: the second poll delivered.
    EXPECT_EQ(entries().size(), 3u);
}

// Delivery straight from a card.
class Delivery : public LiveFlow {
protected:
    void deliver(const Json& card, std::int32_t idx = kPull) {
        // The last argument is the time the pull ended in milliseconds, which must come out
        // unchanged as `pullEndedAtMs`.
        deliver_live_coaching_card(env, app, {kSession, "Ulgrax", idx}, read_card(card), 1'750'000'000'123);
    }
};

// Three findings and three progress items make the six. Each is given a single moment, so counts
// of moments can be compared with counts of findings.
TEST_F(Delivery, SixFindingsShowThreeAndStageTheMomentsOfAll) {
    Json card = card_json();
    Json findings = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json f = finding_json("F" + std::to_string(i));
        // The first finding's only moment cannot place the replay.
        const std::int64_t at = i == 0 ? -5 : 1000 * i;
        f["evidenceVisual"] = {{"kind", "fight_timeline"}, {"label", "L"}, {"events", Json::array({{{"timestampMs", at}, {"label", "m"}}})}};
        findings.push_back(f);
    }
    card["findings"] = findings;
    card["progressionEvaluated"] = true;
    card["baselineFightId"] = kBaselineFight;
    card["baselineEncounterIdx"] = 1;
    Json progress = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json p = progress_json("key-" + std::to_string(i), "New", "P" + std::to_string(i));
        p["evidenceTimestampsMs"] = Json::array({5000 + i});
        progress.push_back(p);
    }
    card["progress"] = progress;
    deliver(card);

    const auto shown = findings_events();
    ASSERT_EQ(shown.size(), 1u);
    const Json& payload = shown[0];
    EXPECT_EQ(payload["findings"].size(), 3u);
    ASSERT_EQ(staged.size(), 1u);
    std::size_t all_moments = 0;
    EXPECT_EQ(staged[0].session_id, kSession);
    EXPECT_EQ(staged[0].encounter_idx, kPull);
    EXPECT_TRUE(staged[0].review.has_value());
    // Showing stops at three findings while the job is built from all six. With one moment each,
    // more than 3 staged moments can only come from findings beyond those shown.
    all_moments = staged[0].moments.size();
    EXPECT_GT(all_moments, 3u) << "the moments of all six converted findings";
    // The replay opens at 1000 ms, the moment of the second finding (1000 * 1), because the -5 of
    // the first is passed over.
    EXPECT_EQ(payload["localReplay"],
              Json({{"sessionId", kSession}, {"encounterIdx", kPull}, {"fightId", kFight}, {"fightTimeMs", 1000}}));
    EXPECT_EQ(payload["reportId"], kSession);
    EXPECT_EQ(payload["reportUrl"], "https://web.test/auto-analysis/sess-1");
    EXPECT_EQ(payload["fightUrl"], "https://web.test/auto-analysis/sess-1");
    EXPECT_EQ(payload["pullNumber"], 4);
    EXPECT_EQ(payload["attemptLabel"], "Pull 4");
    EXPECT_EQ(payload["headline"], "Keep casting");
    EXPECT_EQ(payload["playerName"], "Ayla");
    EXPECT_EQ(payload["playerGuid"], kGuid);
    EXPECT_EQ(payload["pullEndedAtMs"], 1'750'000'000'123);
    EXPECT_EQ(payload["baselineFightId"], kBaselineFight);
    // The baseline's pull number is null even though its encounter index is given.
    EXPECT_EQ(payload["baselinePullNumber"], nullptr);
    EXPECT_EQ(payload["baselineEncounterIdx"], 1);
    EXPECT_EQ(payload["progressionHydrated"], true);
    EXPECT_FALSE(payload.contains("peerComparison"));
}

TEST_F(Delivery, AnEmptyCardWarnsAndShowsAndStagesNothing) {
    Json card = card_json();
    // A headline of spaces counts as none. The player's name is still on the card, so a name alone
    // does not make a card worth showing.
    card["headline"] = "   ";
    card.erase("focalPlayerGuid");
    card["peerComparison"] = {{"schemaVersion", 1}};  // does not read: left out
    deliver(card, 0);
    EXPECT_TRUE(findings_events().empty());
    EXPECT_TRUE(staged.empty());
    EXPECT_EQ(entries(), std::vector<std::string>{"warn: Post-pull coaching returned an empty card for Ulgrax pull 1"});
    EXPECT_TRUE(log.has("DEBUG", kTarget, "post-pull live coaching skipped: card response was empty"));
}

TEST_F(Delivery, AHeadlineAloneIsACardWithoutFindingsOrPlayer) {
    Json card = card_json();
    card.erase("focalPlayerName");
    card.erase("focalPlayerGuid");
    deliver(card);
    const auto shown = findings_events();
    ASSERT_EQ(shown.size(), 1u);
    // Missing parts take different forms: findings become an empty array, the name an empty string
    // and the replay time null, while the GUID's key is left out. The job is still staged with its
    // review, though it has no moments.
    EXPECT_EQ(shown[0]["findings"], Json::array());
    EXPECT_EQ(shown[0]["playerName"], "");
    EXPECT_FALSE(shown[0].contains("playerGuid"));
    EXPECT_EQ(shown[0]["localReplay"]["fightTimeMs"], nullptr);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].moments.empty());
    EXPECT_TRUE(staged[0].review.has_value());
}

}  // namespace
}  // namespace brindlex::coaching::test
