// The read loop: the one consumer of the poll thread's change messages. For a
// change of the watched log it records the activity and hands the log to the
// line processor (or, for WoW Forever logs, to the run tracking), so every
// line of the watched log is read on this one thread, in file order.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "watcher/change_channel.hpp"
#include "watcher/line_processor.hpp"
#include "watcher/watch_context.hpp"

namespace brindlex::watcher {

// The file that a relog carried the session to, shared by the poll thread
// and the read loop of one start.
using RelogCarryTarget = Shared<std::optional<std::filesystem::path>>;

// Runs until the channel closes (the poll thread of its start has ended) or
// the start is superseded. `identity` is the watched file as the start saw it.
void log_read_loop(WatchContext ctx, ChangeReceiver changes, RelogCarryTarget relog_carry_target,
                   std::optional<FileIdentity> identity);

// The WoW Forever pass over the new lines of a WoW Forever log. Built with
// the WoW Forever run tracking; until then it reads nothing.
Status process_forever_lines(WatchContext& ctx, const std::filesystem::path& path);

}  // namespace brindlex::watcher
