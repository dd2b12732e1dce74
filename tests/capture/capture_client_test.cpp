/*
 * Exercises the two claim slots and the session binding that capture code shares. One slot holds a
 * claim until the plain or the armed take moves it out, and a flag records whether one is waiting;
 * the other holds a deferred claim together with a copy of its binding. The slots are reached
 * through free functions and outlive a test, so each slot test ends with what it filled emptied
 * again. The binding tests show copies sharing one state, through which a waiting thread is
 * released.
 */
#include "capture/capture_client.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace brindlex;
using namespace brindlex::capture;

namespace {

CaptureClaim claim(bool armed) {
    return CaptureClaim{"rec-1", "Queen Ansurek", PullIdentity{"session-1", 2922, 16, 3}, 1750000000000, armed};
}

}  // namespace

TEST(CaptureArmState, TakesOnEmptySlotsGiveNothingAndLeaveThemEmpty) {
    EXPECT_FALSE(take_capture_claim());
    EXPECT_FALSE(take_armed_capture_claim());
    drop_deferred_capture_claim();
    EXPECT_FALSE(lock_capture_arm_state()->claim);
    EXPECT_FALSE(lock_deferred_capture_claim()->claim);
    EXPECT_FALSE(capture_arm_has_claim());
    EXPECT_FALSE(capture_arm_claim_flag());
}

TEST(CaptureArmState, TheArmedTakeLeavesAPerPullClaimForThePlainTake) {
    // The taken form carries no armed flag, so the same value is expected from both takes below.
    const TakenCaptureClaim expected{"rec-1", PullIdentity{"session-1", 2922, 16, 3}, 1750000000000};

    lock_capture_arm_state()->claim = claim(/*armed=*/false);
    EXPECT_FALSE(capture_arm_claim_flag());
    EXPECT_FALSE(take_armed_capture_claim());
    EXPECT_TRUE(capture_arm_has_claim()) << "a claim that is not armed stays";
    EXPECT_EQ(take_capture_claim(), expected);
    EXPECT_FALSE(capture_arm_has_claim());

    lock_capture_arm_state()->claim = claim(/*armed=*/true);
    EXPECT_TRUE(capture_arm_claim_flag());
    EXPECT_EQ(take_armed_capture_claim(), expected);
    EXPECT_FALSE(take_capture_claim());
}

TEST(CaptureArmState, RefreshSetsArmWantedToWhetherAClaimIsPending) {
    // Starting from false means the true below can come only from the refresh.
    capture_arm_wanted().store(false);
    lock_capture_arm_state()->claim = claim(false);
    refresh_capture_arm_wanted();
    EXPECT_TRUE(capture_arm_wanted().load());
    (void)take_capture_claim();
    refresh_capture_arm_wanted();
    EXPECT_FALSE(capture_arm_wanted().load());
}

TEST(CaptureArmState, TheDeferredClaimIsTakenOutAndDropped) {
    CaptureSessionBinding binding;
    lock_deferred_capture_claim()->claim = DeferredClaim{"The Dawnbreaker", binding, 1750000000000, 7};
    // One count is the local binding and the other the slot's copy; the temporary claim is already
    // gone.
    EXPECT_EQ(binding.state.use_count(), 2);
    drop_deferred_capture_claim();
    EXPECT_FALSE(lock_deferred_capture_claim()->claim);
    EXPECT_EQ(binding.state.use_count(), 1) << "the slot's copy of the binding is gone";
}

TEST(CaptureSessionBinding, ANewBindingIsEmptyWithItsOwnIdAndCopiesShareIt) {
    CaptureSessionBinding a, b;
    EXPECT_EQ(a.client_session_id->size(), 36u);
    EXPECT_NE(*a.client_session_id, *b.client_session_id);
    EXPECT_FALSE(a.same_binding(b));
    const CaptureSessionBinding copy = a;
    EXPECT_TRUE(copy.same_binding(a));
    auto state = a.state->lock();
    EXPECT_FALSE(state->remote_session_id);
    EXPECT_FALSE(state->remote_session_resolution_complete);
    EXPECT_TRUE(state->recording_ids.empty());
    EXPECT_EQ(state->pending_live_uploads, 0u);
}

// A waiter that reads the epoch before it checks never misses the wake-up.
TEST(CaptureSessionBinding, MarkResolvedWakesAWaiter) {
    CaptureSessionBinding binding;
    // The lambda captures the binding by value, so the thread sees the change only because copies
    // share their state and signal.
    std::thread waiter([binding] {
        for (;;) {
            const auto epoch = binding.ready->epoch();
            if (binding.state->lock()->remote_session_resolution_complete) return;
            binding.ready->wait_past(epoch);
        }
    });
    binding.mark_resolved();
    waiter.join();

    CaptureSessionBinding bound;
    // With a remote id already set, mark_resolved must not raise the completion flag.
    bound.state->lock()->remote_session_id = "live-1";
    bound.mark_resolved();
    EXPECT_FALSE(bound.state->lock()->remote_session_resolution_complete) << "a bound binding is left as it is";
}
