// Starting the capture helper program (`brindlex-capture`) and the first
// request it must get.
//
// The helper is started from a given executable path with two inherited
// descriptors and nothing else open above the standard streams:
//
//   3  its end of a fresh socket pair: the request channel, both directions
//   4  the read end of a pipe holding the run's token and a line break
//
// and the arguments "--channel-fd=3 --token-fd=4". The token is a fresh
// random text for every start; it never stands on the command line, in the
// environment or in a log line. The helper answers `hello` only when its
// `authToken` is that token, and every other request before a good `hello`
// with an `error` reply.
//
// The started helper goes into the process-wide helper slot
// (`capture_transport`), so requests reach it through `helper_request`, and
// its process id into `capture_helper_pid`. Stopping and reaping it are the
// transport's (`force_stop_capture_helper`, `shut_down_capture_helper`).
#pragma once

#include <filesystem>

#include <sys/types.h>

#include "capture/capture_transport.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

// The descriptors the helper finds its channel and its token on.
inline constexpr int kHelperChannelFd = 3;
inline constexpr int kHelperTokenFd = 4;

// A started helper: its process id and the `hello` to send before anything
// else (it carries the token: never log it).
struct StartedCaptureHelper {
    pid_t pid = 0;
    HelloRequest hello;
};

// Starts `program` as the capture helper and fills the helper slot. Fails
// with "a capture helper is already running" when the slot holds one (the
// new process is then stopped and reaped), or with "could not start the
// capture helper" and the system's error as cause.
Result<StartedCaptureHelper> start_capture_helper(const std::filesystem::path& program);

// Sends `hello` and checks the answer: a `hello` reply speaking protocol 2.
// An `error` reply gives "capture hello was rejected: {message} ({code})",
// another reply "capture hello returned an unexpected response: {reply}", a
// hello of another protocol "capture helper speaks protocol {n}, not 2"; a
// request failure its own text. On any failure the helper is stopped,
// reaped and the slot emptied.
Status greet_capture_helper(const HelloRequest& hello);

}  // namespace brindlex::capture
