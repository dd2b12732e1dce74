// The seven commands of the exact-moment coach end to end: the page's calls
// through the dispatcher, the library on disk, the turn store and the fake
// service over real HTTP.
#include "coach/exact_moment_coach.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "api/sign_in_support.hpp"
#include "coach/exact_moment_turn_store.hpp"
#include "coach/focus_commands.hpp"
#include "core/sha256.hpp"
#include "exact_moment_test_support.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;
using ::brindlex::test::FakeAnswer;
using ::brindlex::test::FakeService;
using ::brindlex::test::RecordedRequest;

// The answers are registered under this path and calls() filters by it. It is also spliced into
// the regexes of answer_with(), so it must stay free of regex metacharacters. The 7 in it is the
// encounter index that receipt() and the expected receipts carry.
const std::string kBase = "/api/live-sessions/live-8f3a/encounters/7/moment-chat";
// The fingerprint under which a receipt belongs to the signed-in user. AQuestionsRoad expects
// exactly this value in the store, so the user the fixture signs in has to be the one hashed here.
const std::string kOwner = sha256_hex("user-7");
// A canonical turn id that no test obtains from a prepare. It serves as an unknown turn, another
// user's turn or a competing turn of the pull. At 36 characters of lower-case hex and hyphens it
// also fits the routes and the pattern in turn_of().
constexpr char kOtherTurn[] = "11111111-2222-4333-8444-555555555555";

// Flattens success and failure into one string, so a single comparison covers outcome, fields and
// key order. The coach's own errors are JSON objects and are printed compactly; the bridge's
// argument errors are plain strings and are printed as they are.
std::string answer_text(const app::CommandResult& r) {
    if (r) return to_json_compact(*r);
    return "error: " + (r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error()));
}

// The turn id a request names: in its path, or in its body.
std::string turn_of(const RecordedRequest& r) {
    // The path is tried first because reads and resumes carry the id there. A create goes to the
    // bare base path, so the search fails and the body is used. "/availability" cannot match, as
    // the group wants exactly 36 hex digits or hyphens.
    static const std::regex id("/moment-chat/([0-9a-f-]{36})");
    std::smatch m;
    if (std::regex_search(r.path, m, id)) return m[1];
    const auto body = parse_json_strict(r.body);
    // A body that does not parse, or has no clientTurnId, gives an empty id, which then shows up
    // as "create " with nothing behind it in a failed comparison.
    return body ? (*body).value("clientTurnId", "") : "";
}

// "availability", "create", "get {id}" or "resume {id}" for each request to
// the moment chat, in order.
std::vector<std::string> calls(const FakeService& service) {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
        // Requests outside the moment chat, such as a token refresh, are left out, so the expected
        // lists need not care whether one happened.
        if (!r.path.starts_with(kBase)) continue;
        if (r.path.ends_with("/availability")) {
            out.push_back("availability");
        } else if (r.path == kBase) {
            out.push_back("create " + turn_of(r));
        } else if (r.path.ends_with("/resume")) {
            out.push_back("resume " + turn_of(r));
        } else {
            // Whatever is neither availability, a create nor a resume counts as a read; the HTTP
            // method is not looked at.
            out.push_back("get " + turn_of(r));
        }
    }
    return out;
}

// The fixture's pieces are public: the table rows below arrange their cases
// through it.
class ExactMomentCommandsTest : public ::testing::Test {
public:
    void SetUp() override {
        // The folder is looked up at each call, so a test can break it between two steps of one
        // command. "/proc/self" exists on Linux, but no file can be created in it, even by root,
        // which makes staging the store fail.
        env.recordings_folder = [this] { return broken_folder ? fs::path("/proc/self") : folder; };
        // The commands share this clock and this set of preparations with the test: moving the
        // clock ages a preparation the commands hold, without any waiting.
        env.clock = &clock;
        env.prepared = &turns;
        register_exact_moment_coach_commands(app.table(), env);
        register_coach_focus_commands(app.table());
        // The application state and the test hold the same sign-in parts, so a test can sign the
        // user out or drop the token between a prepare and a submit.
        app.state().auth_manager = parts.auth;
        app.state().api = parts.api;
        service.on("POST", "/api/desktop/refresh-token",
                   FakeService::json(200, R"({"data":{"token":"fresh-token","expiresIn":3600}})"));
        reset();
    }

    // Signed in, pull 7 as recorded, no receipts, no preparations, the
    // service answering every call for the turn it is asked about.
    void reset() {
        // The receipt store lies in the same folder as the replay records, so this one call clears
        // both. The record is written anew just below.
        fs::remove_all(folder);
        record = test::moment_record(app.home().home() / "videos");
        test::store_record(folder, record);
        // Preparations live in memory and survive the folder's removal, so they are aged out
        // instead. The clock is not set back, so it keeps running forward from one table row to
        // the next.
        forget_preparations();
        broken_folder = false;
        parts.sign_in_in_memory("token-1", "refresh-1");
        parts.api->lock()->set_access_token("token-1");
        answer_availability(R"({"schemaVersion":1,"enabled":true,"reason":"available"})");
        answer("POST", "resolving");
        answer("GET", "processing");
        answer("RESUME", "queued");
        // Comes last, so that a test's list of requests starts with its own first call.
        service.clear_requests();
    }

    // As after a restart: every preparation has expired.
    void forget_preparations() { clock.advance(PreparedExactMomentTurns::kLifetime + std::chrono::seconds{1}); }

    void answer_availability(const std::string& record_json) {
        service.on("GET", kBase + "/availability", FakeService::json(200, R"({"data":)" + record_json + "}"));
    }
    // Every create ("POST"), read ("GET") or resume ("RESUME") answers the
    // view of the turn asked about at `status`, changed by `change`.
    void answer(const std::string& call, const std::string& status, std::function<void(Json&)> change = {}) {
        // The handler outlives this call and runs once per request, so it keeps copies of `status`
        // and `change`. The view is built anew each time for the turn named in the request, which
        // lets one answer serve several turns.
        answer_with(call, [status, change](const RecordedRequest& r) {
            Json view = test::turn_view(turn_of(r), status);
            // An empty std::function converts to false: without a `change` the view goes out as
            // turn_view() built it.
            if (change) change(view);
            return FakeService::json(200, test::data_envelope(view));
        });
    }
    // Registers the handler for one kind of request, replacing what reset() put there. The id
    // pattern keeps the read route apart from "/availability", which is also a GET below the base
    // path. Any other name for `call` registers nothing.
    void answer_with(const std::string& call, FakeService::Handler handler) {
        if (call == "POST") service.on("POST", kBase, std::move(handler));
        if (call == "GET") service.on_regex("GET", kBase + "/[0-9a-f-]{36}", std::move(handler));
        if (call == "RESUME") service.on_regex("POST", kBase + "/[0-9a-f-]{36}/resume", std::move(handler));
    }

