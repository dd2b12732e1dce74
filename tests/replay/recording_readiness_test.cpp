/*
 * Checks the JSON answers about recording state, first by calling recording_readiness_json with
 * hand-built inputs, then by running the registered recording_readiness and capture_status
 * handlers. The handler tests work on state shared through the capture namespace: the count behind
 * seals_in_flight() and the current capture issue. They set that state before asking and put it
 * back afterwards, since later tests in the same process would otherwise see it. Most answers are
 * compared as compact text, so member order and written nulls matter as much as values.
 */
#include "replay/recording_readiness.hpp"

#include <gtest/gtest.h>

#include "capture/capture_client.hpp"
#include "capture/capture_thread.hpp"

namespace brindlex::replay {
namespace {

// Absent status and issue are written as null instead of being left out.
constexpr std::string_view kNoRecording =
    R"({"enabled":false,"captureRequested":false,"finalizing":false,"status":null,"issue":null})";

TEST(RecordingReadiness, TheAnswerReportsStatusAndIssueInOrder) {
    capture::CaptureStatus status;
    status.state = capture::HelperCaptureState::Finalizing;
    status.capture_target_process = "Wow.exe";
    status.hardware_accelerated = true;
    status.buffered_ms = -2;
    // The largest unsigned 64-bit value has to come out digit for digit; a detour through a double
    // would round it up to 18446744073709551616.
    status.frames_captured = 18'446'744'073'709'551'615ULL;
    status.frames_dropped = 1;
    status.disk_bytes_used = 2;
    status.fault_code = "low_disk_space";
    status.target_presentable = false;
    // The encoder name and recoverable error are not set above and come out as null. The fault
    // code is passed through as stored, low_disk_space, while the issue code in the table below is
    // spelled lowDiskSpace.
    const std::string status_json =
        R"({"state":"finalizing","captureTargetProcess":"Wow.exe","encoderName":null,"hardwareAccelerated":true,)"
        R"("bufferedMs":-2,"framesCaptured":18446744073709551615,"framesDropped":1,"diskBytesUsed":2,)"
        R"("recoverableError":null,"faultCode":"low_disk_space","targetPresentable":false})";

    struct ReadinessCase {
        const char* name;
        capture::RecordingWish wish;
        bool finalizing;
        std::optional<capture::CaptureStatus> status;
        capture::CaptureHealth health;
        std::string json;
    };
    // Wishes are given by position. {true, false, true} answers enabled without captureRequested,
    // and {false, true, true} answers neither, so a session alone does not request capture while
    // recording is off.
    const ReadinessCase cases[] = {
        {"nothing", {}, false, std::nullopt, {}, std::string(kNoRecording)},
        {"recording on, no game", {true, false, true}, false, std::nullopt, {},
         R"({"enabled":true,"captureRequested":false,"finalizing":false,"status":null,"issue":null})"},
        {"recording on in a session", {true, true, true}, false, std::nullopt, {},
         R"({"enabled":true,"captureRequested":true,"finalizing":false,"status":null,"issue":null})"},
        {"recording off in a session", {false, true, true}, false, std::nullopt, {}, std::string(kNoRecording)},
        {"a seal finalising with its status and an issue", {}, true, status,
         capture::CaptureHealth{capture::CaptureHealthIssue{true, capture::CaptureIssue::LowDiskSpace}},
         R"({"enabled":false,"captureRequested":false,"finalizing":true,"status":)" + status_json +
             R"(,"issue":{"code":"lowDiskSpace","retryable":true}})"},
        {"an issue that may not be retried", {}, false, std::nullopt,
         capture::CaptureHealth{capture::CaptureHealthIssue{false, capture::CaptureIssue::HelperUnavailable}},
         R"({"enabled":false,"captureRequested":false,"finalizing":false,"status":null,)"
         R"("issue":{"code":"helperUnavailable","retryable":false}})"},
        {"no frames", {}, false, std::nullopt,
         capture::CaptureHealth{capture::CaptureHealthIssue{true, capture::CaptureIssue::NoFramesCaptured}},
         R"({"enabled":false,"captureRequested":false,"finalizing":false,"status":null,)"
         R"("issue":{"code":"noFramesCaptured","retryable":true}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json_compact(recording_readiness_json(c.wish, c.finalizing, c.status, c.health)), c.json);
    }
}

// Without a seal in flight nothing asks the capture thread: the commands
// answer at once, whatever the health says.
TEST(RecordingReadiness, WithoutASealInFlightNothingIsAsked) {
    // Both are reset first because an earlier test in the process may have changed them.
    capture::seals_in_flight() = 0;
    capture::clear_capture_issue();
    app::CommandTable table;
    register_capture_readiness_commands(table);
    app::CommandContext ctx(nullptr, nullptr, "recording_readiness", "overlay", Json::object());
    auto readiness = table.find("recording_readiness")->handler(ctx);
    ASSERT_TRUE(readiness);
    EXPECT_EQ(to_json_compact(*readiness), kNoRecording);
    // Having no status is a successful answer holding JSON null, not an error.
    auto status = table.find("capture_status")->handler(ctx);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_null());

    // The issue is set after the commands were registered, so the handler has to read it at each
    // call.
    capture::set_capture_issue(capture::CaptureIssue::LowDiskSpace);
    readiness = table.find("recording_readiness")->handler(ctx);
    ASSERT_TRUE(readiness);
    EXPECT_EQ((*readiness)["issue"], Json::parse(R"({"code":"lowDiskSpace","retryable":true})"));
    capture::clear_capture_issue();
}

// A seal in flight: the thread is asked; with no helper it has no status.
TEST(RecordingReadiness, WhileASealIsInFlightItIsFinalizingWithoutAStatus) {
    capture::replace_capture_thread_for_tests();
    capture::seals_in_flight() = 1;
    app::CommandTable table;
    register_capture_readiness_commands(table);
    app::CommandContext ctx(nullptr, nullptr, "recording_readiness", "settings", Json::object());
    auto readiness = table.find("recording_readiness")->handler(ctx);
    // Reset before the first assertion: a failing ASSERT_TRUE returns from the test at once and
    // would leave the count at 1 for the tests that follow.
    capture::seals_in_flight() = 0;
    capture::replace_capture_thread_for_tests();
    ASSERT_TRUE(readiness);
    EXPECT_EQ(to_json_compact(*readiness),
              R"({"enabled":false,"captureRequested":false,"finalizing":true,"status":null,"issue":null})");
}

}  // namespace
}  // namespace brindlex::replay
