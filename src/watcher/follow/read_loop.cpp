/*
 * Takes change messages one at a time and turns each into either a read of the watched log or a
 * move to another log. handle_log_change looks for the watched path among the event's paths: a
 * match records activity and starts the line pass for the log's flavour, and anything else leads
 * to the switch, which rewrites the read position, the advanced-logging flag and the watched path.
 * The poll thread reads the position and the path too, and takes its requested switch as made once
 * the watched path has changed, so the order of those writes matters.
 */
#include "watcher/follow/read_loop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/follow/forever_feed.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/follow/watcher_tasks.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

void on_watched_log_changed(WatchContext& ctx, const fs::path& watched, std::optional<FileIdentity>& identity) {
    *ctx.pieces.last_activity->lock() = ctx.clock->mono();
    // The flag is read and cleared in one step under its lock, so one warning leads to one resumed
    // message. The block ends the lock before the emits below run.
    bool was_warned = false;
    {
        auto warned = ctx.pieces.inactivity_warned->lock();
        was_warned = std::exchange(*warned, false);
    }
    if (was_warned) {
        ctx.emit_activity(app::ActivityLogEntry::success("Combat log activity detected"));
        ctx.emit("log-activity-resumed", Json::object());
    }

    // A log that cannot be read fails every round: said a few times per ten minutes.
    std::uint64_t held = 0;
    if (ctx.pieces.flavor->snapshot() == GameFlavor::Forever) {
        // The limiter is asked only after a failed pass, because && stops at a successful one;
        // successful reads use up none of its allowance.
        if (auto done = process_forever_lines(ctx, watched);
            !done && ctx.pieces.log_limits->read_failure.admit(ctx.clock->mono(), held)) {
            BRX_ERROR(kTarget, "Failed to process WoW Forever lines: {}{}", done.error().message(),
                      held_back_note(held));
        }
        return;
    }
    if (auto done = process_log_lines(ctx, watched, &identity);
        !done && ctx.pieces.log_limits->read_failure.admit(ctx.clock->mono(), held)) {
        BRX_ERROR(kTarget, "Failed to process lines: {}{}", done.error().message(), held_back_note(held));
    }
}

// A change of another combat log: the switch to the log the poll thread
// elected, from its latest header on.
void on_other_log_changed(WatchContext& ctx, const LogChangeEvent& event, RelogCarryTarget& relog_carry_target,
                          const fs::path& watched) {
    // Whatever the event names, the carry target is taken and emptied here, so a name left by one
    // message cannot be applied to a later switch. The poll thread sets it before it sends the
    // message that belongs to it.
    const std::optional<fs::path> carried = std::exchange(*relog_carry_target->lock(), std::nullopt);
    const auto named = std::find_if(event.paths.begin(), event.paths.end(), is_combat_log_file_name);
    if (named == event.paths.end()) return;
    const fs::path& path = *named;

    BRX_INFO(kTarget, "Different combat log file modified: {} (current: {})", path.string(), watched.string());
    BRX_INFO(kTarget, "Switching to actively written file: {}", path.string());
    // A session is carried over only when the poll thread named this very path; the open pull is
    // abandoned before the position and path move to the new log.
    if (carried && *carried == path) {
        ctx.hooks.held->abandon_pull_cut_by_relog(ctx.pieces.session_state, ctx.pieces.encounter_buffer,
                                             ctx.pieces.pull_tracker);
    }

    // The path is written last. The poll thread reads the path first and the position second, so
    // once it sees the new path it also gets the new log's position and does not compare the new
    // file's size with an offset in the old one.
    const HeaderStart start = relocate_to_latest_header(path);
    *ctx.pieces.read_position->lock() = start.position;
    *ctx.pieces.advanced_logging->lock() = start.advanced_logging;
    *ctx.pieces.watched_path->lock() = path;
    if (forever_live_feed_active()) forever_live_feed_bytes(path);
    announce_log_switch(ctx, path, false);
}

}  // namespace

