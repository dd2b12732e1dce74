/*
 * Answers questions about the state of a log and of the game: where a line starts, which world
 * markers stand, whether the log ends inside an instance, and whether log and game are live. World
 * markers are gathered by passing a scanner over the log from its start. The instance state comes
 * from a window at the end: open_tail_window finds a line boundary there, and the lines are then
 * replayed forwards, so that the last zone change or header decides. The liveness checks look only
 * at the file's modification time and the process list.
 */
#include "watcher/logs/log_scans.hpp"

#include <algorithm>
#include <vector>

#include <sys/stat.h>

#include "core/utf8.hpp"
#include "platform/process_list.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::watcher {
namespace {

bool log_scans_contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }

bool has_event(std::string_view line, std::string_view name) noexcept {
    const auto event = event_name(line);
    return event && *event == name;
}

bool is_instance_activity(std::string_view line) noexcept {
    const auto event = event_name(line);
    return event && (*event == "ENCOUNTER_START" || *event == "ENCOUNTER_END" || *event == "CHALLENGE_MODE_START" ||
                     *event == "CHALLENGE_MODE_END");
}

}  // namespace

// Searches backwards block by block for the last line feed before `position` and returns the
// offset after it. In "ab\ncd", position 5 gives 3, and so does position 3, which already starts a
// line.
Result<std::uint64_t> find_line_start_before(const std::filesystem::path& path, std::uint64_t position) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    // Tested after opening, so a file that cannot be opened is an error even for position 0.
    if (position == 0) return std::uint64_t{0};
    std::vector<char> block(LineReader::kBufferSize);
    std::uint64_t end = position;
    for (;;) {
        // The min keeps the subtraction from wrapping below zero; the last block before the start
        // of the file is simply shorter.
        const std::uint64_t start = end - std::min<std::uint64_t>(end, block.size());
        const auto size = static_cast<std::size_t>(end - start);
        if (auto read = reader->read_exact_at(start, block.data(), size); !read) return unexpected(std::move(read).error());
        for (std::size_t i = size; i > 0; --i) {
            if (block[i - 1] == '\n') return start + i;
        }
        // No line feed down to byte 0 means that the position lies in the first line.
        if (start == 0) return std::uint64_t{0};
        end = start;
    }
}

Result<TailWindow> open_tail_window(const std::filesystem::path& path, std::uint64_t end, std::uint64_t window) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    // Bytes appended after `end` stay out of the window, so a growing log gives a fixed range.
    reader->limit_to(end);
    // The window covers the whole range, so no line is cut and reading starts at 0.
    if (end <= window) return TailWindow{std::move(reader).value(), 0, false};
    // Read from the byte before the window and drop through its first line
    // feed: a line cut by the window's start goes, one that begins exactly
    // at its start stays.
    if (auto sought = reader->seek(end - window - 1); !sought) return unexpected(std::move(sought).error());
    std::string cut;
    auto read = reader->read_line(cut);
    if (!read) return unexpected(std::move(read).error());
    // No line feed was found between the seek and `end`, so no line begins within the window.
    const bool unfinished = !*read || !(*read)->complete;
    // With end 100 and window 40 the read begins at byte 59. A line feed right there gives start
    // 60; if the first one is at 63, the start is 64.
    const std::uint64_t start = reader->position();
    return TailWindow{std::move(reader).value(), start, unfinished};
}

void WorldMarkerScanner::on_line(const ScannedLine& scanned) {
    // Lines as read_trimmed_line reads them: a line that is not UTF-8 (or too
    // long) is skipped; an unfinished last line keeps a final carriage return.
    if (!scanned.text) return;
    std::string_view line = *scanned.text;
    if (!scanned.line.complete) line = scanned.line.bytes;  // (no word or event ends in a carriage return)
    const std::optional<std::string_view> event = scanned.event;
    const LineWords& words = scanned.words;

    // A header discards the raid evidence but leaves the markers standing; those go with a zone
    // change.
    if (words.header) {
        scan_.evidence = RaidContentEvidence{};
    } else if (event && *event == "ZONE_CHANGE") {
        observe_zone_change(scan_.evidence, line);  // it looks at ZONE_CHANGE lines only
    }
    if (words.world_marker_placed) {
        if (auto placed = parse_world_marker_placed(line)) {
            // Placing a marker again replaces its line, so each marker id counts once. A line that
            // does not parse falls through to the checks below.
            scan_.markers.insert_or_assign(placed->marker_id, std::string(line));
            return;
        }
    }
    if (words.world_marker_removed) {
        if (auto removed = parse_world_marker_removed(line)) {
            // Removing a marker that was never seen placed changes nothing.
            scan_.markers.erase(*removed);
            return;
        }
    }
    if (words.zone_change) scan_.markers.clear();
}

