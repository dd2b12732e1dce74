// The live-session tasks one at a time against the fake service: the key
// starts with their stale checks, the completions with their wait for the
// session's uploads, and the encounter upload tasks with their gates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "api/sign_in_support.hpp"
#include "capture/inflight_upload.hpp"
#include "session/encounter_uploads.hpp"
#include "session/live_session_completion.hpp"
#include "session/live_session_start.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// Sleeps that return at once (the upload's retry waits).
class InstantClock final : public Clock {
public:
    // The wall time is fixed so that event payloads can be compared as whole strings; the
    // timestampMs of 1750000000000 expected further down is this value.
    WallTime now() const override { return WallTime{std::chrono::milliseconds{1'750'000'000'000}}; }
    // Only the wall time is fixed; the monotonic time is the real one and keeps running.
    MonoTime mono() const override { return system_clock().mono(); }
    // Returns true at once for a sleep that ran its course, and false when a stop was already
    // requested, so code that tells the two apart still can.
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds) override { return !stop.stop_requested(); }
};

// Holds one session's parts: its state, binding, settings and pause flag, beside a fake service on
// which every route succeeds. A test changes one part, or registers a route again to replace its
// answer, and then runs a task directly. Tasks get shared handles to these parts, so a change made
// while a task runs is visible to it.
class LiveTasks : public ::testing::Test {
protected:
    LiveTasks() {
        parts.api->lock()->set_access_token("tok");
        svc.on("POST", "/api/live-sessions/start", FakeService::json(200, R"({"sessionId":"ls-5","presignPrefix":"p"})"));
        // The upload URL leads back to the same fake service, so the upload that follows the
        // presign arrives at the PUT route registered next, where tests count it.
        svc.on("POST", "/api/live-sessions/ls-5/presign-encounter",
               FakeService::json(200, R"({"data":{"uploadUrl":")" + svc.base_url() + R"(/storage/k","s3Key":"k"}})"));
        svc.on("PUT", "/storage/k", FakeService::status(200));
        svc.on("POST", "/api/live-sessions/ls-5/encounter-uploaded", FakeService::json(200, "{}"));
        svc.on("POST", "/api/live-sessions/ls-5/complete", FakeService::json(200, R"({"success":true})"));
        (*settings)->lock()->settings.live_analysis_enabled = true;
        // The environment keeps plain pointers. A test that swaps in its own clock or runtime must
        // do so before the task starts and must let the task end before that local object goes.
        env.runtime = &runtime;
        env.clock = &clock;
        // Records the request as text instead of starting any coaching. The vector has no lock, so
        // read it only after the task that may append to it has returned.
        env.spawn_live_post_pull_coaching = [this](LiveCoachingRequest r) {
            coaching.push_back(fmt::format("{} #{} {}", r.live_session_id, r.encounter_idx, r.encounter_name));
        };
    }

    // Carries the fixture's binding as it is at the time of the call. A test that replaces the
    // binding has to do so first, or the start belongs to the old one.
    watcher::KeyLiveSessionStart key_start() {
        return watcher::KeyLiveSessionStart{watcher::KeyOpening::FromIdle, parts.api, state, shell, binding,
                                            "Ara-Kara", 2660};
    }
    // Makes the fixture's binding the current session. Without this the state stays idle and a key
    // start counts as stale, which the test of sessions already gone relies on.
    void hold_key() {
        watcher::session::MythicPlus key;
        key.capture_session = binding;
        key.dungeon_name = "Ara-Kara";
        *state->lock() = key;
    }
    // Gives nullopt both when the state holds no key and when it holds a key without an id, so a
    // nullopt alone does not tell these apart. The snapshot is kept in a local because get_if
    // returns a pointer into it.
    std::optional<std::string> key_session_id() {
        const auto s = state->snapshot();
        const auto* key = std::get_if<watcher::session::MythicPlus>(&s);
        return key ? key->session_id : std::nullopt;
    }
    std::vector<std::string> activity() {
        std::vector<std::string> out;
        for (auto& e : shell->events_named("activity-log")) {
            out.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
        }
        return out;
    }

