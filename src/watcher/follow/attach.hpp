// Joining an activity already under way when a watch starts: a WoW Forever
// run, a Mythic+ key, or a raid or dungeon instance. The watcher start calls
// these at their places in its sequence, while it holds the watcher lock.
//
// Not built yet: none of them changes anything, so a start always watches
// from the end of the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "watcher/follow/log_watcher.hpp"

namespace brindlex::watcher {

// What the start knows when it tries to attach.
struct AttachRequest {
    std::filesystem::path path;
    GameFlavor flavor = GameFlavor::Retail;
    AttachSettings settings;
    bool uploads_paused = false;
    // The session held for a client restart, when there is one: when it was held.
    bool has_held_session = false;
    std::optional<std::int64_t> held_at_ms;
};

// For a WoW Forever log: whether the log ends inside an instance, and the run
// to resume.
void attach_forever_run(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

// For a log with advanced logging and no held session: an unfinished key.
// The answer is the (maybe moved) starting position.
std::uint64_t attach_key(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

// While idle: the instance the log ends in. The answer is the (maybe moved)
// starting position.
std::uint64_t attach_instance(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

}  // namespace brindlex::watcher
