/*
 * Reads a log forward in blocks and hands out its lines as views into one buffer, copying text
 * only for callers that pass a string. next_block() drives the line path: index_lines() splits
 * what is buffered, and refill() reads more, hands out an unfinished last line or cuts an
 * oversized one. next_chunk() takes whole runs of lines from the same buffer without splitting
 * them. The bytes from begin_ to end_ are read but not yet split or handed out, and file_offset_
 * stands just behind them. A later read may move or overwrite the buffer, so views must be used or
 * copied before it.
 */
#include "watcher/logs/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/byte_scan.hpp"
#include "core/utf8.hpp"

namespace brindlex::watcher {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// EACCES and EPERM share a name, and a code not listed gives "Other".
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
            // Hands the raw code on beside the text, so a caller can tell errors apart without
            // reading the message; a successful read leaves the old value in place.
            if (failed_errno != nullptr) *failed_errno = errno;
            return fail(system_error_text(errno));
        }
    }
}

}  // namespace

// The buffer has room for kMaxLogLineBytes kept from a line plus one full read behind them, which
// is what skip_oversized_line() needs. The arrays start uninitialised, so only buffer bytes before
// end_ and lines before line_count_ may be read.
LineReader::LineReader(UniqueFd file)
    : file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize + kMaxLogLineBytes)),
      lines_(std::make_unique_for_overwrite<LineView[]>(kMaxBlockLines)),
      line_feeds_(std::make_unique_for_overwrite<std::uint32_t[]>(kMaxBlockLines)) {}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
    // Non-blocking, so that opening a pipe cannot wait for a writer; regular
    // files read the same either way.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(system_error_text(errno));
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
    // A folder passes this check; on Linux it opens read-only, and the first read then fails with
    // EISDIR.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail("not a regular file");
    return LineReader(std::move(fd));
}

// Leaves file_offset_ alone, which still stands behind the dropped bytes, so a caller has to set
// it to the place where reading goes on.
void LineReader::drop_buffer() noexcept {
    begin_ = end_ = searched_end_ = 0;
    line_count_ = next_line_ = 0;
}

Status LineReader::seek(std::uint64_t offset) {
    drop_buffer();
    file_offset_ = offset;
    return ok();
}

std::uint64_t LineReader::position() const noexcept {
    if (next_line_ < line_count_) {
        // begin_ is already past the whole block here, so the distance from its first line counts.
        // In a block at offset 100 holding "ab\n" and "cd\n", the position after the first line is
        // 100 + 3 = 103.
        return block_offset_ + static_cast<std::uint64_t>(lines_[next_line_].bytes.data() - lines_[0].bytes.data());
    }
    return file_offset_ - (end_ - begin_);
}

