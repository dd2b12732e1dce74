/*
 * Drives the calls that ask the coach service about one moment of a fight, from availability to
 * submitting, reading and resuming a turn, against a fake HTTP service. A test installs an answer
 * for a method and path, makes the call through a signed-in client, and compares the recorded
 * requests or the returned error. The fixture starts with a stale token and a working refresh
 * route, so a 401 leads through a refresh unless a test replaces that route. The final test needs
 * no service: it checks whether an availability record agrees with itself.
 */
#include "coach/exact_moment_service.hpp"

#include <gtest/gtest.h>

#include "api/sign_in_support.hpp"
#include "exact_moment_test_support.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::coach {
namespace {

using ::brindlex::test::FakeAnswer;
using ::brindlex::test::FakeService;

const std::string kTurn = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// These strings build on one another, and namespace-scope objects in one source file are
// initialised in the order they are defined, so the order of the lines matters. The session
// live-8f3a and encounter 7 must match the arguments of the calls below, or requests go to a path
// without an answer.
const std::string kExactMomentServiceBase = "/api/live-sessions/live-8f3a/encounters/7/moment-chat";
const std::string kAvailabilityPath = kExactMomentServiceBase + "/availability";
const std::string kTurnPath = kExactMomentServiceBase + "/" + kTurn;
const std::string kResumePath = kTurnPath + "/resume";

const std::string kAvailable = R"({"data":{"schemaVersion":1,"enabled":true,"reason":"available"}})";

// An answer of exactly `size` bytes: `body` padded with blanks (JSON allows
// them after the value), announced or sent in two pieces of unknown length.
FakeAnswer sized(const std::string& body, std::size_t size, bool announce) {
    FakeAnswer a = FakeService::json(200, "");
    // size must not be smaller than the body: the subtraction is unsigned and would wrap to a huge
    // number of blanks.
    const std::string whole = body + std::string(size - body.size(), ' ');
    // For 32769 bytes the pieces are 16384 and 16385, each below the limit of 32768. Only a reader
    // that adds the pieces up notices the excess.
    a.chunks = {whole.substr(0, size / 2), whole.substr(size / 2)};
    a.announce_length = announce;
    return a;
}

class MomentChatCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The refresh route hands out a token unlike the stored one, so the Authorization header
        // of a request shows whether it was sent before or after a refresh.
        service.on("POST", "/api/desktop/refresh-token",
                   FakeService::json(200, R"({"data":{"token":"fresh-token","expiresIn":3600}})"));
        parts.sign_in_in_memory("stale-token", "stale-token");
        parts.api->lock()->set_access_token("stale-token");
    }
    // Returns a copy taken at the moment of the call, so token changes made through parts
    // beforehand are seen. The test without a token relies on this: it clears the token first and
    // calls afterwards.
    api::ApiClient api() { return *parts.api->lock(); }
    MomentChatResult<ExactMomentCoachTurnView> get_turn() { return get_moment_chat_turn(api(), "live-8f3a", 7, kTurn); }
    MomentChatResult<ExactMomentCoachAvailability> availability() {
        return get_moment_chat_availability(api(), "live-8f3a", 7);
    }
    // Only the actor varies, because its presence changes the shape of the JSON that is sent and
    // not just a value in it.
    static MomentChatSubmitBody body(std::optional<std::string> actor) {
        return MomentChatSubmitBody{kTurn, 5'000, -10'000, std::move(actor), "Why here?"};
    }

    // Stands above origin and parts on purpose: the fake's address has to exist before it goes
    // into the environment variable, and the variable is set before the client parts are built.
    FakeService service;
    ::brindlex::test::ScopedEnv origin{"BRINDLEX_API_BASE_URL", service.base_url()};
    ::brindlex::test::SignInParts parts;
    ::brindlex::test::LogCapture log;
};

