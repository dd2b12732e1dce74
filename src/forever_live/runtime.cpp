/*
 * Runs the live thread's loop, in which a pass takes at most one follow or stop command, then
 * reads and sends, or closes what is open. The feed turns log lines into finished pulls, and the
 * shared `pulls` vector carries them to the sender, which empties it. The followed path outlives a
 * pass, so reading continues without a new command. Session and result state live in `state`,
 * which the sender's functions change.
 */
#include "forever_live/runtime.hpp"

#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "forever_live/feed.hpp"
#include "forever_live/sender.hpp"

namespace brindlex::forever_live {
namespace {

constexpr std::string_view kTarget = kRuntimeTarget;

// Compresses and sends each pull in turn, each to completion before the next.
void send_all(LiveSenderState& state, std::vector<ReadyPull>& pulls) {
    for (ReadyPull& pull : pulls) {
        const SendablePull sendable = gzip_ready_pull(pull);
        // Releases the pull before the send, which blocks, so its text is not held for that time.
        pull = ReadyPull{};  // its text is no longer needed
        send_pull(state, sendable);
    }
    pulls.clear();
}

}  // namespace

std::int64_t now_unix_ms(const Clock& clock) { return std::max<std::int64_t>(clock.unix_ms(), 0); }

void forever_live_runtime(std::stop_token stop, FeedReceiver input, ForeverLiveConfig config,
                          std::shared_ptr<LiveHost> host, Channel<LiveNotice>::Sender notices, LiveThreadOptions options) {
    set_current_thread_name("forever-live");
    Clock& clock = *options.clock;
    std::shared_ptr<const LocalZone> zone = options.local_zone;
    if (!zone) zone = std::make_shared<SystemLocalZone>(clock);
    const std::int64_t quiet_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.quiet_limit).count();

    // `config`, `host` and `notices` are moved from here; the host is reached through `state.host`
    // afterwards.
    LiveSenderState state(std::move(config), build_live_clients(), std::move(host), std::move(notices), clock, stop);
    ForeverFeed feed(clock, zone);
    std::optional<std::filesystem::path> remembered;
    bool more = false;
    std::uint64_t pass = 0;
    std::vector<ReadyPull> pulls;

    while (!stop.stop_requested()) {
        // 1. One command, or none before the deadline.
        bool stop_seen = false;
        for (;;) {
            // With more to read the deadline is now, so a pass does not idle between turns;
            // otherwise it waits up to `idle_wait`.
            const auto deadline = std::chrono::steady_clock::now() +
                                  (more ? std::chrono::milliseconds{0} : options.idle_wait);
            std::optional<FeedCommand> command;
            const auto status = input.receive_until(deadline, stop, command);
            // A stop request returns without ending the session, while a closed channel ends it
            // first.
            if (status == Channel<FeedCommand>::Status::Stopped) return;
            if (status == Channel<FeedCommand>::Status::Closed) {
                end_live_session(state);
                return;
            }
            if (status == Channel<FeedCommand>::Status::TimedOut) break;
            if (auto* follow = std::get_if<FeedCommand::Follow>(&command->value)) {
                remembered = std::move(follow->path);
                break;
            }
            if (std::holds_alternative<FeedCommand::Stop>(command->value)) {
                stop_seen = true;
                break;
            }
            auto& shutdown = std::get<FeedCommand::Shutdown>(command->value);
            // The session ends before the promise is set, so whoever waits on it sees that done.
            // The loop then waits for another command with a fresh deadline.
            end_live_session(state);
            if (shutdown.ack) shutdown.ack->set_value();
        }

        // 2. to 5. Follow, read, cut and send, or close what is open.
        const bool enabled = state.host->sending_enabled();
        if (stop_seen || !enabled) {
            // Only a stop command forgets the path; when sending is merely disabled it stays, and
            // following resumes once sending is enabled again.
            if (stop_seen) remembered.reset();
            if (feed.current_file()) {
                // Closing the feed can still yield pulls; they are sent when sending is enabled
                // and dropped otherwise.
                feed.end_feed_session(pulls);
                if (enabled) {
                    send_all(state, pulls);
                } else {
                    pulls.clear();
                }
            }
            end_live_session(state);
            more = false;
        } else if (remembered) {
            if (check_availability(state)) {
                feed.follow_log(*remembered);
                more = feed.feed_turn(now_unix_ms(clock), pulls);
                send_all(state, pulls);
                const auto& last = feed.last_line_read_ms();
                // Checked after this turn's pulls are sent. With the default limit of 1,800 s, the
                // session ends once 1,800,000 ms have passed since the last line was read, unless
                // a pull is open.
                if (last && now_unix_ms(clock) - *last >= quiet_limit_ms && state.session_id &&
                    !feed.cutter().has_open_pull()) {
                    BRX_INFO(kTarget, "Forever live: the log went quiet; ending the session");
                    end_live_session(state);
                }
            } else if (feed.current_file()) {
                // While the service is unavailable the pulls are discarded, but the path is kept
                // and a later pass asks again.
                feed.end_feed_session(pulls);
                pulls.clear();
                more = false;
            }
        }

        // 6. The status poll, every second pass.
        if (state.result_watch && pass % 2 == 1) poll_results(state);
        // Counting starts at 0, so polls fall on passes 1, 3, 5: about every 4 s with the default
        // idle wait of 2 s, sooner while there is more to read.
        ++pass;
    }
}

}  // namespace brindlex::forever_live