    // Each call registers one more upload on the binding, so pending() counts the job from here
    // until its registration is released. A live_id of nullopt makes a job that still has to learn
    // its id from the binding.
    EncounterUploadJob job(std::optional<std::string> live_id = "ls-5", bool mythic_plus = false) {
        return EncounterUploadJob{shell,   "Ulgrax",       {"a", "b"},     std::move(live_id),
                                  capture::register_inflight_upload(binding), binding, paused, parts.api,
                                  settings, 3,               mythic_plus};
    }
    std::uint64_t pending() { return binding.state->lock()->pending_live_uploads; }

    // A key start whose key ends while the service answers: the live id is
    // bound when this returns, and the task goes on to complete it.
    std::future<void> start_a_key_that_ends_during_its_start() {
        // The key must be current when the task makes its first check, otherwise the start is
        // skipped and no request is sent.
        hold_key();
        std::promise<void> release;
        // A shared future can be copied along with the handler. It also keeps the promise's state
        // alive after this function has returned and the promise is gone.
        auto released = release.get_future().share();
        svc.on("POST", "/api/live-sessions/start", [released](const test::RecordedRequest&) {
            released.wait();
            return FakeService::json(200, R"({"sessionId":"ls-5","presignPrefix":"p"})");
        });
        auto task = std::async(std::launch::async, [this] { start_mplus_session_task(env, key_start()); });
        // The state may change only after the request has arrived; earlier, the task would find
        // the session stale and send nothing. The count covers every request so far, so call this
        // helper before the test sends others. EXPECT is used because gtest's ASSERT macros need a
        // function that returns void.
        EXPECT_TRUE(svc.wait_for_requests(1));
        *state->lock() = watcher::session::Idle{};
        // Answers only now that the state is idle, so the id is certain to reach a session that is
        // no longer current.
        release.set_value();
        // The id goes to the binding although the key has left the state. Waiting for it here lets
        // callers act on a task that is past its start and on its way to the completion.
        EXPECT_TRUE(test::eventually([&] { return binding.state->lock()->remote_session_id.has_value(); }));
        return task;
    }

    test::LogCapture log;
    FakeService svc;
    // Has to stay below svc, since members are initialized in order of declaration and this one
    // calls svc.base_url().
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::SignInParts parts;
    InstantClock clock;
    Runtime runtime;
    LifecycleEnvironment env;
    std::vector<std::string> coaching;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    Shared<watcher::SessionState> state = make_shared_ranked<watcher::SessionState>(LockRank::SessionState);
    watcher::BindingHandle binding;
    Shared<bool> paused = make_shared_ranked<bool>(LockRank::UploadsPaused, false);
    std::optional<Shared<app::SettingsStore>> settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
};

// --- key starts

TEST_F(LiveTasks, KeyStartStoresTheIdAndAnnouncesIt) {
    // A successful start leaves the id in two places, the key in the state and the binding, and
    // both are checked.
    hold_key();
    start_mplus_session_task(env, key_start());
    EXPECT_EQ(key_session_id(), "ls-5");
    EXPECT_EQ(binding.state->lock()->remote_session_id, "ls-5");
    const auto sent = svc.requests_to("POST", "/api/live-sessions/start");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as exact text, so the order of the fields counts too. The client session id comes
    // from the binding, not from the service.
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"zoneName":"Ara-Kara","zoneId":2660,"instanceType":"mythic_plus",)"
                                        R"("clientSessionId":"{}"}})",
                                        *binding.client_session_id));
    const auto ready = shell->events_named("brindlex-event");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload.dump(), R"({"type":"live_session_ready","timestampMs":1750000000000,)"
                                       R"("sessionId":"ls-5","zoneName":"Ara-Kara","instanceType":"mythic_plus"})");
    EXPECT_TRUE(log.has("INFO", kTarget, "Starting M+ live session API call..."));
    EXPECT_TRUE(log.has("INFO", kTarget, "M+ live session started: ls-5"));
}

