// Scans of a combat log (and of the process list) for the watcher start, the
// poll thread, the new-file task and the attach at start: where the last line
// begins, which world markers a log leaves placed, where the player stands at
// a byte position, whether a log is still written, whether the game runs.
// Each streams the file through the line reader and keeps nothing. The
// scans that read a log from its start are line scanners (`on_line`), so
// that several of them can share one read (`scan_log_from_start`), which
// hands them only the lines that hold one of the words they act on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "core/byte_scan.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {

// How much of a log's end the scans that look back read: the instance scan,
// the relocation to a newly elected log's latest header and the relog
// candidate's header scan.
inline constexpr std::uint64_t kTailWindow = 10 * 1024 * 1024;
// How much log scan_back_for_instance_state reads before its position.
inline constexpr std::uint64_t kInstanceScanWindow = kTailWindow;
// How old a log's last write may be for the log to count as current.
inline constexpr std::int64_t kLogCurrentMs = 900'000;

// Marker id to the text of the WORLD_MARKER_PLACED line that placed it.
using WorldMarkerMap = std::map<std::int32_t, std::string>;

struct WorldMarkerScan {
    RaidContentEvidence evidence;
    WorldMarkerMap markers;
};

// Where the player stands at a byte position of a log.
struct InstanceScan {
    bool in_instance = false;
    // Inside, and no encounter or key started or ended since the entry.
    bool quiet_since_entry = false;
    // Offset of the ZONE_CHANGE line by which the player entered.
    std::uint64_t entry_position = 0;
    // Time of the instance's latest ZONE_CHANGE line.
    std::optional<std::int64_t> entry_time_ms;
    // The instance's latest ZONE_CHANGE not named "UNKNOWN AREA".
    std::optional<ZoneChange> named_zone;
    // The last COMBAT_LOG_VERSION line of the scanned window (inside only).
    std::optional<std::string> header_line;
    std::int32_t zone_id = 0;
    std::int32_t difficulty_id = 0;

    friend bool operator==(const InstanceScan&, const InstanceScan&) = default;
};

// The lines of at most `window` bytes of a log before `end`, for the scans
// that look back: a reader at the first whole line of the window, never
// reading at or past `end`.
struct TailWindow {
    LineReader reader;
    // The offset of the first whole line (what the reader reads first).
    std::uint64_t start = 0;
    // The line the window's start cuts does not end before `end`: the reader
    // is at `end` and the window holds no whole line.
    bool cut_line_unfinished = false;
};

// One line of a read from a log's start, as every scan riding along sees it.
struct ScannedLine {
    const LineView& line;
    std::uint64_t start = 0;  // the offset of its first byte
    std::uint64_t end = 0;    // the offset after its line feed
    // As read_log_line gives it: without its line end; none when the line is
    // not UTF-8 or too long.
    std::optional<std::string_view> text;
    // The event name of `text`.
    std::optional<std::string_view> event;
    // The words the scans look for anywhere in it (of `text`; none without).
    LineWords words;
    // How many complete lines the log holds up to this one (it included, when
    // it is complete).
    std::uint64_t number = 0;
};

// How far a read from a log's start came.
struct ScanReach {
    // The end of the last complete line read.
    std::uint64_t complete_end = 0;
    // The error of the read that ended it early.
    std::optional<Error> read_error;
};

// The words a line must hold somewhere for one of `Scans` to act on it: each
// scan names its own (`kScanWords`: its header word, its world-marker words,
// the event names it acts on); every line such a scan acts on holds one.
template <typename... Scans>
const WordSet& start_scan_words() {
    static const WordSet words = [] {
        std::vector<std::string_view> all;
        for (const std::span<const std::string_view> own : {std::span<const std::string_view>(Scans::kScanWords)...}) {
            for (const std::string_view word : own) {
                if (std::find(all.begin(), all.end(), word) == all.end()) all.push_back(word);
            }
        }
        return WordSet(all);
    }();
    return words;
}

