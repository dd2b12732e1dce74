// The read loop: the one consumer of the poll thread's change messages. For a
// change of the watched log it records the activity and hands the log to the
// line processor (or, for WoW Forever logs, to the run tracking), so every
// line of the watched log is read on this one thread, in file order. A change
// of another combat log (the poll thread names one only when it grows while
// the watched log has stalled) switches the watch to that log, from its
// latest header on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "watcher/follow/change_channel.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// Handles one change message.
void handle_log_change(WatchContext& ctx, const LogChangeEvent& event, RelogCarryTarget& relog_carry_target,
                       std::optional<FileIdentity>& identity);

// Where reading a newly elected log begins: the start of its latest
// COMBAT_LOG_VERSION line within its last 10 MiB (else its end), and whether
// that header says advanced combat logging is on.
struct HeaderStart {
    std::uint64_t position = 0;
    bool advanced_logging = false;

    friend bool operator==(const HeaderStart&, const HeaderStart&) = default;
};
HeaderStart relocate_to_latest_header(const std::filesystem::path& path);

// Tells the pages (event and activity line) that the watch moved to `path`.
void announce_log_switch(const WatchContext& ctx, const std::filesystem::path& path, bool during_active_session);

// Runs until the channel closes (the poll thread of its start has ended) or
// the start is superseded. `identity` is the watched file as the start saw it.
void log_read_loop(WatchContext ctx, ChangeReceiver changes, RelogCarryTarget relog_carry_target,
                   std::optional<FileIdentity> identity);

// The WoW Forever pass over the new lines of a WoW Forever log (a truncated
// log is read again from its start): the run tracker follows each complete
// line, the player hears of pulls, a recorded pull is sealed at its end, and
// the runs that ended are handed to the session lifecycle to be queued. The
// error is that of opening, seeking or reading the log; runs ended before a
// read error are still queued and the position moves past their lines.
// Defined with the run tracker (watcher/sessions/forever_runs.cpp).
Status process_forever_lines(WatchContext& ctx, const std::filesystem::path& path);

}  // namespace brindlex::watcher
