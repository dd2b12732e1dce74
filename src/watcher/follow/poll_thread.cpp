#include "watcher/follow/poll_thread.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/log.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/follow/watcher_tasks.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// WoW Forever runs quiet for 30 minutes are taken out and queued.
void sweep_quiet_forever_runs(WatchContext& ctx) {
    std::vector<EndedForeverRun> ended;
    {
        auto runs = ctx.pieces.forever_runs->lock();
        ended = ctx.hooks.forever->sweep_stale_sessions(*runs, ctx.clock->mono(), false);
    }
    if (ended.empty()) return;
    BRX_INFO(kTarget, "WoW Forever log quiet for {} minutes, queueing its run", 30);
    // The folder is copied out rather than held: the settings lock below
    // comes before any piece of the watcher in the lock order.
    const std::optional<fs::path> folder = ctx.pieces.pending_upload_dir->snapshot();
    const app::UploadSharing sharing = ctx.hooks.session_end->upload_sharing_from_settings(ctx.settings_store);
    ctx.hooks.forever->finalize_forever_runs(std::move(ended), folder, sharing.auto_upload, ctx.app_handle);
}

void complete_expired_held_session(WatchContext& ctx) {
    {
        auto relog = ctx.pieces.relog_state->lock();
        if (!relog->held_session || ctx.clock->mono() < relog->held_session->grace_deadline) return;
    }
    BRX_INFO(kTarget, "The player did not return within the grace window");
    ctx.hooks.held->complete_held_session(ctx.held_session_handles());
}

std::optional<std::uint64_t> probe_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Whole seconds the watched log has stalled, for the log lines.
std::uint64_t stalled_seconds(std::uint32_t rounds, std::chrono::milliseconds interval) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    return static_cast<std::uint64_t>(rounds) * static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1));
}

// The best growing sibling that can be opened; the others that cannot are
// passed over for this round.
std::optional<fs::path> first_readable(const PollTies& ties, const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        if (auto reader = ties.open_log(path)) return path;
        else BRX_DEBUG(kTarget, "Skipping unreadable combat log {}: {}", path.string(), reader.error().message());
    }
    return std::nullopt;
}

// From the second stalled round on the folder is listed; from the third a
// sibling that grew since the previous round is named to the read loop.
// False when the start has been superseded meanwhile.
bool elect_growing_log(WatchContext& ctx, PollTies& ties, PollState& state, const fs::path& watched) {
    SizeSnapshot now;
    if (state.stalled_rounds >= 2) now = snapshot_log_folder(watched);
    if (state.stalled_rounds < kIdleSwitchRounds) {
        state.size_snapshot = std::move(now);
        return true;
    }
    const std::vector<fs::path> growing = growing_logs(state.size_snapshot, now, watched);
    state.size_snapshot = std::move(now);
    if (growing.empty()) return true;
    const std::optional<fs::path> candidate = first_readable(ties, growing);
    if (!candidate) return true;

    if (ctx.superseded()) return false;
    const std::optional<SessionInstance> session = session_instance_of(ctx.pieces.session_state->snapshot());
    const std::uint64_t seconds = stalled_seconds(state.stalled_rounds, ties.interval);

    if (!session) {
        BRX_INFO(kTarget, "Poll re-election: watched log stalled ~{}s, switching to actively-growing {}", seconds,
                 candidate->string());
    } else {
        if (state.stalled_rounds < kSessionSwitchRounds) return true;
        const LogClock log_clock(*ctx.clock);
        if (!passes_relog_test(*candidate, watched, *session, ties.flavor, state.relog_scans, log_clock)) return true;
        BRX_INFO(kTarget,
                 "Poll re-election: session log stalled ~{}s and relog {} is in the same instance - carrying the "
                 "session over",
                 seconds, candidate->string());
        *ties.relog_carry_target->lock() = *candidate;
    }
    ties.changes.send(LogChangeEvent{ChangeKind::Modify, {*candidate}});
    state.pending_switch = std::pair{watched, *candidate};
    state.stalled_rounds = 0;
    return true;
}

}  // namespace

bool poll_round(WatchContext& ctx, PollTies& ties, PollState& state) {
    if (ctx.superseded()) return false;

    sweep_quiet_forever_runs(ctx);
    complete_expired_held_session(ctx);

    const std::optional<fs::path> watched = ctx.pieces.watched_path->snapshot();
    if (!watched) return true;
    const std::uint64_t position = ctx.pieces.read_position->snapshot();

    // Until the read loop has made the switch asked for, the position belongs
    // to the log it leaves: a change message for that log now would reach the
    // read loop after the switch and take it back.
    if (state.pending_switch && state.pending_switch->first != *watched) state.pending_switch.reset();
    const bool switch_pending = state.pending_switch.has_value();

    const std::optional<std::uint64_t> size = probe_size(*watched);
    const bool stalled = !size || (state.previous_probe && state.previous_probe->first == *watched &&
                                   state.previous_probe->second == *size);
    if (size) {
        state.previous_probe = std::pair{*watched, *size};
    } else {
        state.previous_probe.reset();
    }

    if (size && *size != position && !switch_pending) ties.changes.send(LogChangeEvent{ChangeKind::Modify, {*watched}});

    if (stalled) {
        if (state.stalled_rounds != UINT32_MAX) ++state.stalled_rounds;
    } else {
        state.stalled_rounds = 0;
    }
    if (switch_pending) return true;
    return elect_growing_log(ctx, ties, state, *watched);
}

void poll_supervisor_loop(WatchContext ctx, PollTies ties) {
    PollState state;
    for (;;) {
        if (!ctx.clock->sleep_for(ctx.stop, ties.interval)) return;
        bool go_on = true;
        run_watch_step(ctx, "A poll round", [&] { go_on = poll_round(ctx, ties, state); });
        if (!go_on || ctx.superseded()) return;
    }
}

}  // namespace brindlex::watcher
