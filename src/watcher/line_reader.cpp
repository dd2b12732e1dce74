/*
 * Reads a file forward with pread at an offset the reader keeps itself, so the descriptor's own
 * position plays no part. fill() loads the buffer, read_line_bytes() appends pieces of it until a
 * line feed turns up, and read_trimmed_line() checks and trims the joined result. The bytes from
 * begin_ to end_ are read but not yet handed out, and file_offset_ stands just behind them.
 */
#include "watcher/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/utf8.hpp"

namespace brindlex::watcher {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

// One pread, going on after an interruption; the count, 0 at the end.
Result<std::size_t> read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(system_error_text(errno));
    }
}

}  // namespace

LineReader::LineReader(UniqueFd file) : file_(std::move(file)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(system_error_text(errno));
    return LineReader(std::move(fd));
}

Status LineReader::seek(std::uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast that read_at() makes.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return fail(system_error_text(EINVAL));
    }
    begin_ = end_ = 0;
    file_offset_ = offset;
    return ok();
}

Status LineReader::read_exact_at(std::uint64_t offset, char* out, std::size_t size) {
    if (auto sought = seek(offset); !sought) return sought;
    std::size_t filled = 0;
    while (filled < size) {
        auto got = read_at(file_.get(), out + filled, size - filled, offset + filled);
        if (!got) return unexpected(std::move(got).error());
        // pread may bring fewer bytes than asked, so only a count of 0 means that the file ended
        // too early.
        if (*got == 0) return fail("failed to fill whole buffer");
        filled += *got;
    }
    file_offset_ = offset + size;
    return ok();
}

Result<std::size_t> LineReader::fill() {
    std::size_t want = kBufferSize;
    if (limit_) {
        if (file_offset_ >= *limit_) return std::size_t{0};
        // With a limit of 10000 and 8192 bytes already read, this asks for 1808; the check above
        // keeps the subtraction from wrapping.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit_ - file_offset_));
    }
    auto got = read_at(file_.get(), buffer_.get(), want, file_offset_);
    if (!got) return got;
    // read_line_bytes() refills only an empty buffer, so nothing unread is overwritten.
    begin_ = 0;
    end_ = *got;
    file_offset_ += *got;
    return got;
}

Result<bool> LineReader::read_line_bytes(std::string& out) {
    bool any = false;
    for (;;) {
        if (begin_ == end_) {
            auto got = fill();
            if (!got) return unexpected(std::move(got).error());
            // True here means that this call has already appended the start of an unfinished last
            // line.
            if (*got == 0) return any;
        }
        const char* start = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        const void* lf = std::memchr(start, '\n', available);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
        out.append(start, take);
        begin_ += take;
        any = true;
        if (lf) return true;
    }
}

Result<bool, LineReadError> LineReader::read_trimmed_line(std::string& line) {
    line.clear();
    auto read = read_line_bytes(line);
    if (!read) return unexpected(LineReadError{LineReadError::Kind::Io, read.error().message()});
    if (!*read) return false;
    // Checked on the joined line, since a character may be split between two fills.
    if (!is_valid_utf8(line)) {
        line.clear();
        return unexpected(LineReadError{LineReadError::Kind::InvalidUtf8, kInvalidUtf8Message});
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        // One carriage return goes, and only before a line feed: "ab\r\r\n" becomes "ab\r".
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return true;
}

}  // namespace brindlex::watcher
