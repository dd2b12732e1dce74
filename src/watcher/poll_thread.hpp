// The poll thread: the watcher's heartbeat and the only producer of change
// messages. Each round it ends quiet WoW Forever runs, completes a held
// session whose grace window ran out, and tells the read loop when the
// watched log's size differs from the read position.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "watcher/change_channel.hpp"
#include "watcher/watch_context.hpp"

namespace brindlex::watcher {

// What one round found out about the watched log, kept for the next round.
struct PollState {
    // Path and size of the last successful size probe.
    std::optional<std::pair<std::filesystem::path, std::uint64_t>> previous_probe;
    // Consecutive rounds in which the watched log did not grow (saturating).
    std::uint32_t stalled_rounds = 0;
};

// One round after the sleep. False when the start has been superseded.
bool poll_round(WatchContext& ctx, ChangeSender& changes, PollState& state);

// The thread's loop: sleeps for `interval` on the context's clock, then runs
// a round; returns once the start is superseded.
void poll_supervisor_loop(WatchContext ctx, ChangeSender changes, std::chrono::milliseconds interval);

}  // namespace brindlex::watcher