TEST_F(LiveTasks, KeyStartsOfASessionAlreadyGoneSendNothing) {
    struct Case {
        // The four kinds of key start share one signature, so a plain function pointer lets one
        // loop run them all.
        void (*task)(const LifecycleEnvironment&, watcher::KeyLiveSessionStart);
        std::string stale;
    };
    const Case cases[] = {
        {start_mplus_session_task, "Skipping stale M+ start after the local binding changed"},
        {start_new_key_session_task, "Skipping stale new M+ start after the local binding changed"},
        {raid_to_mplus_session_task, "Skipping stale Raid-to-M+ start after the local binding changed"},
        {mid_key_session_task, "Skipping stale mid-key M+ start after the local binding changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stale);
        // A new binding for each case, so that the resolution flag checked below was set by this
        // case's task and not by the one before.
        binding = {};
        c.task(env, key_start());  // the state is idle
        EXPECT_TRUE(log.has("INFO", kTarget, c.stale));
        // Even a skipped start has to mark the binding as resolved: that is how an upload waiting
        // for the live id learns that none will come.
        EXPECT_TRUE(binding.state->lock()->remote_session_resolution_complete);
    }
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(LiveTasks, AFailedKeyStartLeavesTheSessionWithoutAnId) {
    hold_key();
    // Replaces the fixture's successful answer for this route.
    svc.on("POST", "/api/live-sessions/start", FakeService::text(409, "busy"));
    start_new_key_session_task(env, key_start());
    EXPECT_EQ(key_session_id(), std::nullopt);
    // No id was found, but the question is settled, just as after a skipped start. The logged
    // error joins the messages from the outer to the inner one and ends with the status and the
    // body, "busy".
    EXPECT_TRUE(binding.state->lock()->remote_session_resolution_complete);
    EXPECT_TRUE(log.has("ERROR", kTarget,
                        "Failed to start new M+ live session: Failed to start live session: HTTP 409 Conflict - busy"));
}

// The key ended while its start request ran: the id is bound but not
// stored, and the live session is completed after the key's upload.
TEST_F(LiveTasks, AKeyThatEndedDuringItsStartIsCompletedAfterItsUploads) {
    // Registered before the start, so the completion that follows the late id already finds an
    // upload to wait for.
    auto upload = capture::register_inflight_upload(binding);
    auto task = start_a_key_that_ends_during_its_start();
    // Shows only that the task is still running after 50 ms; the empty request list on the next
    // line shows that it has not completed the session early.
    EXPECT_EQ(task.wait_for(50ms), std::future_status::timeout) << "waits for the key's upload";
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/ls-5/complete").empty());
    upload.release();
    task.get();
    EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/ls-5/complete").size(), 1u);
    EXPECT_TRUE(log.has("WARN", kTarget, "Local M+ session changed before its live session id arrived"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Skipping stale M+ start after the local binding changed"));
    // The ready event is for a key that is still current, so a late id must not announce one.
    EXPECT_TRUE(shell->events_named("brindlex-event").empty());
}

// --- completions

TEST_F(LiveTasks, CompletionsLogTheirOutcome) {
    using watcher::LiveSessionClosing;
    // Each row pairs a way of closing with an answer. The same 404 is a warning for a previous,
    // abandoned or reset key, but an error for CompleteKey and CancelDungeon, whose lines add that
    // live data may expire.
    struct Case {
        LiveSessionClosing closing;
        FakeAnswer answer;
        std::string level;
        std::string line;
    };
    const FakeAnswer ok = FakeService::json(200, R"({"success":true})");
    const FakeAnswer gone = FakeService::text(404, "gone");
    const std::string http = "Failed to complete live session: HTTP 404 Not Found - gone";
    const Case cases[] = {
        {LiveSessionClosing::CompletePreviousKey, gone, "WARN", "Failed to complete previous M+ session: " + http},
        {LiveSessionClosing::CompleteAbandonedKey, gone, "WARN", "Failed to complete abandoned M+ session: " + http},
        {LiveSessionClosing::CompleteResetKey, gone, "WARN", "Failed to complete reset M+ session: " + http},
        {LiveSessionClosing::CompleteKey, gone, "ERROR",
         "Failed to complete M+ session ls-5 - live data may expire: " + http},
        {LiveSessionClosing::CompleteKey, ok, "INFO", "M+ session completed (no upload): ls-5"},
        {LiveSessionClosing::CancelDungeon, gone, "ERROR",
         "Failed to cancel raid session ls-5 - live data may expire: " + http},
        {LiveSessionClosing::CancelDungeon, ok, "INFO", "Cancelled incorrect raid session ls-5 (M+ detected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        svc.clear_requests();
        svc.on("POST", "/api/live-sessions/ls-5/complete", c.answer);
        // A fresh capture for each case, so a line logged by an earlier row cannot satisfy this
        // one. Nothing is registered on the binding, so the close has no upload to wait for.
        test::LogCapture case_log;
        run_live_session_close({c.closing, parts.api, "ls-5", binding});
        EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/ls-5/complete").size(), 1u);
        EXPECT_TRUE(case_log.has(c.level, kTarget, c.line)) << case_log.text();
    }
    svc.clear_requests();
    // A session that never received an id has nothing to complete on the service, so closing it
    // sends no request.
    run_live_session_close({LiveSessionClosing::CompleteKey, parts.api, std::nullopt, binding});
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(LiveTasks, ACompletionWaitsForTheSessionsUploads) {
    auto upload = capture::register_inflight_upload(binding);
    auto done = std::async(std::launch::async, [&] {
        run_live_session_close({watcher::LiveSessionClosing::CompleteResetKey, parts.api, "ls-5", binding});
    });
    // An EXPECT lets the test reach release() even if this check fails. Leaving early would make
    // the destructor of the std::async future wait for the task while the upload is still held.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(svc.requests().empty());
    upload.release();
    done.get();
    EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/ls-5/complete").size(), 1u);
}

// A stop (the runtime shutting down) ends every wait and request of the
// completions, and nothing is completed after it.
TEST_F(LiveTasks, AStopEndsTheCompletionsWaitsAndRequests) {
    using watcher::LiveSessionClosing;
    // Waiting for the session's uploads.
    auto upload = capture::register_inflight_upload(binding);
    std::stop_source waiting;
    auto done = std::async(std::launch::async, [&] {
        run_live_session_close({LiveSessionClosing::CompleteResetKey, parts.api, "ls-5", binding}, waiting.get_token());
    });
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // The upload is still registered here, so only the stop can end the wait. The close then logs
    // a warning and sends nothing.
    waiting.request_stop();
    done.get();
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Failed to complete reset M+ session: Stopped before the live session was completed"));
    // Clears the binding for the second half, which needs a completion that gets past the wait and
    // sends its request.
    upload.release();

    // The request under way, answered far later than the test runs.
    svc.on("POST", "/api/live-sessions/ls-5/complete",
           FakeService::delayed(FakeService::json(200, R"({"success":true})"), 60s));
    std::stop_source sending;
    auto completing = std::async(std::launch::async, [&] {
        // Called directly because it returns its result, while run_live_session_close reports only
        // through the log.
        return complete_session_call(parts.api, binding, "ls-5", sending.get_token());
    });
    // The stop has to meet a request under way; before that it would end the call earlier and test
    // the first half again. No request was sent before this one, so a count of 1 is enough.
    ASSERT_TRUE(svc.wait_for_requests(1));
    sending.request_stop();
    auto completed = completing.get();
    ASSERT_FALSE(completed.has_value());
    // message() gives only the outer text; the cause, that the request was stopped, appears in
    // full().
    EXPECT_EQ(completed.error().message(), "Failed to complete live session");
    EXPECT_NE(completed.error().full().find("the request was stopped"), std::string::npos) << completed.error().full();
}

// A key that ended during its start, stopped while its live session waits
// for the key's uploads: the stale live session is not completed.
TEST_F(LiveTasks, AStopEndsTheWaitOfASupersededCompletion) {
    // A runtime of the test's own, so shutting it down leaves the fixture's alone. It is declared
    // before the task and so outlives it.
    Runtime stopping;
    env.runtime = &stopping;
    auto upload = capture::register_inflight_upload(binding);
    auto task = start_a_key_that_ends_during_its_start();
    // The upload is not released in this test, so the shutdown is what lets the task finish.
    stopping.shutdown();
    task.get();
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/ls-5/complete").empty());
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Failed to cancel superseded M+ session: stopped before the live session was completed"));
}

// --- encounter uploads

TEST_F(LiveTasks, EncounterUploadGates) {
    // A boss upload needs settings, key analysis switched on and uploads not paused. A deferred
    // one needs uploads not paused and, when it has settings, live analysis on; for a dungeon
    // encounter key analysis must be on as well. Missing settings therefore refuse a boss but let
    // a raid encounter through.
    struct Case {
        const char* name;
        bool boss;
        bool has_settings;
        bool live_analysis;
        bool analyze_mplus;
        bool paused;
        bool mythic_plus;
        bool uploads;
        std::string info;  // the refusal's line, when it has one
    };
    const std::string boss_refused = "Boss upload canceled by current pause/settings state";
    const Case cases[] = {
        {"boss, all on", true, true, true, true, false, true, true, ""},
        {"boss, no settings", true, false, true, true, false, true, false, boss_refused},
        {"boss, key analysis off", true, true, true, false, false, true, false, boss_refused},
        {"boss, paused", true, true, true, true, true, true, false, boss_refused},
        {"raid, all on", false, true, true, false, false, false, true, ""},
        {"raid, no settings", false, false, false, false, false, false, true, ""},
        {"raid, paused", false, true, true, true, true, false, false, "Uploads paused before deferred encounter dispatch"},
        {"raid, live analysis off", false, true, false, true, false, false, false, ""},
        {"dungeon, key analysis off", false, true, true, false, false, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        test::LogCapture case_log;
        {
            // The inner block gives the lock back before the task runs, since the task reads the
            // same store.
            auto store = (*settings)->lock();
            store->settings.live_analysis_enabled = c.live_analysis;
            store->settings.auto_analyze_mplus = c.analyze_mplus;
        }
        *paused->lock() = c.paused;
        EncounterUploadJob j = job("ls-5", c.mythic_plus);
        // Empties only the job's own optional; the fixture's settings stay for the next case. In
        // "raid, no settings" live analysis was just set to false in the store, yet the upload
        // goes out because the job no longer has that store to read.
        if (!c.has_settings) j.settings_store.reset();
        if (c.boss) {
            boss_upload_task(env, std::move(j));
        } else {
            deferred_encounter_dispatch_task(env, std::move(j));
        }
        // Counts the PUT, the step that carries the data, so a presign alone would not pass for an
        // upload.
        EXPECT_EQ(svc.requests_to("PUT", "/storage/k").size(), c.uploads ? 1u : 0u);
        // An empty text means that the case makes no claim about the log, not that nothing is
        // logged.
        if (!c.info.empty()) {
            EXPECT_TRUE(case_log.has("INFO", kTarget, c.info));
        }
        // Holds for refused jobs as well as for uploaded ones. A registration left behind would
        // keep the session's completion waiting for an upload that no longer exists.
        EXPECT_EQ(pending(), 0u) << "the registration is released";
    }
}

TEST_F(LiveTasks, AnUploadedEncounterIsAnnouncedAndAsksForCoaching) {
    deferred_encounter_dispatch_task(env, job());
    // This job is built from a boss upload, which has no name field: "Avanoxx" is taken from the
    // ENCOUNTER_START line. The job() above brings its own name, Ulgrax, and index 3, so the two
    // are easy to tell apart in the results.
    boss_upload_task(env, boss_upload_job(watcher::BossUpload{
                              capture::register_inflight_upload(binding),
                              {"6/14/2025 21:01:00.000-4  ENCOUNTER_START,2902,\"Avanoxx\",8,5,2660", "x"},
                              "ls-5", binding, 1, parts.api, settings, paused, shell, "Creature-0-1"}));
    EXPECT_TRUE(log.has("INFO", kTarget, "Encounter uploaded: k"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Boss encounter uploaded as encounter 1"));
    EXPECT_EQ(activity(), (std::vector<std::string>{"success: Ulgrax uploaded", "success: Avanoxx uploaded"}));
    std::vector<std::string> events;
    for (auto& e : shell->events_named("brindlex-event")) events.push_back(e.payload.dump());
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"encounter_uploaded","timestampMs":1750000000000,"encounterIdx":3,)"
                          R"("encounterName":"Ulgrax","s3Key":"k"})",
                          R"({"type":"encounter_uploaded","timestampMs":1750000000000,"encounterIdx":1,)"
                          R"("encounterName":"Avanoxx","s3Key":"k"})"}));
    // Both tasks ran one after the other on this thread, so the order of the entries is fixed: the
    // deferred encounter first, then the boss.
    EXPECT_EQ(coaching, (std::vector<std::string>{"ls-5 #3 Ulgrax", "ls-5 #1 Avanoxx"}));
}

TEST_F(LiveTasks, AFailedUploadTellsThePlayerAndAsksForNothing) {
    svc.on("POST", "/api/live-sessions/ls-5/presign-encounter", FakeService::text(500, "down"));
    deferred_encounter_dispatch_task(env, job());
    // The presign is tried three times before the upload gives up. The waits between the tries
    // pass at once on InstantClock.
    EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/ls-5/presign-encounter").size(), 3u);
    EXPECT_TRUE(log.has("ERROR", kTarget,
                        "Failed to upload encounter: Failed to get presigned URL: HTTP 500 Internal Server Error - down"));
    // The player is told once for the whole upload, not once for each try.
    EXPECT_EQ(activity(), std::vector<std::string>{"error: Ulgrax upload failed"});
    EXPECT_TRUE(shell->events_named("brindlex-event").empty());
    EXPECT_TRUE(coaching.empty());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(LiveTasks, WithoutALiveIdNothingIsUploaded) {
    // Settles the binding without an id, so both tasks can give up at once instead of waiting for
    // one.
    binding.mark_resolved();
    boss_upload_task(env, job(std::nullopt, true));
    deferred_encounter_dispatch_task(env, job(std::nullopt));
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(log.has("WARN", kTarget, "Boss upload skipped - this M+ session never received a live session id"));
    EXPECT_TRUE(log.has("WARN", kTarget, "Live upload timed out waiting for its session: Ulgrax"));
    // Only the deferred upload tells the player; the boss upload leaves just its warning in the
    // log. The deferred warning speaks of a timeout although the binding was already settled.
    EXPECT_EQ(activity(), std::vector<std::string>{"error: Ulgrax upload skipped - live session unavailable"});
    EXPECT_EQ(pending(), 0u);
}

// The live id comes while the task waits; one that never comes ends the
// wait after 90 s on the clock.
TEST_F(LiveTasks, TheWaitForTheLiveIdLastsNinetySeconds) {
    ManualClock manual;
    env.clock = &manual;
    auto waiting = std::async(std::launch::async, [&] { deferred_encounter_dispatch_task(env, job(std::nullopt)); });
    // The job is built on the other thread, so its registration and its wait are certain to exist
    // only once a sleeper is seen. Advancing the clock before that would not count towards the
    // wait.
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    manual.advance(10s);
    // The clock does not move again after this, so binding the id has to be enough to end the
    // wait, 10 s into the 90.
    capture::bind_capture_session(binding, "ls-5");
    waiting.get();
    EXPECT_EQ(svc.requests_to("PUT", "/storage/k").size(), 1u);

    // The old binding already has an id, so the second wait needs a new one.
    binding = {};
    auto never = std::async(std::launch::async, [&] { deferred_encounter_dispatch_task(env, job(std::nullopt)); });
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    // One second short of the limit: at 89 s the task must still wait with its upload registered,
    // and the further second below makes 90 and ends it.
    manual.advance(89s);
    EXPECT_EQ(never.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pending(), 1u);
    manual.advance(1s);
    never.get();
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(log.has("WARN", kTarget, "Live upload timed out waiting for its session: Ulgrax"));
}

TEST_F(LiveTasks, AStopEndsTheWaitForTheLiveId) {
    ManualClock manual;
    env.clock = &manual;
    Runtime stopping;
    env.runtime = &stopping;
    auto waiting = std::async(std::launch::async, [&] { deferred_encounter_dispatch_task(env, job(std::nullopt)); });
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    EXPECT_EQ(pending(), 1u);
    // The manual clock is never advanced in this test, so the time limit cannot be what ends the
    // wait.
    stopping.shutdown();
    waiting.get();
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(pending(), 0u);
    // A stop is logged as information with its own text, and the last check makes sure that it is
    // not also reported as a timeout.
    EXPECT_TRUE(log.has("INFO", kTarget, "Upload of Ulgrax stopped"));
    EXPECT_FALSE(log.has("WARN", kTarget, "Live upload timed out waiting for its session: Ulgrax"));
}

}  // namespace
}  // namespace brindlex::session
