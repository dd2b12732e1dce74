// A raid log written line by line into a watched file, read by the real
// watcher and state machine, with the session lifecycle's live-session and
// encounter upload tasks talking to the fake service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

#include "api/sign_in_support.hpp"
#include "capture/capture_client.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/live_session_completion.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

std::string at(std::string_view time, std::string_view event, std::string_view params) {
    // Date and offset are fixed, so damage(1) begins "6/14/2025 21:02:00.000-4  SPELL_DAMAGE,".
    // The helpers below give fixed times too: a zone line written after a boss's end still reads
    // 21:00, and the tests depend on the order of lines in the file, not on their times.
    return fmt::format("6/14/2025 {}-4  {},{}", time, event, params);
}
std::string zone(int id, std::string_view name, int difficulty) {
    return at("21:00:00.000", "ZONE_CHANGE", fmt::format("{},\"{}\",{}", id, name, difficulty));
}
std::string boss_start(int id, std::string_view name) {
    return at("21:01:00.000", "ENCOUNTER_START", fmt::format("{},\"{}\",15,20,2657", id, name));
}
std::string boss_end(int id, std::string_view name) {
    return at("21:03:00.000", "ENCOUNTER_END", fmt::format("{},\"{}\",15,20,1,120000", id, name));
}
std::string damage(int n) {
    // The number lands in the creature field and makes the damage lines differ, so a comparison of
    // an upload's body shows which of them it holds and in what order.
    return at("21:02:00.000", "SPELL_DAMAGE",
              fmt::format("Player-1-0A,\"Ayla-Realm\",0x511,0x0,Creature-0-1-2-3-{}-0,\"Add\",0xa48,0x0,1,2", n));
}

// Answers a presign with an address on the fake service itself and a key
// named after the encounter index.
FakeService::Handler presign_handler(std::string base) {
    // The base is copied into the handler, which the service keeps after this function has
    // returned. Dumping the JSON number gives bare digits, so encounter 0 yields the key e0 and an
    // address ending in /storage/e0?sig=s. As that address leads back to the fake service, the PUT
    // is recorded in the same list as the API calls.
    return [base](const test::RecordedRequest& r) {
        const std::string idx = parse_json_strict(r.body).value()["encounterIdx"].dump();
        return FakeService::json(200, fmt::format(R"({{"data":{{"uploadUrl":"{}/storage/e{}?sig=s","s3Key":"e{}"}}}})",
                                                  base, idx, idx));
    };
}

// Runs the real line handler and lifecycle hooks on a log file while the fake service plays both
// the API and the storage. The order of the members matters: the service must exist before its
// address goes into the environment variable, and the runtime, clock, mutex and coaching list
// before the harness, whose hooks refer to them.
class LiveRaid : public ::testing::Test {
protected:
    LiveRaid() {
        parts.api->lock()->set_access_token("tok");
        svc.on("POST", "/api/live-sessions/start", FakeService::json(200, R"({"sessionId":"ls-1","presignPrefix":"p"})"));
        svc.on_regex("POST", "/api/live-sessions/[^/]+/presign-encounter", presign_handler(svc.base_url()));
        svc.on_regex("PUT", "/storage/.*", FakeService::status(200));
        svc.on_regex("POST", "/api/live-sessions/[^/]+/encounter-uploaded", FakeService::json(200, "{}"));
        svc.on_regex("POST", "/api/live-sessions/[^/]+/complete", FakeService::json(200, R"({"success":true})"));

        h.lines.on_line(watcher::handle_session_line);
        // The header is in the file before a test starts the watcher; the upload checks expect it
        // as the first line of each body.
        h.write(test::header_line() + "\n");
        auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
        {
            // The inner scope releases the store's lock before the store is handed to the watcher.
            auto store = settings->lock();
            store->settings.live_analysis_enabled = true;
            store->loaded = true;
        }
        auto w = h.watcher->lock();
        w->api = parts.api;
        w->settings_store = settings;
    }
    ~LiveRaid() override {
        // Stopping comes first, while the service and the members that the hooks refer to still
        // exist. The capture claim is kept outside the fixture, so it is taken and dropped here
        // and does not reach the next test.
        h.stop();
        (void)capture::take_capture_claim();
        capture::drop_deferred_capture_claim();
    }

