// Fills the session lifecycle's links to post-pull coaching, which lies
// above it: the report coaching after a final log upload, the live coaching
// after an encounter upload, and the notice that a run gets no live cards.
#pragma once

#include "coaching/post_pull_coaching.hpp"
#include "session/lifecycle_hooks.hpp"

namespace brindlex::app {

// The coaching tasks run on the lifecycle's runtime and clock; the rest of
// `coaching` (run state, replay library folder) is kept as given.
void link_post_pull_coaching(session::LifecycleEnvironment& env, coaching::CoachingEnvironment coaching = {});

}  // namespace brindlex::app
