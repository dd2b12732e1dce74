/*
 * Holds the capture state shared between threads in function-local statics, each made on first use
 * and reached through a lock guard or an atomic reference. Taking a claim tests and empties the
 * slot under one guard, so two takers cannot get the same claim. The takes leave the arm-wanted
 * flag alone: it follows the slot only when refresh_capture_arm_wanted runs.
 */
#include "capture/capture_client.hpp"

namespace brindlex::capture {
namespace {

Mutex<CapturePreferences>& preferences() {
    static Mutex<CapturePreferences> value;
    return value;
}

Mutex<CaptureArmState>& arm_state() {
    static Mutex<CaptureArmState> value;
    return value;
}

Mutex<DeferredCaptureClaim>& deferred_claim() {
    static Mutex<DeferredCaptureClaim> value;
    return value;
}

TakenCaptureClaim taken(CaptureClaim&& claim) {
    return TakenCaptureClaim{std::move(claim.recording_id), std::move(claim.pull_identity), claim.start_ms};
}

}  // namespace

Mutex<CapturePreferences>::Guard lock_capture_preferences() { return preferences().lock(); }

Mutex<CaptureArmState>::Guard lock_capture_arm_state() { return arm_state().lock(); }

Mutex<DeferredCaptureClaim>::Guard lock_deferred_capture_claim() { return deferred_claim().lock(); }

std::optional<TakenCaptureClaim> take_capture_claim() {
    auto state = lock_capture_arm_state();
    if (!state->claim) return std::nullopt;
    CaptureClaim claim = std::move(*state->claim);
    // Moving the value out leaves the optional engaged, so without this reset
    // capture_arm_has_claim would go on reporting a pending claim.
    state->claim.reset();
    return taken(std::move(claim));
}

std::optional<TakenCaptureClaim> take_armed_capture_claim() {
    auto state = lock_capture_arm_state();
    // The flag is read under the same guard that removes the claim, so no other claim can slip in
    // between.
    if (!state->claim || !state->claim->armed) return std::nullopt;
    CaptureClaim claim = std::move(*state->claim);
    state->claim.reset();
    return taken(std::move(claim));
}

void drop_deferred_capture_claim() {
    std::optional<DeferredClaim> dropped;
    {
        auto slot = lock_deferred_capture_claim();
        dropped = std::move(slot->claim);
        slot->claim.reset();
    }
    // `dropped` (and the binding it may hold) goes away after the release.
}

bool capture_arm_has_claim() { return lock_capture_arm_state()->claim.has_value(); }

bool capture_arm_claim_flag() {
    auto state = lock_capture_arm_state();
    return state->claim && state->claim->armed;
}

std::atomic<std::uint64_t>& seals_in_flight() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::atomic<bool>& capture_arm_wanted() {
    static std::atomic<bool> flag{false};
    return flag;
}

void refresh_capture_arm_wanted() {
    const bool pending = capture_arm_has_claim();
    capture_arm_wanted().exchange(pending);
}

}  // namespace brindlex::capture
