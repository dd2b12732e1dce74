// The live pull thread "forever-live": follows the WoW Forever log the
// watcher names, cuts finished raid pulls, sends them, ends sessions that
// went quiet and polls for results. It has no task runtime of its own: its
// calls run one at a time on the thread, blocking it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <variant>

#include "core/clock.hpp"
#include "core/channel.hpp"
#include "forever_live/line_envelope.hpp"
#include "forever_live/live_config.hpp"

namespace brindlex::forever_live {

inline constexpr std::string_view kRuntimeTarget = "brindlex_lib::forever_live::runtime";

// The message on the live thread's input channel.
struct FeedCommand {
    // Follow this file (the watcher found a WoW Forever log, or switched to another).
    struct Follow {
        std::filesystem::path path;
    };
    // Forget the followed file (watching stopped, or the log is of another flavour).
    struct Stop {};
    // End the live session, then acknowledge (the exit).
    struct Shutdown {
        std::shared_ptr<std::promise<void>> ack;
    };
    std::variant<Follow, Stop, Shutdown> value;
};
using FeedSender = Channel<FeedCommand>::Sender;
using FeedReceiver = Channel<FeedCommand>::Receiver;

struct LiveThreadOptions {
    Clock* clock = &system_clock();  // every rule's time (quiet, idle, waits, tokens, results)
    std::chrono::seconds quiet_limit = kQuietLimit;
    // The wait for a command between passes while the log is idle.
    std::chrono::milliseconds idle_wait{2000};
    // The zone of lines without an offset; empty: the C library's local zone.
    std::shared_ptr<const LocalZone> local_zone;
};

// The loop of the live thread. Returns when the input channel is closed
// (after ending the live session) or when `stop` asks.
void forever_live_runtime(std::stop_token stop, FeedReceiver input, ForeverLiveConfig config,
                          std::shared_ptr<LiveHost> host, Channel<LiveNotice>::Sender notices, LiveThreadOptions options);

// Unix milliseconds of the clock; 0 before 1970.
std::int64_t now_unix_ms(const Clock& clock);

}  // namespace brindlex::forever_live
