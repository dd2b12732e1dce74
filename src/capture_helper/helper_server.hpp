// The helper's side of the protocol: request lines in, reply lines out, on
// the one channel the program handed it. Every line gets exactly one reply
// line, in the order the lines came, except the end of a pull: it answers
// once its post-roll is recorded (or "disarmed" when a disarm comes first),
// and what comes meanwhile is answered at once. Until a
// `hello` with the run's token, every other request gets an `error` reply;
// a line that is not a request (longer than 1 MiB, not JSON, not an
// envelope, another protocol version, an unknown command) gets an `error`
// reply and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_response.hpp"
#include "capture_helper/helper_channel.hpp"
#include "capture_helper/recorder.hpp"

namespace brindlex::capture_helper {

// The helper program's version, as `hello` answers it.
std::string helper_version();

class HelperServer {
public:
    HelperServer(int channel_fd, std::string token, Recorder& recorder);

    // Serves until the channel closes, `shutdown` is answered or a signal
    // arrives on `signal_fd` (-1: none); then the recorder finishes its open
    // files (within a second of the end) and the answer is the exit status.
    int run(int signal_fd);

    // One request line: its reply lines (none while an end of a pull waits).
    std::vector<std::string> handle_line(const ChannelLine& line);

    bool shutdown_requested() const { return shutdown_; }

private:
    capture::CaptureResponseV1 answer(const capture::CaptureRequestV1& request, std::uint64_t id, bool& deferred);

    int channel_fd_;
    std::string token_;
    Recorder& recorder_;
    bool greeted_ = false;
    bool shutdown_ = false;
};

}  // namespace brindlex::capture_helper
