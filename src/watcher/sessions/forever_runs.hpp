// WoW Forever run tracking. For a WoW Forever log the watcher runs no
// session state machine: it cuts the log into runs, one visit to an instance
// during which at least one boss was pulled. Per log the tracker keeps its
// latest header, the instance the player is in and the run in progress; a
// run ends when the player leaves the instance (or a new header begins),
// when the log has been quiet for 30 minutes, or when the game exits, and is
// then taken out as an `EndedForeverRun` for the session lifecycle to slice
// out of the log and queue. The watcher holds the tracker as its
// `forever_runs` piece; every change happens under that piece's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace brindlex::watcher {

struct ForeverRun {
    std::string name;
    std::optional<std::string> zone_line;
    std::uint64_t start = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> zone;
    std::uint32_t pulls = 0;
    bool opened_at_zone_change = false;
};

struct ForeverLogState {
    std::optional<std::string> header;
    // The latest ZONE_CHANGE line into an instance, and that zone's name.
    std::optional<std::pair<std::string, std::string>> last_zone;
    std::optional<ForeverRun> run;
    std::optional<MonoTime> last_activity;
    std::uint64_t read_through = 0;
};

using ForeverRuns = std::map<std::filesystem::path, ForeverLogState>;

enum class ForeverRunEndReason { LeftInstance, Quiet, WowExited };

// "LeftInstance", "Quiet" or "WowExited".
std::string_view forever_run_end_reason_name(ForeverRunEndReason reason) noexcept;

// A run taken out of the tracker, ready to be sliced out of its log.
struct EndedForeverRun {
    std::filesystem::path log_path;
    std::vector<std::string> header_lines;
    std::string zone_name;
    std::uint64_t start = 0;
    std::uint64_t cut = 0;
    std::uint32_t pulls = 0;
    ForeverRunEndReason reason = ForeverRunEndReason::Quiet;
    // The ZONE_CHANGE line at `start` that opened the run (it is part of the
    // bytes, so not among `header_lines`); none when the run began elsewhere.
    std::optional<std::string> opening_zone_line;
};

// The run without its bytes before `from` (a point after its start where an
// earlier queueing of the log stopped): its zone line opening the run moves
// to its header lines, and its pulls are counted again from `from` in the
// log. Fails when the log cannot be read.
Result<EndedForeverRun> trim_forever_run_start(EndedForeverRun run, std::uint64_t from);

// The WoW Forever pull lines kept for recording, and whether the watched
// WoW Forever log is inside an instance.
struct ForeverCapture {
    Mutex<std::optional<std::vector<std::string>>> lines{LockRank::WatcherPiece, std::in_place};
    std::atomic<bool> in_instance{false};
};

// The entry of one log, made empty when missing.
inline ForeverLogState& forever_run_entry(ForeverRuns& runs, const std::filesystem::path& path) {
    return runs[path];
}

// A run ends after this long without a line of its log.
inline constexpr std::chrono::seconds kForeverQuietTime{1800};

// Takes the open run out of the log's state (which is left without one) as
// ended at byte `cut`; none when no run was open, it has no pull, or it does
// not begin before the cut.
std::optional<EndedForeverRun> take_ended_forever_run(const std::filesystem::path& log_path, ForeverLogState& state,
                                                      std::uint64_t cut, ForeverRunEndReason reason);

// Ends the runs with at least one pull that have been quiet for 30 minutes,
// or every such run when the game exited, at the log's `read_through`; a run
// whose log knows the instance the player is in reopens at once at the cut
// with no pull. The ended runs come by log path, then by start.
std::vector<EndedForeverRun> sweep_forever_runs(ForeverRuns& runs, MonoTime now, bool game_exited);

// The order of ended runs: by log path (component by component), then start.
bool ended_run_order(const EndedForeverRun& a, const EndedForeverRun& b);

}  // namespace brindlex::watcher
