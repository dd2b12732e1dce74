/*
 * Checks how a helper reply is decoded from its JSON payload and how a capture manifest is written
 * out again. Two text fragments, one of manifest members and one of status members, carry no outer
 * braces, so a test can put the result tag before, after or between the members and close the
 * object itself. The text passes through the strict parser and then the reader, which picks the
 * variant by its tag. Further tests look at what absent, null and false members become, and at
 * which defaults the manifest writer fills in.
 */
#include "capture/capture_response.hpp"

#include <gtest/gtest.h>

namespace brindlex::capture {
namespace {

// Leaves out clipScope, clipCoverage, sessionId, fightId, recoverableError and coverageNote, and
// manualNudgeMs inside the clock anchor. The tests of defaults below depend on these gaps, so
// adding one of them here would empty those checks of meaning.
const char* kManifest = R"("recordingId":"r","schemaVersion":1,"deviceId":"d","encounterIdx":0,"encounterLabel":"L",
  "captureTarget":{"processName":"Wow.exe","processId":1,"width":2,"height":2},"captureStartedUtcMs":0,
  "videoTimeZeroUtcMs":0,"encounterStartLogUtcMs":0,"fightStartOffsetMs":0,"durationMs":1,"measuredPreRollMs":0,
  "postRollMs":0,"clockAnchor":{"videoTimeZeroUtcMs":0,"fightStartUtcMs":0,"videoFightOffsetMs":0,
  "correlationSource":"combat_log_first_damage","uncertaintyMs":50},"media":{"codec":"h264","container":"mp4",
  "width":2,"height":2,"fps":1,"bitrateBps":1,"encoderName":"e","hardwareAccelerated":false},"segments":[],
  "byteLength":0,"systemAudioCaptured":false,"microphoneCaptured":false,"protection":"unprotected",
  "state":"ready_local")";

// Holds none of the optional status members. bufferedMs is signed and may be -1, while
// diskBytesUsed is 2^64 - 1, the largest u64.
const char* kStatus = R"("state":"buffering","hardwareAccelerated":true,"bufferedMs":-1,"framesCaptured":5,
  "framesDropped":0,"diskBytesUsed":18446744073709551615)";

// Parser errors pass through unchanged, which is how the duplicate key case below gets its line
// and column.
Result<CaptureResponseV1> read(const std::string& text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return unexpected(parsed.error());
    return read_capture_response(*parsed);
}

