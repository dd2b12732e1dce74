// Starting, arming and claiming on the capture thread: each test makes its
// own thread on a manual clock (the status rhythm, the retry and restart
// windows, the half second a stopped helper gets) whose starter makes a
// forked fake helper with the next script. Request deadlines run on a clock
// that never moves, so every helper answers in time.
#include "capture/capture_arming.hpp"

#include <deque>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capture/capture_thread.hpp"
#include "capture/capture_transport.hpp"
#include "capture/fake_capture_helper.hpp"
#include "capture/fake_capture_library.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace brindlex::capture {
namespace {

using std::chrono::seconds;
using test::FakeCaptureHelper;
using test::FakeHelperStep;

constexpr std::string_view kArmingLog = "brindlex_lib::capture_client";

// The payload goes in as raw JSON and doubled braces come out as single ones. With id 1 and the
// plain ok payload this gives {"protocolVersion":2,"id":1,"payload":{"result":"ok"}} and a
// newline, which ends the message.
std::string arming_reply(std::uint64_t id, std::string_view payload) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{}}})", id, payload) + "\n";
}

// Requests are compared as whole text, so the order of the keys matters as well as their values.
// The id counts up by one for each request to the same helper, starting at 1 with the arm.
std::string arming_request(std::uint64_t id, std::string_view payload) {
    return fmt::format(R"({{"protocolVersion":2,"id":{},"payload":{}}})", id, payload) + "\n";
}

constexpr std::string_view kArmingOk = R"({"result":"ok"})";
// What an arm asks for at quality 1, the value TearDown puts back; quality 2 asks for "high"
// instead.
constexpr std::string_view kArmingBalanced =
    R"({"command":"arm","preRollMs":10000,"targetFps":30,"quality":"balanced"})";