    // Called from the initialiser of h, while the fixture is still being built, so it may use only
    // members declared above h.
    LifecycleEnvironment environment() {
        LifecycleEnvironment env;
        env.runtime = &runtime;
        env.clock = &clock;
        // Records the request as text, such as "ls-1 #0 Ulgrax the Devourer", and runs no
        // coaching. The lock is there because the hook can be called on another thread than the
        // test's.
        env.spawn_live_post_pull_coaching = [this](LiveCoachingRequest request) {
            std::lock_guard<std::mutex> l(mutex);
            coaching.push_back(fmt::format("{} #{} {}", request.live_session_id, request.encounter_idx,
                                           request.encounter_name));
        };
        return env;
    }

    // Appends one line and waits until the line processor has handed it on
    // (the state machine may still be working on it).
    void write_line(const std::string& line) {
        // The count is taken before the append. Taken after it, it could already include the new
        // line, and the wait for one more would run out.
        const std::size_t seen = h.lines.count();
        h.append(line + "\n");
        ASSERT_TRUE(h.catch_up(seen + 1)) << line;
    }
    void write_lines(const std::vector<std::string>& lines) {
        for (const auto& line : lines) write_line(line);
    }

    // Turns each event of the given types into one line: the type, then key=value in the payload's
    // own order, with strings bare and other values dumped, as in "encounterIdx=0". The timestamp
    // is left out so that the text can be compared exactly.
    std::vector<std::string> events(std::initializer_list<std::string_view> types) {
        std::vector<std::string> out;
        for (auto& e : h.shell->events_named("brindlex-event")) {
            const std::string type = e.payload["type"].get<std::string>();
            if (std::find(types.begin(), types.end(), type) == types.end()) continue;
            std::string text = type;
            for (auto it = e.payload.begin(); it != e.payload.end(); ++it) {
                if (it.key() == "type" || it.key() == "timestampMs") continue;
                text += " " + it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
            }
            out.push_back(text);
        }
        return out;
    }
    // The count covers the whole test, not the time since the last wait: after a second encounter
    // the caller must ask for 2.
    bool wait_for_uploaded(std::size_t count) {
        return test::eventually([&] { return events({"encounter_uploaded"}).size() >= count; });
    }
    // "METHOD path" of every request after the sign-in's.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // The start request is answered with `live_id` once `start_release` is set.
    void hold_start(const std::string& live_id) {
        // Takes the place of the constructor's answer for this route. A promise gives out its
        // future once, so a test may call this once. The handler uses wait() and not get(): if the
        // promise is destroyed unset, wait() returns without throwing and the request is still
        // answered.
        svc.on("POST", "/api/live-sessions/start",
               [released = start_release.get_future().share(), live_id](const test::RecordedRequest&) {
                   released.wait();
                   return FakeService::json(200, fmt::format(R"({{"sessionId":"{}","presignPrefix":"p"}})", live_id));
               });
    }

    watcher::SessionState state() { return h.watcher->lock()->session_state->snapshot(); }
    std::optional<watcher::BindingHandle> raid_binding() {
        const auto current = state();
        // The pointer leads into the local copy of the state, so the binding is copied out before
        // that copy goes. Outside a raid the result is empty.
        if (const auto* raid = std::get_if<watcher::session::Raid>(&current)) return raid->capture_session;
        return std::nullopt;
    }

    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::SignInParts parts;
    ManualClock clock;
    Runtime runtime;
    std::mutex mutex;
    std::vector<std::string> coaching;
    test::WatchHarness h{make_lifecycle_hooks(environment())};
    // Destroyed before the service, so a held answer is let go.
    std::promise<void> start_release;
};

