// What the poll thread needs to follow the log that is actually written:
// size snapshots of the watched log's folder, the choice of a growing
// sibling log once the watched one has stalled, and the relog test that
// decides whether an active session may follow the player into the new log
// the game started after a relog. And, for the game monitor, which
// installation's client a running program or a log belongs to, so that the
// watch can follow the player to another installation when the watched
// one's client has ended while another runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/session_state.hpp"

namespace brindlex::watcher {

// How much of a log's end the relog test scans for its latest header.
inline constexpr std::uint64_t kRelogHeaderWindow = kTailWindow;
// How much of the session log's end the relog test reads for its last time.
inline constexpr std::uint64_t kSessionTailWindow = 64 * 1024;
// A relog's header must be older than this before a session follows it.
inline constexpr std::int64_t kRelogMinHeaderAgeMs = 59'999;

// Size in bytes of each combat log of a folder, by path (component order).
using SizeSnapshot = std::map<std::filesystem::path, std::uint64_t>;

// The combat logs beside `watched` (its folder) whose size can be read:
// regular files named "WoWCombatLog*.txt", and symbolic links to such files
// inside the same folder. Empty when the folder cannot be listed.
SizeSnapshot snapshot_log_folder(const std::filesystem::path& watched);

// The logs other than `watched` that `before` held and that grew since,
// largest growth first; equal growths in path order.
std::vector<std::filesystem::path> growing_logs(const SizeSnapshot& before, const SizeSnapshot& now,
                                                const std::filesystem::path& watched);

// How far a relog candidate has been scanned for headers, so that later
// rounds read only what the game appended since.
struct RelogScan {
    // Offset just past the last complete line scanned.
    std::uint64_t scanned_through = 0;
    // A COMBAT_LOG_VERSION line with a readable time was seen.
    bool header_found = false;
    // Unix milliseconds of the latest such line.
    std::int64_t last_header_ms = 0;

    friend bool operator==(const RelogScan&, const RelogScan&) = default;
};

using RelogScanCache = std::map<std::filesystem::path, RelogScan>;

// The instance of an active session, as the relog test compares it.
struct SessionInstance {
    bool mythic_plus = false;
    std::int32_t zone_id = 0;
    std::int32_t difficulty_id = 0;
    InstanceIdentity identity;
};

// None while idle.
std::optional<SessionInstance> session_instance_of(const SessionState& state);

// Scans the candidate for its latest header, resuming from the cache entry
// when the file has not shrunk below it, else from its last 10 MiB; stores
// how far it got. The time of the latest header seen, if any.
std::optional<std::int64_t> latest_header_ms(const std::filesystem::path& candidate, RelogScanCache& cache,
                                             const LogClock& log_clock);

// The time of the last timed line before the session log's last line start,
// from at most 64 KiB before it.
std::optional<std::int64_t> session_log_tail_ms(const std::filesystem::path& session_log, const LogClock& log_clock);

// Whether the candidate's end lies inside the session's instance.
bool candidate_in_session_instance(const std::filesystem::path& candidate, const SessionInstance& session,
                                   GameFlavor flavor, const LogClock& log_clock);

// The relog test: the candidate began (its latest header) after the session
// log's last line, at least a minute ago, and its end lies in the session's
// instance.
bool passes_relog_test(const std::filesystem::path& candidate, const std::filesystem::path& session_log,
                       const SessionInstance& session, GameFlavor flavor, RelogScanCache& cache,
                       const LogClock& log_clock);

// --- across installations

// The flavour folder a combat log belongs to: the folder of its "Logs" folder.
std::filesystem::path log_flavor_folder(const std::filesystem::path& log);

// The flavour folder a running client's program lies in: its nearest folder
// named "_…_", else the folder of the program.
std::filesystem::path client_flavor_folder(const std::filesystem::path& program);

// Whether a client of the flavour folder is among the running programs. The
// folders are compared lexically normal and without regard to ASCII case: a
// client under Wine names its folders in any case.
bool client_runs_in(const std::filesystem::path& flavor_folder, const std::vector<std::filesystem::path>& programs);

}  // namespace brindlex::watcher
