/*
 * Checks the line protocol between the program and its capture helper, from the JSON of a single
 * request up to the life and death of the helper process. A test fills the one helper slot with a
 * forked fake that follows a script; helper_request() then writes a numbered line, takes one reply
 * line and checks its version, id and payload. A transport failure ends the helper and empties the
 * slot, unless the kill fails: then the helper stays owned and later requests are refused. The
 * slot and the deadline clock are shared by the tests, so a helper must be in place before a
 * request is made, and the clock may move only once that request is waiting.
 */
#include "capture/capture_transport.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "capture/fake_capture_helper.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace brindlex::capture {
namespace {

using std::chrono::milliseconds;
using test::FakeCaptureHelper;

// The directory being read takes a descriptor itself and is counted too. That happens in each
// count, so the comparison of two counts still holds.
std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

CaptureRequestV1 status_request() { return CaptureRequestV1{StatusRequest{}}; }

// Only the post-roll and the scope can be chosen, because these two decide the deadline of an end
// pull; the id and the end time are fixed and reappear in the expected line.
CaptureRequestV1 end_pull_request(std::int64_t post_roll_ms, ClipScope scope) {
    return CaptureRequestV1{EndPullRequest{"rec-1", 1'750'000'000'000, post_roll_ms, scope}};
}

// What the helper should have read, with the newline that the transport puts after the request.
std::string status_line(std::uint64_t id) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{{"command":"status"}}}})", id) + "\n";
}

// The shortest accepted reply. Some rows cut off its last character, the newline, to put other
// bytes in front of the line's end.
std::string ok_reply(std::uint64_t id) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{{"result":"ok"}}}})", id) + "\n";
}

// Every request runs against a slot that the test filled, with deadlines on
// a clock that moves only when the test says so.
class CaptureTransportTest : public test::CaptureSlotTest {
protected:
    // Runs the request on its own thread; for a helper that stays silent the
    // clock is carried past the deadline once the caller waits on it.
    // With `advance`, the deadline's clock moves once the request waits
    // (and, with `reader`, once that helper has read the request: a helper
    // that outlives the request must have it in hand first).
    Result<CaptureResponseV1> request(const CaptureRequestV1& r, std::optional<milliseconds> advance = {},
                                      FakeCaptureHelper* reader = nullptr) {
        // The request blocks its caller, so it needs a second thread while this one moves the
        // clock. Capturing r by reference holds because get() below waits for that thread before
        // this function returns.
        auto pending = std::async(std::launch::async, [&] { return helper_request(r); });
        if (advance) {
            // Takes the request line off the helper's record, so a test that passes a reader can
            // no longer fetch that line with next_line().
            if (reader != nullptr) EXPECT_FALSE(reader->next_line().empty());
            // The clock may move only after the request has started its wait. Time added earlier
            // would already be part of its starting point, and the deadline would not be reached.
            EXPECT_TRUE(clock_.wait_for_sleepers(1));
            clock_.advance(*advance);
        }
        return pending.get();
    }
};

