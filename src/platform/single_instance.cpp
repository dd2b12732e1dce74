#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) return failf("socket path too long: {}", p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// Sends this launch's arguments and folder to the running instance.
bool hand_over(const fs::path& path, const std::vector<std::string>& args) {
    auto addr = socket_address(path);
    if (!addr) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
    if (ok) {
        std::error_code ec;
        Json message = {{"args", args}, {"cwd", fs::current_path(ec).string()}};
        const std::string text = to_json_compact(message);
        std::string_view rest = text;
        while (ok && !rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        char ack;
        while (ok && ::recv(fd, &ack, 1, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

fs::path SingleInstanceGuard::default_socket_path() { return runtime_dir() / "brindlex" / "instance.sock"; }

Result<std::pair<SingleInstanceGuard::Outcome, std::unique_ptr<SingleInstanceGuard>>> SingleInstanceGuard::acquire(
    SecondInstanceHandler handler, std::vector<std::string> args, fs::path socket_path) {
    if (socket_path.empty()) socket_path = default_socket_path();
    // The socket's folder must be ours and closed to others.
    BRX_TRY(ensure_private_dir(socket_path.parent_path()));

    BRX_TRY_ASSIGN(auto addr, socket_address(socket_path));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failf("failed to create the instance socket: {}", errno_text());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            if (::listen(fd, 8) != 0) {
                ::close(fd);
                return failf("failed to listen on {}: {}", socket_path.string(), errno_text());
            }
            int wake[2];
            if (::pipe2(wake, O_CLOEXEC) != 0) {
                ::close(fd);
                return failf("failed to create a pipe: {}", errno_text());
            }
            auto guard = std::make_unique<SingleInstanceGuard>(Private{}, fd, wake[0], wake[1], socket_path,
                                                               std::move(handler));
            return std::make_pair(Outcome::Primary, std::move(guard));
        }
        const int bind_errno = errno;
        ::close(fd);
        if (bind_errno != EADDRINUSE) {
            return failf("failed to bind {}: {}", socket_path.string(), std::strerror(bind_errno));
        }
        if (hand_over(socket_path, args)) {
            return std::make_pair(Outcome::HandedOver, std::unique_ptr<SingleInstanceGuard>{});
        }
        // Nobody answers: a socket left behind by an instance that died. Take it over.
        ::unlink(socket_path.c_str());
    }
    return failf("could not claim {}", socket_path.string());
}

SingleInstanceGuard::SingleInstanceGuard(Private, int listen_fd, int wake_read, int wake_write, fs::path path,
                                         SecondInstanceHandler handler)
    : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)),
      handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::unlink(path_.c_str());
}

void SingleInstanceGuard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            BRX_WARN(kTarget, "Refused an instance hand-over from another user");
            ::close(client);
            continue;
        }
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxMessage) break;
        }
        (void)!::send(client, "k", 1, MSG_NOSIGNAL);
        ::close(client);

        std::vector<std::string> args;
        std::string cwd;
        if (auto message = parse_json_strict(text); message) {
            JsonObjectReader reader(*message);
            args = reader.required<std::vector<std::string>>("args");
            cwd = reader.required<std::string>("cwd");
        }
        if (handler_) handler_(std::move(args), std::move(cwd));
    }
}

}  // namespace brindlex::platform
