/*
 * Holds the bodies of two background loops of a watch start: one warns when the game runs but its
 * log stays quiet, the other moves the watch to a newly created combat log. Each owns a copy of
 * the context and reaches the reader only through the shared pieces, such as the read position and
 * the watched path. Each round runs inside run_watch_step, so an exception is reported and the
 * loop goes on. A stop request ends both.
 */
#include "watcher/follow/watcher_tasks.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/follow/read_loop.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr int kNewFileHeaderLines = 10;

// A file that cannot be examined counts as empty, so an idle watch would read it from the start.
std::uint64_t size_or_zero(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void adopt_new_log_file(WatchContext& ctx, const fs::path& path) {
    BRX_INFO(kTarget, "NEW combat log file: {}", path.string());
    bool active = false;
    {
        // Held until the path is replaced at the end of the block, so whoever locks the watched
        // path sees the old file or the completed switch. It comes before the session state and
        // the buffers in the lock order.
        auto watched = ctx.pieces.watched_path->lock();
        if (!*watched || **watched == path) return;
        BRX_INFO(kTarget, "Switching to {}", path.string());
        // One copy decides every choice below, even if the session changes during the switch.
        const SessionState session = ctx.pieces.session_state->snapshot();
        active = !is_idle(session);

        // A running session continues in the new file and must not miss lines already written
        // there; an idle watch skips them. With 4096 bytes present, reading starts at 0 in the
        // first case and at 4096 in the second.
        if (active) {
            *ctx.pieces.read_position->lock() = 0;
            *ctx.pieces.raid_content_evidence->lock() = RaidContentEvidence{};
        } else {
            const std::uint64_t size = size_or_zero(path);
            BRX_INFO(kTarget, "Idle state - starting at end of new file (position {})", size);
            *ctx.pieces.read_position->lock() = size;
            // The skipped bytes are still scanned for evidence. A failed scan leaves it empty
            // rather than keeping what the previous file gave.
            auto scan = count_world_markers(path, size);
            *ctx.pieces.raid_content_evidence->lock() = scan ? scan->evidence : RaidContentEvidence{};
        }

        std::vector<std::string> header_lines;
        bool advanced = false;
        // A failed search and a file without a header end alike: no header lines and advanced
        // logging off, whatever the previous file had.
        if (auto header = find_header_line(path, kNewFileHeaderLines); header && *header) {
            advanced = header_has_advanced_logging(**header);
            if (advanced) BRX_INFO(kTarget, "Advanced logging detected in new file header");
            header_lines.push_back(**header);
        }
        *ctx.pieces.advanced_logging->lock() = advanced;

        if (active) {
            BRX_INFO(kTarget, "Log rotation detected during active session - updating headers only");
            // Only the header lines of the running session's buffer are replaced: the key's buffer
            // for Mythic+, the raid buffer for any other active session.
            auto& buffer = std::holds_alternative<session::MythicPlus>(session) ? ctx.pieces.mplus_buffer
                                                                                : ctx.pieces.raid_buffer;
            set_header_lines(*buffer->lock(), header_lines);
        } else {
            for (const auto* buffer : {&ctx.pieces.mplus_buffer, &ctx.pieces.encounter_buffer, &ctx.pieces.raid_buffer}) {
                (*buffer)->lock()->header_lines.clear();
            }
        }
        *watched = path;
    }
    // Called after the block so that the watched path is no longer locked.
    announce_log_switch(ctx, path, active);
}

}  // namespace

void run_watch_step(const WatchContext& ctx, std::string_view step, const std::function<void()>& body) noexcept {
    std::string why;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        // Copied because the exception, and the text it owns, is gone once the handler ends.
        why = e.what();
    } catch (...) {
        why = "an unknown error";
    }
    report_watch_step_failure(ctx, step, why);
}

void report_watch_step_failure(const WatchContext& ctx, std::string_view step, std::string_view why) noexcept {
    // A step that fails at every line or round is said a few times per ten minutes.
    if (std::uint64_t held = 0; ctx.pieces.log_limits->step_failure.admit(ctx.clock->mono(), held)) {
        BRX_ERROR(kTarget, "{} failed: {}{}", step, why, held_back_note(held));
    }
}

bool is_combat_log_file_name(const fs::path& path) {
    // "WoWCombatLog-1.txt" passes, "WoWCombatLog.txt.bak" does not; letter case counts.
    const std::string name = path.filename().string();
    return is_valid_utf8(name) && name.starts_with("WoWCombatLog") && name.ends_with(".txt");
}

void inactivity_tick(WatchContext& ctx) {
    const MonoTime last = ctx.pieces.last_activity->snapshot();
    const MonoTime now = ctx.clock->mono();
    const auto quiet = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last) : std::chrono::seconds{0};
    const bool warned = ctx.pieces.inactivity_warned->snapshot();
    // The process check comes last, so it runs only after a long enough silence that has not been
    // warned about. Nothing in this task clears the flag, so the warning does not repeat by
    // itself.
    if (quiet < kInactivityWarnAfter || warned || !ctx.game_process_running()) return;

    *ctx.pieces.inactivity_warned->lock() = true;
    ctx.emit_activity(app::ActivityLogEntry::warn("No combat log activity - is logging enabled? Type /combatlog in WoW"));
    ctx.emit("log-inactivity-warning", Json{{"message", "No combat log activity detected"},
                                            {"suggestion", "Type /combatlog in WoW to enable logging"}});
}

void inactivity_warning_task(WatchContext ctx) {
    for (;;) {
        // Catches a later start that raised the generation; the sleep below returns false on a
        // stop request. The first check runs at once, before any sleep.
        if (ctx.superseded()) return;
        run_watch_step(ctx, "The inactivity check", [&] { inactivity_tick(ctx); });
        if (!ctx.clock->sleep_for(ctx.stop, kInactivityTick)) return;
    }
}

void adopt_new_log_files(WatchContext& ctx, const LogChangeEvent& event) {
    if (event.kind != ChangeKind::Create) return;
    // Paths are taken in order, so with several new logs in one event the last one ends up
    // watched. An exception drops the remaining paths of this event, but later events are still
    // handled.
    for (const auto& path : event.paths) {
        if (is_combat_log_file_name(path)) adopt_new_log_file(ctx, path);
    }
}

void new_log_file_task(WatchContext ctx, ChangeReceiver changes) {
    while (auto event = changes.receive(ctx.stop)) {
        run_watch_step(ctx, "Adopting a new combat log", [&] { adopt_new_log_files(ctx, *event); });
    }
}

}  // namespace brindlex::watcher
