// The line processor: each time the watched log changed, reads every complete
// line appended since the saved read position, keeps what the log tells
// about itself (header lines, advanced logging, world markers, zone
// memories, the player's GUID) and hands each accepted line to the session
// state machine, in file order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>

#include "core/result.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// How many of a log's first bytes its identity keeps.
inline constexpr std::size_t kIdentityHeadBytes = 64;

// Which file a path named when it was last read: a file moved over the name
// is another inode; a log copied over the name in place keeps the inode, but
// begins with other bytes.
struct FileIdentity {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The file's first bytes (fewer while it is shorter).
    std::string head;

    // Whether `now` is still this file: the same inode, and its first bytes
    // agree as far as both reach.
    bool same_file(const FileIdentity& now) const;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` now, if it can be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Reads and handles the new complete lines of `path`. The error is that of
// opening the file, reading its size or seeking; a read error midway ends the
// call with success (the next change retries from the saved position).
//
// `identity` (kept by the caller between calls) is the file last read under
// this path: when another file has taken its place (or been copied over it)
// the log is read again from its start, as after a truncation.
Status process_log_lines(WatchContext& ctx, const std::filesystem::path& path,
                         std::optional<FileIdentity>* identity = nullptr);

// The line's event name is exactly "ZONE_CHANGE", "ENCOUNTER_START" or
// "ENCOUNTER_END".
bool is_zone_change(std::string_view line) noexcept;
bool is_encounter_start(std::string_view line) noexcept;
bool is_encounter_end(std::string_view line) noexcept;

// The GUID of the line's source when the line shows the player's own
// character (parameters from "Player-", source flags with bits 0x1 and 0x400).
std::optional<std::string_view> player_guid_of_line(std::string_view params) noexcept;

}  // namespace brindlex::watcher