    // A valid preflight request. The question starts with two blanks on purpose: the create body
    // checked in AQuestionsRoad holds it without them, so the trimming is covered by every test
    // that compares the question sent.
    Json prepare_request() const {
        return Json{{"request", Json{{"schemaVersion", 1},
                                     {"recordingId", test::kMomentId},
                                     {"fightTimeMs", test::kAskedMoment},
                                     {"actorGuid", test::kActor},
                                     {"question", std::string("  ") + test::kQuestion}}}};
    }
    // Uses EXPECT because an ASSERT cannot return from a function with a value. A failed preflight
    // gives an empty id, and the test goes on to fail at its next command. Two calls give two
    // different ids, also for the same pull and question.
    std::string prepare() {
        const auto prepared = app.call("prepare_exact_moment_coach", prepare_request(), "replay");
        EXPECT_TRUE(prepared) << answer_text(prepared);
        return prepared ? (*prepared)["clientTurnId"].get<std::string>() : "";
    }
    app::CommandResult call(const std::string& command, const std::string& id) {
        Json request{{"schemaVersion", 1}, {"recordingId", test::kMomentId}, {"clientTurnId", id}};
        // The submit takes the turn id alone and finds the recording through the preparation.
        // Leaving recordingId in would end in the bridge's "unknown field" error before the
        // command runs.
        if (command == "submit_exact_moment_coach") request.erase("recordingId");
        return app.call(command, Json{{"request", request}}, "replay");
    }
    // A prepared turn submitted to the end (its receipt "queued").
    std::string submitted() {
        // The preparation is still held afterwards, which matters to the resume: with it a lost
        // turn can be created again, without it that is impossible. Clearing the requests leaves
        // the caller to see just what follows the submit.
        const std::string id = prepare();
        const auto sent = call("submit_exact_moment_coach", id);
        EXPECT_TRUE(sent) << answer_text(sent);
        service.clear_requests();
        return id;
    }
    // A receipt written as a submit would have left it.
    void receipt(const std::string& id, const std::string& status, const std::string& owner = kOwner) {
        // Takes the same two steps as a submit: first the reservation, which enters the turn as
        // "submitting", then the save of a view, which sets `status`. The identity has to agree
        // with what turn_view() says, as the save is made against the reserved turn.
        const StoredTurnIdentity identity{id, test::kMomentId, test::kSession, 7,
                                          ExactMomentCoachAnchor{test::kAskedMoment, std::string(test::kActor)}};
        ASSERT_TRUE(reserve_turn_receipt_task(folder, owner, identity, clock.unix_ms()));
        ExactMomentCoachTurnView view;
        ASSERT_TRUE(read_value(test::turn_view(id, status), view, json_record::Path{}));
        ASSERT_TRUE(save_stored_turns(folder, owner, test::kMomentId, view, clock.unix_ms()));
    }
    std::vector<StoredTurn> receipts() {
        // Reads through `folder`, not through env.recordings_folder, so the real store stays
        // visible to the test after broken_folder is set. The store's own reader is used, which
        // means its validation runs on whatever the commands wrote.
        auto read = read_stored_turns(folder / ".exact-moment-coach-turns-v1.state", clock.unix_ms());
        EXPECT_TRUE(read) << read.error().message();
        return read ? read->turns : std::vector<StoredTurn>{};
    }
    // The raw text, for comparing the store before and after a command byte by byte. A file that
    // cannot be read becomes "(no file)", a text the store itself cannot hold.
    std::string store_text() { return read_file(folder / ".exact-moment-coach-turns-v1.state").value_or("(no file)"); }
    // Pull 7's record rewritten with `change`.
    void change_record(const std::function<void(replay::RecordingRecord&)>& change) {
        // Starts from the record as reset() made it, so two changes do not add up: the later one
        // replaces the earlier one on disk, and `record` stays as it was.
        replay::RecordingRecord r = record;
        change(r);
        test::store_record(folder, r);
    }

    // The order of these members matters, as they are built from top to bottom. The service must
    // have its address before `origin` puts it into the environment, that must be set before the
    // application is built, and `folder` is asked for after the application fixture exists.
    FakeService service;
    ::brindlex::test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    ::brindlex::test::CommandFixture app;
    ::brindlex::test::SignInParts parts;
    fs::path folder = platform::recordings_dir();
    ManualClock clock;
    PreparedExactMomentTurns turns;
    // Atomic because handlers set it on the service's side while a command on another thread reads
    // it through env.recordings_folder.
    std::atomic<bool> broken_folder{false};
    ExactMomentCoachEnvironment env;
    replay::RecordingRecord record;
};

