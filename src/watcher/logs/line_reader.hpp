// Forward reading of a combat log in blocks of 256 KiB. Logs grow to
// gigabytes: every scan streams them, and nothing keeps more than one block
// and the line that crosses its end in memory; of a line longer than
// kMaxLogLineBytes (the game writes none, but a corrupt or foreign file may)
// only the first kMaxLogLineBytes are kept, the rest is consumed unseen.
//
// Lines are handed out as views into the reader's buffer (`next_line`),
// their UTF-8 checked a block at a time: the complete lines of a block are
// checked together, and one by one only in a block that holds a bad one.
//
// The reader keeps no end-of-file state: each read asks the file again from
// its own offset (pread), so one reader follows a log that the game keeps
// writing. Bytes appended after a read that found the end are read by the
// next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace brindlex::watcher {

inline constexpr std::size_t kMaxLogLineBytes = 1024 * 1024;

// Why a line could not be read: it is not a line of text (not UTF-8, or
// longer than kMaxLogLineBytes; the line is consumed all the same), or the
// file could not be read.
struct LineReadError {
    enum class Kind { InvalidUtf8, Io };
    Kind kind = Kind::Io;
    std::string message;
};

// The text of a line that is not valid UTF-8.
inline constexpr const char* kInvalidUtf8Message = "stream did not contain valid UTF-8";

// One line as the reader hands it out: a view into the reader's buffer,
// valid until the reader's next read, seek or move.
struct LineView {
    // The line without its line feed; of an oversized line its first
    // kMaxLogLineBytes.
    std::string_view bytes;
    std::uint64_t bytes_read = 0;  // every byte consumed, the line feed included
    bool complete = false;         // it ended with a line feed
    bool truncated = false;        // longer than kMaxLogLineBytes: only its start was kept
    bool utf8 = false;             // `bytes` are UTF-8 (never for a truncated line)
};

class LineReader {
public:
    // What one read asks of the file. A reader starts with reads of
    // kFirstReadSize and doubles them up to kBufferSize, so that the readers
    // of a log's first lines read little.
    static constexpr std::size_t kBufferSize = 256 * 1024;
    static constexpr std::size_t kFirstReadSize = 16 * 1024;

    // Opens a regular file (or a folder, whose reads then fail) for reading;
    // the error carries the system's message ("No such file or directory").
    // Devices, pipes and sockets are refused: reading them could wait or run
    // for ever.
    static Result<LineReader> open(const std::filesystem::path& path);

    LineReader(LineReader&&) noexcept = default;
    LineReader& operator=(LineReader&&) noexcept = default;

    // Moves to a byte offset; what was buffered is dropped.
    Status seek(std::uint64_t offset);

    // Treats the file as if it ended at this byte offset: nothing at or past
    // it is ever read.
    void limit_to(std::uint64_t end_offset) { limit_ = end_offset; }

    // The next line; none at the end of the file. An unfinished last line
    // is handed out (and consumed) as it is.
    Result<std::optional<LineView>> next_line();

    // How one line was read.
    struct LineBytes {
        std::uint64_t bytes_read = 0;  // every byte consumed, the line feed included
        bool complete = false;         // it ended with a line feed
        bool truncated = false;        // longer than kMaxLogLineBytes: only its start was kept
    };

    // Appends the next line to `out`: at most kMaxLogLineBytes of it, then
    // its line feed when it has one. None at the end of the file.
    Result<std::optional<LineBytes>> read_line(std::string& out);

    // The same, answering only whether there was anything left to read.
    Result<bool> read_line_bytes(std::string& out);

    // Reads the next line into `line` without its line feed and one carriage
    // return before it. True: a line; false: end of file. A line that is not
    // UTF-8 (or too long) is an InvalidUtf8 error, and the next call reads
    // the line after it.
    Result<bool, LineReadError> read_trimmed_line(std::string& line);

    // Reads exactly `size` bytes at `offset` into `out`, past the buffer
    // (which is dropped); fewer bytes before the end of the file is an error.
    Status read_exact_at(std::uint64_t offset, char* out, std::size_t size);

    // Offset of the next byte this reader hands out.
    std::uint64_t position() const { return file_offset_ - (end_ - begin_); }

    // The system error number of the last failed read (0 when none failed).
    int last_errno() const { return last_errno_; }

    // The size and identity of the open file.
    struct FileStat {
        std::uint64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    Result<FileStat> stat() const;

private:
    explicit LineReader(UniqueFd file);

    // Moves the unread bytes to the buffer's start and reads up to the next
    // read's size more after them; 0 at the end of the file (or of the limit).
    Result<std::size_t> fill();
    // The rest of a line whose first kMaxLogLineBytes lie at the buffer's
    // start: read and dropped through its line feed.
    Result<std::optional<LineView>> skip_oversized_line();
    // Whether the complete line [at, line_feed) is UTF-8.
    bool line_is_utf8(std::size_t at, std::size_t line_feed);

    UniqueFd file_;
    std::unique_ptr<char[]> buffer_;  // kBufferSize + kMaxLogLineBytes
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The bytes [begin_, checked_end_) are known UTF-8 (it lies just after a
    // line feed); before one_by_one_end_ each line is checked on its own.
    std::size_t checked_end_ = 0;
    std::size_t one_by_one_end_ = 0;
    std::uint64_t file_offset_ = 0;  // offset of the byte after the buffered ones
    std::size_t read_size_ = kFirstReadSize;
    std::optional<std::uint64_t> limit_;
    int last_errno_ = 0;
};

// The text of the system error `err` ("No such file or directory").
std::string system_error_text(int err);

// The kind of an I/O error by its number ("NotFound", "PermissionDenied",
// "Interrupted", ...; "Other" for the rest).
std::string_view io_error_kind_name(int err) noexcept;

// One read of a combat-log line.
struct LineRead {
    std::uint64_t bytes_read = 0;  // consumed, line end included
    bool complete = false;         // it ended with a line feed
    // The line without its line end (a final line feed with a carriage return
    // before it, or, in an unfinished line, a final carriage return); none
    // when those bytes are not UTF-8 or the line is too long.
    std::optional<std::string_view> text;
    bool oversized = false;  // longer than kMaxLogLineBytes (consumed unseen)
};

// Reads the next line through `reader`; its text views into the reader's
// buffer (valid until the reader's next read). None at the end of the file.
Result<std::optional<LineRead>> read_log_line(LineReader& reader);

// The same, the line's bytes copied into `scratch` (the text views into it).
Result<std::optional<LineRead>> read_log_line(LineReader& reader, std::string& scratch);

// The text of a line as read_log_line gives it: without its line end (a final
// line feed with a carriage return before it, or, in an unfinished line, a
// final carriage return); none when it is not UTF-8 or too long.
std::optional<std::string_view> log_line_text(const LineView& line) noexcept;

}  // namespace brindlex::watcher
