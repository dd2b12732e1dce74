#include "watcher/poll_thread.hpp"

#include <sys/stat.h>

#include "core/log.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// WoW Forever runs quiet for 30 minutes are taken out and queued.
void sweep_quiet_forever_runs(WatchContext& ctx) {
    std::vector<EndedForeverRun> ended;
    {
        auto runs = ctx.pieces.forever_runs->lock();
        ended = ctx.hooks->sweep_stale_sessions(*runs, ctx.clock->mono(), false);
    }
    if (ended.empty()) return;
    BRX_INFO(kTarget, "WoW Forever log quiet for {} minutes, queueing its run", 30);
    // The folder is copied out rather than held: the settings lock below
    // comes before any piece of the watcher in the lock order.
    const std::optional<fs::path> folder = ctx.pieces.pending_upload_dir->snapshot();
    const UploadSharing sharing = ctx.hooks->upload_sharing_from_settings(ctx.settings_store);
    ctx.hooks->finalize_forever_runs(std::move(ended), folder, sharing.auto_upload, ctx.app_handle);
}

void complete_expired_held_session(WatchContext& ctx) {
    {
        auto relog = ctx.pieces.relog_state->lock();
        if (!relog->held_session || ctx.clock->mono() < relog->held_session->grace_deadline) return;
    }
    BRX_INFO(kTarget, "The player did not return within the grace window");
    ctx.hooks->complete_held_session(ctx.held_session_handles());
}

std::optional<std::uint64_t> probe_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Steps that follow the stall counter: a growing log elsewhere in the folder
// replaces a stalled one (and a relog carries an active session over). Built
// with the re-election; until then the counter only counts.
void after_stall_count(WatchContext&, ChangeSender&, PollState&, const fs::path&) {}

}  // namespace

bool poll_round(WatchContext& ctx, ChangeSender& changes, PollState& state) {
    if (ctx.superseded()) return false;

    sweep_quiet_forever_runs(ctx);
    complete_expired_held_session(ctx);

    const std::optional<fs::path> watched = ctx.pieces.watched_path->snapshot();
    if (!watched) return true;
    const std::uint64_t position = ctx.pieces.read_position->snapshot();

    const std::optional<std::uint64_t> size = probe_size(*watched);
    const bool stalled = !size || (state.previous_probe && state.previous_probe->first == *watched &&
                                   state.previous_probe->second == *size);
    if (size) {
        state.previous_probe = std::pair{*watched, *size};
    } else {
        state.previous_probe.reset();
    }

    if (size && *size != position) changes.send(LogChangeEvent{ChangeKind::Modify, {*watched}});

    if (stalled) {
        if (state.stalled_rounds != UINT32_MAX) ++state.stalled_rounds;
    } else {
        state.stalled_rounds = 0;
    }
    after_stall_count(ctx, changes, state, *watched);
    return true;
}

void poll_supervisor_loop(WatchContext ctx, ChangeSender changes, std::chrono::milliseconds interval) {
    PollState state;
    for (;;) {
        if (!ctx.clock->sleep_for(ctx.stop, interval)) return;
        if (!poll_round(ctx, changes, state)) return;
    }
}

}  // namespace brindlex::watcher