// Availability, preflight, create, receipt, resume, poll, resume to the
// answer, the saved list, and the answer's focus taken as Tonight's focus.
TEST_F(ExactMomentCommandsTest, AQuestionsRoad) {
    EXPECT_EQ(answer_text(app.call("get_exact_moment_coach_availability",
                                   Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", "pull-7"}}}}, "replay")),
              R"({"schemaVersion":1,"recordingId":"pull-7","enabled":true,"reason":"available"})");
    // The positional form of the request: schema version, then recording id. The other tests use
    // the object form, so this also checks that the bridge takes both.
    const Json context{{"request", Json::array({1, "pull-7"})}};
    EXPECT_EQ(answer_text(app.call("list_exact_moment_coach_turns", context, "replay")), "[]");
    // Listing a pull without turns answers an empty list and must not leave a store file behind.
    EXPECT_FALSE(fs::exists(folder / ".exact-moment-coach-turns-v1.state"));

    const std::string id = prepare();
    service.clear_requests();
    // The create finds the turn's receipt reserved; the resume finds the
    // created status recorded.
    std::vector<std::string> seen;
    // The handler reads the store while the command waits for its answer, so `seen` records what
    // was on disk at the moment of the request. That proves the order: a crash during the create
    // still leaves a receipt naming the turn.
    answer_with("POST", [&](const RecordedRequest& r) {
        const auto saved = receipts();
        seen.push_back("create with " + (saved.empty() ? std::string("none") : saved[0].last_status));
        return FakeService::json(201, test::data_envelope(test::turn_view(turn_of(r), "resolving")));
    });
    answer_with("RESUME", [&](const RecordedRequest& r) {
        const auto saved = receipts();
        seen.push_back("resume with " + (saved.empty() ? std::string("none") : saved[0].last_status));
        return FakeService::json(200, test::data_envelope(test::turn_view(turn_of(r), "queued")));
    });
    const auto submitted = call("submit_exact_moment_coach", id);
    ASSERT_TRUE(submitted) << answer_text(submitted);
    // The submit answers the view its resume brought ("queued"), not the one of the create
    // ("resolving"). The two statuses differ so that a mix-up would show.
    EXPECT_EQ(to_json_compact(*submitted), to_json_compact(test::turn_view(id, "queued")));
    EXPECT_EQ(seen, (std::vector<std::string>{"create with submitting", "resume with resolving"}));
    EXPECT_EQ(calls(service), (std::vector<std::string>{"availability", "create " + id, "resume " + id}));
    const auto create = service.requests_to("POST", kBase);
    ASSERT_EQ(create.size(), 1u);
    // The whole body is compared as text. The page sent neither the session nor
    // minimumPlayableFightTimeMs: the session goes into the path, and the command adds the -10000
    // itself. The question arrives without its two leading blanks.
    EXPECT_EQ(create[0].body, R"({"schemaVersion":1,"clientTurnId":")" + id +
                                  R"(","fightTimeMs":5000,"minimumPlayableFightTimeMs":-10000,)"
                                  R"("actorGuid":"Creature-0-3019-2657-1234-000012AB34",)"
                                  R"("question":"Why did the tank drop aggro here?"})");
    StoredTurn expected;
    expected.owner_fingerprint = kOwner;
    expected.client_turn_id = id;
    expected.recording_id = "pull-7";
    expected.session_id = test::kSession;
    expected.encounter_idx = 7;
    expected.anchor = ExactMomentCoachAnchor{test::kAskedMoment, std::string(test::kActor)};
    // The clock has stood still since the prepare, so both times are equal here. From now on
    // created_utc_ms must stay, while updated_utc_ms and last_status follow the answers.
    expected.created_utc_ms = clock.unix_ms();
    expected.updated_utc_ms = clock.unix_ms();
    expected.last_status = "queued";
    EXPECT_EQ(receipts(), std::vector<StoredTurn>{expected});

    // Two seconds make a write visible: the receipt has to show the new time in updated_utc_ms and
    // still the old one in created_utc_ms.
    clock.advance(std::chrono::seconds{2});
    service.clear_requests();
    EXPECT_EQ(answer_text(call("poll_exact_moment_coach", id)), to_json_compact(test::turn_view(id, "processing")));
    EXPECT_EQ(calls(service), std::vector<std::string>{"get " + id});
    expected.updated_utc_ms = clock.unix_ms();
    expected.last_status = "processing";
    EXPECT_EQ(receipts(), std::vector<StoredTurn>{expected});

    clock.advance(std::chrono::seconds{2});
    answer("RESUME", "completed");
    EXPECT_EQ(answer_text(call("resume_exact_moment_coach", id)), to_json_compact(test::turn_view(id, "completed")));
    expected.updated_utc_ms = clock.unix_ms();
    expected.last_status = "completed";
    EXPECT_EQ(receipts(), std::vector<StoredTurn>{expected});
    EXPECT_EQ(answer_text(app.call("list_exact_moment_coach_turns", context, "replay")),
              "[" + to_json_compact(exact_moment_turn_summary_json(summary_of(expected))) + "]");

    // The answer's focus candidate, handed unchanged to the focus.
    answer("GET", "completed");
    // The focus reads the turn from the service again, so the GET answer has to be "completed"
    // first. The moment it returns is 12000, where the finding lies, not the 5000 the question was
    // asked at.
    const auto focus = call("prepare_exact_moment_focus", id);
    ASSERT_TRUE(focus) << answer_text(focus);
    EXPECT_EQ(to_json_compact(*focus),
              R"({"schemaVersion":1,"recordingId":"pull-7","trackingKey":"cast-gap:judgment","fightTimeMs":12000})");
    // The result is passed on as the request without any edit, so its fields must be exactly those
    // set_coach_focus accepts.
    const auto set = app.call("set_coach_focus", Json{{"request", *focus}}, "replay");
    ASSERT_TRUE(set) << answer_text(set);
    EXPECT_EQ((*set)["focus"]["sourceRecordingId"], "pull-7");
    EXPECT_EQ((*set)["focus"]["sourceFightTimeMs"], test::kFindingMoment);
    EXPECT_EQ(receipts(), std::vector<StoredTurn>{expected}) << "the hand-off records nothing";
}

// A submit that failed in its resume request is submitted again under the
// same identity: one receipt remains.
TEST_F(ExactMomentCommandsTest, ASubmitTriedAgainKeepsOneReceipt) {
    const std::string id = prepare();
    // The connection is closed without an answer, so the client cannot know whether the resume
    // took effect. The error is therefore retryable and names the turn, which lets the page go on
    // with the same one.
    answer_with("RESUME", [](const RecordedRequest&) { return FakeService::drop(); });
    const auto lost = call("submit_exact_moment_coach", id);
    EXPECT_EQ(answer_text(lost),
              R"(error: {"code":"TRANSPORT_UNRESOLVED","message":"Coach could not confirm recovery of this exact turn. )"
              R"(No second turn or fallback was created.","retryable":true,"clientTurnId":")" + id + "\"}");
    ASSERT_EQ(receipts().size(), 1u);
    // The create had been answered and recorded before the resume was lost, so its status is the
    // last one known.
    EXPECT_EQ(receipts()[0].last_status, "resolving");

    answer("RESUME", "queued");
    clock.advance(std::chrono::seconds{1});
    // The failed submit has not used up the preparation, and a turn's own receipt does not block
    // it, unlike the receipt of another open turn (see BlockedPull). The second in between shows
    // that the existing receipt was updated.
    ASSERT_TRUE(call("submit_exact_moment_coach", id));
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(receipts()[0].last_status, "queued");
    EXPECT_EQ(receipts()[0].updated_utc_ms, clock.unix_ms());
}

