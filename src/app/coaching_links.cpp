#include "app/coaching_links.hpp"

#include <utility>

namespace brindlex::app {

void link_post_pull_coaching(session::LifecycleEnvironment& env, coaching::CoachingEnvironment coaching) {
    coaching.runtime = env.runtime;
    coaching.clock = env.clock;
    env.request_report_coaching = [coaching](const Shared<api::ApiClient>& api,
                                             const std::optional<Shared<SettingsStore>>& settings,
                                             const std::optional<platform::AppHandle>& app,
                                             const std::string& report_id) {
        coaching::spawn_report_post_pull_coaching(coaching, api, settings, app, report_id);
    };
    env.spawn_live_post_pull_coaching = [coaching](session::LiveCoachingRequest request) {
        coaching::spawn_live_post_pull_coaching(
            coaching, request.api, request.settings_store, request.app_handle,
            coaching::LiveCoachingTarget{std::move(request.live_session_id), std::move(request.encounter_name),
                                         request.encounter_idx});
    };
    // The watcher's arguments stand where the notice reads (key, key
    // analysis on, live analysis on): a key whose analysis is off comes as
    // (true, false, true); live analysis off as (false, key analysis, dungeon).
    env.notify_live_cards_off = [coaching](const std::optional<platform::AppHandle>& app, bool mythic_plus,
                                           bool analyze_keys_on, bool live_analysis_on) {
        coaching::notify_live_cards_off(coaching, app, mythic_plus, analyze_keys_on, live_analysis_on);
    };
}

}  // namespace brindlex::app
