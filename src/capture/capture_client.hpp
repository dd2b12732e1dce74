// The process-wide capture state that the rest of the program hands to the
// capture side: the capture preferences (the recording quality) and the
// arm-wanted flag the capture thread reads.
//
// The capture helper is never started on this platform, so the capture arm
// state never holds a claim yet; the capture work fills these in.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sync.hpp"

namespace brindlex::capture {

// Recording quality codes: 0 economy, 1 balanced, 2 high.
struct CapturePreferences {
    std::uint8_t quality = 1;
};

// Blocks until it holds the process-wide capture preferences lock.
Mutex<CapturePreferences>::Guard lock_capture_preferences();

// Whether the capture arm state holds a pending capture claim.
bool capture_arm_has_claim();

// The whole-run flag of the pending capture claim (false when no claim is pending).
bool capture_arm_claim_flag();

// The process-wide arm-wanted flag: written with one atomic exchange, read by
// the capture thread.
std::atomic<bool>& capture_arm_wanted();

}  // namespace brindlex::capture