// Scans the window forwards and keeps the last header met, so the whole window is read even after
// a first match. With a window starting at 1000, a 50-byte line and then a header, the result is
// position 1050. A failed stat counts as size 0.
HeaderStart relocate_to_latest_header(const fs::path& path) {
    struct stat st {};
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::optional<std::uint64_t> header_start;
    bool advanced = false;

    // The last 10 MiB, without the part of a line cut by the window's start;
    // a file that cannot be opened (or whose cut line cannot be read) has no
    // header to offer.
    // Malformed bytes are said once per scan, with their count at its end.
    std::uint64_t malformed = 0;
    if (auto window = open_tail_window(path, size)) {
        LineReader& reader = window->reader;
        std::uint64_t position = window->start;
        for (;;) {
            auto read = read_log_line(reader);
            if (!read) {
                BRX_WARN(kTarget, "Could not scan combat log at byte {}: {}", position, read.error().message());
                // A read error ends the scan but keeps a header found before it.
                break;
            }
            if (!*read) break;
            const LineRead& line = **read;
            if (!line.text) {
                if (malformed++ == 0) {
                    BRX_WARN(kTarget,
                             "Skipping malformed combat-log bytes while locating the latest header at byte {}",
                             position);
                }
            } else if (is_header_line(*line.text)) {
                // Offset and flag are overwritten together, so both describe the same header.
                header_start = position;
                advanced = header_has_advanced_logging(*line.text);
            }
            // Malformed lines are counted in as well; otherwise the offsets of later headers would
            // be too small.
            position += line.bytes_read;
        }
    }

    // A single malformed line was already reported with its offset, so the total is added only
    // from the second on.
    if (malformed > 1) {
        BRX_WARN(kTarget, "Skipped {} malformed combat-log lines while locating the latest header", malformed);
    }
    if (header_start) {
        BRX_INFO(kTarget, "Starting from last COMBAT_LOG_VERSION at byte position {}", *header_start);
        return HeaderStart{*header_start, advanced};
    }
    BRX_INFO(kTarget, "No COMBAT_LOG_VERSION found, starting from EOF ({})", size);
    return HeaderStart{size, false};
}

void announce_log_switch(const WatchContext& ctx, const fs::path& path, bool during_active_session) {
    const std::string file_name = path_to_utf8_lossy(path.filename());
    ctx.emit("log-file-switched", Json{{"newPath", path_to_utf8_lossy(path)},
                                       {"filename", file_name},
                                       {"duringActiveSession", during_active_session}});
    ctx.emit_activity(app::ActivityLogEntry::info("Switched to: " + file_name));
}

// The watched path is a snapshot, so the comparison and the messages keep the old path while the
// switch rewrites the shared one.
void handle_log_change(WatchContext& ctx, const LogChangeEvent& event, RelogCarryTarget& relog_carry_target,
                       std::optional<FileIdentity>& identity) {
    if (event.kind != ChangeKind::Modify) return;
    const std::optional<fs::path> watched = ctx.pieces.watched_path->snapshot();
    if (!watched) return;
    const bool is_watched = std::find(event.paths.begin(), event.paths.end(), *watched) != event.paths.end();
    if (is_watched) {
        on_watched_log_changed(ctx, *watched, identity);
    } else {
        on_other_log_changed(ctx, event, relog_carry_target, *watched);
    }
}

void log_read_loop(WatchContext ctx, ChangeReceiver changes, RelogCarryTarget relog_carry_target,
                   std::optional<FileIdentity> identity) {
    for (;;) {
        std::optional<LogChangeEvent> event = changes.receive(ctx.stop);
        // Checked after the wait, since a newer start may have taken over during it; the received
        // message is then dropped unhandled.
        if (!event || ctx.superseded()) return;
        // A failure ends this change's batch only: the next change reads on
        // from the saved position (the line that failed is consumed).
        run_watch_step(ctx, "Reading the combat log",
                       [&] { handle_log_change(ctx, *event, relog_carry_target, identity); });
    }
}

}  // namespace brindlex::watcher