TEST_F(MomentChatCallsTest, EachCallSendsExactlyItsRequest) {
    const std::string view = test::data_envelope(test::turn_view(kTurn));
    service.on("GET", kAvailabilityPath, FakeService::json(200, kAvailable));
    service.on("POST", kExactMomentServiceBase, FakeService::json(201, view));
    service.on("GET", kTurnPath, FakeService::json(200, view));
    service.on("POST", kResumePath, FakeService::json(202, view));

    ASSERT_TRUE(availability());
    ASSERT_TRUE(submit_moment_chat_turn(api(), "live-8f3a", 7, body(test::kActor)));
    ASSERT_TRUE(submit_moment_chat_turn(api(), "live-8f3a", 7, body(std::nullopt)));
    ASSERT_TRUE(get_turn());
    ASSERT_TRUE(resume_moment_chat_turn(api(), "live-8f3a", 7, kTurn));

    const auto requests = service.requests();
    // Must stop the test on a mismatch: the loop below runs over the recorded requests and would
    // read past the end of expected if there were a sixth.
    ASSERT_EQ(requests.size(), 5u);
    // An unset optional means that the header must be absent, which is not the same as empty.
    struct Expected {
        const char* method;
        std::string path;
        std::optional<std::string> cache_control;
        std::optional<std::string> content_type;
        std::string body;
    };
    // Only the availability call sends Cache-Control, and only submitting sends a content type and
    // a body; resuming is a POST with neither. Bodies are compared as text, so the member order is
    // fixed as well. Without an actor, actorGuid is left out and not sent as null.
    const Expected expected[] = {
        {"GET", kAvailabilityPath, "no-cache", std::nullopt, ""},
        {"POST", kExactMomentServiceBase, std::nullopt, "application/json",
         R"({"schemaVersion":1,"clientTurnId":")" + kTurn +
             R"(","fightTimeMs":5000,"minimumPlayableFightTimeMs":-10000,"actorGuid":"Creature-0-3019-2657-1234-000012AB34","question":"Why here?"})"},
        {"POST", kExactMomentServiceBase, std::nullopt, "application/json",
         R"({"schemaVersion":1,"clientTurnId":")" + kTurn +
             R"(","fightTimeMs":5000,"minimumPlayableFightTimeMs":-10000,"question":"Why here?"})"},
        {"GET", kTurnPath, std::nullopt, std::nullopt, ""},
        {"POST", kResumePath, std::nullopt, std::nullopt, ""},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, expected[i].method) << i;
        EXPECT_EQ(r.path, expected[i].path) << i;
        EXPECT_EQ(r.query, "") << i;
        EXPECT_EQ(r.header("Authorization"), "Bearer stale-token") << i;
        EXPECT_EQ(r.header("User-Agent"), std::string(kUserAgent)) << i;
        EXPECT_EQ(r.header("Cache-Control"), expected[i].cache_control) << i;
        EXPECT_EQ(r.header("Content-Type"), expected[i].content_type) << i;
        EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt) << i;
        EXPECT_EQ(r.body, expected[i].body) << i;
    }
}

TEST_F(MomentChatCallsTest, OneRefreshAfterA401) {
    // The route answers 401 once and then succeeds, so the call needs two sends with a refresh
    // between them. Cache-Control is checked on the second because a retry that only swapped the
    // token into a bare request would lose it.
    service.on_sequence("GET", kAvailabilityPath, {FakeService::status(401), FakeService::json(200, kAvailable)});
    const auto answered = availability();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, (ExactMomentCoachAvailability{1, true, "available"}));
    const auto calls = service.requests_to("GET", kAvailabilityPath);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer stale-token");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer fresh-token");
    EXPECT_EQ(calls[1].header("Cache-Control"), "no-cache");
    EXPECT_TRUE(log.has("WARN", "brindlex_lib::api_client", "Request returned 401, attempting token refresh..."));

    // A second 401 is the answer: not refreshed again.
    service.clear_requests();
    // This route answers 401 each time. After one refresh and a second send, the 401 is read like
    // another error answer: code and message from its body, status 401, not retryable.
    service.on("GET", kTurnPath, FakeService::json(401, R"({"error":{"code":"TOKEN_EXPIRED","message":"Sign in."}})"));
    const auto refused = get_turn();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (MomentChatApiError{"TOKEN_EXPIRED", "Sign in.", 401, false}));
    EXPECT_EQ(service.requests_to("GET", kTurnPath).size(), 2u);
    EXPECT_EQ(service.requests_to("POST", "/api/desktop/refresh-token").size(), 1u);

    // A refresh that fails ends the call with its transport sentence.
    service.clear_requests();
    // With the refresh itself refused, the resume is not repeated, so one POST is recorded. The
    // error carries no HTTP status although a 401 came in, and it is retryable because the state
    // of the turn was not confirmed.
    service.on("POST", "/api/desktop/refresh-token", FakeService::text(401, "Unauthorized"));
    service.on("POST", kResumePath, FakeService::status(401));
    const auto unresolved = resume_moment_chat_turn(api(), "live-8f3a", 7, kTurn);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(),
              (MomentChatApiError{"TRANSPORT_UNRESOLVED",
                                  "Coach could not confirm recovery of this exact turn. No second turn or fallback was "
                                  "created.",
                                  std::nullopt, true}));
    EXPECT_TRUE(log.has("ERROR", "brindlex_lib::api_client", "Token refresh failed: Token refresh failed: Unauthorized"));
    EXPECT_EQ(service.requests_to("POST", kResumePath).size(), 1u);
}

