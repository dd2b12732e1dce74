/*
 * Checks the capture protocol in both directions: requests are written to JSON and read back, and
 * replies are written as complete lines, parsed, and read from their payload. Where a test starts
 * from text, the strict parser runs first and the typed reader second, and an error from either
 * stage comes out of the same Result. Refusals are compared with the complete error text, so a
 * change of wording in the reader shows up here. The tests share no state.
 */
#include "capture/capture_request.hpp"

#include <gtest/gtest.h>

#include "capture/capture_response.hpp"
#include "support/capture_manifest_fixture.hpp"

namespace brindlex::capture {
namespace {

// Chains parser and reader, so a caller sees one error whichever stage refused the text.
Result<CaptureRequestV1> read_request(const std::string& text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return unexpected(parsed.error());
    return read_capture_request(*parsed);
}

// What the program writes, the helper reads back unchanged.
TEST(CaptureRequestReader, ReadsBackEveryRequestThatTheProgramWrites) {
    // The values sit where writer and reader could disagree: an escaped quote, a non-ASCII letter,
    // an empty label, negative milliseconds, and a session id both absent and set.
    const CaptureRequestV1 requests[] = {
        {HelloRequest{2, 4242, "t\"ok"}},
        {ArmRequest{-1, 60, CaptureQuality::High}},
        {DisarmRequest{}},
        {BeginPullRequest{"r-1", std::nullopt, -3, "Boss \u00e9", 5, CorrelationSource::HelperClaimWallClock, 50,
                          ClipScope::Run}},
        {BeginPullRequest{"r", std::string("s-1"), 0, "", 0, CorrelationSource::CombatLogChallengeModeStart, 0,
                          ClipScope::Pull}},
        {EndPullRequest{"r", 9, -5, ClipScope::Pull}},
        {StatusRequest{}},
        {ShutdownRequest{}},
    };
    for (const auto& request : requests) {
        const Json written = capture_request_json(request);
        SCOPED_TRACE(to_json_compact(written));
        auto read = read_capture_request(written);
        // ASSERT leaves the whole test at the first failure, so the dereference below is reached
        // only with a value.
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(*read, request);
    }
}

TEST(CaptureRequestReader, RefusesWhatIsNotARequestOfItsExactShape) {
    // Where a member's value is refused, the text ends with the member's name. preRollMs is signed
    // and takes -1 in the round trip above, while targetFps is unsigned and refuses -30. A
    // fraction such as 1.5 is refused, not rounded.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"command":"Hello"})",
         "unknown variant `Hello`, expected one of `hello`, `arm`, `disarm`, `begin_pull`, `end_pull`, `status`, "
         "`shutdown`"},
        {R"({"result":"ok"})", "missing field `command`"},
        {R"({"command":7})", "invalid type: integer `7`, expected variant identifier"},
        {"[\"status\"]", "invalid type: sequence, expected internally tagged enum CaptureRequestV1"},
        {R"({"command":"hello","protocolVersion":2,"clientPid":1})", "missing field `authToken`"},
        {R"({"command":"arm","preRollMs":1,"targetFps":-30,"quality":"high"})",
         "invalid value: integer `-30`, expected u32 at targetFps"},
        {R"({"command":"arm","preRollMs":1.5,"targetFps":30,"quality":"high"})",
         "invalid type: floating point `1.5`, expected i64 at preRollMs"},
        {R"({"command":"arm","preRollMs":1,"targetFps":30,"quality":"ultra"})",
         "unknown variant `ultra`, expected one of `economy`, `balanced`, `high` at quality"},
        {R"({"command":"end_pull","recordingId":"r","fightEndUtcMs":1,"postRollMs":0,"clipScope":null})",
         "invalid type: null, expected a string at clipScope"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto read = read_request(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().full(), error);
    }
    // Keys a request does not know are skipped, and a missing session is none.
    auto read = read_request(
        R"({"extra":[1],"command":"begin_pull","recordingId":"r","sessionId":null,"encounterIdx":1,)"
        R"("encounterLabel":"L","fightStartUtcMs":2,"correlationSource":"combat_log_first_damage","uncertaintyMs":50,)"
        R"("clipScope":"pull","more":{}})");
    ASSERT_TRUE(read) << read.error().full();
    // sessionId is an explicit null in this text and leaves the optional empty, unlike the null
    // clipScope that is refused above.
    EXPECT_FALSE(std::get<BeginPullRequest>(read->value).session_id);
}

// What the helper writes, the program reads back unchanged.
TEST(CaptureReplyWriter, WritesEveryReplyAsTheProgramReadsIt) {
    StatusResponse status;
    status.state = HelperCaptureState::Active;
    status.capture_target_process = "Wow.exe";
    status.encoder_name = "x264enc";
    status.buffered_ms = 10'000;
    // This is 2^64 - 1, the largest u64; a detour through a signed integer or a double would not
    // bring it back unchanged.
    status.frames_captured = 18'446'744'073'709'551'615ULL;
    status.target_presentable = false;
    // Filled by push_back because an initializer list would have to copy its elements, and the
    // sealed reply owns its manifest through a unique_ptr.
    std::vector<CaptureResponseV1> replies;
    replies.push_back({HelloResponse{2, "2.6.3"}});
    replies.push_back({status});
    replies.push_back({StatusResponse{}});
    replies.push_back({std::make_unique<LocalCaptureManifestV1>(test::valid_capture_manifest("rec-1", "/v/a.mp4"))});
    replies.push_back({OkResponse{}});
    replies.push_back({RpcError{"not_armed", "Recording is not armed."}});
    for (const auto& reply : replies) {
        const std::string line = capture_reply_line(41, reply);
        SCOPED_TRACE(line);
        // A reply travels as a single line, so a line break inside it would split the message in
        // two.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Fixes the member order as well as the values: version, the id 41 passed in above, then a
        // payload that opens with its result tag.
        EXPECT_TRUE(line.starts_with(R"({"protocolVersion":2,"id":41,"payload":{"result":")"));
        auto envelope = parse_json_strict(line);
        ASSERT_TRUE(envelope);
        auto read = read_capture_response((*envelope)["payload"]);
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(capture_response_diagnostic(*read), capture_response_diagnostic(reply));
        // Comparing the two unique_ptrs would compare addresses, so the manifests behind them are
        // compared instead.
        if (reply.tag() == CaptureResponseTag::Sealed) {
            EXPECT_EQ(*std::get<std::unique_ptr<LocalCaptureManifestV1>>(read->value),
                      *std::get<std::unique_ptr<LocalCaptureManifestV1>>(reply.value));
        }
    }
}

}  // namespace
}  // namespace brindlex::capture
