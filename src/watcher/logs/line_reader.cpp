#include "watcher/logs/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

LineReader::LineReader(UniqueFd file) : file_(std::move(file)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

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
    begin_ = end_ = 0;
    file_offset_ = offset;
    return ok();
}

Status LineReader::read_exact_at(std::uint64_t offset, char* out, std::size_t size) {
    begin_ = end_ = 0;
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
    std::size_t want = kBufferSize;
    if (limit_) {
        if (file_offset_ >= *limit_) return std::size_t{0};
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit_ - file_offset_));
    }
    auto got = read_at(file_.get(), buffer_.get(), want, file_offset_, &last_errno_);
    if (!got) return got;
    begin_ = 0;
    end_ = *got;
    file_offset_ += *got;
    return got;
}

Result<std::optional<LineReader::LineBytes>> LineReader::read_line(std::string& out) {
    LineBytes line;
    std::size_t kept = 0;
    for (;;) {
        if (begin_ == end_) {
            auto got = fill();
            if (!got) return unexpected(std::move(got).error());
            if (*got == 0) {
                if (line.bytes_read == 0) return std::optional<LineBytes>{};
                return std::optional<LineBytes>{line};
            }
        }
        const char* start = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        const void* lf = std::memchr(start, '\n', available);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
        const std::size_t body = lf ? take - 1 : take;
        const std::size_t keep = std::min(body, kMaxLogLineBytes - kept);
        if (keep < body) line.truncated = true;
        out.append(start, keep);
        kept += keep;
        begin_ += take;
        line.bytes_read += take;
        if (lf) {
            out.push_back('\n');
            line.complete = true;
            return std::optional<LineBytes>{line};
        }
    }
}

Result<bool> LineReader::read_line_bytes(std::string& out) {
    auto read = read_line(out);
    if (!read) return unexpected(std::move(read).error());
    return read->has_value();
}

Result<bool, LineReadError> LineReader::read_trimmed_line(std::string& line) {
    line.clear();
    auto read = read_line(line);
    if (!read) return unexpected(LineReadError{LineReadError::Kind::Io, read.error().message()});
    if (!*read) return false;
    if ((*read)->truncated || !is_valid_utf8(line)) {
        line.clear();
        return unexpected(LineReadError{LineReadError::Kind::InvalidUtf8, kInvalidUtf8Message});
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return true;
}

Result<LineReader::FileStat> LineReader::stat() const {
    struct ::stat st {};
    if (::fstat(file_.get(), &st) != 0) return fail(system_error_text(errno));
    return FileStat{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::optional<LineRead>> read_log_line(LineReader& reader, std::string& scratch) {
    scratch.clear();
    auto read = reader.read_line(scratch);
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineRead>{};
    LineRead line;
    line.bytes_read = (*read)->bytes_read;
    line.complete = (*read)->complete;
    if ((*read)->truncated) {
        line.oversized = true;
        return std::optional<LineRead>{line};
    }
    std::string_view text = scratch;
    if (line.complete) {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    } else if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    if (is_valid_utf8(text)) line.text = text;
    return std::optional<LineRead>{line};
}

}  // namespace brindlex::watcher
