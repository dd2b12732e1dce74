// Joining an activity already under way when a watch starts: a WoW Forever
// run, a Mythic+ key, or a raid or dungeon instance. A start normally reads
// from the end of the log; these decide, from what the log holds before
// that point, whether to join the activity instead, and seed the watcher's
// pieces so that the line processor and the WoW Forever pass carry on as if
// they had seen it begin. The watcher start calls them at their places in
// its sequence, while it holds the watcher lock. A key or an instance is
// joined only when the log was written in the last 15 minutes and the
// activity began at most two hours ago (or, with a held session, the client
// wrote a new header since it was held); a WoW Forever run only while the
// game runs. The key and WoW Forever scans are line scanners that ride along
// the start's one read of the log from its start (with the world markers);
// the key's lines are then copied from its first line on. A failed scan
// cancels only its attach.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "watcher/follow/log_watcher.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/log_scans.hpp"

namespace brindlex::watcher {

// A key or an instance is joined only when it began at most this long ago.
inline constexpr std::int64_t kAttachMaxAgeMs = 7'200'000;

// The last key of a log that has neither ended nor met raid content.
struct UnfinishedKey {
    std::string dungeon_name;
    std::int32_t zone_id = 0;
    std::int32_t key_level = 0;
    // 1-based number of its CHALLENGE_MODE_START line, and that line's time.
    std::uint64_t start_line_number = 0;
    std::int64_t start_ms = 0;
    // Gathered since that line.
    RaidContentEvidence raid_content_evidence;
    // The offset of that line's first byte.
    std::uint64_t start_offset = 0;

    friend bool operator==(const UnfinishedKey&, const UnfinishedKey&) = default;
};

// The last key that has neither ended nor met raid content, line by line
// (complete lines only; a line that is not UTF-8 counts with its bad bytes
// replaced).
class UnfinishedKeyScanner {
public:
    // A line it acts on holds one of these (see scan_log_from_start).
    static constexpr std::array<std::string_view, 3> kScanWords{"CHALLENGE_MODE_", "ZONE_CHANGE", "ENCOUNTER_START"};
    explicit UnfinishedKeyScanner(const Clock& clock = system_clock()) : log_clock_(clock) {}
    void on_line(const ScannedLine& line);
    std::optional<UnfinishedKey> result() const;

private:
    LogClock log_clock_;
    std::optional<UnfinishedKey> candidate_;
    RaidContentEvidence evidence_;
    std::string lossy_;
};

// Reads the log up to `limit` for an unfinished key; none when the file
// cannot be opened.
std::optional<UnfinishedKey> scan_for_unfinished_key(const std::filesystem::path& path, std::uint64_t limit,
                                                     const Clock& clock = system_clock());

// What the WoW Forever attach reads of a log, line by line (complete UTF-8
// lines only): whether it ends inside an instance, its last header, the
// instance the player is in and the ENCOUNTER_END lines since its entry.
class ForeverRunScanner {
public:
    struct Instance {
        std::string line;
        std::string zone_name;
        std::int32_t zone_id = 0;
        std::int32_t difficulty_id = 0;
        std::uint64_t start = 0;

        friend bool operator==(const Instance&, const Instance&) = default;
    };

    // A line it acts on holds one of these (see scan_log_from_start).
    static constexpr std::array<std::string_view, 3> kScanWords{"COMBAT_LOG_VERSION", "ZONE_CHANGE", "ENCOUNTER_END"};

    void on_line(const ScannedLine& line);

    bool in_instance = false;
    std::optional<std::string> header;
    std::optional<Instance> instance;
    std::vector<std::uint64_t> encounter_ends;
};

// The key, when it is at most two hours old and the log is current; else
// none (logged).
std::optional<UnfinishedKey> choose_key_to_attach(std::optional<UnfinishedKey> key, const std::filesystem::path& path,
                                                  std::int64_t now_ms, const Clock& clock = system_clock());

// What the start knows when it tries to attach.
struct AttachRequest {
    std::filesystem::path path;
    GameFlavor flavor = GameFlavor::Retail;
    AttachSettings settings;
    bool uploads_paused = false;
    // The session held for a client restart, when there is one: when it was held.
    bool has_held_session = false;
    std::optional<std::int64_t> held_at_ms;
};

// For a WoW Forever log, from the scan of the log up to the starting
// position: whether the log ends inside an instance, and the run to resume.
void attach_forever_run(LogWatcher& watcher, const AttachRequest& request, const ForeverRunScanner& scan,
                        const ScanReach& reach);

// For a log with advanced logging and no held session: the unfinished key
// the scan of the log up to `start` found, when it is to be joined. The
// answer is the (maybe moved) starting position.
std::uint64_t attach_key(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start,
                         std::optional<UnfinishedKey> scanned);

// While idle: the instance the log ends in. The answer is the (maybe moved)
// starting position.
std::uint64_t attach_instance(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

}  // namespace brindlex::watcher
