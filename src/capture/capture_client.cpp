#include "capture/capture_client.hpp"

namespace brindlex::capture {
namespace {

Mutex<CapturePreferences>& preferences() {
    static Mutex<CapturePreferences> value;
    return value;
}

}  // namespace

Mutex<CapturePreferences>::Guard lock_capture_preferences() { return preferences().lock(); }

bool capture_arm_has_claim() { return false; }

bool capture_arm_claim_flag() { return false; }

std::atomic<bool>& capture_arm_wanted() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace brindlex::capture
