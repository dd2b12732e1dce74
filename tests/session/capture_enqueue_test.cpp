// The end of a pull's recording as the session lifecycle hands it to the
// capture thread: counted while in flight, and recorded as an incomplete
// replay when the queue refuses it.
#include <gtest/gtest.h>

#include "capture/blocking_seal.hpp"
#include "capture/capture_thread.hpp"
#include "session/lifecycle_hooks.hpp"
#include "support/log_capture.hpp"
#include "support/test_home.hpp"

namespace brindlex::session {
namespace {

// Hands seals and claims to the capture thread through the session's own calls, then reads what
// became of them from the in-flight counter, the seals a blocking hook has caught, and the log.
// The hook keeps the thread inside a seal, so the counter can be read at a known moment; it is
// released before a thread held in it is stopped or replaced. Counter and thread outlive a test,
// so the fixture resets both before and after.
constexpr std::string_view kEnqueueTarget = "brindlex_lib::capture_client";

// The lines are the same whatever the id and kind, so a test can build a second seal to compare
// with. Start and end differ by 60000 ms, so swapping them would show.
watcher::CaptureSeal enqueue_seal(std::string id, watcher::ClipKind kind) {
    watcher::CaptureSeal seal;
    seal.recording_id = std::move(id);
    seal.end_ms = 1'750'000'060'000;
    seal.start_ms = 1'750'000'000'000;
    seal.lines = {"6/14/2025 21:00:00.000-4  ENCOUNTER_START,2922,\"Queen Ansurek\",16,20,2657", "line 2"};
    seal.kind = kind;
    return seal;
}

class CaptureEnqueue : public ::testing::Test {
protected:
    void SetUp() override {
        capture::seals_in_flight() = 0;
        capture::replace_capture_thread_for_tests(capture::CaptureThreadEnv{&system_clock(), seals_.hook()});
    }
    void TearDown() override {
        // A thread still held in the hook could not finish its seal, so it is let go before it is
        // replaced. The replacement then drops the hook before seals_ is destroyed.
        seals_.release();
        capture::replace_capture_thread_for_tests();
        capture::seals_in_flight() = 0;
    }

    test::TestHome home_;
    test::LogCapture log_;
    test::BlockingSeal seals_;
};

TEST_F(CaptureEnqueue, ASealIsCountedUntilTheThreadHasDoneIt) {
    const capture::CaptureSessionBinding binding;
    auto sealed = enqueue_seal("rec-run", watcher::ClipKind::Run);
    sealed.capture_session = binding;
    enqueue_capture_command(std::move(sealed));
    // Without this wait the counter and the taken seals could be read before the thread has
    // reached the seal.
    ASSERT_TRUE(seals_.wait_entered(1));
    EXPECT_EQ(capture::seals_in_flight().load(), 1U);
    const auto taken = seals_.taken();
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(taken[0].recording_id, "rec-run");
    EXPECT_EQ(taken[0].lines, enqueue_seal("", watcher::ClipKind::Run).lines);
    EXPECT_EQ(taken[0].fight_end_utc_ms, 1'750'000'060'000);
    EXPECT_EQ(taken[0].fight_start_utc_ms, 1'750'000'000'000);
    EXPECT_EQ(taken[0].clip_scope, capture::ClipScope::Run);
    ASSERT_TRUE(taken[0].capture_session.has_value());
    EXPECT_TRUE(taken[0].capture_session->same_binding(binding));

    seals_.release();
    capture::stop_capture_helper();  // handled after the seal
    EXPECT_EQ(capture::seals_in_flight().load(), 0U);
    EXPECT_FALSE(log_.has("WARN", kEnqueueTarget, "incomplete replay rec-run: the local capture command queue was full"));
}

TEST_F(CaptureEnqueue, ARefusedSealIsCountedOutAndRecordedAsIncomplete) {
    struct RefusedCase {
        const char* name;
        bool full;  // else: the thread has ended
        std::string dropped;
    };
    const RefusedCase cases[] = {
        {"full queue", true, "capture command dropped: sending on a full channel"},
        {"ended thread", false, "capture command dropped: sending on a closed channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::BlockingSeal held;
        capture::replace_capture_thread_for_tests(capture::CaptureThreadEnv{&system_clock(), held.hook()});
        // What the counter must show after the refusal: 1 for the seal still held in the full
        // case, 0 once the thread has ended.
        std::uint64_t counted = 0;
        if (c.full) {
            enqueue_capture_command(enqueue_seal("rec-busy", watcher::ClipKind::Pull));
            // The thread must have taken rec-busy off the queue first. Then the 32 wake commands
            // fill it exactly, and the next command is the one refused; with rec-busy still
            // queued, the last wake would already fail.
            ASSERT_TRUE(held.wait_entered(1));
            for (int i = 0; i < 32; ++i) ASSERT_TRUE(capture::send_capture_command(capture::WakeCommand{}));
            counted = 1;
        } else {
            capture::stop_capture_helper();
        }

        enqueue_capture_command(enqueue_seal("rec-refused", watcher::ClipKind::Pull));
        EXPECT_EQ(capture::seals_in_flight().load(), counted);
        EXPECT_TRUE(log.has("WARN", kEnqueueTarget, c.dropped));
        EXPECT_TRUE(log.has("WARN", kEnqueueTarget,
                            "incomplete replay rec-refused: the local capture command queue was full"));
        // held is local to this case, so the thread that uses its hook is replaced before it goes
        // out of scope.
        held.release();
        capture::replace_capture_thread_for_tests();
        capture::seals_in_flight() = 0;
    }
}

// A claim reaches the capture thread (which, with recording not wanted,
// ends it unarmed); a refused one is abandoned as an incomplete replay.
TEST_F(CaptureEnqueue, AClaimGoesToTheThreadOrEndsAsAnIncompleteReplay) {
    const auto claim_of = [](std::string id) {
        capture::CaptureClaim claim;
        claim.recording_id = std::move(id);
        claim.encounter_label = "Queen Ansurek";
        // The claim is also placed in the shared arm state, which is what the last check of this
        // test expects the refusal to clear.
        capture::lock_capture_arm_state()->claim = claim;
        return claim;
    };
    send_capture_claim(claim_of("rec-sent"), capture::CaptureSessionBinding{});
    capture::stop_capture_helper();  // handled after the claim
    EXPECT_TRUE(log_.has("WARN", kEnqueueTarget, "capture could not claim pull rec-sent: recording buffer was not armed"));

    // The thread was stopped above and not replaced, so this claim meets a closed channel.
    send_capture_claim(claim_of("rec-refused"), capture::CaptureSessionBinding{});
    EXPECT_TRUE(log_.has("WARN", kEnqueueTarget, "capture command dropped: sending on a closed channel"));
    EXPECT_TRUE(log_.has("WARN", kEnqueueTarget,
                         "incomplete replay rec-refused: the local capture command queue was full"));
    EXPECT_FALSE(capture::capture_arm_has_claim());
}

}  // namespace
}  // namespace brindlex::session
