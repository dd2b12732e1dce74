// The poll thread: the watcher's heartbeat and the only producer of change
// messages. Each round it ends quiet WoW Forever runs, completes a held
// session whose grace window ran out, tells the read loop when the watched
// log's size differs from the read position, and, once the watched log has
// stalled, names a growing sibling log for the read loop to switch to
// (carrying an active session over only to the log of a relog into the same
// instance).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "watcher/follow/change_channel.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/follow/reelection.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// What one round found out about the watched log, kept for the next round.
struct PollState {
    // Path and size of the last successful size probe.
    std::optional<std::pair<std::filesystem::path, std::uint64_t>> previous_probe;
    // Consecutive rounds in which the watched log did not grow (saturating).
    std::uint32_t stalled_rounds = 0;
    // The combat logs of the watched log's folder and their sizes, as the
    // previous round saw them (listed only while the watched log stalls).
    SizeSnapshot size_snapshot;
    // How far each relog candidate has been scanned for its headers.
    RelogScanCache relog_scans;
    // A switch this thread asked for that the read loop has not made yet:
    // the log it leaves, and the log it goes to.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pending_switch;
};

// What the start gives the poll thread besides the context.
struct PollTies {
    ChangeSender changes;
    // Names the log a relog carried the session to, for the read loop.
    RelogCarryTarget relog_carry_target;
    // The flavour the start detected.
    GameFlavor flavor = GameFlavor::Retail;
    std::chrono::milliseconds interval{2000};
    // Opens a growing sibling to see whether it can be read before it is named.
    std::function<Result<LineReader>(const std::filesystem::path&)> open_log = LineReader::open;
};

// A stalled watched log and a sibling that grows: after this many stalled
// rounds while idle, and this many while a session runs (and the relog test
// passes), the sibling is named.
inline constexpr std::uint32_t kIdleSwitchRounds = 3;
inline constexpr std::uint32_t kSessionSwitchRounds = 15;

// One round after the sleep. False when the start has been superseded.
bool poll_round(WatchContext& ctx, PollTies& ties, PollState& state);

// The thread's loop: sleeps for the interval on the context's clock, then
// runs a round; returns once the start is superseded.
void poll_supervisor_loop(WatchContext ctx, PollTies ties);

}  // namespace brindlex::watcher