// The payload's tag may stand first, last or in the middle; each variant is
// read by its own record's rules.
TEST(CaptureResponse, ReadsEachVariantWhereverItsTagStands) {
    // With a tag the payload must be accepted as that variant and the error text is not looked at;
    // without one, error is the whole expected message.
    struct Case {
        std::string text;
        std::optional<CaptureResponseTag> tag;  // none: refused
        std::string error;
    };
    // std::string copies let the table join the fragments with + and cut pieces out of M with find
    // and substr.
    const std::string M = kManifest;
    const std::string S = kStatus;
    // Tags match by exact case, so Ok and OK are both unknown. An ok reply ignores extra members,
    // whatever their shape. In the duplicate case column 16 is the opening quote of the second
    // result key, after the 15 characters up to and including the comma. The last case drops
    // everything from segments up to byteLength and puts the tag in the gap, so a tag in the
    // middle must not hide the missing member.
    const Case cases[] = {
        {R"({"result":"hello","protocolVersion":1,"helperVersion":"2.0"})", CaptureResponseTag::Hello, ""},
        {R"({"protocolVersion":1,"result":"hello","helperVersion":"2.0"})", CaptureResponseTag::Hello, ""},
        {R"({"protocolVersion":1,"helperVersion":"2.0","result":"hello"})", CaptureResponseTag::Hello, ""},
        {R"({"result":"hello","helperVersion":"2.0"})", std::nullopt, "missing field `protocolVersion`"},
        {R"({"result":"ok","anything":[1,{"a":null}],"more":true})", CaptureResponseTag::Ok, ""},
        {R"({"anything":1,"result":"ok"})", CaptureResponseTag::Ok, ""},
        {R"({"result":"Ok"})", std::nullopt,
         "unknown variant `Ok`, expected one of `hello`, `status`, `sealed`, `ok`, `error`"},
        {R"({"result":"OK"})", std::nullopt,
         "unknown variant `OK`, expected one of `hello`, `status`, `sealed`, `ok`, `error`"},
        {R"({"result":1})", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
        {R"({"code":"x","message":"y"})", std::nullopt, "missing field `result`"},
        {R"({"result":"ok","result":"ok"})", std::nullopt, "duplicate field `result` at line 1 column 16"},
        {"null", std::nullopt, "invalid type: null, expected internally tagged enum CaptureResponseV1"},
        {R"("ok")", std::nullopt, "invalid type: string \"ok\", expected internally tagged enum CaptureResponseV1"},
        {R"({"result":"error","code":"busy","message":"Capture is busy"})", CaptureResponseTag::Error, ""},
        {R"({"message":"Capture is busy","result":"error"})", std::nullopt, "missing field `code`"},
        {"{\"result\":\"status\"," + S + "}", CaptureResponseTag::Status, ""},
        {"{" + S + ",\"result\":\"status\",\"targetPresentable\":null,\"faultCode\":\"low_disk_space\"}",
         CaptureResponseTag::Status, ""},
        {R"({"result":"status","state":"idle","hardwareAccelerated":true,"bufferedMs":0,"framesCaptured":0,"framesDropped":0,"diskBytesUsed":0})",
         std::nullopt,
         "unknown variant `idle`, expected one of `disabled`, `armed`, `buffering`, `active`, `finalizing`, `faulted` at "
         "state"},
        {R"({"result":"status","state":"active","hardwareAccelerated":true,"bufferedMs":0,"framesCaptured":0,"framesDropped":-1,"diskBytesUsed":0})",
         std::nullopt, "invalid value: integer `-1`, expected u64 at framesDropped"},
        {R"({"result":"status","state":"active","hardwareAccelerated":true,"bufferedMs":0,"framesCaptured":0,"diskBytesUsed":0})",
         std::nullopt, "missing field `framesDropped`"},
        {"{\"result\":\"sealed\"," + M + "}", CaptureResponseTag::Sealed, ""},
        {"{" + M + ",\"result\":\"sealed\"}", CaptureResponseTag::Sealed, ""},
        {"{" + M.substr(0, M.find("\"segments\"")) + "\"result\":\"sealed\"," +
             M.substr(M.find("\"byteLength\"")) + "}",
         std::nullopt, "missing field `segments`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto response = read(c.text);
        if (c.tag) {
            ASSERT_TRUE(response.has_value()) << response.error().message();
            // Only the chosen variant is checked here; the values read for status and sealed
            // replies are checked in the next test.
            EXPECT_EQ(response->tag(), *c.tag);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().message(), c.error);
        }
    }
}

TEST(CaptureResponse, OptionalStatusMembersKeepNullApartFromFalse) {
    auto bare = read("{\"result\":\"status\"," + std::string(kStatus) + "}");
    ASSERT_TRUE(bare.has_value());
    const auto& status = std::get<StatusResponse>(bare->value);
    EXPECT_EQ(status.state, HelperCaptureState::Buffering);
    EXPECT_EQ(status.buffered_ms, -1);
    EXPECT_EQ(status.disk_bytes_used, UINT64_MAX);
    // In this condition an optional counts as true when it holds a value, so even a
    // targetPresentable that was read as false would fail here.
    EXPECT_FALSE(status.capture_target_process || status.encoder_name || status.recoverable_error ||
                 status.fault_code || status.target_presentable);

    auto with_false = read("{\"result\":\"status\"," + std::string(kStatus) + ",\"targetPresentable\":false}");
    ASSERT_TRUE(with_false.has_value());
    // An empty optional does not equal false, so this passes only if the member was read and holds
    // false.
    EXPECT_EQ(std::get<StatusResponse>(with_false->value).target_presentable, false);

    auto sealed = read("{\"result\":\"sealed\"," + std::string(kManifest) + "}");
    ASSERT_TRUE(sealed.has_value());
    // Refers into the manifest owned by sealed, which therefore has to outlive these checks.
    const auto& manifest = *std::get<std::unique_ptr<LocalCaptureManifestV1>>(sealed->value);
    // The text has no clipScope, so Pull is the reader's default.
    EXPECT_EQ(manifest.clip_scope, ClipScope::Pull);
    EXPECT_EQ(manifest.clock_anchor.correlation_source, CorrelationSource::CombatLogFirstDamage);
    EXPECT_EQ(read_capture_response_tag("sealed"), CaptureResponseTag::Sealed);
    EXPECT_EQ(read_capture_response_tag("Sealed"), std::nullopt);
}

TEST(CaptureManifestText, WrittenWithDefaultsAndWithoutAnAbsentNote) {
    // The extra key is accepted on reading but has no place in the record, so it must be gone when
    // the manifest is written again.
    auto parsed = parse_json_strict("{" + std::string(kManifest) + ",\"unknown\":{\"x\":[1]}}");
    ASSERT_TRUE(parsed.has_value());
    auto manifest = read_capture_manifest(*parsed);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    const Json written = write_capture_manifest(*manifest);
    EXPECT_EQ(written["clipScope"], "pull");
    EXPECT_EQ(written["clipCoverage"], "complete");
    EXPECT_EQ(written["sessionId"], nullptr);
    EXPECT_EQ(written["fightId"], nullptr);
    EXPECT_EQ(written["recoverableError"], nullptr);
    EXPECT_EQ(written["clockAnchor"]["manualNudgeMs"], 0);
    EXPECT_FALSE(written.contains("coverageNote"));
    EXPECT_FALSE(written.contains("unknown"));
    // The 21 members of kManifest plus the five filled in: clipScope, clipCoverage, sessionId,
    // fightId and recoverableError. The count also confirms that the null ones are written as
    // members and not left out.
    EXPECT_EQ(written.size(), 26u);
    manifest->coverage_note = "";
    // An empty note is still a note: it is written, and as the last member, whereas an unset one
    // is omitted.
    EXPECT_EQ(write_capture_manifest(*manifest).back(), "");

    // Both missing: the first in member order is named.
    Json missing = *parsed;
    // Starts from the text that was accepted above, so these two removals are the only reason for
    // the refusal.
    missing.erase("recordingId");
    missing.erase("deviceId");
    EXPECT_EQ(read_capture_manifest(missing).error().message(), "missing field `recordingId`");
}

}  // namespace
}  // namespace brindlex::capture
