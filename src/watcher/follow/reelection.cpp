/*
 * Finds out which sibling log is being written and whether an active session may move to it. Two
 * size snapshots from successive rounds give the growing siblings; the relog test then weighs a
 * candidate's latest header time against the session log's last timed line and finally looks for
 * the session's instance at the candidate's end. The header scan alone keeps progress between
 * calls, in the caller's RelogScanCache. A log that cannot be opened gives no time or a false
 * answer, so the session stays where it is. The closing functions match logs and running programs
 * by flavour folder.
 */
#include "watcher/follow/reelection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/follow/watcher_tasks.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHeaderMarker = "COMBAT_LOG_VERSION";
constexpr std::int32_t kMythicKeystoneDifficulty = 8;

// The size of a folder entry that is a combat log kept in that folder: a
// regular file, or a symbolic link whose target is one and lies in the same
// folder (a link that leads elsewhere is not followed).
std::optional<std::uint64_t> log_entry_size(const fs::directory_entry& entry, const fs::path& real_folder) {
    std::error_code ec;
    if (entry.is_symlink(ec)) {
        const fs::path target = fs::canonical(entry.path(), ec);
        // Both sides are canonical paths, so the comparison also holds when the folder itself was
        // reached through a link.
        if (ec || target.parent_path() != real_folder) return std::nullopt;
    }
    struct stat st {};
    // stat follows links, so the size is that of the target; folders and other non-regular entries
    // are refused even if their name fits.
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

SizeSnapshot snapshot_log_folder(const fs::path& watched) {
    SizeSnapshot snapshot;
    const fs::path folder = watched.parent_path();
    const fs::path listed = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    fs::directory_iterator it(listed, ec);
    if (ec) return snapshot;
    const fs::path real_folder = fs::canonical(listed, ec);
    if (ec) return snapshot;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway keeps the entries gathered so far.
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!is_combat_log_file_name(entry.path())) continue;
        // Keys are built from the watched path's own folder, not from the listed one. For a bare
        // "WoWCombatLog.txt" the folder "." is listed, but the key stays "WoWCombatLog.txt" and
        // not "./WoWCombatLog.txt", so growing_logs can recognise the watched log by plain
        // equality.
        if (auto size = log_entry_size(entry, real_folder)) snapshot.emplace(folder / entry.path().filename(), *size);
    }
    return snapshot;
}

std::vector<fs::path> growing_logs(const SizeSnapshot& before, const SizeSnapshot& now, const fs::path& watched) {
    std::vector<std::pair<std::uint64_t, fs::path>> grown;
    for (const auto& [path, size] : now) {
        if (path == watched) continue;
        const auto old = before.find(path);
        // A log needs a size in both snapshots to count. With A at 100 and B at 500 before, and A
        // at 400, B at 650 and C at 900 now, the result is A (300), then B (150); C has to wait
        // for another snapshot. Shrunken logs drop out here too, which keeps the unsigned
        // subtraction below from wrapping.
        if (old == before.end() || size <= old->second) continue;
        grown.emplace_back(size - old->second, path);
    }
    // The map hands the paths out in order, so a stable sort keeps equal
    // growths in path order.
    std::stable_sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> paths;
    paths.reserve(grown.size());
    for (auto& [growth, path] : grown) paths.push_back(std::move(path));
    return paths;
}

std::optional<SessionInstance> session_instance_of(const SessionState& state) {
    if (const auto* key = std::get_if<session::MythicPlus>(&state)) {
        // The identity stays empty because candidate_in_session_instance compares only the zone id
        // and difficulty for a keystone run.
        return SessionInstance{true, key->zone_id, kMythicKeystoneDifficulty, {}};
    }
    if (const auto* raid = std::get_if<session::Raid>(&state)) {
        return SessionInstance{false, raid->zone_id, raid->difficulty_id, raid->instance_identity};
    }
    return std::nullopt;
}

std::optional<std::int64_t> latest_header_ms(const fs::path& candidate, RelogScanCache& cache,
                                             const LogClock& log_clock) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    RelogScan scan;
    std::optional<LineReader> reader;
    // A file now smaller than the scanned offset was cut or replaced, so its entry is ignored and
    // the tail is scanned afresh. At equal size nothing new is read and the cached header time is
    // returned.
    if (const auto cached = cache.find(candidate); cached != cache.end() && cached->second.scanned_through <= size) {
        scan = cached->second;
        auto opened = LineReader::open(candidate);
        if (!opened) return std::nullopt;
        reader.emplace(std::move(opened).value());
        (void)reader->seek(scan.scanned_through);
    } else {
        auto window = open_tail_window(candidate, size, kRelogHeaderWindow);
        // Returning before the cache is written lets the next round choose its window anew, once
        // the line at the window's start has ended.
        if (!window || window->cut_line_unfinished) return std::nullopt;
        scan.scanned_through = window->start;
        reader.emplace(std::move(window->reader));
    }
    // Lines appended since the size was read wait for the next round.
    reader->limit_to(size);
    std::string raw;
    for (;;) {
        raw.clear();
        auto read = reader->read_line(raw);
        // The offset does not move past an unfinished line: if it starts at 5000, the next round
        // resumes at 5000 and reads it whole.
        if (!read || !*read || !(*read)->complete) break;  // error, end, or a line still being written
        scan.scanned_through = reader->position();
        // The raw bytes are searched first, so only lines with the marker are converted and have
        // their time parsed.
        if (raw.find(kHeaderMarker) == std::string::npos) continue;
        const std::string line = to_utf8_lossy(raw);
        if (const auto ms = log_clock.line_utc_ms(line)) {
            scan.header_found = true;
            scan.last_header_ms = *ms;
        }
    }
    // Stored even without a header, so that the next round does not scan the same bytes again.
    cache.insert_or_assign(candidate, scan);
    if (!scan.header_found) return std::nullopt;
    return scan.last_header_ms;
}

