// The WoW Forever run tracker: per log, its latest header, the instance the
// player is in and the run in progress, and the run record that an ended run
// becomes. The tracking itself lives with the WoW Forever pass; the watcher
// holds the tracker as its `forever_runs` piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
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

// A run taken out of the tracker, ready to be sliced out of its log.
struct EndedForeverRun {
    std::filesystem::path log_path;
    std::vector<std::string> header_lines;
    std::string zone_name;
    std::uint64_t start = 0;
    std::uint64_t cut = 0;
    std::uint32_t pulls = 0;
    ForeverRunEndReason reason = ForeverRunEndReason::Quiet;
};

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

}  // namespace brindlex::watcher