// Each test queues scripts, then changes the recording wish. The capture thread reacts by starting
// helpers, which take the scripts in order, and the test reads the requests each helper received.
// The claims, the health issue and the wish live outside the fixture, so they are reset both
// before and after a test.
class CaptureArmingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before a helper can exist, so that no request is ever timed by the real clock.
        use_capture_transport_clock_for_tests(&request_clock_);
        reset_capture_records();
    }
    void TearDown() override {
        // The thread goes first: its starter and its clock point into this fixture, and while it
        // ran it could start another helper or touch the records being reset.
        thread_.reset();
        (void)force_stop_capture_helper();
        install_capture_helper_for_tests(nullptr);
        use_capture_transport_clock_for_tests(nullptr);
        reset_capture_records();
        lock_capture_preferences()->quality = 1;
    }

    // A claim or wish left by one test would otherwise make the next test's thread arm or begin a
    // pull by itself.
    static void reset_capture_records() {
        seals_in_flight() = 0;
        clear_capture_issue();
        lock_capture_arm_state()->claim.reset();
        lock_deferred_capture_claim()->claim.reset();
        (void)set_recording_wish({});
    }

    // Made at first use, so a test can set preferences, scripts and a deferred claim before the
    // thread takes its first turn.
    CaptureThread& thread() {
        if (!thread_) {
            CaptureThreadEnv env;
            env.clock = &clock_;
            env.start_helper = [this]() -> Status {
                // The starter and the test's own calls meet in these members from different
                // threads, hence the lock.
                std::lock_guard<std::mutex> l(mutex_);
                // Counted before the queue is looked at, so a start that fails counts too.
                ++starts_;
                if (scripts_.empty()) return fail("no helper to start");
                helpers_.push_back(std::make_unique<FakeCaptureHelper>(std::move(scripts_.front()), 1));
                scripts_.pop_front();
                return ok();
            };
            thread_.emplace(std::move(env));
        }
        return *thread_;
    }

    // The next helper the starter makes answers with `script`.
    void next_helper(std::vector<FakeHelperStep> script) {
        std::lock_guard<std::mutex> l(mutex_);
        scripts_.push_back(std::move(script));
    }
    int starts() {
        std::lock_guard<std::mutex> l(mutex_);
        return starts_;
    }
    // Waits for the starter to make the helper with this index. The reference stays good when more
    // helpers are added, because the vector holds pointers. If none appears, at() throws instead
    // of reading past the end.
    FakeCaptureHelper& helper(std::size_t index) {
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard<std::mutex> l(mutex_);
            return helpers_.size() > index;
        }));
        std::lock_guard<std::mutex> l(mutex_);
        return *helpers_.at(index);
    }

    // The wish is stored before the wake is sent, so the turn that the wake causes already sees
    // it.
    void wish(bool enabled, bool game_running, bool session_active) {
        (void)set_recording_wish({enabled, game_running, session_active});
        wake();
    }
    void wake() { ASSERT_TRUE(thread().send(WakeCommand{})); }
    // Every command sent before has been handled once this returns (while
    // the helper is not armed and no seal is in flight: no request is made).
    void drain() {
        // Works because commands are handled in the order they were sent: an answer to this one
        // means the earlier ones are done. The outer optional says whether an answer came, the
        // inner whether there was a status. The wait uses the system clock, as nobody advances the
        // manual one meanwhile.
        auto [reply, answer] = ReplyChannel<std::optional<StatusResponse>>::make();
        ASSERT_TRUE(thread().send(StatusCommand{std::move(reply)}));
        std::optional<std::optional<StatusResponse>> got;
        ASSERT_EQ(answer.wait(system_clock(), seconds{20}, got), ReplyChannel<std::optional<StatusResponse>>::Outcome::Answered);
    }

    // Arms a fresh helper whose later requests follow `rest`.
    FakeCaptureHelper& armed_helper(std::vector<FakeHelperStep> rest = {}) {
        // The arm takes id 1, so the replies in rest have to be numbered from 2.
        std::vector<FakeHelperStep> script{test::reply(arming_reply(1, kArmingOk))};
        for (auto& step : rest) script.push_back(std::move(step));
        // Read before the wish, while the new helper does not exist yet: the present count is the
        // index it will get.
        const std::size_t index = helpers_count();
        next_helper(std::move(script));
        wish(true, true, true);
        FakeCaptureHelper& made = helper(index);
        EXPECT_EQ(made.next_line(), arming_request(1, kArmingBalanced));
        // Having read the request does not mean the thread has handled the reply, so the armed
        // state is polled for.
        EXPECT_TRUE(test::eventually([] { return capture_helper_is_armed(); }));
        return made;
    }
    std::size_t helpers_count() {
        std::lock_guard<std::mutex> l(mutex_);
        return helpers_.size();
    }

    test::LogCapture log_;
    test::InstalledCaptureLibrary library_;
    ManualClock clock_;
    ManualClock request_clock_;  // never moves
    std::mutex mutex_;
    std::deque<std::vector<FakeHelperStep>> scripts_;
    std::vector<std::unique_ptr<FakeCaptureHelper>> helpers_;
    int starts_ = 0;
    // Declared last and so destroyed first, while the clock, the mutex and the scripts it uses
    // still exist.
    std::optional<CaptureThread> thread_;
};

// Builds the conditions up one at a time: no helper file, a file that cannot be run, a runnable
// one without a display, then everything.
TEST(RecordingSupport, NeedsTheHelperBesideTheProgramAndAnX11Display) {
    TempDir dir("brx-arming");
    const auto helper = dir.path() / kCaptureHelperProgram;
    const auto detect = [&](bool display) { return detect_recording_support(dir.path(), display); };

    EXPECT_FALSE(detect(true).supported);
    EXPECT_NE(detect(true).reason.find("brindlex-capture helper"), std::string::npos);

    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is changed.
    std::ofstream(helper) << "#!/bin/sh\n";
    ::chmod(helper.c_str(), 0644);
    EXPECT_FALSE(detect(true).supported) << "a helper that cannot be run";

    ::chmod(helper.c_str(), 0755);
    // The helper's path is filled in even though recording is not supported, so the reason given
    // is the display and not the helper.
    const RecordingSupport headless = detect(false);
    EXPECT_FALSE(headless.supported);
    EXPECT_EQ(headless.helper, helper);
    EXPECT_NE(headless.reason.find("X11 display"), std::string::npos);

    const RecordingSupport supported = detect(true);
    EXPECT_TRUE(supported.supported);
    EXPECT_EQ(supported.helper, helper);
    EXPECT_EQ(supported.reason, "");

    EXPECT_FALSE(detect_recording_support(dir.path() / "elsewhere", true).supported);
}

