// The watcher's side of the WoW Forever live feed: a process-wide flag that
// says whether the watched log is a WoW Forever log, and the follow channel
// of the live pull sender (set up by the sender's start), which learns the
// log to follow, or that no log is followed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace brindlex::watcher {

// Delivers one follow message (a log path, or none for "follow nothing");
// false when it could not be delivered.
using ForeverFollowChannel = std::function<bool(std::optional<std::filesystem::path>)>;

// Installed by the live pull sender's start; replaces an earlier channel.
void set_forever_live_follow_channel(ForeverFollowChannel channel);

// Sets the feed flag and asks the sender to follow `path`.
void forever_live_feed_bytes(const std::filesystem::path& path);
// Clears the flag and tells the sender that no log is followed.
void forever_live_feed_end();
bool forever_live_feed_active();

}  // namespace brindlex::watcher
