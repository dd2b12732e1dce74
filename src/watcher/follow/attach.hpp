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
// game runs. Every scan streams the log from its start up to the starting
// position, one line at a time; a failed scan cancels only its attach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "watcher/follow/log_watcher.hpp"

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
};

// Reads the log up to `limit` for an unfinished key; none when the file
// cannot be opened.
std::optional<UnfinishedKey> scan_for_unfinished_key(const std::filesystem::path& path, std::uint64_t limit,
                                                     const Clock& clock = system_clock());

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

// For a WoW Forever log: whether the log ends inside an instance, and the run
// to resume.
void attach_forever_run(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

// For a log with advanced logging and no held session: an unfinished key.
// The answer is the (maybe moved) starting position.
std::uint64_t attach_key(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

// While idle: the instance the log ends in. The answer is the (maybe moved)
// starting position.
std::uint64_t attach_instance(LogWatcher& watcher, const AttachRequest& request, std::uint64_t start);

}  // namespace brindlex::watcher