Status LineReader::read_exact_at(std::uint64_t offset, char* out, std::size_t size) {
    drop_buffer();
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
    // A read of n bytes is followed by one of up to 2n, so a short look at a file stays cheap and
    // a long scan soon reads full blocks.
    read_size_ = std::min(read_size_ * 2, kBufferSize);
    // The unread bytes hold no line feed (they are the start of a line).
    if (begin_ > 0) {
        const std::size_t pending = end_ - begin_;
        // Moving the started line to the front makes room for the read behind it; the two ranges
        // may overlap, hence memmove.
        if (pending > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
        begin_ = 0;
        end_ = pending;
    }
    // The carried-over bytes have been searched already, so the next search begins at the new
    // ones.
    searched_end_ = end_;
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

std::size_t LineReader::index_lines() {
    char* const data = buffer_.get();
    // Skips the part of a started line that an earlier search found to hold no line feed.
    const std::size_t from = std::max(begin_, searched_end_);
    std::uint32_t* const feeds = line_feeds_.get();
    const std::size_t count =
        find_byte_offsets(std::string_view(data + from, end_ - from), '\n', feeds, kMaxBlockLines);
    // Line feeds beyond the kMaxBlockLines that fit are left for the next call, since begin_ moves
    // only past the last one found.
    if (count == 0) {
        searched_end_ = end_;
        return 0;
    }
    const std::size_t region_end = from + feeds[count - 1] + 1;
    // A run of lines is UTF-8 exactly when each of them is (they part at an
    // ASCII byte), so one check serves all of them but in a block with a
    // bad line. An oversized line is never UTF-8 (only its start is kept).
    const bool all_utf8 = is_valid_utf8(std::string_view(data + begin_, region_end - begin_));
    // Has to be worked out before begin_ moves: with file_offset_ at 1000 and 200 bytes unread,
    // the block starts at 800.
    block_offset_ = file_offset_ - (end_ - begin_);
    std::size_t start = begin_;
    LineView* const lines = lines_.get();
    // Line feed offsets count from `from`, but the first line starts at begin_. With "abcd"
    // carried over and "ef\ngh\n" read behind it, `from` is 4 and the offsets 2 and 5 mean
    // positions 6 and 9. The lines are then 0 to 6 (length 6) and 7 to 9 (length 2).
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t line_feed = from + feeds[i];
        LineView& line = lines[i];
        const std::size_t length = line_feed - start;
        line.bytes_read = length + 1;
        line.complete = true;
        line.truncated = length > kMaxLogLineBytes;
        line.bytes = std::string_view(data + start, line.truncated ? kMaxLogLineBytes : length);
        line.utf8 = !line.truncated && (all_utf8 || is_valid_utf8(line.bytes));
        start = line_feed + 1;
    }
    line_count_ = count;
    next_line_ = 0;
    block_end_ = data + region_end;
    // The block counts as consumed although its views still point into it; that holds because
    // next_line() and next_lines() ask for a new block only after the last line is taken.
    begin_ = searched_end_ = region_end;
    return count;
}

// Call it only when the unread bytes hold no line feed, since they are treated as the start of one
// line. Read means new bytes to search, Line means that lines_[0] is filled, and End means that
// nothing is left for now.
Result<LineReader::Refill> LineReader::refill() {
    const std::size_t pending = end_ - begin_;
    // At exactly kMaxLogLineBytes the next byte may still be the line feed, so only a longer start
    // counts as oversized.
    if (pending > kMaxLogLineBytes) {
        // Taken first, because skipping the line moves file_offset_.
        const std::uint64_t offset = file_offset_ - pending;
        auto skipped = skip_oversized_line();
        if (!skipped) return unexpected(std::move(skipped).error());
        lines_[0] = **skipped;
        block_offset_ = offset;
        block_end_ = lines_[0].bytes.data() + lines_[0].bytes.size();
        return Refill::Line;
    }
    auto got = fill();
    if (!got) return unexpected(std::move(got).error());
    if (*got > 0) return Refill::Read;
    if (end_ == begin_) return Refill::End;
    // The last line, not finished (yet): handed out as it is.
    LineView& line = lines_[0];
    line.bytes = std::string_view(buffer_.get() + begin_, end_ - begin_);
    line.bytes_read = end_ - begin_;
    line.complete = false;
    line.truncated = false;
    line.utf8 = is_valid_utf8(line.bytes);
    block_offset_ = file_offset_ - (end_ - begin_);
    block_end_ = buffer_.get() + end_;
    // The partial line is consumed. If "ab" is handed out and "c\n" is written later, the next
    // line is "c", and joining the two is up to the caller.
    begin_ = searched_end_ = end_;
    return Refill::Line;
}

Result<bool> LineReader::next_block() {
    line_count_ = next_line_ = 0;
    single_line_ = false;
    // Goes round after a Read until a line feed turns up, the started line grows past the limit or
    // the file ends, so a long line may take several reads.
    for (;;) {
        if (index_lines() > 0) return true;
        auto refilled = refill();
        if (!refilled) return unexpected(std::move(refilled).error());
        if (*refilled == Refill::End) return false;
        if (*refilled == Refill::Line) {
            line_count_ = 1;
            single_line_ = true;
            return true;
        }
    }
}

Result<LineChunk> LineReader::next_chunk() {
    LineChunk chunk;
    if (next_line_ < line_count_) {
        // The rest of the block that lines were taken from.
        chunk.offset = position();
        const LineView& first = lines_[next_line_];
        // An unfinished or oversized line travels as a LineView, since its bytes alone would not
        // show that it was cut or lacks its line feed.
        if (single_line_) {
            chunk.single = first;
        } else {
            chunk.bytes = std::string_view(first.bytes.data(), static_cast<std::size_t>(block_end_ - first.bytes.data()));
        }
        next_line_ = line_count_;
        return chunk;
    }
    line_count_ = next_line_ = 0;
    char* const data = buffer_.get();
    for (;;) {
        const std::size_t from = std::max(begin_, searched_end_);
        if (from < end_) {
            // Looking for the last line feed yields all finished lines in one step: "ab\ncd\nef"
            // gives "ab\ncd\n", and "ef" stays as the start of the next line.
            if (const void* last = ::memrchr(data + from, '\n', end_ - from)) {
                const auto region_end = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
                chunk.offset = file_offset_ - (end_ - begin_);
                chunk.bytes = std::string_view(data + begin_, region_end - begin_);
                begin_ = searched_end_ = region_end;
                return chunk;
            }
            searched_end_ = end_;
        }
        auto refilled = refill();
        if (!refilled) return unexpected(std::move(refilled).error());
        if (*refilled == Refill::End) return chunk;
        if (*refilled == Refill::Line) {
            chunk.offset = block_offset_;
            // line_count_ is still 0, so next_line() will not hand out this line a second time.
            chunk.single = lines_[0];
            return chunk;
        }
    }
}

// Finds the line around position `at`, which must not exceed the size of `bytes`. In "ab\ncd\n"
// position 4 gives start 3, length 2 and 3 bytes read. A line feed belongs to the line it ends, so
// position 2 gives the line "ab".
ChunkLine line_in_chunk(std::string_view bytes, std::size_t at) {
    const char* const data = bytes.data();
    const void* before = at > 0 ? ::memrchr(data, '\n', at) : nullptr;
    const std::size_t start = before != nullptr ? static_cast<std::size_t>(static_cast<const char*>(before) - data) + 1 : 0;
    const void* after = std::memchr(data + at, '\n', bytes.size() - at);
    const std::size_t line_feed =
        after != nullptr ? static_cast<std::size_t>(static_cast<const char*>(after) - data) : bytes.size();
    ChunkLine found;
    found.start = start;
    LineView& line = found.line;
    const std::size_t length = line_feed - start;
    line.bytes_read = length + (after != nullptr ? 1 : 0);
    line.complete = after != nullptr;
    line.truncated = length > kMaxLogLineBytes;
    line.bytes = std::string_view(data + start, line.truncated ? kMaxLogLineBytes : length);
    line.utf8 = !line.truncated && is_valid_utf8(line.bytes);
    return found;
}

Result<LineBlock> LineReader::next_lines() {
    if (next_line_ == line_count_) {
        auto more = next_block();
        if (!more) return unexpected(std::move(more).error());
        // An empty block tells the caller that the end was reached.
        if (!*more) return LineBlock{};
    }
    LineBlock block;
    const LineView* const first = lines_.get() + next_line_;
    block.lines = std::span<const LineView>(first, line_count_ - next_line_);
    // position() depends on next_line_, so it must be asked before the lines are marked as taken.
    block.offset = position();
    block.bytes = std::string_view(first->bytes.data(), static_cast<std::size_t>(block_end_ - first->bytes.data()));
    next_line_ = line_count_;
    return block;
}

Result<std::optional<LineView>> LineReader::next_line() {
    if (next_line_ == line_count_) {
        auto more = next_block();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return std::optional<LineView>{};
    }
    // Only the view is copied; its bytes stay in the buffer.
    return std::optional<LineView>{lines_[next_line_++]};
}

Result<std::optional<LineView>> LineReader::skip_oversized_line() {
    // The kept start of the line goes to the buffer's start; the rest is
    // read behind it, block by block, and dropped.
    char* const data = buffer_.get();
    // All buffered bytes belong to this line and count as read, including those behind the kept
    // start that the next read overwrites.
    std::uint64_t consumed = end_ - begin_;
    if (begin_ > 0) std::memmove(data, data + begin_, kMaxLogLineBytes);
    begin_ = 0;
    end_ = kMaxLogLineBytes;
    searched_end_ = 0;
    LineView line;
    line.bytes = std::string_view(data, kMaxLogLineBytes);
    line.truncated = true;
    for (;;) {
        std::size_t want = kBufferSize;
        // The inner min keeps the subtraction from wrapping when the offset is past the limit;
        // `want` is then 0 and the line ends as at the end of the file.
        if (limit_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit_ - std::min(*limit_, file_offset_)));
        std::size_t got = 0;
        if (want > 0) {
            auto read = read_at(file_.get(), data + kMaxLogLineBytes, want, file_offset_, &last_errno_);
            if (!read) {
                // Drops the kept start, so that position() equals file_offset_ again.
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
            // Counts the new bytes up to and including the line feed: found 5 bytes behind the
            // kept start, it adds 6.
            consumed += line_feed + 1 - kMaxLogLineBytes;
            // What was read behind the line feed stays in the buffer, unsearched, as the start of
            // the following lines.
            begin_ = searched_end_ = line_feed + 1;
            end_ = kMaxLogLineBytes + got;
            line.bytes_read = consumed;
            line.complete = true;
            return std::optional<LineView>{line};
        }
        consumed += got;
    }
}

// Appends to `out` without clearing it and puts the line feed back. For a truncated line
// bytes_read is larger than what was appended, so offsets must be advanced by bytes_read.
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
        // The line is already consumed and `line` left empty, so the next call goes on with the
        // line after it.
        return unexpected(LineReadError{LineReadError::Kind::InvalidUtf8, kInvalidUtf8Message});
    }
    std::string_view text = view.bytes;
    // An unfinished line keeps its carriage return here, whereas log_line_text() removes it in
    // both cases.
    if (view.complete && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    line.assign(text);
    return true;
}

