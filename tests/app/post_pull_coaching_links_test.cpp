// Start-up's links from the session lifecycle to post-pull coaching: a live
// raid written into a watched log, its encounter uploaded by the real
// lifecycle, and the coaching task that upload starts, against the fake
// service; and the live-cards notice reached through the watcher's hook.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/sign_in_support.hpp"
#include "app/coaching_links.hpp"
#include "capture/capture_client.hpp"
#include "session/lifecycle_hooks.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::app {
namespace {

using test::FakeService;

// Builds one combat log line, with two spaces before the event: at("21:00:00.000", "ZONE_CHANGE",
// "2657") gives "6/14/2025 21:00:00.000-4  ZONE_CHANGE,2657".
std::string at(std::string_view time, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 {}-4  {},{}", time, event, params);
}

// Already completed when first asked for, so one poll is enough and the test can insist on exactly
// one.
constexpr const char* kCard = R"({"data":{"status":"completed","card":{
    "fightId":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"completed","focalPlayerName":"Ayla",
    "headline":"Keep casting","findings":[{"title":"Fire","body":"B","accent":"red","action":"Act"}]}}})";

class CoachingLinks : public ::testing::Test {
protected:
    // The routes cover the whole path of one pull: start a live session, get an upload address,
    // put the file, report it uploaded, ask for the card. The upload address points back at the
    // fake service, so the PUT arrives there too.
    CoachingLinks() {
        parts.api->lock()->set_access_token("tok");
        svc.on("POST", "/api/live-sessions/start", FakeService::json(200, R"({"sessionId":"ls-1","presignPrefix":"p"})"));
        svc.on("POST", "/api/live-sessions/ls-1/presign-encounter",
               FakeService::json(200, fmt::format(R"({{"data":{{"uploadUrl":"{}/storage/e0","s3Key":"e0"}}}})",
                                                  svc.base_url())));
        svc.on("PUT", "/storage/e0", FakeService::status(200));
        svc.on("POST", "/api/live-sessions/ls-1/encounter-uploaded", FakeService::json(200, "{}"));
        // Notes how many events had gone out when the poll arrived, which places the request
        // within the event order.
        svc.on("GET", "/api/live-sessions/ls-1/encounters/0/auto-coaching", [this](const test::RecordedRequest&) {
            events_at_poll = h.shell->events().size();
            return FakeService::json(200, kCard);
        });

        h.lines.on_line(watcher::handle_session_line);
        h.write(test::header_line() + "\n");
        {
            // The block releases the settings lock before the watcher's lock is taken, so the two
            // are not held together.
            auto store = settings->lock();
            store->settings.live_analysis_enabled = true;
            store->loaded = true;
        }
        auto w = h.watcher->lock();
        w->api = parts.api;
        w->settings_store = settings;
    }
    // The watch is stopped first, so it cannot make a new claim while the capture claims are
    // discarded. They are reached through free functions and not through the fixture, so what
    // stayed behind could reach the next test.
    ~CoachingLinks() override {
        h.stop();
        (void)capture::take_capture_claim();
        capture::drop_deferred_capture_claim();
    }

    // Runs while the member h is being built, before the constructor's body, so it may use only
    // members declared above h. The lambda does touch h, but not until a coaching job runs.
    session::LifecycleEnvironment environment() {
        session::LifecycleEnvironment env;
        env.runtime = &runtime;
        env.clock = &clock;
        coaching::CoachingEnvironment coaching;
        coaching.run = &run;
        // Stands in for the storing of replay coaching: it emits an event, so the moment of the
        // call shows up in the same ordered list as the rest.
        coaching.persist_replay_coaching = [this](coaching::ReplayCoachingJob job) {
            (void)h.shell->emit("test-staging-started", Json{{"sessionId", job.session_id}, {"encounterIdx", job.encounter_idx}});
        };
        link_post_pull_coaching(env, coaching);
        return env;
    }

    // Appends one line and waits until the watcher has handled it, so lines go in one at a time.
    // The count is taken before the append; taken after, it could already include the new line and
    // the wait would be for one too many.
    void write_line(const std::string& line) {
        const std::size_t seen = h.lines.count();
        h.append(line + "\n");
        ASSERT_TRUE(h.catch_up(seen + 1)) << line;
    }

    // The order of these members matters: the variable below needs the service's address, and it
    // must be set before the parts after it are built.
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::SignInParts parts;
    ManualClock clock;
    Runtime runtime;
    coaching::PostPullRunState run;
    std::size_t events_at_poll = 0;
    Shared<SettingsStore> settings = make_shared_ranked<SettingsStore>(LockRank::SettingsStore);
    // Declared last because its hooks hold pointers to the runtime, the clock and the run state;
    // members are destroyed in reverse, so it goes before them.
    test::WatchHarness h{session::make_lifecycle_hooks(environment())};
};