const std::string kPalace = "Nerub-ar Palace";
const std::string kUlgrax = "Ulgrax the Devourer";
const std::string kHorror = "The Bloodbound Horror";

TEST_F(LiveRaid, StartReadyThenEachEncounterPresignPutNoticeAndEventThenCompletion) {
    ASSERT_TRUE(h.start());
    const std::vector<std::string> first = {boss_start(2902, kUlgrax), damage(1), damage(2), boss_end(2902, kUlgrax)};
    const std::vector<std::string> second = {boss_start(2917, kHorror), damage(3), boss_end(2917, kHorror)};
    // damage(0) comes before the first encounter and damage(9) between the two. Neither may turn
    // up in an uploaded body.
    write_lines({zone(2657, kPalace, 15), damage(0)});
    write_lines(first);
    // Waiting for the first upload before the second encounter is written keeps the two upload
    // sequences from mixing, which the exact request list below relies on.
    ASSERT_TRUE(wait_for_uploaded(1));
    write_line(damage(9));
    write_lines(second);
    ASSERT_TRUE(wait_for_uploaded(2));
    // Read while the raid is still the current state; after the session's end there would be no
    // binding to complete with.
    const auto binding = raid_binding();
    ASSERT_TRUE(binding);

    // The final raid upload completes the live session through the same call.
    auto completed = complete_session_call(parts.api, *binding, "ls-1");
    ASSERT_TRUE(completed) << completed.error().full();

    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "POST /api/live-sessions/start",
                              "POST /api/live-sessions/ls-1/presign-encounter",
                              "PUT /storage/e0",
                              "POST /api/live-sessions/ls-1/encounter-uploaded",
                              "POST /api/live-sessions/ls-1/presign-encounter",
                              "PUT /storage/e1",
                              "POST /api/live-sessions/ls-1/encounter-uploaded",
                              "POST /api/live-sessions/ls-1/complete",
                          }));
    // Positions follow the list above: 0 is the start, 2 and 5 are the two PUTs, and 3 is the
    // first upload notice.
    const auto sent = svc.requests();
    const Json start = parse_json_strict(sent[0].body).value();
    EXPECT_EQ(start["zoneName"], kPalace);
    EXPECT_EQ(start["zoneId"], 2657);
    EXPECT_EQ(start["instanceType"], "raid");
    EXPECT_EQ(start["clientSessionId"], *binding->client_session_id);
    // Each PUT carries exactly its encounter's lines after the log's header
    // (inflated by the server).
    const std::string header = test::header_line();
    // Header, start, two damage lines and end, joined by newlines with none after the last.
    EXPECT_EQ(sent[2].body, fmt::format("{}\n{}\n{}\n{}\n{}", header, first[0], first[1], first[2], first[3]));
    EXPECT_EQ(sent[5].body, fmt::format("{}\n{}\n{}\n{}", header, second[0], second[1], second[2]));
    EXPECT_EQ(sent[3].body, R"({"encounterIdx":0,"s3Key":"e0"})");

    EXPECT_EQ(events({"live_session_ready", "encounter_uploaded"}),
              (std::vector<std::string>{
                  "live_session_ready sessionId=ls-1 zoneName=Nerub-ar Palace instanceType=raid",
                  "encounter_uploaded encounterIdx=0 encounterName=Ulgrax the Devourer s3Key=e0",
                  "encounter_uploaded encounterIdx=1 encounterName=The Bloodbound Horror s3Key=e1",
              }));
    const auto current = state();
    EXPECT_EQ(std::get<watcher::session::Raid>(current).session_id, "ls-1");
    {
        std::lock_guard<std::mutex> l(mutex);
        EXPECT_EQ(coaching, (std::vector<std::string>{"ls-1 #0 Ulgrax the Devourer", "ls-1 #1 The Bloodbound Horror"}));
    }
    EXPECT_TRUE(log.has("INFO", kTarget, "Deferred live session started: Nerub-ar Palace (ls-1)"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Encounter uploaded: e0"));
    EXPECT_FALSE(h.watcher->lock()->session_start_in_flight->load());
}

// The session ends while its start request runs: the live id is not stored
// and no "live_session_ready" is sent; the encounter that was uploaded under
// the live id finishes first, then the orphaned live session is completed.
TEST_F(LiveRaid, AStartAnsweredAfterTheSessionEndedIsCompletedAfterItsUploads) {
    // The held answer must be in place before the watcher starts, or the start request could get
    // the constructor's immediate ls-1.
    hold_start("ls-7");
    ASSERT_TRUE(h.start());
    write_lines({zone(2657, kPalace, 15), boss_start(2902, kUlgrax), damage(1), boss_end(2902, kUlgrax)});
    // Makes sure the start request has reached the service, and so is waiting for its answer,
    // before the next line ends the session.
    ASSERT_TRUE(svc.wait_for_requests(1));
    // Leaving the instance ends the session before the service has answered.
    write_line(zone(2552, "Khaz Algar", 0));
    // write_line returns before the state machine is done with the line, so the idle state is
    // awaited before the answer is let go.
    ASSERT_TRUE(test::eventually([&] { return watcher::is_idle(state()); }));
    start_release.set_value();

    // Completion is the last request expected, so once it has arrived the whole list can be
    // compared.
    ASSERT_TRUE(test::eventually([&] { return !svc.requests_to("POST", "/api/live-sessions/ls-7/complete").empty(); }));
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "POST /api/live-sessions/start",
                              "POST /api/live-sessions/ls-7/presign-encounter",
                              "PUT /storage/e0",
                              "POST /api/live-sessions/ls-7/encounter-uploaded",
                              "POST /api/live-sessions/ls-7/complete",
                          }));
    EXPECT_TRUE(events({"live_session_ready"}).empty());
    EXPECT_TRUE(log.has("WARN", kTarget, "State changed from Raid before session_id could be set: Idle"));
    EXPECT_TRUE(watcher::is_idle(state()));
}