TEST(RecordingSupport, ArmRefusalsNameTheirIssue) {
    // Several codes may share an issue: a missing X11 display is told to the user as an
    // unavailable pipeline.
    const std::pair<std::string_view, CaptureIssue> cases[] = {
        {"low_disk_space", CaptureIssue::LowDiskSpace},
        {"encoder_unavailable", CaptureIssue::EncoderUnavailable},
        {"no_hardware_encoder", CaptureIssue::NoHardwareEncoder},
        {"wayland_window", CaptureIssue::WaylandGameWindow},
        {"no_x11_display", CaptureIssue::PipelineUnavailable},
        {"pipeline_unavailable", CaptureIssue::PipelineUnavailable},
    };
    for (const auto& [code, issue] : cases) EXPECT_EQ(arm_refusal_issue(code), issue) << code;
    EXPECT_EQ(to_text(CaptureIssue::WaylandGameWindow), "waylandGameWindow");
}

// The helper starts once the game runs with recording on, is armed for a
// supported session only, disarmed after it, and stopped with the game.
TEST_F(CaptureArmingTest, TheHelperFollowsTheGameAndTheSession) {
    lock_capture_preferences()->quality = 2;
    // Replies for the whole life of one helper, in order: arm, status, disarm, shutdown. No second
    // script is queued, so a needless restart would fail.
    next_helper({test::reply(arming_reply(1, kArmingOk)),
                 test::reply(arming_reply(2, R"({"result":"status","state":"buffering","hardwareAccelerated":false,)"
                                           R"("bufferedMs":4000,"framesCaptured":120,"framesDropped":0,)"
                                           R"("diskBytesUsed":9,"targetPresentable":true})")),
                 test::reply(arming_reply(3, kArmingOk)), test::reply(arming_reply(4, kArmingOk))});

    // The first wish lacks a running game and the second has recording off, so neither starts a
    // helper. The third has both but no session: one start and no arm.
    wish(true, false, true);
    wish(false, true, true);
    wish(true, true, false);
    ASSERT_TRUE(test::eventually([&] { return starts() == 1; }));
    FakeCaptureHelper& started = helper(0);
    EXPECT_TRUE(capture_helper_held());
    EXPECT_FALSE(capture_helper_is_armed()) << "no session, no arm";

    wish(true, true, true);
    EXPECT_EQ(started.next_line(),
              arming_request(1, R"({"command":"arm","preRollMs":10000,"targetFps":30,"quality":"high"})"));
    ASSERT_TRUE(test::eventually(
        [&] { return log_.has("INFO", kArmingLog, "capture armed: 10000 ms pre-roll at 30 fps, high quality"); }));

    // An armed helper is asked for its status without a seal in flight.
    const auto status = thread().read_status();
    EXPECT_EQ(started.next_line(), arming_request(2, R"({"command":"status"})"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->buffered_ms, 4000);

    wish(true, true, false);
    EXPECT_EQ(started.next_line(), arming_request(3, R"({"command":"disarm"})"));
    ASSERT_TRUE(test::eventually([] { return !capture_helper_is_armed(); }));

    wish(true, false, false);
    EXPECT_EQ(started.next_line(), arming_request(4, R"({"command":"shutdown"})"));
    // After the shutdown request the thread sleeps on the manual clock to give the helper its half
    // second. The clock must not move before that sleep has begun, or the time would not count
    // towards it.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::milliseconds{500});
    ASSERT_TRUE(test::eventually([&] { return !capture_helper_held() && started.reaped(); }));
    EXPECT_EQ(capture_helper_pid(), 0);
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(read_capture_health(), CaptureHealth{});
}

// A claim begins its pull with the fight's start and the session's live id;
// a refusal or another answer ends it as an incomplete replay.
TEST_F(CaptureArmingTest, AClaimBeginsItsPullOrEndsAsAnIncompleteReplay) {
    // The reply is the bare payload; whole_key chooses the label, the correlation source and the
    // clip scope that the request must carry.
    struct ClaimCase {
        const char* name;
        bool whole_key;
        std::string reply;
        std::string receipt;  // empty: begun, the claim stays pending
    };
    const ClaimCase cases[] = {
        {"a boss pull", false, std::string(kArmingOk), ""},
        {"a whole key", true, std::string(kArmingOk), ""},
        {"refused", false, R"({"result":"error","code":"no_game_window","message":"The game window is gone."})",
         "The game window is gone."},
        {"another answer", false, R"({"result":"hello","protocolVersion":2,"helperVersion":"1"})",
         R"(unexpected capture response: Hello(HelloResponse { protocol_version: 2, helper_version: "1" }))"},
    };
    CaptureSessionBinding binding;
    // This id is what the request sends as its session. A binding without one sends null, as in
    // the test of the key joined midway.
    binding.state->lock()->remote_session_id = "live-7";
    std::uint64_t next_id = 2;
    FakeCaptureHelper* started = nullptr;
    std::vector<FakeHelperStep> script;
    // All replies have to be numbered before the helper is made, since its script is fixed from
    // then on. The arm has used id 1, so the four cases get 2 to 5; the counter is then set back
    // to 2 to number the requests alike.
    for (const auto& c : cases) script.push_back(test::reply(arming_reply(next_id++, c.reply)));
    started = &armed_helper(std::move(script));
    next_id = 2;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("rec-{}", next_id);
        CaptureClaim claim;
        claim.recording_id = id;
        claim.encounter_label = c.whole_key ? "Ara-Kara +12" : "Queen Ansurek";
        claim.pull_identity.pull_index = 3;
        claim.start_ms = 1'750'000'000'123;
        claim.armed = c.whole_key;
        // The claim is put in the arm state before the command goes out, so that the thread finds
        // it pending when the answer comes and can keep it or end it.
        lock_capture_arm_state()->claim = claim;
        ASSERT_TRUE(thread().send(ClaimCommand{std::make_unique<CaptureClaim>(claim), false, binding}));

        const std::string begin = fmt::format(
            R"({{"command":"begin_pull","recordingId":"{}","sessionId":"live-7","encounterIdx":3,)"
            R"("encounterLabel":"{}","fightStartUtcMs":1750000000123,"correlationSource":"{}",)"
            R"("uncertaintyMs":50,"clipScope":"{}"}})",
            id, claim.encounter_label, c.whole_key ? "combat_log_challenge_mode_start" : "combat_log_encounter_start",
            c.whole_key ? "run" : "pull");
        EXPECT_EQ(started->next_line(), arming_request(next_id++, begin));
        if (c.receipt.empty()) {
            const std::string began = fmt::format("capture began {} {}: {}", c.whole_key ? "key" : "pull", id,
                                                  claim.encounter_label);
            // A begun pull leaves the claim as it was, so the log line is the sign that the reply
            // has been handled.
            ASSERT_TRUE(test::eventually([&] { return log_.has("INFO", kArmingLog, began); }));
            EXPECT_TRUE(capture_arm_has_claim());
        } else {
            // The receipt's text joins the label and the reason, for example "Queen Ansurek | The
            // game window is gone."
            const test::FakeCaptureLibrary::Call receipt{"receipt", id, claim.encounter_label + " | " + c.receipt};
            ASSERT_TRUE(test::eventually([&] {
                const auto calls = library_->calls();
                return std::find(calls.begin(), calls.end(), receipt) != calls.end();
            }));
            EXPECT_FALSE(capture_arm_has_claim());
        }
        // A begun claim would otherwise still be pending when the next case starts.
        lock_capture_arm_state()->claim.reset();
    }
}