Result<WorldMarkerScan> count_world_markers(const std::filesystem::path& path, std::uint64_t limit) {
    WorldMarkerScanner scanner;
    auto reach = scan_log_from_start(path, limit, scanner);
    if (!reach) return unexpected(std::move(reach).error());
    // The scanner is local and done, so its result can be moved out instead of copied.
    return std::move(scanner.result());  // a read error ends the scan with what was gathered
}

Result<InstanceScan> scan_back_for_instance_state(const std::filesystem::path& path, std::uint64_t position,
                                                  GameFlavor flavor, const LogClock& log_clock) {
    auto window = open_tail_window(path, position, kInstanceScanWindow);
    if (!window) return unexpected(std::move(window).error());
    LineReader& reader = window->reader;
    // Declared outside the loop because `line` may point into it, and its storage is reused from
    // line to line.
    std::string lossy;

    std::optional<std::string> header_line;
    bool inside = false;
    bool saw_activity = false;
    std::int32_t zone_id = 0;
    std::int32_t difficulty_id = 0;
    std::uint64_t entry_position = 0;
    std::optional<std::int64_t> entry_time_ms;
    std::optional<ZoneChange> named_zone;

    for (;;) {
        // Taken before the read, which moves the position past the line.
        const std::uint64_t line_start = reader.position();
        auto read = reader.next_line();
        if (!read || !*read || !(*read)->complete) break;  // error, end, or an unfinished last line
        // Decoded with bad bytes replaced (a line that is UTF-8 as it is).
        std::string_view line = (*read)->bytes;
        if ((*read)->truncated || !(*read)->utf8) {
            lossy = to_utf8_lossy(line);
            line = lossy;
        }
        line = trim_line_end(line);

        // A header starts the state over, so an instance entered before it no longer counts. The
        // old zone numbers may remain, as they are compared only while `inside` is set.
        if (log_scans_contains(line, "COMBAT_LOG_VERSION")) {
            header_line = std::string(line);
            named_zone.reset();
            inside = false;
            saw_activity = false;
            continue;
        }
        if (has_event(line, "ZONE_CHANGE")) {
            const auto zone = parse_zone_change_fields(line);
            // Anything else, including a zone change that does not parse, counts as being outside
            // an instance.
            if (zone && zone->zone_id > 0 && is_supported_difficulty(zone->difficulty_id, flavor)) {
                // A repeated zone change with the same zone and difficulty continues the stay: the
                // entry position and the activity seen so far are kept.
                const bool same_instance = inside && zone->zone_id == zone_id && zone->difficulty_id == difficulty_id;
                if (!same_instance) {
                    named_zone.reset();
                    saw_activity = false;
                    entry_position = line_start;
                    zone_id = zone->zone_id;
                    difficulty_id = zone->difficulty_id;
                }
                // The time follows the latest zone change of the stay while the position keeps the
                // first: with matching lines at bytes 500 and 900, the position is 500 and the
                // time is that of the line at 900.
                entry_time_ms = log_line_utc_ms(line, log_clock);
                // An unknown area does not overwrite a name learned earlier in the same stay; in a
                // new instance the name stays empty until a line gives one.
                if (zone->zone_name != "UNKNOWN AREA") named_zone = *zone;
                inside = true;
            } else {
                inside = false;
                saw_activity = false;
                named_zone.reset();
            }
            continue;
        }
        // Encounters and challenge runs count only after an entry, so activity before it does not
        // make the stay look busy.
        if (inside && is_instance_activity(line)) saw_activity = true;
    }

    InstanceScan scan;
    // Outside an instance the default result goes back, without the header line even if one was
    // seen.
    if (!inside) return scan;
    scan.in_instance = true;
    scan.quiet_since_entry = !saw_activity;
    scan.entry_position = entry_position;
    scan.entry_time_ms = entry_time_ms;
    scan.named_zone = std::move(named_zone);
    scan.header_line = std::move(header_line);
    scan.zone_id = zone_id;
    scan.difficulty_id = difficulty_id;
    return scan;
}

bool is_log_current(const std::filesystem::path& path, const Clock& clock) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Seconds and nanoseconds are joined into milliseconds: 1,700,000,000 s and 250,000,000 ns
    // give 1,700,000,000,250.
    const std::int64_t modified_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    const std::int64_t age_ms = clock.unix_ms() - modified_ms;
    // A modification time ahead of the clock gives a negative age and so counts as current.
    return age_ms <= kLogCurrentMs;
}

bool is_game_running() { return is_game_running_in("/proc"); }

// One matching process is enough, and an empty process list means that the game is not running.
bool is_game_running_in(const std::filesystem::path& proc_root) {
    const auto processes = platform::list_processes(proc_root);
    return std::any_of(processes.begin(), processes.end(),
                       [](const platform::ProcessInfo& p) { return game_process_name_of(p) != nullptr; });
}

}  // namespace brindlex::watcher