// A new session of the same kind replaced it: the new one keeps no id of
// the old start, and the old live session is completed.
TEST_F(LiveRaid, AStartAnsweredAfterAnotherRaidBeganIsNotStoredInIt) {
    hold_start("ls-8");
    ASSERT_TRUE(h.start());
    write_lines({zone(2657, kPalace, 15), boss_start(2902, kUlgrax)});
    ASSERT_TRUE(svc.wait_for_requests(1));
    write_line(zone(2769, "Liberation of Undermine", 15));
    // Both sessions are raids, so the zone name has to be checked as well: the state's type alone
    // would already match the first raid.
    ASSERT_TRUE(test::eventually([&] {
        const auto current = state();
        const auto* raid = std::get_if<watcher::session::Raid>(&current);
        return raid && raid->zone_name == "Liberation of Undermine";
    }));
    start_release.set_value();

    ASSERT_TRUE(test::eventually([&] { return !svc.requests_to("POST", "/api/live-sessions/ls-8/complete").empty(); }));
    EXPECT_TRUE(log.has("WARN", kTarget, "Deferred local session changed before its live id arrived"));
    const auto current = state();
    const auto& raid = std::get<watcher::session::Raid>(current);
    EXPECT_EQ(raid.zone_name, "Liberation of Undermine");
    // The late answer ls-8 belongs to the Nerub-ar Palace session and must not be written into the
    // raid that is current now.
    EXPECT_EQ(raid.session_id, std::nullopt);
    EXPECT_TRUE(events({"live_session_ready"}).empty());
}

}  // namespace
}  // namespace brindlex::session
