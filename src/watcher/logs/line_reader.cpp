#include "watcher/logs/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/utf8.hpp"

namespace brindlex::watcher {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string_view io_error_kind_name(int err) noexcept {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES: case EPERM: return "PermissionDenied";
        case EINTR: return "Interrupted";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ENOMEM: return "OutOfMemory";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        default: return "Other";
    }
}

namespace {

// One pread, going on after an interruption; the count, 0 at the end.
Result<std::size_t> read_at(int fd, char* out, std::size_t size, std::uint64_t offset, int* failed_errno) {
    for (;;) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            if (failed_errno != nullptr) *failed_errno = errno;
            return fail(system_error_text(errno));
        }
    }
}

}  // namespace

LineReader::LineReader(UniqueFd file)
    : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize + kMaxLogLineBytes)) {}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
    // Non-blocking, so that opening a pipe cannot wait for a writer; regular
    // files read the same either way.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(system_error_text(errno));
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail("not a regular file");
    return LineReader(std::move(fd));
}

Status LineReader::seek(std::uint64_t offset) {
    begin_ = end_ = checked_end_ = one_by_one_end_ = 0;
    file_offset_ = offset;
    return ok();
}

Status LineReader::read_exact_at(std::uint64_t offset, char* out, std::size_t size) {
    begin_ = end_ = checked_end_ = one_by_one_end_ = 0;
    std::size_t filled = 0;
    while (filled < size) {
        auto got = read_at(file_.get(), out + filled, size - filled, offset + filled, &last_errno_);
        if (!got) return unexpected(std::move(got).error());
        if (*got == 0) return fail("failed to fill whole buffer");
        filled += *got;
    }
    file_offset_ = offset + size;
    return ok();
}

Result<std::size_t> LineReader::fill() {
    std::size_t want = read_size_;
    read_size_ = std::min(read_size_ * 2, kBufferSize);
    // The unread bytes hold no line feed (they are the start of a line), so
    // nothing of them is known to be UTF-8 yet.
    if (begin_ > 0) {
        const std::size_t pending = end_ - begin_;
        if (pending > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
        begin_ = 0;
        end_ = pending;
    }
    checked_end_ = one_by_one_end_ = 0;
    if (limit_) {
        if (file_offset_ >= *limit_) return std::size_t{0};
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit_ - file_offset_));
    }
    auto got = read_at(file_.get(), buffer_.get() + end_, want, file_offset_, &last_errno_);
    if (!got) return got;
    end_ += *got;
    file_offset_ += *got;
    return got;
}

bool LineReader::line_is_utf8(std::size_t at, std::size_t line_feed) {
    const char* const data = buffer_.get();
    if (line_feed < checked_end_) return true;
    if (line_feed >= one_by_one_end_) {
        // Every complete line left in the buffer at once: a run of lines is
        // UTF-8 exactly when each of them is (they part at an ASCII byte).
        const auto* last = static_cast<const char*>(::memrchr(data + line_feed, '\n', end_ - line_feed));
        const auto block_end = static_cast<std::size_t>(last - data);
        if (is_valid_utf8(std::string_view(data + at, block_end - at))) {
            checked_end_ = block_end + 1;
            return true;
        }
        one_by_one_end_ = block_end + 1;
    }
    return is_valid_utf8(std::string_view(data + at, line_feed - at));
}

Result<std::optional<LineView>> LineReader::next_line() {
    for (;;) {
        char* const data = buffer_.get();
        const std::size_t pending = end_ - begin_;
        const void* found = pending > 0 ? std::memchr(data + begin_, '\n', pending) : nullptr;
        if (found != nullptr) {
            const auto line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            LineView line;
            line.bytes_read = line_feed + 1 - begin_;
            line.complete = true;
            if (line_feed - begin_ > kMaxLogLineBytes) {
                line.bytes = std::string_view(data + begin_, kMaxLogLineBytes);
                line.truncated = true;
            } else {
                line.bytes = std::string_view(data + begin_, line_feed - begin_);
                line.utf8 = line_is_utf8(begin_, line_feed);
            }
            begin_ = line_feed + 1;
            return std::optional<LineView>{line};
        }
        if (pending > kMaxLogLineBytes) return skip_oversized_line();
        auto got = fill();
        if (!got) return unexpected(std::move(got).error());
        if (*got == 0) {
            if (end_ == begin_) return std::optional<LineView>{};
            // The last line, not finished (yet): handed out as it is.
            LineView line;
            line.bytes = std::string_view(data + begin_, end_ - begin_);
            line.bytes_read = end_ - begin_;
            line.utf8 = is_valid_utf8(line.bytes);
            begin_ = end_;
            return std::optional<LineView>{line};
        }
    }
}