TEST(CaptureRequests, EachCommandIsOneCompactLineWithItsFieldsInOrder) {
    struct RequestLineCase {
        CaptureRequestV1 request;
        std::string payload;
    };
    // An absent session id is written as null and not left out, and negative numbers go through
    // unchanged. The é stands in an ordinary literal between raw ones, because a raw string would
    // keep the backslash and not make the character.
    const RequestLineCase cases[] = {
        {{HelloRequest{2, 4242, "tok"}}, R"({"command":"hello","protocolVersion":2,"clientPid":4242,"authToken":"tok"})"},
        {{ArmRequest{-1, 60, CaptureQuality::High}}, R"({"command":"arm","preRollMs":-1,"targetFps":60,"quality":"high"})"},
        {{DisarmRequest{}}, R"({"command":"disarm"})"},
        {{BeginPullRequest{"r\"1", std::nullopt, -3, "Boss \u00e9", 5, CorrelationSource::HelperClaimWallClock, 50,
                           ClipScope::Run}},
         R"({"command":"begin_pull","recordingId":"r\"1","sessionId":null,"encounterIdx":-3,"encounterLabel":"Boss )"
         "\u00e9"
         R"(","fightStartUtcMs":5,"correlationSource":"helper_claim_wall_clock","uncertaintyMs":50,"clipScope":"run"})"},
        {{BeginPullRequest{"r", std::string("s-1"), 0, "", 0, CorrelationSource::CombatLogEncounterStart, 0,
                           ClipScope::Pull}},
         R"({"command":"begin_pull","recordingId":"r","sessionId":"s-1","encounterIdx":0,"encounterLabel":"",)"
         R"("fightStartUtcMs":0,"correlationSource":"combat_log_encounter_start","uncertaintyMs":0,"clipScope":"pull"})"},
        {{EndPullRequest{"r", 9, -5, ClipScope::Pull}},
         R"({"command":"end_pull","recordingId":"r","fightEndUtcMs":9,"postRollMs":-5,"clipScope":"pull"})"},
        {{StatusRequest{}}, R"({"command":"status"})"},
        {{ShutdownRequest{}}, R"({"command":"shutdown"})"},
    };
    for (const auto& c : cases) {
        // The id is the largest 64-bit unsigned number, so an encoder that went through a signed
        // number or a double would show. The text ends at the closing brace:
        // capture_request_line() adds no newline.
        EXPECT_EQ(capture_request_line(18'446'744'073'709'551'615ULL, c.request),
                  R"({"protocolVersion":2,"id":18446744073709551615,"payload":)" + c.payload + "}");
    }
}

