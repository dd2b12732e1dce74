/*
 * Turns the byte stream of a non-blocking descriptor into lines, and sends lines back whole. The
 * reader carries an unfinished line from one call to the next in its own buffer, so a line may
 * arrive in many pieces. The writer keeps no state between calls and holds its caller up while the
 * peer is slow.
 */
#include "capture_helper/helper_channel.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace brindlex::capture_helper {

ChannelReader::ChannelReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

bool ChannelReader::read_available(std::vector<ChannelLine>& out) {
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        while (!got.empty()) {
            const std::size_t end = got.find('\n');
            const std::string_view piece = got.substr(0, end);
            if (!discarding_) {
                // Tested before appending, so the buffer never grows past the limit: with a limit
                // of 10, 8 bytes held and a piece of 3 drop the line, and the rest of it is
                // skipped up to its line break.
                if (pending_.size() + piece.size() > max_line_) {
                    pending_.clear();
                    discarding_ = true;
                } else {
                    pending_.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            ChannelLine line;
            line.oversize = discarding_;
            if (!discarding_) line.text = std::move(pending_);
            out.push_back(std::move(line));
            // A moved-from string has unspecified contents, so it is emptied before the next line
            // starts.
            pending_.clear();
            discarding_ = false;
            got.remove_prefix(end + 1);
        }
    }
}

Status write_channel_line(int fd, std::string_view line, int timeout_ms) {
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data.push_back('\n');
    std::string_view rest = data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_text(errno));
        // Measured against one fixed deadline, so repeated waits cannot each claim the full
        // timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the channel stayed full");
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return ok();
}

}  // namespace brindlex::capture_helper
