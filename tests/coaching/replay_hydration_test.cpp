// The replay window's two service-backed commands against the fake service:
// the coaching of a recording that has none, and the tactical map's wiring
// (the client copied from the signed-in service client, no token sent).
#include "coaching/replay_hydration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api/sign_in_support.hpp"
#include "coaching/card_fixture.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_test_support.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::coaching::test {
namespace {
namespace fs = std::filesystem;
using brindlex::test::FakeAnswer;
using brindlex::test::FakeService;

// The session and encounter in this path have to match kSession and kPull, which pull() writes
// into the manifest, and the marker name sess-1-3 further down. If one of them changes alone, the
// answers registered here are not served and requests() counts nothing.
constexpr const char* kReplayHydrationPath = "/api/live-sessions/sess-1/encounters/3/auto-coaching";

// With no card the member is left out of data altogether instead of being null. The case of a
// completed answer without a card depends on that shape.
std::string replay_hydration_envelope(const std::string& status, const std::optional<Json>& card = std::nullopt) {
    Json data = {{"status", status}};
    if (card) data["card"] = *card;
    return to_json_compact(Json{{"data", data}});
}

// A card whose one finding shows its evidence at these fight times (each
// with an optional end).
Json card_with_moments(std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> times,
                       std::string status = "completed") {
    // The card has a status of its own beside the one in the envelope, and coaching is stored only
    // when both say completed, in any letter case. The default satisfies the card's half; passing
    // "skipped" gives a completed envelope around a card that must be refused.
    Json card = card_json();
    card["status"] = std::move(status);
    Json events = Json::array();
    for (const auto& [t, end] : times) {
        Json e = {{"timestampMs", t}, {"label", "at " + std::to_string(t)}};
        // An event without an end gets no endTimestampMs member, so it reads as a point in time
        // and not as a range with a null end.
        if (end) e["endTimestampMs"] = *end;
        events.push_back(e);
    }
    // The fixture card's own findings are replaced by this single one, so the moments a test finds
    // on the stored recording can come only from the times it passed in.
    Json f = finding_json("Keep casting");
    f["evidenceVisual"] = {{"kind", "fight_timeline"}, {"label", "L"}, {"events", events}};
    card["findings"] = Json::array({f});
    return card;
}

// The members are public because the case lambdas in EachOutcome reach them through a
// ReplayHydrationTest reference. A TEST_F body lives in a derived class, and C++ does not let a
// derived class use protected members through a reference to its base.
class ReplayHydrationTest : public ::testing::Test {
public:
    void SetUp() override {
        parts.sign_in_in_memory("tok", "refresh");
        // This token is what the coaching request must carry as "Bearer tok". It also gives the
        // tactical map test its meaning: the client is signed in, so a request without an
        // authorization header shows that the token was held back.
        parts.api->lock()->set_access_token("tok");
        app.state().api = parts.api;
        register_replay_hydration_commands(app.table());
    }
    fs::path video(const std::string& name) {
        // The videos lie beside the recordings folder, not in it, so the remove_all between the
        // cases of EachOutcome leaves them in place. That is why an existing file is reused here
        // instead of being made again.
        const fs::path path = folder.parent_path() / "videos" / name;
        if (!fs::exists(path)) replay::test::make_sparse_file(path, 1);
        return path;
    }
    // A recording of the card's pull: the fight 10 s into 60 s of video,
    // 8 s of post-roll.
    replay::RecordingRecord pull(const std::string& id) {
        replay::RecordingRecord r = replay::test::valid_record(id, video(id + ".mp4"), 1);
        // Session and encounter together say which live pull the recording belongs to. Without the
        // session there is nothing to ask the service for, as the case that resets it shows. The
        // record is only built here; save() puts it on disk.
        r.manifest.session_id = kSession;
        r.manifest.encounter_idx = kPull;
        return r;
    }
    void save(const replay::RecordingRecord& r) { replay::test::store_record(folder, r); }
    std::string hydrate(const std::string& id) {
        // Both outcomes are folded into one string so a table row can hold either: "true" or
        // "false" from the command, or "error: " and its message. The error has to be a JSON
        // string, since get<std::string>() throws on any other type.
        auto r = app.call("hydrate_recording_coaching", Json{{"recordingId", id}}, "replay");
        return r ? to_json_compact(*r) : "error: " + r.error().get<std::string>();
    }
    std::vector<std::string> updates() {
        std::vector<std::string> ids;
        // Payloads are kept in the order sent and repeats are not merged, so a recording announced
        // twice shows up twice.
        for (const auto& e : app.shell().events_named("recording-coaching-updated")) ids.push_back(to_json_compact(e.payload));
        return ids;
    }
    std::size_t requests() const { return svc.requests_to("GET", kReplayHydrationPath).size(); }