// The deadline depends on the operation alone, except for an end pull, which also takes its clip
// scope and post-roll into account.
TEST(CaptureRequests, DeadlineFollowsTheOperationAndTheEndPullsClip) {
    struct DeadlineCase {
        CaptureRequestV1 request;
        milliseconds deadline;
    };
    // An end pull gets 12,000 ms for a single pull or 90,000 ms for a run, plus the post-roll:
    // 8,000 ms gives 20,000 and 98,000. A negative post-roll counts as zero, so -5 still gives
    // 12,000.
    const DeadlineCase cases[] = {
        {{HelloRequest{}}, milliseconds{3'000}},
        {{ArmRequest{}}, milliseconds{10'000}},
        {{DisarmRequest{}}, milliseconds{10'000}},
        {{BeginPullRequest{}}, milliseconds{3'000}},
        {{StatusRequest{}}, milliseconds{650}},
        {{ShutdownRequest{}}, milliseconds{10'000}},
        {end_pull_request(8'000, ClipScope::Pull), milliseconds{20'000}},
        {end_pull_request(8'000, ClipScope::Run), milliseconds{98'000}},
        {end_pull_request(-5, ClipScope::Pull), milliseconds{12'000}},
        {end_pull_request(0, ClipScope::Run), milliseconds{90'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper_request_deadline(c.request), c.deadline) << to_text(c.request.operation());
    }
}

TEST(CaptureRequests, OperationTextsNameErrorsAndWorkers) {
    // These are the words used in messages, with a space in "begin pull" and "end pull"; the
    // command on the wire has an underscore there.
    const std::pair<CaptureOperation, std::string_view> cases[] = {
        {CaptureOperation::Hello, "hello"},         {CaptureOperation::Arm, "arm"},
        {CaptureOperation::Disarm, "disarm"},       {CaptureOperation::BeginPull, "begin pull"},
        {CaptureOperation::EndPull, "end pull"},    {CaptureOperation::Status, "status"},
        {CaptureOperation::Shutdown, "shutdown"},
    };
    for (const auto& [operation, text] : cases) EXPECT_EQ(to_text(operation), text);
}

TEST_F(CaptureTransportTest, WithoutAHelperEveryRequestFailsAtOnce) {
    // One request of each kind, since none of them, not even shutdown, may take a path that waits
    // when the slot is empty.
    const CaptureRequestV1 requests[] = {{HelloRequest{}}, {ArmRequest{}},      {DisarmRequest{}}, {BeginPullRequest{}},
                                         {EndPullRequest{}}, {StatusRequest{}}, {ShutdownRequest{}}};
    for (const auto& r : requests) {
        auto result = helper_request(r);  // on this thread: nothing may wait on the clock
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "the capture helper is not running");
    }
    EXPECT_EQ(capture_helper_pid(), 0);
    EXPECT_FALSE(capture_helper_held());
}

TEST_F(CaptureTransportTest, WritesExactLinesWithRisingIdsAndTakesPaddedReplies) {
    // Ids start at 41 here, so they are seen to come from the slot and not from a fixed number.
    // The first reply has blanks and a tab in front and ends in CR LF; the second has its keys in
    // another order, with the version last.
    FakeCaptureHelper helper({
        test::reply(" \t " + ok_reply(41).substr(0, ok_reply(41).size() - 1) + "\r\n"),
        test::reply(R"({"id":42,"payload":{"result":"status","state":"armed","hardwareAccelerated":false,)"
                    R"("bufferedMs":0,"framesCaptured":3,"framesDropped":0,"diskBytesUsed":0},"protocolVersion":2})"
                    "\n"),
        test::reply(ok_reply(43) + ok_reply(99)),  // what follows the first line is not read as a reply
        test::reply(ok_reply(44)),
    }, 41);
    EXPECT_EQ(capture_helper_pid(), helper.pid());

    auto first = request(end_pull_request(250, ClipScope::Run));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->tag(), CaptureResponseTag::Ok);
    EXPECT_EQ(helper.next_line(),
              R"({"protocolVersion":2,"id":41,"payload":{"command":"end_pull","recordingId":"rec-1",)"
              R"("fightEndUtcMs":1750000000000,"postRollMs":250,"clipScope":"run"}})"
              "\n");

    auto second = request(status_request());
    ASSERT_TRUE(second) << second.error().full();
    ASSERT_EQ(second->tag(), CaptureResponseTag::Status);
    EXPECT_EQ(std::get<StatusResponse>(second->value).frames_captured, 3U);
    EXPECT_EQ(helper.next_line(), status_line(42));

    auto third = request(CaptureRequestV1{DisarmRequest{}});
    ASSERT_TRUE(third) << third.error().full();
    EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":43,"payload":{"command":"disarm"}})" "\n");

    // The third reply left a line with id 99 behind it. If that line were taken as the answer to
    // this request, the ids 99 and 44 would not match and the request would fail.
    auto fourth = request(status_request());
    ASSERT_TRUE(fourth) << fourth.error().full();
    EXPECT_EQ(helper.next_line(), status_line(44));
    EXPECT_TRUE(capture_helper_held());
    EXPECT_TRUE(helper.running());
}

// Every failed request ends the helper: it is killed and reaped, the slot is
// empty, no descriptor of it stays open. Accepted replies leave it in place.
TEST_F(CaptureTransportTest, HostileAndBrokenRepliesEndTheHelper) {
    // A million spaces and the reply after them stay below the limit of 1,048,576 bytes for one
    // line, so this row must be accepted.
    const std::string big_padding(1'000'000, ' ');
    // One byte over the limit and without a newline, so the reader has to give up by length and
    // cannot wait for the end of the line.
    const std::string too_long(1024 * 1024 + 1, 'x');
    // One request against one scripted step; advance is set only for silent helpers, where nothing
    // but the deadline can end the request.
    struct TransportCase {
        std::string name;
        CaptureRequestV1 request;
        test::FakeHelperStep step;
        std::string error;  // empty: accepted
        std::optional<milliseconds> advance = {};
    };
    // The helper's first request id is 7, so replies carry 7 unless the id is what is tested.
    // Columns count from 1: in {"protocolVersion":2,"id":7,} the stray brace is the 29th
    // character, and in the NUL row the valid reply is 54 characters long, so the NUL is at 55.
    // Unknown keys are skipped even when their numbers are too large for a double, whereas an id
    // of 5,000 digits is refused and quoted with its first 40 digits only.
    const TransportCase cases[] = {
        {"end of stream", status_request(), test::close_after(), "capture helper closed the pipe during status"},
        {"blank line", status_request(), test::reply(" \r\n"), "capture helper closed the pipe during status"},
        {"version 3", status_request(), test::reply(R"({"protocolVersion":3,"id":7,"payload":{"result":"ok"}})" "\n"),
         "capture status reply protocol 3 did not match version 2"},
        {"id 6 to request 7", end_pull_request(0, ClipScope::Pull), test::reply(ok_reply(6)),
         "capture end pull reply id 6 did not match request id 7"},
        {"invalid UTF-8", status_request(),
         test::reply(R"({"protocolVersion":2,"id":7,"payload":{"result":"error","code":"c","message":")" "\xff\xfe"
                     R"("}})" "\n"),
         "capture helper stopped responding to status: stream did not contain valid UTF-8"},
        {"malformed JSON", status_request(), test::reply(R"({"protocolVersion":2,"id":7,})" "\n"),
         "could not decode capture status reply: unexpected '}'; expected string literal at line 1 column 29"},
        {"missing payload", status_request(), test::reply(R"({"protocolVersion":2,"id":7})" "\n"),
         "could not decode capture status reply: missing field `payload`"},
        {"repeated id", status_request(), test::reply(R"({"protocolVersion":2,"id":7,"id":7,"payload":{"result":"ok"}})" "\n"),
         "could not decode capture status reply: duplicate field `id` at line 1 column 29"},
        {"id of the wrong type", status_request(),
         test::reply(R"({"protocolVersion":2,"id":"7","payload":{"result":"ok"}})" "\n"),
         "could not decode capture status reply: invalid type: string \"7\", expected u64 at id"},
        {"unknown result", status_request(), test::reply(R"({"protocolVersion":2,"id":7,"payload":{"result":"x"}})" "\n"),
         "could not decode capture status reply: unknown variant `x`, expected one of `hello`, `status`, `sealed`, "
         "`ok`, `error`"},
        {"array form", status_request(), test::reply(R"([2,7,{"result":"ok"}])" "\n"), ""},
        {"array of two", status_request(), test::reply(R"([2,7])" "\n"),
         "could not decode capture status reply: invalid length 2, expected struct RpcEnvelope with 3 elements"},
        {"unknown keys skipped", status_request(),
         test::reply(R"({"extra":[1,{"a":null}],"payload":{"result":"ok"},"id":7,"protocolVersion":2})" "\n"), ""},
        {"unknown keys holding numbers no double holds", status_request(),
         test::reply(R"({"extra":1e999,"payload":{"result":"ok","n":-2e400},"more":)" + std::string(5000, '9') +
                     R"(,"id":7,"protocolVersion":2})" "\n"),
         ""},
        {"an id of 5,000 digits", status_request(),
         test::reply(R"({"protocolVersion":2,"id":)" + std::string(5000, '7') + R"(,"payload":{"result":"ok"}})" "\n"),
         "could not decode capture status reply: invalid value: integer `" + std::string(40, '7') +
             "...`, expected u64 at id"},
        {"1 MB of padding", status_request(), test::reply(big_padding + ok_reply(7)), ""},
        {"more than 1 MB in one line", status_request(), test::reply(too_long),
         "capture helper stopped responding to status: reply line is longer than 1048576 bytes"},
        {"NUL bytes", status_request(), test::reply(ok_reply(7).substr(0, ok_reply(7).size() - 1) + '\0' + "\n"),
         "could not decode capture status reply: trailing characters at line 1 column 55"},
        {"close mid-line", status_request(), test::close_after(R"({"protocolVersion":2,"id":)"),
         "could not decode capture status reply: EOF while parsing a value at line 1 column 26"},
        {"silent helper on status", status_request(), test::silent(),
         "capture status exceeded its 650ms transport deadline", milliseconds{650}},
        {"silent helper on end pull", end_pull_request(8'000, ClipScope::Pull), test::silent(),
         "capture end pull exceeded its 20000ms transport deadline", milliseconds{20'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the fake helper exists, so that its own descriptors would show up as a
        // difference afterwards.
        const std::size_t descriptors = open_descriptor_count();
        {
            FakeCaptureHelper helper({c.step});
            auto result = request(c.request, c.advance);
            if (c.error.empty()) {
                ASSERT_TRUE(result) << result.error().full();
                EXPECT_EQ(result->tag(), CaptureResponseTag::Ok);
                EXPECT_TRUE(capture_helper_held());
                EXPECT_TRUE(helper.running());
                // An accepted reply leaves the helper running. It is stopped here so that the
                // checks below hold for both kinds of row.
                ASSERT_TRUE(force_stop_capture_helper());
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message(), c.error);
                // The cause is already part of the message, so the error has no further link in
                // its chain.
                EXPECT_EQ(result.error().chain().size(), 1U);
            }
            EXPECT_TRUE(helper.reaped());
            EXPECT_FALSE(capture_helper_held());
            EXPECT_EQ(capture_helper_pid(), 0);
        }
        // Polled and not checked once, as the last descriptor need not be closed at the very
        // moment the request returns. The inner scope has already destroyed the fake helper and
        // its end of the channel.
        EXPECT_TRUE(test::eventually([&] { return open_descriptor_count() == descriptors; }))
            << open_descriptor_count() << " open, " << descriptors << " before";
    }
}

// A helper gone from its end of the channel makes the write fail; the
// program gets an error, not a broken-pipe signal.
TEST_F(CaptureTransportTest, RequestToAHelperThatHungUpFailsToSend) {
    const std::size_t descriptors = open_descriptor_count();
    {
        FakeCaptureHelper helper({test::hang_up()});
        // Waits for the helper's word that it has hung up. A request written before that could
        // still go through, and would then fail as a closed pipe and not as a failed send.
        ASSERT_EQ(helper.next_line(), "hung up\n");
        auto result = request(status_request());
        ASSERT_FALSE(result);
        // The text is that of the system error EPIPE. Reaching this line at all shows that no
        // SIGPIPE ended the process.
        EXPECT_EQ(result.error().message(), "could not send capture status request: Broken pipe");
        EXPECT_TRUE(helper.reaped());
        EXPECT_FALSE(capture_helper_held());
        EXPECT_EQ(capture_helper_pid(), 0);
    }
    EXPECT_TRUE(test::eventually([&] { return open_descriptor_count() == descriptors; }));
}

TEST_F(CaptureTransportTest, SecondRequestWaitsForTheFirstToEnd) {
    // The first reply is held back until go(), which keeps the first request open for as long as
    // the test needs.
    FakeCaptureHelper helper({test::reply_after_go(ok_reply(7)), test::reply(ok_reply(8))});
    auto first = std::async(std::launch::async, [] { return helper_request(status_request()); });
    // Seeing the first line settles which request came first, so the ids 7 and 8 are fixed before
    // the second request starts.
    ASSERT_EQ(helper.next_line(), status_line(7));
    auto second = std::async(std::launch::async, [] { return helper_request(CaptureRequestV1{DisarmRequest{}}); });
    // A second request that did not wait would be on the wire before the first is answered.
    std::this_thread::sleep_for(milliseconds{50});
    // The second request has not finished after the pause, although the helper's reply to it is
    // scripted without a hold.
    EXPECT_EQ(second.wait_for(milliseconds{0}), std::future_status::timeout);
    helper.go();
    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_TRUE(first_result) << first_result.error().full();
    ASSERT_TRUE(second_result) << second_result.error().full();
    EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":8,"payload":{"command":"disarm"}})" "\n");
}

// A helper whose kill fails stays owned but unusable; each later request is
// refused and retries the stop until one is confirmed.
TEST_F(CaptureTransportTest, HelperThatCannotBeKilledStaysOwnedUntilAStopSucceeds) {
    // warns tells whether the first failure logs that the helper remains owned; a timed-out
    // request puts the failed stop into its own error text instead.
    struct UnkillableCase {
        std::string name;
        test::FakeHelperStep step;
        std::optional<milliseconds> advance;
        std::string first_error;
        bool warns;
    };
    const UnkillableCase cases[] = {
        {"garbage", test::reply("garbage\n"), {}, "could not decode capture status reply: invalid literal at line 1 column 1", true},
        {"silence", test::silent(), milliseconds{650},
         "capture status exceeded its 650ms transport deadline; the wedged helper could not be stopped: capture "
         "helper could not be stopped",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Atomic because the requests run on a thread of their own, where the kill function may
        // read and change these while the test looks at them. They are declared before the helper
        // and so outlive its reference to them.
        std::atomic<bool> kill_allowed{false};
        std::atomic<int> kill_attempts{0};
        // Refuses until the test allows it and then sends a real SIGKILL, so a single helper goes
        // through both the failed and the successful stop.
        FakeCaptureHelper helper({c.step}, 7, [&](pid_t pid) -> Status {
            ++kill_attempts;
            if (!kill_allowed) return fail("Operation not permitted (os error 1)");
            if (::kill(pid, SIGKILL) != 0) return fail(errno_text(errno));
            return ok();
        });
        const std::string remains = fmt::format(
            "capture status transport failed and helper {} remains owned: capture helper could not be stopped",
            helper.pid());

        // The helper is passed as reader so that the silent one has the request in hand before the
        // deadline passes; without an advance the argument has no effect.
        auto first = request(status_request(), c.advance, &helper);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), c.first_error);
        EXPECT_EQ(log.count("WARN", "brindlex_lib::capture_client", remains), c.warns ? 1U : 0U);
        EXPECT_TRUE(capture_helper_held());
        EXPECT_EQ(capture_helper_pid(), helper.pid());
        EXPECT_TRUE(helper.running());

        // Taken after the first failure, so that the check below measures what the refused request
        // adds: exactly one more attempt.
        const int attempts = kill_attempts;
        auto refused = request(status_request());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "capture status transport is unavailable pending helper cleanup");
        EXPECT_EQ(kill_attempts, attempts + 1);
        // The refused request logs the warning in both rows, so the totals are 1 + 1 = 2 for
        // garbage and 0 + 1 = 1 for silence.
        EXPECT_EQ(log.count("WARN", "brindlex_lib::capture_client", remains), c.warns ? 2U : 1U);
        EXPECT_TRUE(capture_helper_held());
        EXPECT_TRUE(helper.running());

        kill_allowed = true;
        // The stop succeeds this time, yet the request is still refused: the helper it was meant
        // for is gone. Only the request after it finds an empty slot and gets the ordinary "not
        // running" error.
        auto stopped = request(status_request());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), "capture status transport is unavailable pending helper cleanup");
        EXPECT_TRUE(helper.reaped());
        EXPECT_FALSE(capture_helper_held());
        EXPECT_EQ(capture_helper_pid(), 0);

        auto after = request(status_request());
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message(), "the capture helper is not running");
    }
}

TEST_F(CaptureTransportTest, ShutdownAsksThenGivesTheHelperHalfASecondThenKillsIt) {
    FakeCaptureHelper helper({test::reply(ok_reply(7))});
    // Separate from the fixture's clock, which times the request. Advancing this one can end the
    // grace period but cannot run the shutdown request into its deadline.
    ManualClock grace;
    std::thread stopping([&] { shut_down_capture_helper(grace); });
    // A sleeper on the grace clock means that the shutdown request is over and the half second has
    // begun, so the time added below counts in full.
    ASSERT_TRUE(grace.wait_for_sleepers(1));
    EXPECT_EQ(helper.next_line(), R"({"protocolVersion":2,"id":7,"payload":{"command":"shutdown"}})" "\n");
    EXPECT_TRUE(helper.running());
    // At 499 ms the helper must still be alive; the 500th ends the wait and the helper is killed
    // and reaped before the call returns.
    grace.advance(milliseconds{499});
    EXPECT_EQ(grace.sleepers(), 1);
    EXPECT_TRUE(helper.running());
    grace.advance(milliseconds{1});
    stopping.join();
    EXPECT_TRUE(helper.reaped());
    EXPECT_FALSE(capture_helper_held());
    EXPECT_EQ(capture_helper_pid(), 0);
}

TEST_F(CaptureTransportTest, ShutdownWithoutAHelperEndsAtOnce) {
    ManualClock grace;
    shut_down_capture_helper(grace);  // no sleep: the clock never moves
    // Stopping an empty slot by force counts as success, so callers need not check for a helper
    // first.
    EXPECT_EQ(force_stop_capture_helper().has_value(), true);
}

TEST_F(CaptureTransportTest, ForcedStopEmptiesTheSlotAndReportsAFailedKill) {
    struct ForcedStopCase {
        bool kill_fails;
        std::string error;
    };
    const ForcedStopCase cases[] = {{false, ""}, {true, "capture helper could not be stopped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kill_fails);
        test::LogCapture log;
        // Left empty, the helper is really killed; the failing row puts in a function that only
        // reports an error.
        std::function<Status(pid_t)> kill;
        if (c.kill_fails) kill = [](pid_t) -> Status { return fail("Operation not permitted (os error 1)"); };
        FakeCaptureHelper helper({test::silent()}, 7, kill);
        auto stopped = force_stop_capture_helper();
        // The slot is emptied in both rows, unlike after a failed request, where a helper that
        // could not be killed stays in it.
        EXPECT_FALSE(capture_helper_held());
        if (c.error.empty()) {
            EXPECT_TRUE(stopped);
            EXPECT_TRUE(helper.reaped());
            EXPECT_EQ(capture_helper_pid(), 0);
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().message(), c.error);
            // message() has only the outer text and full() adds the cause after a colon.
            EXPECT_EQ(stopped.error().full(), c.error + ": Operation not permitted (os error 1)");
            EXPECT_TRUE(log.has("WARN", "brindlex_lib::capture_client",
                                fmt::format("capture helper {} could not be confirmed stopped; retaining its "
                                            "ownership",
                                            helper.pid())));
            // The pid remains on record because the process was not confirmed stopped; only the
            // install call below clears up after it.
            EXPECT_EQ(capture_helper_pid(), helper.pid());
            install_capture_helper_for_tests(nullptr);  // the helper ends itself on its closed channel
        }
    }
}

TEST(CaptureTransportErrors, TextsAndDiagnosticsNameTheirFields) {
    // The termination is not set, so the diagnostic shows its default, Confirmed. The text says
    // nothing of it, as a confirmed stop needs no mention there.
    CaptureTransportError timed_out;
    timed_out.kind = CaptureTransportErrorKind::TimedOut;
    timed_out.operation = CaptureOperation::EndPull;
    timed_out.deadline = milliseconds{98'000};
    EXPECT_EQ(timed_out.text(), "capture end pull exceeded its 98000ms transport deadline");
    EXPECT_EQ(timed_out.diagnostic(),
              "TimedOut { operation: EndPull, deadline: 98000ms, helper_termination: Confirmed }");

    struct ErrorTextCase {
        CaptureTransportErrorKind kind;
        std::string text;
    };
    // Kinds whose text has no ": E" at the end ignore the source, which is set for each row alike.
    // TimedOut is missing here because its text needs a deadline and is checked above.
    const ErrorTextCase cases[] = {
        {CaptureTransportErrorKind::Unavailable, "capture arm transport is unavailable pending helper cleanup"},
        {CaptureTransportErrorKind::Encode, "could not encode capture arm request: E"},
        {CaptureTransportErrorKind::ClonePipe, "could not prepare capture arm transport: E"},
        {CaptureTransportErrorKind::StartWorker, "could not start capture arm transport: E"},
        {CaptureTransportErrorKind::Send, "could not send capture arm request: E"},
        {CaptureTransportErrorKind::Read, "capture helper stopped responding to arm: E"},
        {CaptureTransportErrorKind::Closed, "capture helper closed the pipe during arm"},
        {CaptureTransportErrorKind::Decode, "could not decode capture arm reply: E"},
        {CaptureTransportErrorKind::WorkerExited, "capture arm transport exited without a result"},
    };
    for (const auto& c : cases) {
        CaptureTransportError error;
        error.kind = c.kind;
        error.operation = CaptureOperation::Arm;
        error.source = "E";
        EXPECT_EQ(error.text(), c.text);
        // to_error() carries the same text over as its message, so callers that see only the
        // general error lose none of it.
        EXPECT_EQ(error.to_error().message(), c.text);
    }
}

}  // namespace
}  // namespace brindlex::capture