// Reads the log from its start, never at or past `limit`, once, and hands
// every line that holds one of the scans' words (an unfinished last one
// too) to each scan in turn: the bytes read are searched for the words at
// once, a block at a time, and only the lines where they stand are taken
// apart. Reading ends at the limit, at the end of the file or at a read
// error (in the reach); the error is that of opening the file.
template <typename... Scans>
Result<ScanReach> scan_log_from_start(const std::filesystem::path& path, std::uint64_t limit, Scans&... scans) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    reader->limit_to(limit);
    const WordSet& words = start_scan_words<Scans...>();
    ScanReach reach;
    std::uint64_t complete_lines = 0;
    std::vector<WordHit> hits;
    const auto hand_on = [&](const LineView& line, std::uint64_t start, std::uint64_t number) {
        ScannedLine scanned{line, start, start + line.bytes_read, log_line_text(line), std::nullopt, {}, number};
        if (scanned.text) {
            scanned.event = event_name(*scanned.text);
            scanned.words = find_line_words(*scanned.text);
        }
        (scans.on_line(scanned), ...);
    };
    for (;;) {
        auto chunk = reader->next_chunk();
        if (!chunk) {
            reach.read_error = std::move(chunk).error();
            return reach;
        }
        if (chunk->empty()) return reach;
        if (chunk->single) {
            const LineView& line = *chunk->single;
            if (line.complete) ++complete_lines;
            find_words(line.bytes, words, hits);
            if (!hits.empty()) hand_on(line, chunk->offset, complete_lines);
            if (line.complete) reach.complete_end = chunk->offset + line.bytes_read;
            continue;
        }
        const std::size_t line_feeds = find_words_counting(chunk->bytes, words, '\n', hits);
        std::size_t handed_end = 0;  // in the chunk, the end of the last line handed on
        for (const WordHit& hit : hits) {
            if (hit.offset < handed_end) continue;  // another word of a line already handed on
            const ChunkLine found = line_in_chunk(chunk->bytes, hit.offset);
            handed_end = found.start + static_cast<std::size_t>(found.line.bytes_read);
            hand_on(found.line, chunk->offset + found.start, complete_lines + hit.counted_before + 1);
        }
        complete_lines += line_feeds;
        reach.complete_end = chunk->offset + chunk->bytes.size();
    }
}

// The world markers still placed and the LFR zone memory, line by line.
class WorldMarkerScanner {
public:
    // A line it acts on holds one of these (see scan_log_from_start).
    static constexpr std::array<std::string_view, 3> kScanWords{"COMBAT_LOG_VERSION", "WORLD_MARKER_", "ZONE_CHANGE"};
    void on_line(const ScannedLine& line);
    WorldMarkerScan& result() { return scan_; }

private:
    WorldMarkerScan scan_;
};

// Opens the window of `path` that ends at `end`: when `end` lies more than
// `window` bytes into the file, the part of a line that the window's start
// cuts is dropped, and a line that begins exactly at the window's start is
// kept whole. The error is that of opening the file or of reading the cut
// line.
Result<TailWindow> open_tail_window(const std::filesystem::path& path, std::uint64_t end,
                                    std::uint64_t window = kTailWindow);

// The offset just after the last line feed before `position` (0 when there
// is none): the start of the line that `position` lies in or ends.
Result<std::uint64_t> find_line_start_before(const std::filesystem::path& path, std::uint64_t position);

// Reads the log from its start, never past `limit` bytes, and gathers the LFR
// zone memory and the world markers still placed at that point.
Result<WorldMarkerScan> count_world_markers(const std::filesystem::path& path, std::uint64_t limit);

// Reconstructs from at most 10 MiB of log before `position` whether the
// player is inside a tracked instance there.
Result<InstanceScan> scan_back_for_instance_state(const std::filesystem::path& path, std::uint64_t position,
                                                  GameFlavor flavor, const LogClock& log_clock = system_log_clock());

// Whether the log was written within the last 15 minutes (or "in the future").
bool is_log_current(const std::filesystem::path& path, const Clock& clock = system_clock());

// A fresh look at the process list: does any process run under a game name?
bool is_game_running();
// The same look at a folder laid out as /proc (tests give their own).
bool is_game_running_in(const std::filesystem::path& proc_root);

}  // namespace brindlex::watcher