// Every refusal of the turn commands and the focus hand-off: its error, and
// which requests reached the service.
TEST_F(ExactMomentCommandsTest, Refusals) {
    // One refusal per row. `arrange` gets the fixture as an argument because the rows are built
    // once but each runs on the state that reset() leaves.
    struct Row {
        const char* name;
        // Arranges the case and answers the turn id the command is called
        // with (prepared, submitted or made up).
        std::function<std::string(ExactMomentCommandsTest&)> arrange;
        const char* command;
        std::string error;               // "{id}" stands for the turn's identity
        std::vector<std::string> calls;  // likewise
        // The service created the turn: its receipt stays, also when no
        // resume was asked for.
        bool keeps_receipt = false;
    };
    // Wraps a message in the error object used for refusals decided locally. The message is
    // inserted without escaping, so it must not hold quotes or backslashes.
    auto lv = [](const std::string& message) {
        return R"({"code":"LOCAL_VALIDATION","message":")" + message + R"(","retryable":false})";
    };
    auto prepared = [](ExactMomentCommandsTest& t) { return t.prepare(); };
    // A turn submitted to its end, then `then`.
    auto after_submit = [](std::function<void(ExactMomentCommandsTest&)> then) {
        // The returned function is called long after this helper has ended, so `then` is captured
        // by copy. The turn is submitted first and changed afterwards, as the rows need a receipt
        // and a valid preparation to start from.
        return [then](ExactMomentCommandsTest& t) {
            const std::string id = t.submitted();
            then(t);
            return id;
        };
    };
    // A receipt of another user's turn.
    auto another_users = [](std::string status) {
        // The turn stands in the store, but under another fingerprint. Those rows expect the same
        // error as for a turn with no receipt at all, so the answer does not reveal that the turn
        // exists.
        return [status](ExactMomentCommandsTest& t) {
            t.receipt(kOtherTurn, status, sha256_hex("user-8"));
            return std::string(kOtherTurn);
        };
    };
    auto unavailable = [](std::string record_json) {
        // The prepare succeeds even with this availability in place, because it is the submit that
        // acts on it. In these rows the request list therefore ends at "availability" with no
        // create.
        return [record_json](ExactMomentCommandsTest& t) {
            t.answer_availability(record_json);
            return t.prepare();
        };
    };
    // The service's reason becomes the error's code unchanged. Being enabled is not enough:
    // enabled true with "sessionNotFound" is refused too. Enabled false with "available" makes no
    // sense and has its own error, AVAILABILITY_INVALID, which is retryable.
    auto not_available = [](const std::string& reason) {
        return R"({"code":")" + reason +
               R"(","message":"Vuruv Uzadez Ivira is not available for this signed-in pull.","retryable":false})";
    };
    const std::string kNotSaved =
        R"({"code":"TURN_NOT_SAVED","message":"This Vuruv Uzadez Ivira turn has no owner-scoped local identity receipt.","retryable":false})";
    // This and the next constant share a code but come at different points: here the local replay
    // differs and nothing is sent, there the service's answer names another turn or anchor, so one
    // request has gone out.
    const std::string kChangedAfterPreflight =
        R"({"code":"TURN_IDENTITY_CHANGED","message":"This exact replay changed after preflight.","retryable":false})";
    const std::string kDifferentTurn =
        R"({"code":"TURN_IDENTITY_CHANGED","message":"Coach returned a different durable turn identity.","retryable":false})";
    // Changes the hash of one segment and nothing else. The recording keeps its id and file name,
    // so the command can notice the change only by comparing the content identity it took at the
    // preflight.
    auto edit_segment = [](replay::RecordingRecord& r) { r.manifest.segments[2].sha256 = std::string(64, 'c'); };
    const Row rows[] = {
        {"SubmitNeverPrepared", [](auto&) { return std::string(kOtherTurn); }, "submit_exact_moment_coach",
         lv("This prepared Vuruv Uzadez Ivira turn expired. Open the sheet again to prepare a new turn."), {}},
        {"SubmitAfter1800s",
         [](ExactMomentCommandsTest& t) {
             const std::string id = t.prepare();
             // One nanosecond past the 1800 seconds is already too late. The turn id is known and
             // correct, yet the answer is the same as for an id that was never prepared.
             t.clock.advance(std::chrono::seconds{1800} + std::chrono::nanoseconds{1});
             return id;
         },
         "submit_exact_moment_coach",
         lv("This prepared Vuruv Uzadez Ivira turn expired. Open the sheet again to prepare a new turn."), {}},
        {"SubmitReplayChanged",
         [&](ExactMomentCommandsTest& t) {
             const std::string id = t.prepare();
             // Changed between the prepare and the submit: the submit has to load the record again
             // and compare it before it asks even for availability, as the empty request list
             // shows.
             t.change_record(edit_segment);
             return id;
         },
         "submit_exact_moment_coach", lv("This exact replay changed after preflight; nothing was sent."), {}},
        {"SubmitReplayGone",
         [](ExactMomentCommandsTest& t) {
             const std::string id = t.prepare();
             fs::remove(t.folder / "pull-7.json");
             return id;
         },
         "submit_exact_moment_coach", lv("This exact local replay is no longer available."), {}},
        {"SubmitSignedOut",
         [](ExactMomentCommandsTest& t) {
             const std::string id = t.prepare();
             *t.parts.auth->lock()->auth_state()->lock() = api::AuthState{};
             return id;
         },
         "submit_exact_moment_coach",
         R"({"code":"AUTH_REQUIRED","message":"Sign in again before using Vuruv Uzadez Ivira.","retryable":false})", {}},
        {"SubmitWithoutAToken",
         [](ExactMomentCommandsTest& t) {
             const std::string id = t.prepare();
             // The user is still signed in, but there is no token to send. That is reported as a
             // transport problem that may pass, not as AUTH_REQUIRED, and no moment-chat request
             // leaves.
             t.parts.api->lock()->clear_access_token();
             return id;
         },
         "submit_exact_moment_coach",
         R"({"code":"TRANSPORT_UNRESOLVED","message":"Vuruv Uzadez Ivira availability could not be confirmed.","retryable":true})",
         {}},
        {"FeatureDisabled", unavailable(R"({"schemaVersion":1,"enabled":false,"reason":"featureDisabled"})"),
         "submit_exact_moment_coach", not_available("featureDisabled"), {"availability"}},
        {"SessionNotFound", unavailable(R"({"schemaVersion":1,"enabled":true,"reason":"sessionNotFound"})"),
         "submit_exact_moment_coach", not_available("sessionNotFound"), {"availability"}},
        {"SessionForbidden", unavailable(R"({"schemaVersion":1,"enabled":true,"reason":"sessionForbidden"})"),
         "submit_exact_moment_coach", not_available("sessionForbidden"), {"availability"}},
        {"EncounterNotFound", unavailable(R"({"schemaVersion":1,"enabled":true,"reason":"encounterNotFound"})"),
         "submit_exact_moment_coach", not_available("encounterNotFound"), {"availability"}},
        {"EvidenceUnavailable", unavailable(R"({"schemaVersion":1,"enabled":true,"reason":"evidenceUnavailable"})"),
         "submit_exact_moment_coach", not_available("evidenceUnavailable"), {"availability"}},
        {"AvailabilityContradicted", unavailable(R"({"schemaVersion":1,"enabled":false,"reason":"available"})"),
         "submit_exact_moment_coach",
         R"({"code":"AVAILABILITY_INVALID","message":"Vuruv Uzadez Ivira availability contradicted its server state.","retryable":true})",
         {"availability"}},
        {"AvailabilityRefused",
         [](ExactMomentCommandsTest& t) {
             // The service's own code and message are passed on, with the HTTP status added. No
             // clientTurnId is given, in contrast to a failed create, since the availability
             // request is not about a turn.
             t.service.on("GET", kBase + "/availability",
                          FakeService::json(403, R"({"error":{"code":"SESSION_FORBIDDEN","message":"Not yours."}})"));
             return t.prepare();
         },
         "submit_exact_moment_coach",
         R"({"code":"SESSION_FORBIDDEN","message":"Not yours.","retryable":false,"httpStatus":403})", {"availability"}},
        {"BlockedPull",
         [](ExactMomentCommandsTest& t) {
             // "dispatchUnresolved" still counts as open, so it blocks the pull. The clientTurnId
             // in the error is that of the saved turn, the one the page should resume, and not
             // that of the turn being submitted.
             t.receipt(kOtherTurn, "dispatchUnresolved");
             return t.prepare();
         },
         "submit_exact_moment_coach",
         std::string(R"({"code":"TURN_RESUME_REQUIRED","message":"Resume the saved Vuruv Uzadez Ivira turn of this pull )"
                     R"(before starting another turn.","retryable":true,"clientTurnId":")") +
             kOtherTurn + "\"}",
         {"availability"}},
        {"StoreUnreadableBeforeTheCreate",
         [](ExactMomentCommandsTest& t) {
             // A lone brace is not valid JSON. The submit must stop without replacing the file:
             // the check below the table expects the same "{" afterwards, so saved turns are not
             // lost to a damaged store.
             replay::test::write_text(t.folder / ".exact-moment-coach-turns-v1.state", "{");
             return t.prepare();
         },
         "submit_exact_moment_coach",
         R"({"code":"TURN_HISTORY_UNREADABLE","message":"Saved Vuruv Uzadez Ivira turns are unreadable.","retryable":true})",
         {"availability"}},
        {"StoreUnwritableBeforeTheCreate",
         [](ExactMomentCommandsTest& t) {
             // The folder breaks while the availability request is open. By then the submit has
             // reloaded the replay from the real folder, so the next use of the folder, the
             // reservation of the receipt, is the step that fails.
             t.service.on("GET", kBase + "/availability", [&t](const RecordedRequest&) {
                 t.broken_folder = true;
                 return FakeService::json(200, R"({"data":{"schemaVersion":1,"enabled":true,"reason":"available"}})");
             });
             return t.prepare();
         },
         "submit_exact_moment_coach",
         R"({"code":"TURN_HISTORY_UNREADABLE","message":"Vuruv Uzadez Ivira turn storage could not be staged.","retryable":true})",
         {"availability"}},
        {"StoreUnwritableAfterTheCreate",
         [](ExactMomentCommandsTest& t) {
             // Here the reservation was written to the real folder and the create went through,
             // but its status cannot be recorded. The submit stops before the resume. The receipt
             // must stay, since the service now has a turn that somebody has to recover.
             t.answer_with("POST", [&t](const RecordedRequest& r) {
                 t.broken_folder = true;
                 return FakeService::json(201, test::data_envelope(test::turn_view(turn_of(r), "resolving")));
             });
             return t.prepare();
         },
         "submit_exact_moment_coach",
         R"({"code":"TURN_RECEIPT_UNRESOLVED","message":"This Vuruv Uzadez Ivira turn has no local identity receipt.","retryable":true})",
         {"availability", "create {id}"}, true},
        {"CreateAnsweredAnotherMoment",
         [](ExactMomentCommandsTest& t) {
             // 6000 instead of the 5000 asked about. The id is right, so this row proves that the
             // anchor is compared as well. The submit stops before the resume and gives the
             // reservation back.
             t.answer("POST", "resolving", [](Json& v) { v["anchor"]["fightTimeMs"] = 6'000; });
             return t.prepare();
         },
         "submit_exact_moment_coach", lv("This exact turn changed identity while it was in progress."),
         {"availability", "create {id}"}},
        {"CreateFailed",
         [](ExactMomentCommandsTest& t) {
             // The body is not JSON, so the code is made from the status, "HTTP_500", and the
             // message is a fixed one. A readable error body would have supplied both.
             t.service.on("POST", kBase, FakeService::json(500, "oops"));
             return t.prepare();
         },
         "submit_exact_moment_coach",
         R"({"code":"HTTP_500","message":"Vuruv Uzadez Ivira returned an unreadable error.","retryable":true,"httpStatus":500,"clientTurnId":"{id}"})",
         {"availability", "create {id}"}},
        {"ResumeAnsweredAnotherTurn",
         [](ExactMomentCommandsTest& t) {
             // The create was answered correctly and recorded, so in this row the store does
             // change. It is the one submit row that gets as far as the resume, which the store
             // check below the table makes room for.
             t.answer("RESUME", "queued", [](Json& v) { v["clientTurnId"] = kOtherTurn; });
             return t.prepare();
         },
         "submit_exact_moment_coach", lv("Coach returned a different turn than the one requested."),
         {"availability", "create {id}", "resume {id}"}},
        {"PollWithoutReceipt", prepared, "poll_exact_moment_coach", kNotSaved, {}},
        {"PollOfAnotherUsersTurn", another_users("queued"), "poll_exact_moment_coach", kNotSaved, {}},
        {"PollNotCanonical", [](auto&) { return std::string("{11111111-2222-4333-8444-555555555555}"); },
         "poll_exact_moment_coach", lv("This Vuruv Uzadez Ivira turn identity is not canonical."), {}},
        {"PollAfterTheReplayChanged", after_submit([&](auto& t) { t.change_record(edit_segment); }),
         "poll_exact_moment_coach", kChangedAfterPreflight, {}},
        {"PollAfterARestartOfAnotherMoment",
         after_submit([](auto& t) {
             // With the preparation gone, the anchor in the receipt is what is left to compare
             // with. It names an actor and the answer has none, so the answer is refused although
             // the turn id matches.
             t.forget_preparations();
             t.answer("GET", "processing", [](Json& v) { v["anchor"]["actorGuid"] = nullptr; });
         }),
         "poll_exact_moment_coach", kDifferentTurn, {"get {id}"}},
        {"PollOfAnUnreadableView",
         after_submit([](auto& t) { t.answer("GET", "processing", [](Json& v) { v["status"] = "thinking"; }); }),
         "poll_exact_moment_coach",
         R"({"code":"TRANSPORT_UNRESOLVED","message":"Vuruv Uzadez Ivira returned an unsafe response.","retryable":true,"clientTurnId":"{id}"})",
         {"get {id}"}},
        {"PollWithAReceiptThatCannotBeWritten",
         [](ExactMomentCommandsTest& t) {
             const std::string id = t.submitted();
             // Settled, then another open turn of the pull: reopening this
             // one would leave a store the reader refuses.
             t.answer("GET", "completed");
             // The first turn has to be settled before the other receipt can be written, because a
             // pull with an open turn takes no second one. The poll after that would turn
             // "completed" back into "processing" and so make two open turns.
             EXPECT_TRUE(t.call("poll_exact_moment_coach", id));
             t.receipt(kOtherTurn, "queued");
             t.answer("GET", "processing");
             return id;
         },
         "poll_exact_moment_coach",
         R"({"code":"TURN_RECEIPT_UNRESOLVED","message":"Saved Vuruv Uzadez Ivira turns failed identity validation.","retryable":true})",
         {"get {id}"}},
        {"ResumeSessionNotFoundAfterARestart",
         after_submit([](auto& t) {
             // A receipt holds the turn's identity but not its question. Without the preparation
             // the turn cannot be created again, so the service's 404 is passed on and no create
             // follows.
             t.forget_preparations();
             t.answer_with("RESUME", [](const RecordedRequest&) {
                 return FakeService::json(404, R"({"error":{"code":"SESSION_NOT_FOUND","message":"Unknown turn."}})");
             });
         }),
         "resume_exact_moment_coach",
         R"({"code":"SESSION_NOT_FOUND","message":"Unknown turn.","retryable":false,"httpStatus":404,"clientTurnId":"{id}"})",
         {"resume {id}"}},
        {"FocusOfAProcessingTurn", after_submit([](auto&) {}),
         "prepare_exact_moment_focus",
         R"({"code":"TURN_NOT_COMPLETE","message":"This Vuruv Uzadez Ivira answer is not complete.","retryable":true})",
         {"get {id}"}},
        {"FocusWithoutCandidate",
         after_submit([](auto& t) { t.answer("GET", "completed", [](Json& v) { v["answer"].erase("focusCandidate"); }); }),
         "prepare_exact_moment_focus",
         R"({"code":"FOCUS_UNAVAILABLE","message":"This answer has no verified local focus candidate.","retryable":false})",
         {"get {id}"}},
        {"FocusOfAnUnknownFinding",
         after_submit([](auto& t) {
             t.answer("GET", "completed",
                      [](Json& v) { v["answer"]["focusCandidate"]["trackingKey"] = "cast-gap:consecration"; });
         }),
         "prepare_exact_moment_focus", lv("This answer does not map to one unique local typed coaching finding."),
         {"get {id}"}},
        {"FocusWhileTheReplayChanged",
         after_submit([&](auto& t) {
             // The replay changes while the read is open, after the check made before the request.
             // The focus therefore has to compare the replay once more after the answer; with the
             // first check alone it would hand out a finding of a replay that has changed.
             t.answer_with("GET", [&t, edit_segment](const RecordedRequest& r) {
                 t.change_record(edit_segment);
                 return FakeService::json(200, test::data_envelope(test::turn_view(turn_of(r), "completed")));
             });
         }),
         "prepare_exact_moment_focus",
         R"({"code":"TURN_IDENTITY_CHANGED","message":"This exact replay changed during focus validation.","retryable":false})",
         {"get {id}"}},
        {"FocusOfAKeyTwoFindingsCarry",
         after_submit([](auto& t) {
             // A second finding of the candidate's key, at another moment:
             // the candidate still maps to one finding, but the focus would
             // refuse the key.
             t.change_record([](replay::RecordingRecord& r) {
                 auto second = r.coaching_review->findings[0];
                 second.evidence_moments = {{20'000, std::nullopt, "Later"}};
                 r.coaching_review->findings.push_back(second);
             });
             t.answer("GET", "completed");
         }),
         "prepare_exact_moment_focus", lv("This coaching tracking identity is missing or ambiguous."), {"get {id}"}},
        {"FocusAfterTheReplayChanged", after_submit([&](auto& t) { t.change_record(edit_segment); }),
         "prepare_exact_moment_focus", kChangedAfterPreflight, {}},
        {"FocusOfAnotherUsersTurn", another_users("completed"), "prepare_exact_moment_focus", kNotSaved, {}},
    };
    for (const auto& row : rows) {
        // Rows must not depend on each other: a receipt or an answer left by one would change the
        // outcome of the next.
        reset();
        const std::string id = row.arrange(*this);
        // Both are taken after the arranging, so that prepares, submits and polls made there count
        // neither as requests of the command nor as changes of the store.
        service.clear_requests();
        const std::string before = store_text();
        const auto refused = call(row.command, id);
        std::string expected = row.error;
        // Replaces the first "{id}" only, which is enough because no error names the turn twice.
        // Rows about kOtherTurn spell the id out and pass through unchanged.
        if (const auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, id);
        EXPECT_EQ(answer_text(refused), "error: " + expected) << row.name;
        std::vector<std::string> sent = row.calls;
        for (auto& s : sent) {
            if (const auto at = s.find("{id}"); at != std::string::npos) s.replace(at, 4, id);
        }
        // An empty list is a real check too: it shows that the refusal came before any request to
        // the moment chat.
        EXPECT_EQ(calls(service), sent) << row.name;
        // Only a turn the service created has a receipt: a reservation the
        // create did not use is given back.
        if (row.keeps_receipt) {
            ASSERT_EQ(receipts().size(), 1u) << row.name;
            EXPECT_EQ(receipts()[0].last_status, "submitting") << row.name;
        } else if (std::find(sent.begin(), sent.end(), "resume " + id) == sent.end() ||
                   std::string(row.command) != "submit_exact_moment_coach") {
            // (A reservation given back leaves an empty store where none was.)
            const std::string now = store_text();
            // Example: CreateFailed starts with "(no file)", reserves a receipt, gives it back and
            // ends with an empty list of turns. A store that existed before must come back byte
            // for byte.
            EXPECT_TRUE(now == before || (before == "(no file)" && now == R"({"schemaVersion":1,"turns":[]})"))
                << row.name << ": nothing is recorded: " << now;
        }
    }
}

// Two turns of one pull submitted at once: the second submit comes while
// the first one's create is under way, finds the first turn's receipt
// reserved and is refused; the service gets one create.
TEST_F(ExactMomentCommandsTest, OverlappingSubmitsOfOnePullCreateOneTurn) {
    const std::string first = prepare();
    // Both preparations are held side by side. A prepare reserves nothing in the store, so the two
    // turns compete only once they are submitted.
    const std::string second = prepare();
    ASSERT_NE(first, second);
    service.clear_requests();
    std::optional<app::CommandResult> second_answer;
    answer_with("POST", [&](const RecordedRequest& r) {
        // Only the first turn's create starts the other submit. A create for the second turn would
        // be answered normally and then appear in the list of calls, where the comparison catches
        // it.
        if (turn_of(r) == first) {
            // The second submit runs to its end while this create is open.
            std::thread other([&] { second_answer = call("submit_exact_moment_coach", second); });
            // Joining inside the handler keeps the first create open until the second submit is
            // over. The service must be able to answer the second submit's availability request
            // meanwhile. It also means second_answer is complete before the first submit can go
            // on.
            other.join();
        }
        return FakeService::json(201, test::data_envelope(test::turn_view(turn_of(r), "resolving")));
    });
    const auto sent = call("submit_exact_moment_coach", first);
    ASSERT_TRUE(sent) << answer_text(sent);
    ASSERT_TRUE(second_answer.has_value());
    EXPECT_EQ(answer_text(*second_answer),
              R"(error: {"code":"TURN_RESUME_REQUIRED","message":"Resume the saved Vuruv Uzadez Ivira turn of this )"
              R"(pull before starting another turn.","retryable":true,"clientTurnId":")" + first + "\"}");
    // The second "availability" lies between the first turn's create and its resume, which proves
    // that the submits overlapped. It is not followed by a create.
    EXPECT_EQ(calls(service), (std::vector<std::string>{"availability", "create " + first, "availability",
                                                        "resume " + first}));
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(receipts()[0].client_turn_id, first);
}

// One prepared turn submitted twice (a double click, a page retry): the
// first create fails (503) while the second is under way, and the second
// is created (201). The first failure leaves the receipt to the second
// submit, which records its turn; the pull's next turn is then refused, and
// the service saw two creates of the one turn.
TEST_F(ExactMomentCommandsTest, AFailedCreateLeavesTheReceiptToASecondSubmitOfTheTurn) {
    const std::string id = prepare();
    service.clear_requests();
    // Guards `creates` and `first_ended`, which two handlers and the test's own thread share. The
    // two waits force one order: both creates open, the first fails, its submit ends, and only
    // then the second create is answered.
    std::mutex m;
    std::condition_variable cv;
    int creates = 0;
    bool first_ended = false;
    std::optional<app::CommandResult> second_answer;
    std::thread second;
    answer_with("POST", [&](const RecordedRequest& r) {
        std::unique_lock<std::mutex> l(m);
        if (++creates == 1) {
            // The second submit comes while this create is open.
            second = std::thread([&] { second_answer = call("submit_exact_moment_coach", id); });
            // Waiting releases the mutex, so the handler of the second create can get in and count
            // itself. Both submits must reach their create for this test to end, since the wait
            // has no time limit.
            cv.wait(l, [&] { return creates == 2; });
            return FakeService::json(503, R"({"error":{"code":"UNAVAILABLE","message":"Busy."}})");
        }
        cv.notify_all();
        // Answered once the first submit has handled its failure.
        cv.wait(l, [&] { return first_ended; });
        return FakeService::json(201, test::data_envelope(test::turn_view(turn_of(r), "resolving")));
    });
    const auto first_answer = call("submit_exact_moment_coach", id);
    {
        // Set under the mutex, so the change cannot fall between the handler's test of the
        // condition and its going to sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> l(m);
        first_ended = true;
    }
    cv.notify_all();
    // The second thread writes second_answer, so it may be read only after this join.
    second.join();
    EXPECT_FALSE(first_answer);
    EXPECT_NE(answer_text(first_answer).find("\"httpStatus\":503"), std::string::npos) << answer_text(first_answer);
    ASSERT_TRUE(second_answer.has_value());
    ASSERT_TRUE(*second_answer) << answer_text(*second_answer);
    EXPECT_EQ((**second_answer)["status"], "queued");
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(receipts()[0].client_turn_id, id);
    EXPECT_EQ(receipts()[0].last_status, "queued");

    // Shows why the receipt matters: it is still open as "queued", so a new turn of the pull is
    // refused and the page is pointed to the existing one.
    const std::string next = prepare();
    EXPECT_EQ(answer_text(call("submit_exact_moment_coach", next)),
              R"(error: {"code":"TURN_RESUME_REQUIRED","message":"Resume the saved Vuruv Uzadez Ivira turn of this )"
              R"(pull before starting another turn.","retryable":true,"clientTurnId":")" + id + "\"}");
    // The two creates carry the same id, so the service can treat them as one turn. The failed
    // submit sends no resume, and the last "availability" belongs to the refused next turn.
    EXPECT_EQ(calls(service), (std::vector<std::string>{"availability", "create " + id, "availability", "create " + id,
                                                        "resume " + id, "availability"}));
}

