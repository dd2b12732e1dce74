// The report flow: after a raid or key log was uploaded and has a report,
// wait until the service has parsed it (at most 300 s), pick its last boss
// fight, wait for the player's personal-play coaching of that fight (at most
// 1200 s) and show it in the overlay as "post-pull-findings".
#pragma once

#include <string>

#include "coaching/post_pull_coaching.hpp"

namespace brindlex::coaching {

// The task body: gate (with the once-per-run settings notice), then
// "post-pull-analyzing", the two polls, the card, "post-pull-analyzing-done".
// Waits on the environment's clock and ends early when the runtime asks to
// stop.
void report_post_pull_coaching_task(const CoachingEnvironment& env, const platform::AppHandle& app,
                                    const Shared<api::ApiClient>& api, const Shared<app::SettingsStore>& settings,
                                    const std::string& report_id);

// Whether the service said the account has no linked game character.
bool is_no_linked_character_error(const Error& error);

// Shows, once per run, how to link the game account so cards can find the
// player.
void warn_character_not_linked(const CoachingEnvironment& env, const platform::AppHandle& app);

// The connections page in the linking warning: the web origin without its
// scheme, then "/settings/connections".
std::string connections_page_address();

}  // namespace brindlex::coaching