Result<LineReader::FileStat> LineReader::stat() const {
    struct ::stat st {};
    // Asks the open descriptor, not the path, so the answer is about the file being read even
    // after its name has passed to another one.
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

// The text is a view into the reader's buffer and must be used before the next read.
Result<std::optional<LineRead>> read_log_line(LineReader& reader) {
    auto read = reader.next_line();
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineRead>{};
    const LineView& line = **read;
    return std::optional<LineRead>{LineRead{line.bytes_read, line.complete, log_line_text(line), line.truncated}};
}

// Copies the line into `scratch`, so the text outlives further reads and lasts until `scratch` is
// changed.
Result<std::optional<LineRead>> read_log_line(LineReader& reader, std::string& scratch) {
    scratch.clear();
    auto read = reader.next_line();
    if (!read) return unexpected(std::move(read).error());
    if (!*read) return std::optional<LineRead>{};
    const LineView& line = **read;
    scratch.append(line.bytes);
    if (line.complete) scratch.push_back('\n');
    LineRead copy{line.bytes_read, line.complete, std::nullopt, line.truncated};
    // log_line_text() cuts only at the end, so the same number of bytes from the start of
    // `scratch` is the same text.
    if (const auto text = log_line_text(line)) copy.text = std::string_view(scratch).substr(0, text->size());
    return std::optional<LineRead>{copy};
}

}  // namespace brindlex::watcher