Result<std::optional<LineView>> LineReader::skip_oversized_line() {
    // The kept start of the line goes to the buffer's start; the rest is
    // read behind it, block by block, and dropped.
    char* const data = buffer_.get();
    std::uint64_t consumed = end_ - begin_;
    if (begin_ > 0) std::memmove(data, data + begin_, kMaxLogLineBytes);
    begin_ = 0;
    end_ = kMaxLogLineBytes;
    checked_end_ = one_by_one_end_ = 0;
    LineView line;
    line.bytes = std::string_view(data, kMaxLogLineBytes);
    line.truncated = true;
    for (;;) {
        std::size_t want = kBufferSize;
        if (limit_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit_ - std::min(*limit_, file_offset_)));
        std::size_t got = 0;
        if (want > 0) {
            auto read = read_at(file_.get(), data + kMaxLogLineBytes, want, file_offset_, &last_errno_);
            if (!read) {
                begin_ = end_;
                return unexpected(std::move(read).error());
            }
            got = *read;
        }
        if (got == 0) {
            begin_ = end_;
            line.bytes_read = consumed;
            return std::optional<LineView>{line};
        }
        file_offset_ += got;
        const void* found = std::memchr(data + kMaxLogLineBytes, '\n', got);
        if (found != nullptr) {
            const auto line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            consumed += line_feed + 1 - kMaxLogLineBytes;
            begin_ = line_feed + 1;
            end_ = kMaxLogLineBytes + got;
            line.bytes_read = consumed;
            line.complete = true;
            return std::optional<LineView>{line};
        }
        consumed += got;
    }
}

Result<std::optional<LineReader::LineBytes>> LineReader::read_line(std::string& out) {
    auto read = next_line();
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineBytes>{};
    const LineView& line = **read;
    out.append(line.bytes);
    if (line.complete) out.push_back('\n');
    return std::optional<LineBytes>{LineBytes{line.bytes_read, line.complete, line.truncated}};
}

Result<bool> LineReader::read_line_bytes(std::string& out) {
    auto read = read_line(out);
    if (!read) return unexpected(std::move(read).error());
    return read->has_value();
}

Result<bool, LineReadError> LineReader::read_trimmed_line(std::string& line) {
    line.clear();
    auto read = next_line();
    if (!read) return unexpected(LineReadError{LineReadError::Kind::Io, read.error().message()});
    if (!*read) return false;
    const LineView& view = **read;
    if (view.truncated || !view.utf8) {
        return unexpected(LineReadError{LineReadError::Kind::InvalidUtf8, kInvalidUtf8Message});
    }
    std::string_view text = view.bytes;
    if (view.complete && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    line.assign(text);
    return true;
}

Result<LineReader::FileStat> LineReader::stat() const {
    struct ::stat st {};
    if (::fstat(file_.get(), &st) != 0) return fail(system_error_text(errno));
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string_view> log_line_text(const LineView& line) noexcept {
    if (line.truncated || !line.utf8) return std::nullopt;
    std::string_view text = line.bytes;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

Result<std::optional<LineRead>> read_log_line(LineReader& reader) {
    auto read = reader.next_line();
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineRead>{};
    const LineView& line = **read;
    return std::optional<LineRead>{LineRead{line.bytes_read, line.complete, log_line_text(line), line.truncated}};
}

Result<std::optional<LineRead>> read_log_line(LineReader& reader, std::string& scratch) {
    scratch.clear();
    auto read = reader.next_line();
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineRead>{};
    const LineView& line = **read;
    scratch.append(line.bytes);
    if (line.complete) scratch.push_back('\n');
    LineRead copy{line.bytes_read, line.complete, std::nullopt, line.truncated};
    if (const auto text = log_line_text(line)) copy.text = std::string_view(scratch).substr(0, text->size());
    return std::optional<LineRead>{copy};
}

}  // namespace brindlex::watcher
