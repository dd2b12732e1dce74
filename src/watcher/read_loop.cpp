/*
 * Waits for change messages and passes changes of the watched log to the reader for its flavor.
 * The watched path is read afresh for each Modify message, so a message sent before a switch is
 * judged against the current log. One file identity lives as long as the loop and is handed on by
 * pointer between passes.
 */
#include "watcher/read_loop.hpp"

#include "core/log.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

void on_watched_log_changed(WatchContext& ctx, const fs::path& watched, std::optional<FileIdentity>& identity) {
    *ctx.pieces.last_activity->lock() = ctx.clock->mono();
    bool was_warned = false;
    {
        auto warned = ctx.pieces.inactivity_warned->lock();
        // Reading and clearing the flag under one lock announces the return of activity once per
        // warning. The lock is released before the events go out.
        was_warned = std::exchange(*warned, false);
    }
    if (was_warned) {
        ctx.emit_activity(app::ActivityLogEntry::success("Combat log activity detected"));
        ctx.emit("log-activity-resumed", Json::object());
    }

    if (ctx.pieces.flavor->snapshot() == GameFlavor::Forever) {
        if (auto done = process_forever_lines(ctx, watched); !done) {
            // A failed pass is logged and the loop goes on; the next change tries again.
            BRX_ERROR(kTarget, "Failed to process WoW Forever lines: {}", done.error().message());
        }
        return;
    }
    if (auto done = process_log_lines(ctx, watched, &identity); !done) {
        BRX_ERROR(kTarget, "Failed to process lines: {}", done.error().message());
    }
}

// A change of another combat log: the switch to a log the poll thread
// elected. Built with the re-election, which is its only source; until then
// such messages change nothing.
void on_other_log_changed(WatchContext&, const LogChangeEvent&, RelogCarryTarget&) {}

}  // namespace

Status process_forever_lines(WatchContext&, const fs::path&) { return ok(); }

void log_read_loop(WatchContext ctx, ChangeReceiver changes, RelogCarryTarget relog_carry_target,
                   std::optional<FileIdentity> identity) {
    for (;;) {
        std::optional<LogChangeEvent> event = changes.receive(ctx.stop);
        // Checked after the wait, so a message that arrives once the start is superseded is
        // dropped unread.
        if (!event || ctx.superseded()) return;
        if (event->kind != ChangeKind::Modify) continue;
        const std::optional<fs::path> watched = ctx.pieces.watched_path->snapshot();
        if (!watched) continue;
        bool is_watched = false;
        for (const auto& path : event->paths) is_watched = is_watched || path == *watched;
        if (is_watched) {
            on_watched_log_changed(ctx, *watched, identity);
        } else {
            on_other_log_changed(ctx, *event, relog_carry_target);
        }
    }
}

}  // namespace brindlex::watcher
