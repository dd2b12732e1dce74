// Durable files. Every file that must survive a crash goes through here:
// write under a staging name, flush the file to disk, rename it over the
// final name, flush the folder. A reader sees either the old file or the new
// one, never a torn one, even when the writer is killed midway.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.hpp"

namespace brindlex {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset();
    // Closes now and reports a failing close (a delayed write error).
    Status close();

private:
    int fd_ = -1;
};

// Writes all of `data`, going on after interrupted and partial writes; the
// error is the system's text.
Status write_all(int fd, std::string_view data);

// Where a durable write failed: before the final name was touched (creating,
// writing, flushing or closing the staging file) or while moving it into place.
enum class DurableWriteStage { Staging, Rename };

struct DurableWriteOptions {
    // Appended to the final name to make the staging name ("x.json" -> "x.json.tmp").
    std::string staging_suffix = ".tmp";
    // A staging name of another shape ("manifest.json" staged as
    // "manifest.tmp"); when set, `staging_suffix` is not used. Must lie in the
    // same folder as the final name.
    std::filesystem::path staging_path;
    // Permission bits of a new file (before the umask).
    unsigned mode = 0644;
    // Create missing parent folders.
    bool create_parents = true;
    // When set, receives the stage at which a failed write stopped (for
    // callers whose formats give each stage its own error text).
    DurableWriteStage* failed_stage = nullptr;
    // Flush the file and its folder, so that a power loss keeps the old or
    // the new contents. Off, a killed process still leaves the old or the new
    // file whole (the rename): for a file that describes another one written
    // without flushes, written where a flush must not be waited for.
    bool flush = true;
};

// Replaces `path` with `contents` durably. The staging name belongs to the
// writer: whatever stands there (a file left by a crash, a link, a FIFO, a
// folder) is removed first, and the staging file is always created new.
Status write_file_durable(const std::filesystem::path& path, std::string_view contents,
                          const DurableWriteOptions& options = {});

// The same for contents too large to hold in memory: `fill` writes them into
// the staging file's descriptor (with `write_all`, in as many pieces as it
// likes); its failure leaves the final name untouched and removes the staging
// file.
Status write_file_durable_streamed(const std::filesystem::path& path, const std::function<Status(int fd)>& fill,
                                   const DurableWriteOptions& options = {});

// Copies `source` to `target` durably, streaming through a fixed buffer: a
// crash never leaves a torn file under the target's name. `source` is left
// as it is.
Status copy_file_durable(const std::filesystem::path& source, const std::filesystem::path& target,
                         const DurableWriteOptions& options = {});

// Removes `path` durably: renamed to the staging name ("x.json.deleting"),
// folder flushed, then unlinked. A missing file is success.
Status remove_file_durable(const std::filesystem::path& path, std::string_view staging_suffix = ".deleting");

// Removes the file `path` names (a scratch file: a slice, a buffer) when it
// is there; a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or unlink inside it).
Status sync_directory(const std::filesystem::path& dir);

// Makes `dir` a folder that only this user can enter: created with mode
// 0700 when missing; an existing one must be a real folder (not a symbolic
// link) owned by this user, and is closed to others when it was not.
// The parent must exist.
Status ensure_private_dir(const std::filesystem::path& dir);

// Renames `from` to `to` unless `to` exists (then std::errc::file_exists).
// Empty on success, otherwise the system's error (std::errc::cross_device_link
// when the two lie on different file systems).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// No bound on what read_file reads.
inline constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

// Reads a whole regular file; anything else (a folder, a FIFO, a device, a
// link to one) is refused with "{path} is not a regular file" and never
// waited for. A file of more than `max_bytes` (or one that grows past it
// while it is read) is refused with "{path} is larger than {max_bytes}
// bytes" before more than that is held.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kNoReadLimit);
// The same, failing with the short text alone ("No such file or
// directory", "not a regular file", "larger than 1048576 bytes"), for
// callers that give the sentence. Every caller names its bound.
Result<std::string> read_file_contents(const std::filesystem::path& path, std::uint64_t max_bytes);

// A folder removed with everything in it when the object goes away (tests, scratch work).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "brindlex");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace brindlex
