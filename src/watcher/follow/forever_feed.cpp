/*
 * Keeps a process-wide flag for the live feed and forwards each change to the installed follow
 * channel, as a path while a log is fed and as none when the feed ends. The flag changes before
 * the message goes out, so a receiver that checks it sees the new state.
 */
#include "watcher/follow/forever_feed.hpp"

#include <atomic>

#include "core/sync.hpp"

namespace brindlex::watcher {
namespace {

std::atomic<bool> g_feed_active{false};

Mutex<ForeverFollowChannel>& follow_channel() {
    static auto* channel = new Mutex<ForeverFollowChannel>();  // used until the process ends
    return *channel;
}

void send_follow(std::optional<std::filesystem::path> path) {
    // Called on a copy, so the lock is not held while the channel runs; with no channel installed
    // the message is dropped.
    ForeverFollowChannel channel = follow_channel().snapshot();
    if (channel) (void)channel(std::move(path));  // an undeliverable message is dropped
}

}  // namespace

void set_forever_live_follow_channel(ForeverFollowChannel channel) {
    *follow_channel().lock() = std::move(channel);
}

void forever_live_feed_bytes(const std::filesystem::path& path) {
    g_feed_active.store(true);
    send_follow(path);
}

void forever_live_feed_end() {
    g_feed_active.store(false);
    send_follow(std::nullopt);
}

bool forever_live_feed_active() { return g_feed_active.load(); }

}  // namespace brindlex::watcher