TEST_F(MomentChatCallsTest, WithoutATokenNothingIsSent) {
    // Without a token even the refresh route is not tried. The result has the same shape as a lost
    // connection, with a sentence that depends on the call.
    parts.api->lock()->clear_access_token();
    const auto answered = availability();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), (MomentChatApiError{"TRANSPORT_UNRESOLVED",
                                                    "Vuruv Uzadez Ivira availability could not be confirmed.",
                                                    std::nullopt, true}));
    const auto submitted = submit_moment_chat_turn(api(), "live-8f3a", 7, body(std::nullopt));
    EXPECT_EQ(submitted.error().message,
              "Coach could not confirm this exact turn. Check the same turn; no second turn or fallback was created.");
    EXPECT_TRUE(service.requests().empty());
}

// Answers are read up to their limit, announced or streamed; a body cut
// after its status is unreadable, a missing answer a transport failure.
TEST_F(MomentChatCallsTest, BodyLimitsAndBrokenAnswers) {
    const std::string view = test::data_envelope(test::turn_view(kTurn));
    const std::string kBigAvailability = "Vuruv Uzadez Ivira availability response exceeded the safe size limit.";
    const std::string kBigTurn = "Vuruv Uzadez Ivira response exceeded the safe size limit.";
    // Forty bytes of a valid envelope arrive under status 200, then the connection breaks. The row
    // NoAnswer covers the other case, where no status comes at all, and expects a different
    // sentence.
    FakeAnswer cut = FakeService::json(200, "");
    cut.chunks = {view.substr(0, 40)};
    cut.break_off = true;
    struct Case {
        const char* name;
        bool turn_call;
        FakeAnswer answer;
        std::string error;  // empty: read
    };
    // Both limits are inclusive: 32 * 1024 = 32768 bytes for availability and 256 * 1024 = 262144
    // for a turn. In the streamed rows no length is announced, so the excess shows only while the
    // body is read. The oversized 500 shows that size goes before status: it is reported as a size
    // failure, without the 500.
    const Case cases[] = {
        {"AvailabilityAtTheLimit", false, sized(kAvailable, 32'768, true), ""},
        {"AvailabilityAtTheLimitStreamed", false, sized(kAvailable, 32'768, false), ""},
        {"AvailabilityOneOver", false, sized(kAvailable, 32'769, true), kBigAvailability},
        {"AvailabilityOneOverStreamed", false, sized(kAvailable, 32'769, false), kBigAvailability},
        {"TurnAtTheLimit", true, sized(view, 262'144, true), ""},
        {"TurnAtTheLimitStreamed", true, sized(view, 262'144, false), ""},
        {"TurnOneOver", true, sized(view, 262'145, true), kBigTurn},
        {"TurnOneOverStreamed", true, sized(view, 262'145, false), kBigTurn},
        {"AnErrorOverTheLimit", true, FakeService::json(500, std::string(262'145, ' ')), kBigTurn},
        {"TurnBrokenOff", true, cut, "Vuruv Uzadez Ivira response could not be read."},
        {"AvailabilityBrokenOff", false, cut, "Vuruv Uzadez Ivira availability could not be read."},
        {"NoAnswer", true, FakeService::drop(), "Coach could not confirm this exact turn status. No latest-turn fallback was used."},
    };
    for (const auto& c : cases) {
        service.on("GET", c.turn_call ? kTurnPath : kAvailabilityPath, c.answer);
        std::optional<MomentChatApiError> error;
        if (c.turn_call) {
            if (auto answered = get_turn(); !answered) error = answered.error();
        } else {
            if (auto answered = availability(); !answered) error = answered.error();
        }
        if (c.error.empty()) {
            EXPECT_FALSE(error) << c.name << ": " << error->message;
        } else {
            ASSERT_TRUE(error) << c.name;
            // Code, missing status and retryable flag are the same for each of these failures, so
            // a caller can tell them apart only by the sentence.
            EXPECT_EQ(*error, (MomentChatApiError{"TRANSPORT_UNRESOLVED", c.error, std::nullopt, true})) << c.name;
        }
    }
}

// A success answer is the envelope's "data" holding exactly the record.
TEST_F(MomentChatCallsTest, SuccessAnswersAreReadStrictly) {
    const std::string kUnsafe = "Vuruv Uzadez Ivira availability returned an unsafe response.";
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // Only the record itself is read strictly. Envelope and record may both come as arrays read by
    // position, hence the doubled brackets. 2e999 is too large for a double but does no harm in a
    // member that is skipped. Blanks after the value pass, as the padded answers above show; a
    // trailing x does not.
    const Case cases[] = {
        {"FurtherEnvelopeMembers", R"({"meta":{"a":1,"a":2},"data":{"schemaVersion":1,"enabled":false,"reason":"featureDisabled"},"ok":true})", ""},
        {"AsArrays", R"([[1,true,"sessionNotFound"]])", ""},
        // Members beside "data" are skipped however often they come and whatever they hold.
        {"FurtherMembersTwice", R"({"meta":1,"meta":2e999,"data":{"schemaVersion":1,"enabled":true,"reason":"available"}})", ""},
        {"NoData", R"({"meta":{}})", kUnsafe},
        {"DataTwice", R"({"data":{"schemaVersion":1,"enabled":true,"reason":"available"},"data":{}})", kUnsafe},
        {"UnknownMember", R"({"data":{"schemaVersion":1,"enabled":true,"reason":"available","note":""}})", kUnsafe},
        {"MissingMember", R"({"data":{"schemaVersion":1,"reason":"available"}})", kUnsafe},
        {"WrongType", R"({"data":{"schemaVersion":1,"enabled":"yes","reason":"available"}})", kUnsafe},
        {"NotJson", "<html>", kUnsafe},
        {"TrailingText", kAvailable + "x", kUnsafe},
    };
    for (const auto& c : cases) {
        service.on("GET", kAvailabilityPath, FakeService::json(200, c.body));
        const auto answered = availability();
        if (c.error.empty()) {
            EXPECT_TRUE(answered) << c.name;
        } else {
            ASSERT_FALSE(answered) << c.name;
            EXPECT_EQ(answered.error().message, c.error) << c.name;
        }
    }
    // A view is read as strictly, nested records included.
    Json view = test::turn_view(kTurn, "completed");
    // The extra member sits deep inside the answer, in its first piece of evidence, so the outer
    // record looks right and only a strict nested read refuses it.
    view["answer"]["evidence"][0]["extra"] = 1;
    service.on("GET", kTurnPath, FakeService::json(200, test::data_envelope(view)));
    EXPECT_EQ(get_turn().error().message, "Vuruv Uzadez Ivira returned an unsafe response.");
    // Differs from an accepted word by a capital letter at most, so names have to match letter for
    // letter and are not folded to lower case.
    view = test::turn_view(kTurn, "Queued");
    service.on("GET", kTurnPath, FakeService::json(200, test::data_envelope(view)));
    EXPECT_EQ(get_turn().error().message, "Vuruv Uzadez Ivira returned an unsafe response.");
    view = test::turn_view(kTurn);
    // A negative index must fail while the answer is read; converted without a check, -1 would
    // turn into a very large unsigned number.
    view["encounterIdx"] = -1;
    service.on("GET", kTurnPath, FakeService::json(200, test::data_envelope(view)));
    EXPECT_EQ(get_turn().error().message, "Vuruv Uzadez Ivira returned an unsafe response.");
}

TEST_F(MomentChatCallsTest, ErrorAnswers) {
    // Replaces a message that is blank, longer than 800 bytes or holds a control character other
    // than tab, carriage return and line feed. The code is judged separately, so "X" survives next
    // to this sentence.
    const std::string kFallback = "Vuruv Uzadez Ivira returned an unreadable error.";
    // The length counts after trimming: 800 letters with a blank on each side pass although 802
    // bytes arrive, while 801 letters do not.
    const std::string long_message = std::string(800, 'm');
    struct Case {
        const char* name;
        int status;
        std::string body;
        // In order: code, message, HTTP status, retryable. The flag follows details.retryable
        // where that is given, so a 503 with false is not retryable and a 429 with true is.
        // Without it the status decides: the 5xx rows are retryable, the 4xx rows are not.
        MomentChatApiError expected;
    };
    // A code inside details goes before the outer one, even when it is malformed: "session not
    // found" leads to HTTP_404 and not back to NOT_FOUND. A null code there counts as absent, and
    // the outer code is used.
    auto envelope = [](const std::string& error) { return R"({"error":)" + error + "}"; };
    // Two kinds of damage are kept apart. When the body cannot be read as an error, through a
    // wrong type, a missing message or a member it needs given twice, code and message both fall
    // back, for example to HTTP_400 and the fixed sentence. When it can be read but the code has a
    // blank, a hyphen or more than 96 characters, only the code is replaced and the message stays.
    const Case cases[] = {
        {"EmptyBody", 503, "", {"HTTP_503", kFallback, 503, true}},
        {"ServiceCode", 409, envelope(R"({"code":"TURN_CONFLICT","message":"Another turn is open."})"),
         {"TURN_CONFLICT", "Another turn is open.", 409, false}},
        {"ServiceCodeOn5xx", 502, envelope(R"({"code":"COACH_DOWN","message":"Later."})"),
         {"COACH_DOWN", "Later.", 502, true}},
        {"CodeWithABlank", 400, envelope(R"({"code":"BAD CODE","message":"  Too many questions.\t"})"),
         {"HTTP_400", "Too many questions.", 400, false}},
        {"CodeWithPunctuation", 400, envelope(R"({"code":"BAD-CODE","message":"No."})"), {"HTTP_400", "No.", 400, false}},
        {"Code96", 400, envelope(R"({"code":")" + std::string(96, 'C') + R"(","message":"No."})"),
         {std::string(96, 'C'), "No.", 400, false}},
        {"Code97", 400, envelope(R"({"code":")" + std::string(97, 'C') + R"(","message":"No."})"),
         {"HTTP_400", "No.", 400, false}},
        {"DetailsCodeWins", 404,
         envelope(R"({"code":"NOT_FOUND","message":"Gone.","details":{"code":"SESSION_NOT_FOUND","x":[1]}})"),
         {"SESSION_NOT_FOUND", "Gone.", 404, false}},
        {"MalformedDetailsCode", 404,
         envelope(R"({"code":"NOT_FOUND","message":"Gone.","details":{"code":"session not found"}})"),
         {"HTTP_404", "Gone.", 404, false}},
        {"NullDetailsCode", 404, envelope(R"({"code":"NOT_FOUND","message":"Gone.","details":{"code":null}})"),
         {"NOT_FOUND", "Gone.", 404, false}},
        {"NullDetails", 500, envelope(R"({"code":"OOPS","message":"Oops.","details":null})"),
         {"OOPS", "Oops.", 500, true}},
        {"DetailsNotRetryable", 503, envelope(R"({"code":"BUSY","message":"Busy.","details":{"retryable":false}})"),
         {"BUSY", "Busy.", 503, false}},
        {"DetailsRetryable", 429, envelope(R"({"code":"SLOW","message":"Slow.","details":{"retryable":true}})"),
         {"SLOW", "Slow.", 429, true}},
        {"Message800", 400, envelope(R"({"code":"X","message":" )" + long_message + R"( "})"),
         {"X", long_message, 400, false}},
        {"Message801", 400, envelope(R"({"code":"X","message":")" + long_message + R"(m"})"), {"X", kFallback, 400, false}},
        {"MessageWithAControl", 400, envelope(R"({"code":"X","message":"a\u0007b"})"), {"X", kFallback, 400, false}},
        {"MessageWithLineBreaks", 400, envelope(R"({"code":"X","message":"a\r\n\tb"})"), {"X", "a\r\n\tb", 400, false}},
        {"BlankMessage", 400, envelope(R"({"code":"X","message":"  "})"), {"X", kFallback, 400, false}},
        {"FurtherMembers", 400, R"({"trace":{"id":1,"id":2},"error":{"code":"X","message":"M.","hint":"h"}})",
         {"X", "M.", 400, false}},
        {"UnnamedMembersTwice", 409,
         R"({"trace":1,"trace":1e999,"error":{"hint":"a","hint":)" + std::string(5000, '7') +
             R"(,"code":"X","message":"M.","details":{"retryable":true,"why":[],"why":{}}}})",
         {"X", "M.", 409, true}},
        {"DetailsCodeTwice", 400, envelope(R"({"code":"X","message":"M.","details":{"code":"A","code":"B"}})"),
         {"HTTP_400", kFallback, 400, false}},
        {"ErrorTwice", 400, R"({"error":{"code":"X","message":"M."},"error":{"code":"Y","message":"N."}})",
         {"HTTP_400", kFallback, 400, false}},
        {"CodeTwice", 400, envelope(R"({"code":"X","code":"Y","message":"M."})"), {"HTTP_400", kFallback, 400, false}},
        {"NumberCode", 500, envelope(R"({"code":5,"message":"M."})"), {"HTTP_500", kFallback, 500, true}},
        {"NoMessage", 400, envelope(R"({"code":"X"})"), {"HTTP_400", kFallback, 400, false}},
        {"RetryableNotABoolean", 400, envelope(R"({"code":"X","message":"M.","details":{"retryable":"yes"}})"),
         {"HTTP_400", kFallback, 400, false}},
    };
    // Members the reader does not need may come twice or hold numbers such as 1e999 or 5000 sevens
    // without spoiling the error beside them; the row UnnamedMembersTwice pins this.
    for (const auto& c : cases) {
        service.on("GET", kTurnPath, FakeService::json(c.status, c.body));
        const auto answered = get_turn();
        ASSERT_FALSE(answered) << c.name;
        EXPECT_EQ(answered.error(), c.expected) << c.name << ": " << answered.error().code << " / "
                                                << answered.error().message;
    }
    // The availability call has its own fallback.
    service.on("GET", kAvailabilityPath, FakeService::status(503));
    // An empty 503 is handled as in the table, with HTTP_503 and retryable, but the sentence names
    // the availability call.
    EXPECT_EQ(availability().error(),
              (MomentChatApiError{"HTTP_503", "Vuruv Uzadez Ivira availability returned an unreadable error.", 503, true}));
}

TEST(MomentChatAvailability, TheReasonDecidesTheFlag) {
    // Used when the version or the reason is unknown; the next sentence is for records whose parts
    // are known but disagree.
    const std::string kContract = "Vuruv Uzadez Ivira availability returned an unsafe contract.";
    const std::string kContradicted = "Vuruv Uzadez Ivira availability contradicted its server state.";
    struct Case {
        ExactMomentCoachAvailability availability;
        std::string error;  // empty: accepted
    };
    // featureDisabled goes with false, and the five other reasons are accepted with true. Version
    // and reason are checked before the flag: version 2 with false and "available" would also be a
    // contradiction, yet it is reported as an unsafe contract. Reasons must match exactly, so a
    // capital or a trailing blank makes them unknown.
    const Case cases[] = {
        {{1, true, "available"}, ""},
        {{1, false, "featureDisabled"}, ""},
        {{1, true, "sessionNotFound"}, ""},
        {{1, true, "sessionForbidden"}, ""},
        {{1, true, "encounterNotFound"}, ""},
        {{1, true, "evidenceUnavailable"}, ""},
        {{1, false, "available"}, kContradicted},
        {{1, true, "featureDisabled"}, kContradicted},
        {{1, false, "evidenceUnavailable"}, kContradicted},
        {{1, true, "Available"}, kContract},
        {{1, true, "available "}, kContract},
        {{2, true, "available"}, kContract},
        {{2, false, "available"}, kContract},
    };
    for (const auto& c : cases) {
        const auto checked = check_moment_chat_availability(c.availability);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.availability.reason;
        } else {
            ASSERT_FALSE(checked) << c.availability.reason;
            // Both sentences travel under the same code and are marked retryable, so the message
            // is the only difference between them.
            EXPECT_EQ(checked.error(), ExactMomentCoachCommandError::local("AVAILABILITY_INVALID", c.error, true))
                << c.availability.reason;
        }
    }
}

}  // namespace
}  // namespace brindlex::coach
