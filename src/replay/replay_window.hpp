// The one pending "open this exact pull" target of the replay window.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.hpp"

namespace brindlex::replay {

struct PendingReplayOpenTarget {
    std::string recording_id;
    std::int64_t fight_time_ms = 0;
    MonoTime stored_at{};
};

}  // namespace brindlex::replay
