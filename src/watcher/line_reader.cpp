#include "watcher/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/utf8.hpp"

namespace brindlex::watcher {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

LineReader::LineReader(std::unique_ptr<std::FILE, FileCloser> file)
    : file_(std::move(file)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return fail(system_error_text(errno));
    // Our own buffer is the only one: reads go straight from the file into it.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return LineReader(std::move(file));
}

Status LineReader::seek(std::uint64_t offset) {
    if (::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return fail(system_error_text(errno));
    begin_ = end_ = 0;
    file_offset_ = offset;
    return ok();
}

Status LineReader::read_exact_at(std::uint64_t offset, char* out, std::size_t size) {
    if (auto sought = seek(offset); !sought) return sought;
    std::size_t filled = 0;
    while (filled < size) {
        const std::size_t got = std::fread(out + filled, 1, size - filled, file_.get());
        if (got == 0) {
            if (!std::ferror(file_.get())) return fail("failed to fill whole buffer");
            const int err = errno;
            std::clearerr(file_.get());
            if (err != EINTR) return fail(system_error_text(err));
        }
        filled += got;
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
    for (;;) {
        const std::size_t got = std::fread(buffer_.get(), 1, want, file_.get());
        if (got > 0 || !std::ferror(file_.get())) {
            begin_ = 0;
            end_ = got;
            file_offset_ += got;
            return got;
        }
        const int err = errno;
        std::clearerr(file_.get());
        if (err == EINTR) continue;
        return fail(system_error_text(err));
    }
}

Result<bool> LineReader::read_line_bytes(std::string& out) {
    bool any = false;
    for (;;) {
        if (begin_ == end_) {
            auto got = fill();
            if (!got) return unexpected(std::move(got).error());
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
    if (!is_valid_utf8(line)) {
        line.clear();
        return unexpected(LineReadError{LineReadError::Kind::InvalidUtf8, kInvalidUtf8Message});
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return true;
}

}  // namespace brindlex::watcher
