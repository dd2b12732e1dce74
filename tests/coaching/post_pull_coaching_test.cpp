// The shared front of both flows: the live-cards notice in all eight
// combinations, its once-per-run flag, the spawn refusals and the request
// ids both flows draw from one counter.
#include "coaching/post_pull_coaching.hpp"

#include <string>
#include <vector>

#include "coaching/flow_support.hpp"
#include "coaching/live_coaching.hpp"
#include "coaching/report_coaching.hpp"

namespace brindlex::coaching::test {
namespace {

// Log target of every line these tests look for, both the notices and the spawn refusals. The log
// checks match target, level and text together, so a notice filed elsewhere would count as
// missing.
constexpr const char* kTarget = "brindlex_lib::post_pull_coaching";
const std::string kKeyText =
    "\"Analyze M+ keys\" is off in Settings, so this key gets no live cards. Turn it on in Settings to get them "
    "from the next key.";
const std::string kLiveText =
    "Live analysis is off in Settings, so this run gets no live cards. Turn on \"Live analysis\" in Settings to get "
    "them from the next pull.";

using Notices = FlowTest;

// For a key only one of the four switch settings gives a notice: analysis of keys off while live
// analysis is on. With mythic_plus false the live text is expected whatever the two switches say.
TEST_F(Notices, LiveCardsOffInAllEightCombinations) {
    struct Case {
        bool mythic_plus, analyze_keys_on, live_analysis_on;
        std::string text;  // empty: nothing at all
    };
    const Case cases[] = {
        {true, false, true, kKeyText},  {true, true, true, ""},      {true, false, false, ""},
        {true, true, false, ""},        {false, false, false, kLiveText}, {false, true, false, kLiveText},
        {false, false, true, kLiveText}, {false, true, true, kLiveText},
    };
    // The byte lengths pin both texts, so an edit to either constant must change its number here
    // too.
    ASSERT_EQ(kKeyText.size(), 123u);
    ASSERT_EQ(kLiveText.size(), 133u);
    for (const auto& c : cases) {
        // Each case needs its own run state because the flag lets one notice through per run. With
        // a shared state, the first shown notice would silence the cases after it.
        PostPullRunState fresh;
        env.run = &fresh;
        shell->clear_events();
        // The captured log keeps growing over the loop, unlike the shell's events, which are
        // cleared. Counting before the call lets the checks below compare differences of 0 or 1.
        const std::size_t key_lines = log.count("INFO", kTarget, kKeyText);
        const std::size_t live_lines = log.count("INFO", kTarget, kLiveText);
        notify_live_cards_off(env, app, c.mythic_plus, c.analyze_keys_on, c.live_analysis_on);
        const std::vector<std::string> expected =
            c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{"warn: " + c.text};
        EXPECT_EQ(entries(), expected) << c.mythic_plus << c.analyze_keys_on << c.live_analysis_on;
        EXPECT_EQ(log.count("INFO", kTarget, kKeyText) - key_lines, c.text == kKeyText ? 1u : 0u);
        EXPECT_EQ(log.count("INFO", kTarget, kLiveText) - live_lines, c.text == kLiveText ? 1u : 0u);
        // The flag follows the shown notice: a combination that says nothing must leave it unset,
        // so a later one in the same run can still be shown.
        EXPECT_EQ(fresh.live_cards_notice_shown.load(), !c.text.empty());
    }
}

// The three calls pick the live, key and live text in turn within one run. Only the first reaches
// the player, yet the log holds the live text twice and the key text once.
TEST_F(Notices, OneFlagServesBothTextsAndEveryCallLogs) {
    notify_live_cards_off(env, app, false, false, false);
    notify_live_cards_off(env, app, true, false, true);
    notify_live_cards_off(env, app, false, true, true);
    EXPECT_EQ(entries(), std::vector<std::string>{"warn: " + kLiveText});
    EXPECT_EQ(log.count("INFO", kTarget, kLiveText), 2u);
    EXPECT_EQ(log.count("INFO", kTarget, kKeyText), 1u);
}

// A call without a handle has nowhere to show the notice, so it must not use up the flag. The
// second call, with a handle, then still shows the text.
TEST_F(Notices, WithoutAHandleTheNoticeIsOnlyLoggedAndStaysAvailable) {
    notify_live_cards_off(env, std::nullopt, true, false, true);
    EXPECT_FALSE(run.live_cards_notice_shown.load());
    EXPECT_TRUE(log.has("INFO", kTarget, kKeyText));
    notify_live_cards_off(env, app, true, false, true);
    EXPECT_EQ(entries(), std::vector<std::string>{"warn: " + kKeyText});
}

// The two refusals differ in level: missing settings are logged as INFO, a missing handle as WARN.
// Each line names the report or session, so the four calls use four ids.
TEST_F(Notices, SpawnsWithoutSettingsOrHandleStartNothing) {
    spawn_report_post_pull_coaching(env, parts.api, std::nullopt, app, "R-1");
    spawn_report_post_pull_coaching(env, parts.api, settings, std::nullopt, "R-2");
    spawn_live_post_pull_coaching(env, parts.api, std::nullopt, app, {"ls-1", "Boss", 0});
    spawn_live_post_pull_coaching(env, parts.api, settings, std::nullopt, {"ls-2", "Boss", 0});
    EXPECT_TRUE(log.has("INFO", kTarget, "post-pull coaching not requested for report R-1: settings not available"));
    EXPECT_TRUE(log.has("WARN", kTarget, "post-pull coaching not requested for report R-2: no app handle"));
    EXPECT_TRUE(log.has("INFO", kTarget, "post-pull live coaching not requested for session ls-1: settings not available"));
    EXPECT_TRUE(log.has("WARN", kTarget, "post-pull live coaching not requested for session ls-2: no app handle"));
    // A refused spawn draws no request id, shows nothing and sends no request.
    EXPECT_EQ(run.request_counter.load(), 0u);
    EXPECT_TRUE(shell->events().empty());
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Notices, BothFlowsDrawTheirIdsFromOneCounter) {
    // A failed status is enough here: each flow announces itself, reads the status once and
    // finishes without needing any findings.
    svc.on("GET", "/api/reports/R-1", FakeService::json(200, R"({"data":{"report":{"status":"failed"}}})"));
    svc.on("GET", "/api/live-sessions/ls-1/encounters/0/auto-coaching",
           FakeService::json(200, R"({"data":{"status":"failed"}})"));
    // The tasks are called directly rather than spawned, which fixes their order: the report flow
    // takes id 1 and the live flow id 2.
    report_post_pull_coaching_task(env, app, parts.api, settings, "R-1");
    post_pull_coaching_task(env, app, parts.api, settings, {"ls-1", "Boss", 0});
    std::vector<std::string> analysing;
    for (const auto& e : shell->events()) {
        // Activity log entries are left out, so only the start and done pair of each flow is
        // compared.
        if (e.name != "activity-log") analysing.push_back(e.name + " " + to_json_compact(e.payload));
    }
    EXPECT_EQ(analysing, (std::vector<std::string>{
                             R"(post-pull-analyzing {"requestId":1})",
                             R"(post-pull-analyzing-done {"requestId":1})",
                             R"(post-pull-analyzing {"bossName":"Boss","requestId":2})",
                             R"(post-pull-analyzing-done {"requestId":2})",
                         }));
}

TEST_F(Notices, ASpawnedTaskRunsOnTheRuntime) {
    svc.on("GET", "/api/reports/R-9", FakeService::json(200, R"({"data":{"report":{"status":"failed"}}})"));
    spawn_report_post_pull_coaching(env, parts.api, settings, app, "R-9");
    // The task runs apart from the test, so its requests may be counted only once the done event
    // has arrived. The status failed is not polled again, hence exactly one request.
    ASSERT_TRUE(shell->wait_for_event("post-pull-analyzing-done"));
    EXPECT_EQ(svc.requests_to("GET", "/api/reports/R-9").size(), 1u);
}

}  // namespace
}  // namespace brindlex::coaching::test