// A key joined midway is claimed once the helper is armed: one clip of the
// rest of the key, from the key's start on the log's clock.
TEST_F(CaptureArmingTest, AKeyJoinedMidwayIsClaimedOnceArmed) {
    CaptureSessionBinding binding;
    // Set before the wish, so it is already waiting when the arm succeeds. The level 12 becomes
    // the "+12" of the label.
    lock_deferred_capture_claim()->claim = DeferredClaim{"Ara-Kara", binding, 1'750'000'000'000, 12};
    next_helper({test::reply(arming_reply(1, kArmingOk)), test::reply(arming_reply(2, kArmingOk))});
    wish(true, true, true);
    FakeCaptureHelper& started = helper(0);
    EXPECT_EQ(started.next_line(), arming_request(1, kArmingBalanced));
    // Kept for later: the recording id is made up by the code under test, so the expected text can
    // only be built once the claim has been read.
    const std::string begin = started.next_line();

    std::optional<CaptureClaim> claim;
    ASSERT_TRUE(test::eventually([&] {
        claim = lock_capture_arm_state()->claim;
        return claim.has_value();
    }));
    EXPECT_TRUE(claim->armed);
    EXPECT_EQ(claim->encounter_label, "Ara-Kara +12");
    EXPECT_EQ(claim->start_ms, 1'750'000'000'000);
    EXPECT_EQ(claim->pull_identity.client_session_id, *binding.client_session_id);
    // The deferred claim carried a copy of the binding, but the recording id shows up here because
    // copies share their state.
    EXPECT_EQ(binding.state->lock()->recording_ids, std::vector<std::string>{claim->recording_id});
    EXPECT_FALSE(lock_deferred_capture_claim()->claim.has_value());
    EXPECT_EQ(begin, arming_request(2, fmt::format(R"({{"command":"begin_pull","recordingId":"{}","sessionId":null,)"
                                                 R"("encounterIdx":0,"encounterLabel":"Ara-Kara +12",)"
                                                 R"("fightStartUtcMs":1750000000000,)"
                                                 R"("correlationSource":"combat_log_challenge_mode_start",)"
                                                 R"("uncertaintyMs":50,"clipScope":"run"}})",
                                                 claim->recording_id)));
}

