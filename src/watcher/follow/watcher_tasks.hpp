// The two companions of the read loop that a watcher start launches: the
// inactivity warning (the game runs but the watched log stayed quiet for five
// minutes: combat logging is probably off) and the adopter of newly created
// combat logs.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "watcher/follow/change_channel.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// Runs one step of a watch's thread or task (a change message, a poll round,
// a tick): an exception ends the step only; it is logged as "{step} failed:
// {error}" and the loop goes on with its next step.
void run_watch_step(const WatchContext& ctx, std::string_view step, const std::function<void()>& body) noexcept;
// Logs "{step} failed: {why}" as run_watch_step does (a few times per ten
// minutes), for a loop that goes on after a failed part of one step.
void report_watch_step_failure(const WatchContext& ctx, std::string_view step, std::string_view why) noexcept;

inline constexpr std::chrono::seconds kInactivityTick{15};
inline constexpr std::chrono::seconds kInactivityWarnAfter{300};

// One tick of the inactivity task: warns once when the log has been quiet for
// 300 s while a game process runs.
void inactivity_tick(WatchContext& ctx);

// Ticks at once and then every 15 s until the start is superseded.
void inactivity_warning_task(WatchContext ctx);

// Adopts each new combat log that a Create message names. Nothing sends on
// its channel in this program (the poll thread notices growth by itself), so
// it ends at its first receive.
void new_log_file_task(WatchContext ctx, ChangeReceiver changes);

// What the task does with one Create message.
void adopt_new_log_files(WatchContext& ctx, const LogChangeEvent& event);

// A folder entry name of a combat log: UTF-8, "WoWCombatLog*.txt".
bool is_combat_log_file_name(const std::filesystem::path& path);

}  // namespace brindlex::watcher
