/*
 * Makes a launch the running instance, or hands its data to the one already running. acquire()
 * tries the lock and then the socket in a loop: winning the lock leads to a fresh socket and a
 * guard, while losing it leads to hand_over(), whose reply either ends the loop or sends it round
 * again. On the other side the guard's thread waits in serve(), and answer() reads one message,
 * asks the handler and writes one byte back. A message is JSON text ended by closing the sending
 * half of the connection. The destructor joins the thread before it releases the descriptors that
 * thread uses.
 */
#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::single_instance";
// Checked after each chunk is appended, so the text can pass the limit by one read buffer at most:
// 65,536 + 4,096 = 69,632 bytes.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Both ends share these bytes: answer() writes one of them, and hand_over() takes every byte other
// than kTakeOver as handled.
constexpr char kHandled = 'k';
constexpr char kTakeOver = 't';
// Between two looks at the lock or the socket while waiting for another instance.
constexpr std::chrono::milliseconds kRetryPause{50};

std::string errno_text() { return std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The terminating zero must fit too, hence >= and not >. With the 108-byte sun_path of Linux,
    // the longest path accepted has 107 bytes.
    if (p.size() >= sizeof(addr.sun_path)) return failf("socket path too long: {}", p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

timeval to_timeval(std::chrono::milliseconds ms) {
    // A zero timeval would switch the socket time-out off and let a call block for ever, so
    // shorter times are raised to 1 ms. 1500 ms becomes 1 s and 500,000 µs.
    if (ms < std::chrono::milliseconds(1)) ms = std::chrono::milliseconds(1);
    return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// How a hand-over went.
enum class Reply { Handled, TakeOver, NotListening, NoAnswer };

// A connection the other side dropped: the instance is ending (or refused
// us); a time-out: it does not answer.
Reply failed_exchange(int err) {
    // An expired SO_SNDTIMEO or SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK. The difference
    // matters to acquire(): NoAnswer ends it at once, NotListening makes it try again.
    return err == EAGAIN || err == EWOULDBLOCK ? Reply::NoAnswer : Reply::NotListening;
}

// Sends this launch's message to the running instance and waits at most
// `timeout` for each step (connect, send, answer).
Reply hand_over(const sockaddr_un& addr, const std::string& message, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Reply::NoAnswer;
    // The time-outs are set before connect, because on a Unix socket SO_SNDTIMEO also bounds the
    // wait for room in the listener's backlog.
    const timeval tv = to_timeval(timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        // No socket, or nobody listening on it: the lock holder is starting or ending.
        if (errno == ENOENT || errno == ECONNREFUSED) return Reply::NotListening;
        return Reply::NoAnswer;  // a full backlog that did not drain in time, or worse
    }
    std::string_view rest = message;
    // send may take only part of the message, so the rest is sent from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // process.
    while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed_exchange(errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    char answer = 0;
    // The sending half is closed by now. The reader in answer() collects text until end of file,
    // so without that it would wait for its own time-out before it decided anything.
    for (;;) {
        const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed_exchange(errno);
        // Closed without an answer byte, as answer() does when it refuses a peer.
        if (n == 0) return Reply::NotListening;
        return answer == kTakeOver ? Reply::TakeOver : Reply::Handled;
    }
}

// Does not block. On false, errno still holds the reason, which acquire() needs to tell a lock
// held elsewhere (EWOULDBLOCK) from a real failure.
bool try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Files in the runtime folder may be cleaned away unless they carry the
// sticky bit (XDG Base Directory); failing to set it changes nothing else.
void keep_from_cleanup(int fd) { (void)::fchmod(fd, S_ISVTX | 0600); }

}  // namespace

fs::path SingleInstanceGuard::default_socket_path() { return runtime_dir() / "brindlex" / "instance.sock"; }

fs::path SingleInstanceGuard::lock_path_for(const fs::path& socket_path) {
    return socket_path.parent_path() / "instance.lock";
}

Result<std::pair<SingleInstanceGuard::Outcome, std::unique_ptr<SingleInstanceGuard>>> SingleInstanceGuard::acquire(
    SecondInstanceHandler handler, std::vector<std::string> args, SingleInstanceOptions options) {
    fs::path socket_path = options.socket_path.empty() ? default_socket_path() : options.socket_path;
    // The socket's folder must be ours and closed to others.
    BRX_TRY(ensure_private_dir(socket_path.parent_path()));
    BRX_TRY_ASSIGN(const auto addr, socket_address(socket_path));
    const fs::path lock_path = lock_path_for(socket_path);
    // O_CLOEXEC keeps the descriptor out of programs this process starts; a flock lasts as long as
    // any copy of its descriptor, so such a child could hold the lock after we end. O_NOFOLLOW
    // refuses a symbolic link as the lock file.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return failf("failed to open the instance lock {}: {}", lock_path.string(), errno_text());

    // If the working folder cannot be read, the error lands in ec and an empty path is sent; the
    // launch goes on.
    std::error_code ec;
    const std::string message = to_json_compact(
        Json{{"args", args}, {"cwd", fs::current_path(ec).string()}, {"display", options.has_display}});

    bool took_over = false;
    // Bounds the time spent on replies that lead to another try. It does not cut an exchange
    // short, as each step of that has its own time-out.
    auto deadline = Clock::now() + options.listen_timeout;
    for (;;) {
        if (try_lock(lock.get())) break;
        if (errno != EWOULDBLOCK) return failf("failed to lock {}: {}", lock_path.string(), errno_text());

        // Another instance holds the lock.
        switch (hand_over(addr, message, options.answer_timeout)) {
            case Reply::Handled:
                return std::make_pair(Outcome::HandedOver, std::unique_ptr<SingleInstanceGuard>{});
            case Reply::NoAnswer:
                return std::make_pair(Outcome::NoAnswer, std::unique_ptr<SingleInstanceGuard>{});
            case Reply::TakeOver:
                // It ends now; it answers so again until it is gone. Another
                // launch that wins the lock first answers for itself.
                if (!took_over) deadline = Clock::now() + options.takeover_timeout;
                took_over = true;
                break;
            case Reply::NotListening:
                break;
        }
        // Looked at only after a failed lock and an exchange, so even a zero time-out gives one
        // full attempt.
        if (Clock::now() >= deadline) {
            return std::make_pair(Outcome::NoAnswer, std::unique_ptr<SingleInstanceGuard>{});
        }
        std::this_thread::sleep_for(kRetryPause);
    }

    // The lock is ours: whatever lies at the socket's name was left behind.
    keep_from_cleanup(lock.get());
    // bind fails on a name that exists, even when nobody listens there, so the old socket file
    // must go first. A name that is already missing is fine.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return failf("failed to remove the old socket {}: {}", socket_path.string(), errno_text());
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failf("failed to create the instance socket: {}", errno_text());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return failf("failed to bind {}: {}", socket_path.string(), errno_text());
    }
    (void)::chmod(socket_path.c_str(), S_ISVTX | 0600);
    if (::listen(listener.get(), 16) != 0) {
        return failf("failed to listen on {}: {}", socket_path.string(), errno_text());
    }
    int wake[2];
    // The pipe is the only way to wake serve() from its unlimited poll when the guard is
    // destroyed.
    if (::pipe2(wake, O_CLOEXEC) != 0) return failf("failed to create a pipe: {}", errno_text());
    auto guard = std::make_unique<SingleInstanceGuard>(Private{}, std::move(lock), std::move(listener),
                                                       UniqueFd(wake[0]), UniqueFd(wake[1]), socket_path,
                                                       std::move(handler));
    return std::make_pair(took_over ? Outcome::TookOver : Outcome::Primary, std::move(guard));
}

SingleInstanceGuard::SingleInstanceGuard(Private, UniqueFd lock, UniqueFd listener, UniqueFd wake_read,
                                         UniqueFd wake_write, fs::path path, SecondInstanceHandler handler)
    : lock_(std::move(lock)), listener_(std::move(listener)), wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)), path_(std::move(path)), handler_(std::move(handler)) {
    // Started in the body, when every member is initialised, because serve() reads the descriptors
    // and the handler straight away.
    thread_ = std::thread([this] { serve(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    // The join comes before the descriptors are closed: serve() may still be polling them or be
    // inside the handler. The destructor therefore waits for a hand-over in progress.
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    // The name goes while the lock is still held, so no launch removes a
    // newer socket by mistake.
    ::unlink(path_.c_str());
    lock_.reset();
}

void SingleInstanceGuard::serve() {
    set_current_thread_name("single-instance");
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so once the guard is ending, launches still queued are
        // not accepted.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        answer(client.get());
    }
}

void SingleInstanceGuard::answer(int client) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the client cannot choose it. A refused client
    // gets no byte, reads end of file and sees NotListening.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        BRX_WARN(kTarget, "Refused an instance hand-over from another user");
        return;
    }
    // Clients are served one after another on this thread, so a silent one may hold it for two
    // seconds per read or write, not for ever.
    const timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of file, an error and a time-out all end the reading; whatever has arrived by then
        // goes to the parser.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxMessage) break;
    }

    HandOver launch;
    if (auto message = parse_json_strict(text); message) {
        JsonObjectReader reader(*message);
        launch.args = reader.required<std::vector<std::string>>("args");
        launch.working_dir = reader.required<std::string>("cwd");
        launch.has_display = reader.optional<bool>("display").value_or(false);
    }
    // The handler decides before the byte is sent, so its running time counts against the client's
    // answer time-out. Without a handler the launch is told it was handled.
    const HandOverAnswer decided = handler_ ? handler_(std::move(launch)) : HandOverAnswer::Handled;
    const char byte = decided == HandOverAnswer::TakeOver ? kTakeOver : kHandled;
    (void)!::send(client, &byte, 1, MSG_NOSIGNAL);
}

}  // namespace brindlex::platform
