// Forward reading of a combat log in blocks of 256 KiB. Logs grow to
// gigabytes: every scan streams them, and nothing keeps more than one block
// and the line that crosses its end in memory; of a line longer than
// kMaxLogLineBytes (the game writes none, but a corrupt or foreign file may)
// only the first kMaxLogLineBytes are kept, the rest is consumed unseen.
//
// Lines are handed out as views into the reader's buffer, many at a time
// (`next_lines`: the complete lines of a block, found by one vector search
// for their line feeds, their UTF-8 checked together) or one by one
// (`next_line` and the forms over it, which take them from the same
// blocks). A block's lines are checked one by one only when it holds a line
// that is not UTF-8.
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
#include <span>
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

// Lines as `next_lines` hands them out: views into the reader's buffer, valid
// until the reader's next read, seek or move.
struct LineBlock {
    std::span<const LineView> lines;
    // The bytes the lines were read from, from the first line's first byte
    // through the last one's line feed (of an oversized line whose rest was
    // dropped unseen, only its kept start), for searches over the whole
    // block at once.
    std::string_view bytes;
    // The offset in the file of the first line's first byte.
    std::uint64_t offset = 0;

    bool empty() const noexcept { return lines.empty(); }
};

// Complete lines as `next_chunk` hands them out: their bytes not split into
// lines (a search over them all finds the lines it wants itself), or one
// line as `next_line` would hand it out alone (an unfinished last line, or
// one longer than the buffer whose rest was dropped unseen). Views into the
// reader's buffer, valid until its next read, seek or move.
struct LineChunk {
    // Complete lines, through the last one's line feed; empty with `single`.
    std::string_view bytes;
    // The offset in the file of the chunk's first byte.
    std::uint64_t offset = 0;
    std::optional<LineView> single;

    bool empty() const noexcept { return bytes.empty() && !single; }
};

// One line of a chunk's bytes, as `next_line` would hand it out, and the
// offset in the chunk at which it begins.
struct ChunkLine {
    LineView line;
    std::size_t start = 0;
};

// The line of a chunk's `bytes` (complete lines) that holds the byte at `at`.
ChunkLine line_in_chunk(std::string_view bytes, std::size_t at);

class LineReader {
public:
    // What one read asks of the file. A reader starts with reads of
    // kFirstReadSize and doubles them up to kBufferSize, so that the readers
    // of a log's first lines read little.
    static constexpr std::size_t kBufferSize = 256 * 1024;
    static constexpr std::size_t kFirstReadSize = 16 * 1024;
    // The most lines one `next_lines` hands out.
    static constexpr std::size_t kMaxBlockLines = 2048;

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

    // The next lines, all consumed: every complete line the reader holds
    // (reading a block when it holds none), at most kMaxBlockLines; or, where
    // the file ends without a line feed or a line is longer than the buffer,
    // that one line alone (as `next_line` hands it out). Empty at the end of
    // the file.
    Result<LineBlock> next_lines();

    // The same lines unsplit, all consumed: the complete lines the reader
    // holds (reading a block when it holds none), or the one line of the
    // cases above. Empty at the end of the file.
    Result<LineChunk> next_chunk();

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
    std::uint64_t position() const noexcept;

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
    // The complete lines among the unread bytes (at most kMaxBlockLines) into
    // `lines_`, from its start; how many there are.
    std::size_t index_lines();
    // Refills `lines_` with the next lines (see next_lines); false at the
    // end of the file.
    Result<bool> next_block();
    // What the reader does when the unread bytes hold no line feed: it
    // reads more (Read), or it hands out one line alone (Line, in lines_[0]
    // with its block_offset_ and block_end_), or it is at the end (End).
    enum class Refill { Read, Line, End };
    Result<Refill> refill();
    // The rest of a line whose first kMaxLogLineBytes lie at the buffer's
    // start: read and dropped through its line feed.
    Result<std::optional<LineView>> skip_oversized_line();
    // Drops what is buffered.
    void drop_buffer() noexcept;

    UniqueFd file_;
    std::unique_ptr<char[]> buffer_;  // kBufferSize + kMaxLogLineBytes
    // The bytes [begin_, end_) are read and not yet in a block; of them,
    // [begin_, searched_end_) hold no line feed.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t searched_end_ = 0;
    // The current block: lines_[0, line_count_), of which those from
    // next_line_ on are not handed out yet; they begin at block_offset_ in
    // the file and end at block_end_ in the buffer.
    std::unique_ptr<LineView[]> lines_;  // kMaxBlockLines
    std::size_t line_count_ = 0;
    std::size_t next_line_ = 0;
    bool single_line_ = false;  // the block is one line that refill handed out
    std::uint64_t block_offset_ = 0;
    const char* block_end_ = nullptr;
    std::unique_ptr<std::uint32_t[]> line_feeds_;  // kMaxBlockLines, where index_lines finds them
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