    // The order of these members matters. The service must exist before origin can read its base
    // URL, and because members are destroyed in reverse, the environment variable is put back
    // before the service goes away.
    FakeService svc;
    brindlex::test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", svc.base_url()};
    brindlex::test::SignInParts parts;
    brindlex::test::CommandFixture app;
    fs::path folder = platform::recordings_dir();
};

TEST_F(ReplayHydrationTest, StoresTheCardsCoachingOnTheRecording) {
    save(pull("r"));
    // The envelope says "COMPLETED" and the card "Completed", so this answer is accepted only if
    // both are compared without regard to letter case.
    svc.on("GET", kReplayHydrationPath, FakeService::json(200, replay_hydration_envelope("COMPLETED", card_with_moments({{1000, std::nullopt}}, "Completed"))));
    EXPECT_EQ(hydrate("r"), "true");
    EXPECT_EQ(updates(), std::vector<std::string>{R"({"recordingId":"r"})"});
    EXPECT_EQ(svc.requests_to("GET", kReplayHydrationPath)[0].header("authorization"), "Bearer tok");
    const auto stored = replay::load_recording_record(folder, "r");
    ASSERT_TRUE(stored && stored->coaching_review);
    EXPECT_EQ(stored->coaching_moments.size(), 1u);
    // Once the recording has its review, nothing more is asked.
    EXPECT_EQ(hydrate("r"), "false");
    EXPECT_EQ(requests(), 1u);
}

// Each case: the recording, the service's answer, the command's answer, how
// many requests went out and which recordings were announced.
TEST_F(ReplayHydrationTest, EachOutcome) {
    struct Case {
        const char* name;
        // Prepares disk and service for one case. It runs after the folder, the request list and
        // the events have been cleared, so whatever a case needs it must set up here.
        std::function<void(ReplayHydrationTest&)> given;
        std::string id;
        std::string answer;
        std::size_t requests;
        std::vector<std::string> updated;
    };
    // The answer is captured by value, because the returned lambda runs long after this call has
    // ended. Each use registers the same path again, and the newest registration has to replace
    // the one left by the case before.
    const auto answers = [](FakeAnswer a) {
        return [a](ReplayHydrationTest& t) {
            t.save(t.pull("r"));
            t.svc.on("GET", kReplayHydrationPath, a);
        };
    };
    const auto card = card_with_moments({{1000, std::nullopt}});
    const Case cases[] = {
        {"a recording that has its review",
         [](ReplayHydrationTest& t) {
             auto r = t.pull("r");
             // An empty review is enough: its presence, not its content, makes the command answer
             // false without a request.
             r.coaching_review = replay::CoachingReview{};
             t.save(r);
         },
         "r", "false", 0, {}},
        {"a recording of no live session",
         [](ReplayHydrationTest& t) {
             auto r = t.pull("r");
             r.manifest.session_id.reset();
             t.save(r);
         },
         "r", "false", 0, {}},
        {"an unknown recording", [](ReplayHydrationTest&) {}, "missing",
         "error: recording not found: No such file or directory", 0, {}},
        {"the analysis is not done", answers(FakeService::json(200, replay_hydration_envelope("pending"))), "r", "false", 1, {}},
        {"completed without a card", answers(FakeService::json(200, replay_hydration_envelope("completed"))), "r", "false", 1, {}},
        {"a card that is not completed", answers(FakeService::json(200, replay_hydration_envelope("completed", card_with_moments({}, "skipped")))),
         "r", "false", 1, {}},
        {"the service fails", answers(FakeService::json(500, R"({"error":"down"})")), "r",
         R"(error: cached coaching is unavailable: Failed to get auto-coaching card: HTTP 500 Internal Server Error - {"error":"down"})",
         1, {}},
        {"an answer that is not the envelope", answers(FakeService::json(200, "[]")), "r",
         "error: cached coaching is unavailable: Failed to parse auto-coaching response: invalid type: sequence, "
         "expected struct ApiResponse",
         1, {}},
        {"the pull's recording was deleted: its coaching stays away",
         [&](ReplayHydrationTest& t) {
             t.save(t.pull("r"));
             // The marker is named after session and encounter, not after the recording. It does
             // not stop the request, which still goes out once, but the coaching that comes back
             // is neither stored nor announced.
             replay::test::write_text(t.folder / "coaching-pending" / "sess-1-3.deleted", "");
             t.svc.on("GET", kReplayHydrationPath, FakeService::json(200, replay_hydration_envelope("completed", card)));
         },
         "r", "false", 1, {}},
        {"the coaching lands on the pull's recording of that name, not on the one asked for",
         [&](ReplayHydrationTest& t) {
             t.save(t.pull("bound"));
             std::string text;
             // The record text of "bound" is written a second time as asked.json, so the file name
             // and the id inside it disagree. Asking for "asked" answers false, while both updates
             // name "bound", the id inside the record.
             replay::write_recording_record(t.pull("bound"), text);
             replay::test::write_text(t.folder / "asked.json", text);
             t.svc.on("GET", kReplayHydrationPath, FakeService::json(200, replay_hydration_envelope("completed", card)));
         },
         "asked", "false", 1, {R"({"recordingId":"bound"})", R"({"recordingId":"bound"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records and the coaching-pending markers both live under this folder. A record or a
        // .deleted marker left from one case would change the outcome of the next, since the cases
        // share the same pull.
        fs::remove_all(folder);
        svc.clear_requests();
        app.shell().clear_events();
        c.given(*this);
        EXPECT_EQ(hydrate(c.id), c.answer);
        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(updates(), c.updated);
    }
}

// With the fight 5 ms into 65 ms of video and 8 ms of post-roll the window
// is −5 ≤ t < 52.
TEST_F(ReplayHydrationTest, OnlyWhatLiesInTheFightWindowIsKept) {
    replay::LocalCaptureManifestV1 m;
    // The lower bound is the video before the fight, 0 − 5 = −5. The upper bound is what remains
    // after taking off the lead-in and the post-roll, 65 − 5 − 8 = 52.
    m.fight_start_offset_ms = 5;
    m.duration_ms = 65;
    m.post_roll_ms = 8;
    const FightWindow window = fight_window_of(m);
    struct Case {
        std::int64_t t;
        std::optional<std::int64_t> end;
        bool kept;
    };
    // A start must lie below 52, but an end may be equal to it: 51 to 52 is kept, 51 to 53 is not.
    // An end before its start, 51 to 50, is refused although both times lie in the window.
    const Case cases[] = {{-5, std::nullopt, true}, {-6, std::nullopt, false}, {52, std::nullopt, false},
                          {51, 53, false},          {51, 52, true},            {51, 50, false}};
    std::vector<replay::CoachingMoment> moments;
    for (const Case& c : cases) {
        replay::CoachingMoment moment;
        moment.fight_time_ms = c.t;
        moment.end_fight_time_ms = c.end;
        moments.push_back(moment);
        EXPECT_EQ(window.holds(c.t, c.end), c.kept) << c.t;
    }
    const auto kept = keep_moments_in_encounter_window(moments, window);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].fight_time_ms, -5);
    EXPECT_EQ(kept[1].end_fight_time_ms, 52);

    // A fight no longer than the post-roll: only moments before it start.
    m.post_roll_ms = 60;
    // The 60 ms of video after the fight's start are now all post-roll, 65 − 5 − 60 = 0. The lower
    // bound is still −5, so −1 is held and 0 is not.
    EXPECT_EQ(fight_window_of(m).upper, 0);
    EXPECT_TRUE(fight_window_of(m).holds(-1, std::nullopt));
    EXPECT_FALSE(fight_window_of(m).holds(0, std::nullopt));
}

// Moments and the review's evidence outside the recording are dropped
// before anything is stored.
TEST_F(ReplayHydrationTest, TheStoredCoachingIsCutToTheRecording) {
    save(pull("r"));
    // The pull's window is −10,000 ≤ t < 60,000 − 10,000 − 8,000 = 42,000. So 1,000 stays, 41,999
    // stays because its end may touch the bound, 42,000 goes, and 30,000 to 43,000 goes as a whole
    // instead of being shortened.
    svc.on("GET", kReplayHydrationPath,
           FakeService::json(200, replay_hydration_envelope("completed", card_with_moments({{1000, std::nullopt},
                                                                           {41'999, 42'000},
                                                                           {42'000, std::nullopt},
                                                                           {30'000, 43'000}}))));
    EXPECT_EQ(hydrate("r"), "true");
    const auto stored = replay::load_recording_record(folder, "r");
    ASSERT_TRUE(stored && stored->coaching_review);
    std::vector<std::int64_t> moment_times;
    for (const auto& m : stored->coaching_moments) moment_times.push_back(m.fight_time_ms);
    EXPECT_EQ(moment_times, (std::vector<std::int64_t>{1000, 41'999}));
    std::vector<std::int64_t> evidence_times;
    // The review's evidence is a second list made from the same card events, so it needs the same
    // cut as coaching_moments. Cutting only one would let the review point at times the recording
    // does not show.
    for (const auto& e : stored->coaching_review->findings.at(0).evidence_moments) evidence_times.push_back(e.fight_time_ms);
    EXPECT_EQ(evidence_times, (std::vector<std::int64_t>{1000, 41'999}));
}

// The positions request goes out on the service client without its token.
TEST_F(ReplayHydrationTest, TheTacticalMapIsAskedForWithoutAToken) {
    save(pull("r"));
    const std::string positions = "/api/live-sessions/sess-1/encounters/3/positions";
    // A 404 here is a normal answer meaning that no positions exist. The command turns it into
    // state "unavailable" with a reason; an error is left for a recording that cannot be found.
    svc.on("GET", positions, FakeService::status(404));
    auto answer = app.call("hydrate_recording_tactical_replay", Json{{"recordingId", "r"}}, "overlay");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(to_json_compact(*answer),
              R"({"state":"unavailable","data":null,"reason":"No position replay was recorded for this pull. )"
              R"(Advanced Combat Logging may not have been enabled.","fromCache":false})");
    ASSERT_EQ(svc.requests_to("GET", positions).size(), 1u);
    EXPECT_FALSE(svc.requests_to("GET", positions)[0].header("authorization").has_value());
    EXPECT_EQ(to_json_compact(app.call("hydrate_recording_tactical_replay", Json{{"recordingId", "x"}}).error()),
              R"("recording not found: No such file or directory")");
}

}  // namespace
}  // namespace brindlex::coaching::test