// A resume the service answers with "SESSION_NOT_FOUND" while the
// preparation is held creates the same turn again.
TEST_F(ExactMomentCommandsTest, ResumeCreatesALostTurnAgainWhilePrepared) {
    const std::string id = submitted();
    answer_with("RESUME", [](const RecordedRequest&) {
        // The outer code is just "NOT_FOUND"; the one that counts sits in the details. The command
        // has to look there as well, since an ordinary 404 is no reason to create a turn again.
        return FakeService::json(404, R"({"error":{"code":"NOT_FOUND","message":"Unknown.","details":{"code":"SESSION_NOT_FOUND"}}})");
    });
    // A status that the resume's answers do not use here, so the result below can only have come
    // from the create.
    answer("POST", "dispatching");
    const auto resumed = call("resume_exact_moment_coach", id);
    ASSERT_TRUE(resumed) << answer_text(resumed);
    EXPECT_EQ((*resumed)["status"], "dispatching");
    // The create's answer is final for this command: no second resume follows, unlike in a submit,
    // and availability is not asked for.
    EXPECT_EQ(calls(service), (std::vector<std::string>{"resume " + id, "create " + id}));
    const auto creates = service.requests_to("POST", kBase);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ((*parse_json_strict(creates[0].body))["clientTurnId"], id);
    // The id and the trimmed question come from the preparation, as the page's resume request
    // holds no question. Same id, same question: the service gets the same turn and not a new one.
    EXPECT_EQ((*parse_json_strict(creates[0].body))["question"], test::kQuestion);
    EXPECT_EQ(receipts()[0].last_status, "dispatching");
}

