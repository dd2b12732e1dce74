// The helper's end of the request channel: request lines read as they
// arrive (the descriptor is non-blocking, so the event loop never waits on
// it), reply lines written whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brindlex::capture_helper {

// The longest request line taken; a longer one is refused when its end
// arrives, without holding more of it than this.
inline constexpr std::size_t kMaxRequestLineBytes = 1024 * 1024;

struct ChannelLine {
    std::string text;       // without its line break; empty when `oversize`
    bool oversize = false;  // the line was longer than kMaxRequestLineBytes
};

class ChannelReader {
public:
    explicit ChannelReader(int fd, std::size_t max_line = kMaxRequestLineBytes);

    // Reads what the descriptor holds now and appends each complete line.
    // False once the peer has closed the channel (or reading failed); the
    // lines completed before that are still appended.
    bool read_available(std::vector<ChannelLine>& out);

private:
    int fd_;
    std::size_t max_line_;
    std::string pending_;
    bool discarding_ = false;  // inside a line that is already too long
};

// Writes `line` and a line break, waiting while the peer's buffer is full
// (at most `timeout_ms` in all); a closed peer is an error, never a signal.
Status write_channel_line(int fd, std::string_view line, int timeout_ms = 5000);

}  // namespace brindlex::capture_helper