// The last line is left out, as it may still be half written. If it starts at 100000, the 65536
// bytes from 34464 on are read; if it starts within the first 64 KiB, reading begins at 0.
std::optional<std::int64_t> session_log_tail_ms(const fs::path& session_log, const LogClock& log_clock) {
    auto reader = LineReader::open(session_log);
    if (!reader) return std::nullopt;
    auto file = reader->stat();
    if (!file) return std::nullopt;
    auto last_line = find_line_start_before(session_log, file->size);
    if (!last_line) return std::nullopt;
    const std::uint64_t from = *last_line > kSessionTailWindow ? *last_line - kSessionTailWindow : 0;
    std::string bytes(static_cast<std::size_t>(*last_line - from), '\0');
    if (!reader->read_exact_at(from, bytes.data(), bytes.size())) return std::nullopt;
    const std::string text = to_utf8_lossy(bytes);

    // The lines from the last one back; the first with a readable time wins.
    std::size_t end = text.size();
    for (;;) {
        // The check for 0 keeps end - 1 from wrapping to the largest value, which would find the
        // same line feed again and never finish. For "a\nb\n" the slices are an empty one, "b" and
        // then "a".
        const std::size_t feed = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
        std::string_view line = std::string_view(text).substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const auto ms = log_clock.line_utc_ms(line)) return ms;
        if (feed == std::string::npos) break;
        end = feed;
    }
    return std::nullopt;
}

bool candidate_in_session_instance(const fs::path& candidate, const SessionInstance& session, GameFlavor flavor,
                                   const LogClock& log_clock) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) return false;
    auto last_line = find_line_start_before(candidate, static_cast<std::uint64_t>(st.st_size));
    if (!last_line) return false;
    auto scan = scan_back_for_instance_state(candidate, *last_line, flavor, log_clock);
    // Zones of 0 or less are refused before any comparison, so an unset zone id of 0 in the
    // session cannot match.
    if (!scan || !scan->in_instance || scan->zone_id <= 0 || scan->difficulty_id != session.difficulty_id) return false;
    if (session.mythic_plus) return scan->zone_id == session.zone_id;
    // For a raid, a match with any one of the three ids is enough.
    return scan->zone_id == session.identity.zone_change_id || scan->zone_id == session.identity.encounter_instance_id ||
           scan->zone_id == session.zone_id;
}

bool passes_relog_test(const fs::path& candidate, const fs::path& session_log, const SessionInstance& session,
                       GameFlavor flavor, RelogScanCache& cache, const LogClock& log_clock) {
    // Runs first and updates the cache even when the test then fails, so the scan keeps up with
    // the candidate over the rounds.
    const std::optional<std::int64_t> header_ms = latest_header_ms(candidate, cache, log_clock);
    const std::optional<std::int64_t> tail_ms = session_log_tail_ms(session_log, log_clock);
    // Equal times fail as well: the header must be strictly later than the session log's last
    // time.
    if (!header_ms || !tail_ms || *tail_ms >= *header_ms) return false;
    const std::int64_t now_ms = log_clock.clock().unix_ms();
    std::int64_t age_ms = 0;
    // A header in the future keeps age 0 and fails below; a difference too large for 64 bits
    // counts as the greatest age.
    if (now_ms > *header_ms && __builtin_sub_overflow(now_ms, *header_ms, &age_ms)) age_ms = INT64_MAX;
    // With the limit at 59,999, an age of exactly 60,000 ms is the first to pass.
    if (age_ms <= kRelogMinHeaderAgeMs) return false;
    return candidate_in_session_instance(candidate, session, flavor, log_clock);
}

// Works on the path text alone: "/g/_retail_/Logs/WoWCombatLog.txt" gives "/g/_retail_", and the
// name of the middle folder is not checked.
fs::path log_flavor_folder(const fs::path& log) { return log.parent_path().parent_path(); }

fs::path client_flavor_folder(const fs::path& program) {
    if (auto folder = flavor_folder_of_path(program)) return std::move(folder->first);
    return program.parent_path();
}

// The comparison is textual, so links are not resolved; an empty program list gives false.
bool client_runs_in(const fs::path& flavor_folder, const std::vector<fs::path>& programs) {
    const std::string folder = flavor_folder.lexically_normal().native();
    return std::any_of(programs.begin(), programs.end(), [&](const fs::path& program) {
        return equals_ignore_ascii_case(client_flavor_folder(program).lexically_normal().native(), folder);
    });
}

}  // namespace brindlex::watcher
