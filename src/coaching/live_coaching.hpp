// The live flow: after a pull of a live session was uploaded, wait for its
// auto-coaching card (every 3 s, at most 90 s), then show it in the overlay
// as "post-pull-findings" and hand its replay coaching to the storing task.
// Every other outcome ends with one activity entry (or none for an access
// refusal).
#pragma once

#include <cstdint>

#include "coaching/auto_coaching_card.hpp"
#include "coaching/post_pull_coaching.hpp"

namespace brindlex::coaching {

// The task body: gate, "post-pull-analyzing", the poll, the delivery,
// "post-pull-analyzing-done". Waits on the environment's clock and ends
// early when the runtime asks to stop.
void post_pull_coaching_task(const CoachingEnvironment& env, const platform::AppHandle& app,
                             const Shared<api::ApiClient>& api, const Shared<app::SettingsStore>& settings,
                             const LiveCoachingTarget& target);

// Turns a completed card into the overlay's card for `target`: the first
// three converted findings, the checked peer comparison, the first usable
// evidence moment as the replay position. An empty card gives a warning
// and nothing else; otherwise the replay coaching is handed over (all
// converted findings' moments), then the event, then the success entry.
void deliver_live_coaching_card(const CoachingEnvironment& env, const platform::AppHandle& app,
                                const LiveCoachingTarget& target, AutoCoachingCard card,
                                std::int64_t started_at_ms);

}  // namespace brindlex::coaching
