#include "app/coaching_capture.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kCoachingCaptureTarget = "brindlex_lib::capture_client";
constexpr auto kCoachingCaptureEvery = std::chrono::seconds{1};

}  // namespace

bool coaching_capture_turn(bool records_video, const Shared<SettingsStore>& settings_store,
                           const Shared<watcher::LogWatcher>& watcher) {
    if (!records_video) return false;
    if (!settings_store->lock()->settings.record_pulls) return false;
    bool coaching_session = false;
    {
        auto w = watcher->lock();
        coaching_session = !watcher::is_idle(*w->session_state->lock());
    }
    if (!coaching_session) return false;
    BRX_INFO(kCoachingCaptureTarget, "Supported coaching session detected - starting pull recording buffer");
    return true;
}

void coaching_capture_task(const Shared<SettingsStore>& settings_store, const Shared<watcher::LogWatcher>& watcher,
                           Clock& clock, std::stop_token stop) {
    while (!stop.stop_requested()) {
        (void)coaching_capture_turn(kPlatformRecordsVideo, settings_store, watcher);
        if (!clock.sleep_for(stop, kCoachingCaptureEvery)) return;
    }
}

}  // namespace brindlex::app
