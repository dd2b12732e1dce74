// A stand-in for the capture helper: a forked child (its standard streams on
// pipes) on one end of a socket pair that answers each request line from a
// script (a reply, silence, a close, garbage) and copies every request line
// it read to the test. It fills the program's helper slot when made.
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/capture_transport.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"

namespace brindlex::test {

struct FakeHelperStep {
    enum class Kind {
        Reply,        // writes `bytes`
        ReplyAfterGo, // waits for `go()`, notes whether more request bytes came meanwhile, writes `bytes`
        Silent,       // never answers
        Close,        // ends the helper, after writing `bytes`
        HangUp,       // before reading: closes its end of the channel, notes "hung up", lives on
    };
    Kind kind = Kind::Reply;
    std::string bytes;
};

inline FakeHelperStep reply(std::string bytes) { return {FakeHelperStep::Kind::Reply, std::move(bytes)}; }
inline FakeHelperStep reply_after_go(std::string bytes) {
    return {FakeHelperStep::Kind::ReplyAfterGo, std::move(bytes)};
}
inline FakeHelperStep silent() { return {FakeHelperStep::Kind::Silent, {}}; }
inline FakeHelperStep close_after(std::string bytes = {}) { return {FakeHelperStep::Kind::Close, std::move(bytes)}; }
inline FakeHelperStep hang_up() { return {FakeHelperStep::Kind::HangUp, {}}; }

// What the helper writes to the test after a `ReplyAfterGo` step found more
// request bytes waiting: two requests were on the wire at once.
inline constexpr std::string_view kFakeHelperOverlap = "overlapping request\n";

class FakeCaptureHelper {
public:
    // Starts the helper and puts it in the slot; its first request id is
    // `first_id`. `kill` (optional) replaces the kill signal.
    explicit FakeCaptureHelper(std::vector<FakeHelperStep> script, std::uint64_t first_id = 7,
                               std::function<Status(pid_t)> kill = nullptr)
        : script_(std::move(script)) {
        int channel[2];
        int record[2];
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
        if (::pipe2(record, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return;
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Far above the descriptors the test holds, so that no dup2 replaces another.
            ::dup2(channel[1], 500);
            ::dup2(record[1], 501);
            ::dup2(control[0], 502);
            ::close_range(3, 499, 0);
            ::close_range(503, ~0U, 0);
            run_child(500, 501, 502);
        }
        ::close(channel[1]);
        ::close(record[1]);
        ::close(control[0]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        record_ = UniqueFd(record[0]);
        control_ = UniqueFd(control[1]);
        auto helper = std::make_unique<capture::CaptureHelper>();
        helper->pid = pid_;
        helper->channel_fd = UniqueFd(channel[0]);
        helper->stdin_fd = UniqueFd(in[1]);
        helper->stdout_fd = UniqueFd(out[0]);
        helper->stderr_fd = UniqueFd(err[0]);
        helper->next_request_id = first_id;
        helper->ops.kill = std::move(kill);
        capture::install_capture_helper_for_tests(std::move(helper));
    }

    FakeCaptureHelper(const FakeCaptureHelper&) = delete;
    FakeCaptureHelper& operator=(const FakeCaptureHelper&) = delete;

    // Ends a helper that the program left running (a failed test, a stubbed kill).
    ~FakeCaptureHelper() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // True when the helper has exited and the program reaped it.
    bool reaped() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) < 0 && errno == ECHILD;
    }

    // True while the helper runs (not reaped, not exited).
    bool running() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // The next line the helper read (with its line break) or that it noted;
    // empty when nothing came within 60 s (a hang guard only: a loaded
    // machine may hold a thread up for many seconds).
    std::string next_line() {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            pollfd p{record_.get(), POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return {};
            if (::read(record_.get(), &c, 1) != 1) return line;
            line.push_back(c);
        }
        return line;
    }

    // Lets a `ReplyAfterGo` step answer.
    void go() { (void)!::write(control_.get(), "g", 1); }

private:
    static void write_all_raw(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // In the child: only system calls on memory made before the fork.
    [[noreturn]] void run_child(int channel, int record, int control) {
        static char line[64 * 1024];
        for (const FakeHelperStep& step : script_) {
            if (step.kind == FakeHelperStep::Kind::HangUp) {
                ::close(channel);
                (void)!::write(record, "hung up\n", 8);
                for (;;) ::pause();
            }
            std::size_t length = 0;
            for (;;) {
                char c = 0;
                if (::read(channel, &c, 1) != 1) ::_exit(0);
                if (length < sizeof line) line[length++] = c;
                if (c == '\n') break;
            }
            (void)!::write(record, line, length);
            switch (step.kind) {
                case FakeHelperStep::Kind::Reply: write_all_raw(channel, step.bytes); break;
                case FakeHelperStep::Kind::ReplyAfterGo: {
                    char g = 0;
                    (void)!::read(control, &g, 1);
                    pollfd p{channel, POLLIN, 0};
                    if (::poll(&p, 1, 0) > 0) {
                        (void)!::write(record, kFakeHelperOverlap.data(), kFakeHelperOverlap.size());
                    }
                    write_all_raw(channel, step.bytes);
                    break;
                }
                case FakeHelperStep::Kind::Silent:
                    for (;;) ::pause();
                case FakeHelperStep::Kind::Close:
                    write_all_raw(channel, step.bytes);
                    ::_exit(0);
                case FakeHelperStep::Kind::HangUp: break;
            }
        }
        for (;;) ::pause();
    }

    std::vector<FakeHelperStep> script_;
    pid_t pid_ = -1;
    UniqueFd record_;
    UniqueFd control_;
};

// A test whose requests go to the slot it fills, with deadlines on a clock
// that moves only when the test says so; the slot is emptied after it.
class CaptureSlotTest : public ::testing::Test {
protected:
    void SetUp() override { capture::use_capture_transport_clock_for_tests(&clock_); }
    void TearDown() override {
        (void)capture::force_stop_capture_helper();
        capture::install_capture_helper_for_tests(nullptr);
        capture::use_capture_transport_clock_for_tests(nullptr);
    }

    ManualClock clock_;
};

}  // namespace brindlex::test
