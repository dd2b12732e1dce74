#include "capture/capture_launcher.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/uuid.hpp"

extern char** environ;

namespace brindlex::capture {
namespace {

// The launcher's own descriptors are moved at least this high before the
// child's are set up, so that no dup2 of the spawn lands on a source that is
// still to be moved (and none is a no-op that would keep close-on-exec set).
constexpr int kLauncherFirstFreeFd = kHelperTokenFd + 1;

Unexpected<Error> launch_failure(std::string cause) {
    return unexpected(Error(std::move(cause)).context("could not start the capture helper"));
}

// A close-on-exec copy of `fd` numbered at least kLauncherFirstFreeFd.
Result<UniqueFd> launcher_high_fd(const UniqueFd& fd) {
    UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kLauncherFirstFreeFd));
    if (!copy) return fail(errno_text(errno));
    return copy;
}

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// Kills and reaps a child that never reached the slot.
void discard_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<StartedCaptureHelper> start_capture_helper(const std::filesystem::path& program) {
    if (capture_helper_held()) return fail("a capture helper is already running");

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return launch_failure(errno_text(errno));
    UniqueFd ours(channel[0]);
    UniqueFd theirs_low(channel[1]);
    int token_pipe[2];
    if (::pipe2(token_pipe, O_CLOEXEC) != 0) return launch_failure(errno_text(errno));
    UniqueFd token_read_low(token_pipe[0]);
    UniqueFd token_write(token_pipe[1]);

    // The token and its line break fit the pipe's buffer: written whole
    // before the child exists, and the write end closed, so the helper reads
    // it to its end.
    const std::string token = uuid_v4();
    if (auto written = write_all(token_write.get(), token + "\n"); !written) {
        return launch_failure(written.error().full());
    }
    token_write.reset();

    auto theirs = launcher_high_fd(theirs_low);
    if (!theirs) return launch_failure(theirs.error().full());
    auto token_read = launcher_high_fd(token_read_low);
    if (!token_read) return launch_failure(token_read.error().full());
    theirs_low.reset();
    token_read_low.reset();

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return launch_failure("could not prepare the process start");
    int rc = ::posix_spawn_file_actions_adddup2(actions.get(), theirs->get(), kHelperChannelFd);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), token_read->get(), kHelperTokenFd);
    // Nothing of the program's reaches the helper but the standard streams
    // and these two: a leaked end of the channel would keep the helper from
    // ever seeing the program go.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), kLauncherFirstFreeFd);
    // The helper starts with no signal blocked and SIGTERM, SIGINT and
    // SIGHUP at their defaults, whatever the program's thread had.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return launch_failure(errno_text(rc));

    std::string path = program.string();
    std::string channel_arg = fmt::format("--channel-fd={}", kHelperChannelFd);
    std::string token_arg = fmt::format("--token-fd={}", kHelperTokenFd);
    std::array<char*, 4> argv = {path.data(), channel_arg.data(), token_arg.data(), nullptr};
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return launch_failure(errno_text(rc));
    theirs->reset();
    token_read->reset();

    auto helper = std::make_unique<CaptureHelper>();
    helper->pid = pid;
    helper->channel_fd = std::move(ours);
    if (!try_install_capture_helper(helper)) {
        discard_child(pid);
        return fail("a capture helper is already running");
    }
    StartedCaptureHelper started;
    started.pid = pid;
    started.hello.protocol_version = kCaptureProtocolVersion;
    started.hello.client_pid = static_cast<std::uint32_t>(::getpid());
    started.hello.auth_token = token;
    return started;
}

Status greet_capture_helper(const HelloRequest& hello) {
    auto reply = helper_request(CaptureRequestV1{hello});
    Status outcome = ok();
    if (!reply) {
        outcome = unexpected(std::move(reply).error());
    } else if (reply->tag() == CaptureResponseTag::Error) {
        const auto& error = std::get<RpcError>(reply->value);
        outcome = failf("capture hello was rejected: {} ({})", error.message, error.code);
    } else if (reply->tag() != CaptureResponseTag::Hello) {
        outcome = failf("capture hello returned an unexpected response: {}", capture_response_diagnostic(*reply));
    } else if (const auto& answer = std::get<HelloResponse>(reply->value);
               answer.protocol_version != kCaptureProtocolVersion) {
        outcome = failf("capture helper speaks protocol {}, not {}", answer.protocol_version, kCaptureProtocolVersion);
    }
    if (!outcome) (void)force_stop_capture_helper();
    return outcome;
}

}  // namespace brindlex::capture
