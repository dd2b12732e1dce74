// Forward reading of a combat log through one 8 KiB buffer. Logs grow to
// gigabytes: every scan streams them line by line, and nothing keeps more
// than the current line in memory.
//
// The reader keeps no end-of-file state: each read asks the file again from
// its own offset, so one reader follows a log that the game keeps writing.
// Bytes appended after a read that found the end are read by the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace brindlex::watcher {

// Why a line could not be read: its bytes are not UTF-8 (the line is
// consumed all the same), or the file could not be read.
struct LineReadError {
    enum class Kind { InvalidUtf8, Io };
    Kind kind = Kind::Io;
    std::string message;
};

// The text of a line that is not valid UTF-8.
inline constexpr const char* kInvalidUtf8Message = "stream did not contain valid UTF-8";

class LineReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Opens a file for reading; the error carries the system's message
    // ("No such file or directory").
    static Result<LineReader> open(const std::filesystem::path& path);

    LineReader(LineReader&&) noexcept = default;
    LineReader& operator=(LineReader&&) noexcept = default;

    // Moves to a byte offset; what was buffered is dropped.
    Status seek(std::uint64_t offset);

    // Treats the file as if it ended at this byte offset: nothing at or past
    // it is ever read.
    void limit_to(std::uint64_t end_offset) { limit_ = end_offset; }

    // Appends the bytes up to and including the next line feed, or up to the
    // end of the file, to `out`. False when nothing was left to read. A last
    // line without its line feed yet (the writer is mid-line) is handed out
    // as far as it goes; calling again with the same `out` once more bytes
    // have come appends the rest of it.
    Result<bool> read_line_bytes(std::string& out);

    // Reads the next line into `line` without its line feed and one carriage
    // return before it. True: a line; false: end of file. A line that is not
    // UTF-8 is an InvalidUtf8 error, and the next call reads the line after it.
    Result<bool, LineReadError> read_trimmed_line(std::string& line);

    // Reads exactly `size` bytes at `offset` into `out`, past the buffer
    // (which is dropped); fewer bytes before the end of the file is an error.
    Status read_exact_at(std::uint64_t offset, char* out, std::size_t size);

    // Offset of the next byte this reader hands out.
    std::uint64_t position() const { return file_offset_ - (end_ - begin_); }

private:
    explicit LineReader(UniqueFd file);

    // Refills the buffer; 0 at the end of the file (or of the limit).
    Result<std::size_t> fill();

    UniqueFd file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t file_offset_ = 0;  // offset of the byte after the buffered ones
    std::optional<std::uint64_t> limit_;
};

// The text of the system error `err` ("No such file or directory").
std::string system_error_text(int err);

}  // namespace brindlex::watcher