// Every command refuses other windows before it reads a file or asks the
// service; a request that cannot be read is the bridge's error.
TEST_F(ExactMomentCommandsTest, OtherWindowsAndMalformedRequests) {
    int folder_reads = 0;
    env.recordings_folder = [&] {
        ++folder_reads;
        return folder;
    };
    // Registered once more so that the commands use the counting folder function set above in
    // place of the one from SetUp().
    register_exact_moment_coach_commands(app.table(), env);
    const std::string id = kOtherTurn;
    const Json poll{{"request", Json{{"schemaVersion", 1}, {"recordingId", "pull-7"}, {"clientTurnId", id}}}};
    // Each request is valid and minimal for its command, so a refusal below comes from the one
    // thing that is changed: the window, the schema version, an extra field or the missing key.
    const std::pair<const char*, Json> requests[] = {
        {"prepare_exact_moment_coach", prepare_request()},
        {"list_exact_moment_coach_turns", Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", "pull-7"}}}}},
        {"get_exact_moment_coach_availability",
         Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", "pull-7"}}}}},
        {"submit_exact_moment_coach", Json{{"request", Json{{"schemaVersion", 1}, {"clientTurnId", id}}}}},
        {"poll_exact_moment_coach", poll},
        {"resume_exact_moment_coach", poll},
        {"prepare_exact_moment_focus", poll},
    };
    for (const auto& [command, request] : requests) {
        EXPECT_EQ(answer_text(app.call(command, request, "overlay")),
                  R"(error: {"code":"LOCAL_VALIDATION","message":"Vuruv Uzadez Ivira is available only in Vedir Oduriv.","retryable":false})")
            << command;
        Json v2 = request;
        v2["request"]["schemaVersion"] = 2;
        EXPECT_EQ(answer_text(app.call(command, v2, "replay")),
                  R"(error: {"code":"LOCAL_VALIDATION","message":"This Vuruv Uzadez Ivira request uses an unsupported schema version.","retryable":false})")
            << command;
        Json extra = request;
        extra["request"]["extra"] = true;
        // Only the start is compared, because the bridge may add more after the field's name. The
        // unknown field is refused as a plain string, before the command's own checks.
        EXPECT_TRUE(answer_text(app.call(command, extra, "replay"))
                        .starts_with(fmt::format("error: invalid args `request` for command `{}`: unknown field `extra`",
                                                 command)))
            << command;
        EXPECT_EQ(answer_text(app.call(command, Json::object(), "replay")),
                  fmt::format("error: invalid args `request` for command `{}`: command {} missing required key request",
                              command, command))
            << command;
    }
    // Seven commands are called four times each, and of these 28 calls one may take the folder. A
    // higher count means that a command touches the disk before it has refused.
    EXPECT_EQ(folder_reads, 1) << "only the preflight of schema 2 took the folder (it checks the schema there)";
    // Looks at all requests, not only those to the moment chat, so a token refresh would fail the
    // test too.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ExactMomentCommandsTest, ReplayTasksThatFailGiveTheirOwnSentence) {
    // Done before the folder function is replaced, so its reads are not counted. It leaves a
    // receipt and a held preparation, and the cases below need both to get as far as the read that
    // fails.
    const std::string id = submitted();
    int reads = 0;
    int failing_read = 0;
    env.recordings_folder = [&]() -> fs::path {
        // Counts from 1, so a failing_read of 0 lets every read pass. The exception leaves the
        // environment's function in the middle of a command, which must turn it into its own
        // retryable error.
        if (++reads == failing_read) throw std::runtime_error("the disk went away");
        return folder;
    };
    register_exact_moment_coach_commands(app.table(), env);
    // The focus takes the folder for the third time after it has a completed answer. With the
    // default "processing" it would stop at TURN_NOT_COMPLETE and not reach that read.
    answer("GET", "completed");
    struct Case {
        const char* command;
        int failing;  // which read of the folder fails
        std::string error;
    };
    // The numbers follow the order of the steps. A poll, for example, fails at read 2 while
    // loading the saved turns and at read 3 while updating the receipt after the answer. A command
    // that takes the folder once more or once less shifts them, and this table has to follow.
    const Case cases[] = {
        {"get_exact_moment_coach_availability", 1,
         R"({"code":"LOCAL_REPLAY_UNAVAILABLE","message":"Vuruv Uzadez Ivira could not reload this replay.","retryable":true})"},
        {"list_exact_moment_coach_turns", 2,
         R"({"code":"TURN_HISTORY_UNREADABLE","message":"Saved Vuruv Uzadez Ivira turns could not be loaded.","retryable":true})"},
        {"poll_exact_moment_coach", 2,
         R"({"code":"TURN_HISTORY_UNREADABLE","message":"Saved Vuruv Uzadez Ivira turns could not be loaded.","retryable":true})"},
        {"poll_exact_moment_coach", 3,
         R"({"code":"TURN_RECEIPT_UNRESOLVED","message":"This answer could not update its local identity receipt.","retryable":true})"},
        {"resume_exact_moment_coach", 3,
         R"({"code":"TURN_RECEIPT_UNRESOLVED","message":"This recovered turn could not update its local identity receipt.","retryable":true})"},
        {"prepare_exact_moment_focus", 3,
         R"({"code":"LOCAL_REPLAY_UNAVAILABLE","message":"Vuruv Uzadez Ivira could not revalidate this replay.","retryable":true})"},
        {"submit_exact_moment_coach", 1,
         R"({"code":"LOCAL_REPLAY_UNAVAILABLE","message":"Vuruv Uzadez Ivira could not reload this replay.","retryable":true})"},
    };
    for (const auto& c : cases) {
        // Starting again from zero makes `failing` count within one command, independent of how
        // many reads the earlier cases used.
        reads = 0;
        failing_read = c.failing;
        const std::string name = c.command;
        Json request{{"schemaVersion", 1}, {"recordingId", "pull-7"}, {"clientTurnId", id}};
        // Fields a command does not know are an error of the bridge, which would answer before any
        // read of the folder. So the common request is cut down to what each command takes.
        if (name == "submit_exact_moment_coach") request.erase("recordingId");
        if (name == "get_exact_moment_coach_availability" || name == "list_exact_moment_coach_turns") {
            request.erase("clientTurnId");
        }
        EXPECT_EQ(answer_text(app.call(name, Json{{"request", request}}, "replay")), "error: " + c.error)
            << c.command << " failing at read " << c.failing;
    }
}

}  // namespace
}  // namespace brindlex::coach