// A refused arm names its issue and is tried again 30 s later.
TEST_F(CaptureArmingTest, ARefusedArmIsTriedAgainLater) {
    next_helper({test::reply(arming_reply(
                     1, R"({"result":"error","code":"wayland_window","message":"The game draws on Wayland."})")),
                 test::reply(arming_reply(2, kArmingOk))});
    wish(true, true, true);
    FakeCaptureHelper& started = helper(0);
    EXPECT_EQ(started.next_line(), arming_request(1, kArmingBalanced));
    ASSERT_TRUE(test::eventually([] {
        return read_capture_health().issue == CaptureHealthIssue{true, CaptureIssue::WaylandGameWindow};
    }));
    EXPECT_TRUE(log_.has("WARN", kArmingLog,
                         "capture helper refused to arm: The game draws on Wayland. (wayland_window)"));

    // One second short of the 30. The drain proves that the woken turn is over, so the single
    // warning means no second arm was tried.
    clock_.advance(seconds{29});
    wake();
    drain();
    EXPECT_FALSE(capture_helper_is_armed());
    EXPECT_EQ(log_.count("WARN", kArmingLog,
                         "capture helper refused to arm: The game draws on Wayland. (wayland_window)"),
              1U);
    clock_.advance(seconds{1});
    wake();
    // Now 29 + 1 seconds have passed. Id 2 confirms that nothing was asked in between, and the
    // unchanged start count below that the same helper was armed again.
    EXPECT_EQ(started.next_line(), arming_request(2, kArmingBalanced));
    ASSERT_TRUE(test::eventually([] { return capture_helper_is_armed(); }));
    EXPECT_EQ(read_capture_health(), CaptureHealth{});
    EXPECT_EQ(starts(), 1);
}