TEST_F(CoachingLinks, AnUploadedLivePullGetsItsCardInOrder) {
    ASSERT_TRUE(h.start());
    write_line(at("21:00:00.000", "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",15"));
    write_line(at("21:01:00.000", "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",15,20,2657"));
    write_line(at("21:02:00.000", "SPELL_DAMAGE",
                  "Player-1-0A,\"Ayla-Realm\",0x511,0x0,Creature-0-1-2-3-1-0,\"Add\",0xa48,0x0,1,2"));
    write_line(at("21:03:00.000", "ENCOUNTER_END", "2902,\"Ulgrax the Devourer\",15,20,1,120000"));
    // Upload and coaching go on after the last line is handled, so the test waits for the closing
    // event before it reads the list.
    ASSERT_TRUE(h.shell->wait_for_event("post-pull-analyzing-done", 1, std::chrono::seconds{30}));

    const auto all = h.shell->events();
    std::vector<std::string> coaching;
    // The list's size stands for "not found yet". The first post-pull-analyzing event replaces it,
    // and everything before that event is skipped.
    std::size_t first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = all[i];
        if (e.name == "post-pull-analyzing" && first == all.size()) first = i;
        if (i < first) continue;
        if (e.name == "activity-log") {
            coaching.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
        } else if (e.name != "brindlex-event") {
            coaching.push_back(e.name + " " + to_json_compact(e.payload));
        }
    }
    EXPECT_EQ(coaching, (std::vector<std::string>{
                            R"(post-pull-analyzing {"bossName":"Ulgrax the Devourer","requestId":1})",
                            "info: Post-pull coaching: waiting for Ulgrax the Devourer pull 1",
                            R"(test-staging-started {"sessionId":"ls-1","encounterIdx":0})",
                            std::string("post-pull-findings ") + to_json_compact(h.shell->events_named("post-pull-findings").at(0).payload),
                            "success: Post-pull coaching ready: Ulgrax the Devourer pull 1",
                            R"(post-pull-analyzing-done {"requestId":1})",
                        }));
    // The poll went out right after the "waiting" entry.
    EXPECT_EQ(events_at_poll, first + 2);
    const Json card = h.shell->events_named("post-pull-findings").at(0).payload;
    // A live pull has no report of its own here, so the card carries the live session's id.
    EXPECT_EQ(card["reportId"], "ls-1");
    EXPECT_EQ(card["bossName"], "Ulgrax the Devourer");
    EXPECT_EQ(card["findings"].size(), 1u);
    const auto polls = svc.requests_to("GET", "/api/live-sessions/ls-1/encounters/0/auto-coaching");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok");
}

TEST_F(CoachingLinks, TheWatchersNoticeReachesCoaching) {
    // The constructor turned this on; it has to be off before the watch starts and the pull is
    // seen.
    settings->lock()->settings.live_analysis_enabled = false;
    ASSERT_TRUE(h.start());
    // A boss pulled while idle starts a session without a live one.
    write_line(at("21:01:00.000", "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",15,20,2657"));
    // The once flag is set just before the entry goes out: wait for the entry.
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& e : h.shell->events_named("activity-log")) {
            if (e.payload["message"].get<std::string>().starts_with("Live analysis is off in Settings")) return true;
        }
        return false;
    }));
    // The coaching side was given a pointer to this run state, so the flag it sets can be read
    // here.
    EXPECT_TRUE(run.live_cards_notice_shown.load());
}

// Calls the linked hook directly, without starting the watch. The "unsupported" status ends the
// task after a single request, and the closing event still goes out.
TEST_F(CoachingLinks, AFinalUploadsReportIsCoached) {
    svc.on("GET", "/api/reports/R-1", FakeService::json(200, R"({"data":{"report":{"status":"unsupported"}}})"));
    const session::LifecycleEnvironment env = environment();
    env.request_report_coaching(parts.api, settings, platform::AppHandle(h.shell), "R-1");
    ASSERT_TRUE(h.shell->wait_for_event("post-pull-analyzing-done"));
    // Unlike a live pull, a report is announced without a boss name. The id is 1 because each test
    // has a fresh run state.
    EXPECT_EQ(h.shell->events_named("post-pull-analyzing").at(0).payload, Json({{"requestId", 1}}));
    EXPECT_EQ(svc.requests_to("GET", "/api/reports/R-1").size(), 1u);
}

}  // namespace
}  // namespace brindlex::app
