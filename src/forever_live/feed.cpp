/*
 * Reads a growing log in turns and brings its bytes to pulls that can be sent. feed_turn drives
 * this: read_turn opens the current path afresh and splits what lies past position_ into lines,
 * and hand_line passes them to the cutter, whose ended pulls collect in cut_queue_.
 * drain_cut_pulls lets through those that count as live by live_, first_live_number_ and
 * catch_up_size_, so go_live_at has to run before a line can open a pull. gzip_ready_pull works
 * apart from this state.
 */
#include "forever_live/feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/fs.hpp"
#include "core/gzip.hpp"

namespace brindlex::forever_live {
namespace {

// A line buffer larger than this is freed once its line is handed on.
constexpr std::size_t kKeptLineBufferBytes = 64 << 10;
// A read buffer up to this size is kept however little a turn needs.
constexpr std::size_t kKeptReadBufferBytes = 1 << 20;

// Any other error, such as a denied permission, is a failed read and does not by itself close the
// pull in progress.
bool means_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// Positioned read of up to `size` bytes; -1 on an error.
ssize_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The first 64 bytes of the file: none when it is shorter; false on a failed read.
bool read_file_head(int fd, std::uint64_t size, std::optional<FileHead>& head) {
    head.reset();
    if (size < kHeadBytes) return true;
    FileHead bytes{};
    std::size_t done = 0;
    while (done < kHeadBytes) {
        const ssize_t got = read_at(fd, bytes.data() + done, kHeadBytes - done, done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    head = bytes;
    return true;
}

bool same_file_head(const std::optional<FileHead>& a, const std::optional<FileHead>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

WallTime modification_time(const struct stat& st) {
    const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    return WallTime{std::chrono::duration_cast<WallTime::duration>(since_epoch)};
}

// Stays at the maximum, since wrapping to 0 would make first_live_number_ let every pull through
// as live.
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

ForeverFeed::ForeverFeed(const Clock& clock, std::shared_ptr<const LocalZone> local_zone)
    : clock_(&clock), cutter_(std::move(local_zone)) {}

void ForeverFeed::follow_log(const std::filesystem::path& path) {
    if (!current_file_) {
        feed_switch(path);
    } else if (path == *current_file_) {
        pending_file_.reset();
    } else {
        pending_file_ = path;
    }
}

void ForeverFeed::clear_line() {
    line_buffer_.clear();
    if (line_buffer_.capacity() > kKeptLineBufferBytes) line_buffer_.shrink_to_fit();
    line_length_ = 0;
    discarding_ = false;
}

char* ForeverFeed::read_buffer(std::size_t size) {
    // Kept from turn to turn while a backlog is read; a much smaller need
    // (the live tail) gives the large one back.
    if (read_buffer_size_ < size || (read_buffer_size_ > kKeptReadBufferBytes && size * 16 < read_buffer_size_)) {
        // Freed before the new one is allocated, so the two never take memory together. An 8 MiB
        // buffer is swapped once a turn needs less than 512 KiB.
        read_buffer_.reset();
        read_buffer_.reset(new char[size]);
        read_buffer_size_ = size;
    }
    return read_buffer_.get();
}

void ForeverFeed::feed_switch(const std::filesystem::path& path) {
    cutter_.close_open_pull(current_file_ ? CutReason::FileSwitched : CutReason::Start, cut_queue_);
    clear_line();
    struct stat st {};
    const bool have_metadata = ::stat(path.c_str(), &st) == 0;
    // Set once per session, so later switches compare with the same moment: a log written since
    // then has no history, however late the switch.
    if (!started_at_) started_at_ = clock_->now();
    if (!have_metadata) {
        catch_up_size_ = 0;
        live_ = false;
    } else if (modification_time(st) < *started_at_) {
        // With 5,000 bytes there at the switch, a line that starts at 5,000 or later is live and
        // an earlier one is history.
        catch_up_size_ = static_cast<std::uint64_t>(st.st_size);
        live_ = false;
    } else {
        catch_up_size_ = 0;
    }
    position_ = 0;
    head_.reset();
    current_file_ = path;
    pending_file_.reset();
}

// The same path now holds other content, which is read from 0 as live: with catch_up_size_ at 0
// the next go_live_at succeeds even if the feed was still in the history.
void ForeverFeed::feed_restart(CutReason reason) {
    cutter_.close_open_pull(reason, cut_queue_);
    clear_line();
    position_ = 0;
    head_.reset();
    catch_up_size_ = 0;
}

void ForeverFeed::forget_gone_file() {
    cutter_.close_open_pull(CutReason::FileGone, cut_queue_);
    clear_line();
    current_file_.reset();
}

void ForeverFeed::go_live_at(std::uint64_t offset) {
    // Once live, first_live_number_ must not move: raising it would drop live pulls that are still
    // open.
    if (live_ || offset < catch_up_size_) return;
    live_ = true;
    first_live_number_ = plus_one(cutter_.pull_counter());
}

void ForeverFeed::hand_line(std::optional<std::string_view> text, std::uint64_t end_offset, std::int64_t now_ms) {
    // A line that starts past the history is live, and so is every pull it opens.
    go_live_at(end_offset - line_length_);
    last_line_read_ms_ = now_ms;
    cutter_.take_line(text, line_length_, end_offset, cut_queue_);
    // Comes last because `text` may point into line_buffer_ and the cutter needs line_length_.
    clear_line();
}

ForeverFeed::Read ForeverFeed::read_turn(std::int64_t now_ms, bool& more) {
    more = false;
    const std::filesystem::path& path = *current_file_;
    // A folder, FIFO or device counts as gone and is never opened (a FIFO
    // would block the open); the descriptor is checked again once open.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return means_gone(errno) ? Read::Gone : Read::Failed;
    if (!S_ISREG(st.st_mode)) return Read::Gone;
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) return means_gone(errno) ? Read::Gone : Read::Failed;
    const UniqueFd fd(raw);
    if (::fstat(fd.get(), &st) != 0) return Read::Failed;
    if (!S_ISREG(st.st_mode)) return Read::Gone;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // For example, position_ at 5,000 and a size of 1,200. The restart sets position_ to 0, which
    // also keeps the unsigned size - position_ below from wrapping.
    if (size < position_) {
        feed_restart(CutReason::Truncated);
    } else if (position_ >= kHeadBytes && head_) {
        // A file put in the old one's place can be as long or longer, so the size alone does not
        // show it; its first 64 bytes can.
        std::optional<FileHead> now_head;
        if (!read_file_head(fd.get(), size, now_head)) return Read::Failed;
        if (!same_file_head(now_head, head_)) feed_restart(CutReason::Replaced);
    }

    const std::uint64_t buffer_size = std::clamp<std::uint64_t>(size - position_, 1, kMaxReadBytes);
    std::uint64_t turn_bytes = 0;
    while (position_ < size) {
        char* buffer = read_buffer(static_cast<std::size_t>(buffer_size));
        const auto want = static_cast<std::size_t>(std::min(size - position_, buffer_size));
        const ssize_t got = read_at(fd.get(), buffer, want, position_);
        if (got < 0) return Read::Failed;
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        const char* data = buffer;
        // From offset 0, a read of "abc\nde" hands on "abc\n" with end offset 4 and buffers "de".
        // If the next read brings "f\n", "def\n" goes out with end offset 8 and length 4, so it
        // started at 4.
        for (std::size_t p = 0; p < n;) {
            const void* newline = std::memchr(data + p, '\n', n - p);
            const std::size_t length = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - (data + p)) + 1
                                               : n - p;
            const std::string_view piece(data + p, length);
            const std::uint64_t end_offset = position_ + p + length;
            p += length;
            if (discarding_) {
                line_length_ += length;
                if (newline) hand_line(std::nullopt, end_offset, now_ms);
            } else if (line_length_ + length > line_limit_) {
                // The limit counts the part already buffered: a line of 4,194,312 bytes is kept,
                // one byte more is dropped. Its length is still counted up to the newline, because
                // hand_line subtracts it to find where the line started.
                line_buffer_.clear();
                line_buffer_.shrink_to_fit();
                discarding_ = true;
                line_length_ += length;
                if (newline) hand_line(std::nullopt, end_offset, now_ms);
            } else {
                line_length_ += length;
                if (!newline) {
                    line_buffer_.append(piece);
                } else if (!line_buffer_.empty()) {
                    line_buffer_.append(piece);
                    hand_line(std::string_view(line_buffer_), end_offset, now_ms);
                } else {
                    hand_line(piece, end_offset, now_ms);
                }
            }
        }
        // Moves only after the whole read was handed on, buffered or counted, so after a failed
        // read the next turn resumes without losing or repeating bytes.
        position_ += n;
        turn_bytes += n;
        if (!head_ && position_ >= kHeadBytes) {
            if (!read_file_head(fd.get(), size, head_)) return Read::Failed;
        }
        // Eight full reads of 8 MiB reach this exactly; `more` then asks for another turn.
        if (turn_bytes >= kMaxTurnBytes) break;
    }
    more = position_ < size;
    return Read::Done;
}

bool ForeverFeed::feed_turn(std::int64_t now_ms, std::vector<ReadyPull>& out) {
    if (!current_file_) {
        if (!pending_file_) return false;
        feed_switch(*pending_file_);
    }
    go_live_at(position_);
    bool more = false;
    if (read_turn(now_ms, more) == Read::Gone) forget_gone_file();
    drain_cut_pulls(out);
    if (!current_file_) return more;

    go_live_at(position_);
    // While a backlog is read, the pieces of this turn's pulls are kept for
    // the next turn's; at its end all but a few go back.
    keep_pull_pieces(more ? kPullPiecesCatchingUp : kPullPiecesAtRest);
    if (more) return true;
    if (pending_file_) {
        feed_switch(*pending_file_);
        drain_cut_pulls(out);
        return true;
    }
    if (cutter_.has_open_pull() && last_line_read_ms_ && now_ms - *last_line_read_ms_ >= kIdleCloseMs) {
        // Uses cut_pull, not close_open_pull: the log may go on, and the next pull's prefix needs
        // the header, zone and owners kept.
        cutter_.cut_pull(CutReason::Idle, std::nullopt, cut_queue_);
    }
    drain_cut_pulls(out);
    return false;
}

void ForeverFeed::end_feed_session(std::vector<ReadyPull>& out) {
    cutter_.close_open_pull(CutReason::SessionEnd, cut_queue_);
    clear_line();
    drain_cut_pulls(out);
    current_file_.reset();
    pending_file_.reset();
    position_ = 0;
    head_.reset();
    // The next session takes its own start time, so a log last written before it becomes history.
    started_at_.reset();
}

void ForeverFeed::drain_cut_pulls(std::vector<ReadyPull>& out) {
    for (CutPull& cut : cut_queue_) {
        // If the history is 1,000 bytes and pull 7 is open at its end, first_live_number_ becomes
        // 8. Pull 7 then goes out only if its ENCOUNTER_END line ends past 1,000; pull 8 goes out
        // whatever ended it.
        const bool live_pull = live_ && cut.number >= first_live_number_;
        const bool ended_after_history = cut.has_end && cut.end_offset > catch_up_size_;
        if (!live_pull && !ended_after_history) continue;
        ReadyPull ready;
        ready.group_size = cut.group_size;
        ready.bytes = std::move(cut.bytes);
        ready.ended_by = std::string(ended_by(cut.reason));
        ready.owners_lost = cut.owners_lost;
        ready.overflowed = cut.overflowed;
        out.push_back(std::move(ready));
    }
    cut_queue_.clear();
}

SendablePull gzip_ready_pull(const ReadyPull& pull) {
    SendablePull sendable;
    sendable.group_size = pull.group_size;
    sendable.ended_by = pull.ended_by;
    sendable.owners_lost = pull.owners_lost;
    if (pull.bytes.empty() || pull.overflowed) return sendable;
    auto encoder = GzipEncoder::create(GzipOptions{}, kMaxBodyBytes);
    if (!encoder) return sendable;
    // Written piece by piece, so no single string of up to 128 MiB is built. `body` is set only
    // after finish succeeds; a failure at any step returns the other fields without it.
    for (const std::string& piece : pull.bytes.pieces()) {
        if (!encoder->write(piece)) return sendable;
    }
    auto body = encoder->finish();
    if (!body) return sendable;
    sendable.body = std::move(*body);
    return sendable;
}

}  // namespace brindlex::forever_live