// A helper that goes away is replaced at the next arm, at most three times
// in ten minutes; then the health says the helper is unavailable.
TEST_F(CaptureArmingTest, ALostHelperIsRestartedAtMostThreeTimesInTenMinutes) {
    // The step closes the helper instead of answering, so the request that follows the arm is the
    // one that finds it gone.
    const auto dies_at_its_first_status = [] { return std::vector<FakeHelperStep>{test::close_after()}; };
    armed_helper(dies_at_its_first_status());
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        // Queued before the clock moves, so the starter has a helper to give. The replacement is
        // armed and then dies in the same way, which feeds the next round.
        next_helper({test::reply(arming_reply(1, kArmingOk)), test::close_after()});
        // The status request finds the helper gone; a new one is started
        // and armed (at the next turn, or in this one when the arm above
        // already saw the clock moved).
        clock_.advance(kArmedStatusEvery);
        wake();
        wake();
        EXPECT_EQ(helper(static_cast<std::size_t>(restart)).next_line(), arming_request(1, kArmingBalanced));
        // The first helper is not a restart, so restart 1 means two starts and restart 3 means
        // four.
        ASSERT_TRUE(test::eventually([&] { return starts() == restart + 1 && capture_helper_is_armed(); }));
        EXPECT_EQ(read_capture_health(), CaptureHealth{});
    }

    // A working helper is ready, so the start that does not happen below is held back by the limit
    // and not by an empty queue.
    next_helper({test::reply(arming_reply(1, kArmingOk))});
    clock_.advance(kArmedStatusEvery);
    wake();
    wake();
    ASSERT_TRUE(test::eventually([] {
        return read_capture_health().issue == CaptureHealthIssue{true, CaptureIssue::HelperUnavailable};
    }));
    // One first start and three restarts; the fourth loss brought no new one.
    EXPECT_EQ(starts(), 4);
    EXPECT_EQ(log_.count("WARN", kArmingLog,
                         "the capture helper failed 3 times in 10 minutes; no new one starts until 10 minutes "
                         "after the first of them"),
              1U);

    // Once the window has passed, the failures no longer count and the script left in the queue
    // makes the fifth helper, index 4.
    clock_.advance(kHelperRestartWindow);
    wake();
    EXPECT_EQ(helper(4).next_line(), arming_request(1, kArmingBalanced));
    ASSERT_TRUE(test::eventually([&] { return starts() == 5 && capture_helper_is_armed(); }));
    EXPECT_EQ(read_capture_health(), CaptureHealth{});
}

// A helper that cannot start leaves recording off with the reason in the
// health, and is tried again 30 s later.
TEST_F(CaptureArmingTest, AHelperThatCannotStartIsTriedAgainLater) {
    // Nothing is queued, so the starter fails with its own message, which the warning repeats.
    wish(true, true, true);
    ASSERT_TRUE(test::eventually([] {
        return read_capture_health().issue == CaptureHealthIssue{true, CaptureIssue::HelperUnavailable};
    }));
    EXPECT_TRUE(log_.has("WARN", kArmingLog, "could not start the capture helper: no helper to start"));
    // In the queue before the retry time is reached, so that the second attempt succeeds.
    next_helper({test::reply(arming_reply(1, kArmingOk))});
    wake();
    clock_.advance(kArmRetryAfter);
    wake();
    EXPECT_EQ(helper(0).next_line(), arming_request(1, kArmingBalanced));
    ASSERT_TRUE(test::eventually([] { return capture_helper_is_armed(); }));
    // The failed attempt and the one that worked. Only the second made a helper, which is why it
    // has index 0.
    EXPECT_EQ(starts(), 2);
}

}  // namespace
}  // namespace brindlex::capture
