#include "api/oauth_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/time_util.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace brindlex::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "brindlex_lib::auth";
// The request line and headers of one callback request are read up to this size.
constexpr std::size_t kRequestLimit = 4096;
// How long one wait for the sockets lasts before the clocks and the stop token are looked at again.
constexpr auto kPollSlice = 250ms;
// Callback connections served at once; further ones wait in the listen queue.
constexpr std::size_t kMaxCallbackConnections = 64;
constexpr std::int64_t kDefaultLifetimeSeconds = 3600;

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Error system_error(int error, std::string context) { return Error(system_error_text(error)).context(std::move(context)); }

// A socket bound to 127.0.0.1:`port` (not yet listening), or nothing.
std::optional<UniqueFd> bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::nullopt;
    // Connections of an earlier sign-in may linger in TIME_WAIT on this
    // port; a port that another program listens on still refuses the bind.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return fd;
}

bool request_head_complete(std::string_view bytes) {
    return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// One callback connection while its request arrives.
struct CallbackConnection {
    UniqueFd fd;
    std::string bytes;
    MonoTime read_until;
    // The request is whole: its head arrived, it reached `kRequestLimit`, or
    // the other side closed.
    bool done = false;
    int read_error = 0;
};

// Reads what has arrived on a connection without waiting.
void read_available(CallbackConnection& c) {
    char buffer[kRequestLimit];
    while (!c.done) {
        const ssize_t n = ::recv(c.fd.get(), buffer, kRequestLimit - c.bytes.size(), MSG_DONTWAIT);
        if (n > 0) {
            c.bytes.append(buffer, static_cast<std::size_t>(n));
            c.done = c.bytes.size() >= kRequestLimit || request_head_complete(c.bytes);
            continue;
        }
        if (n == 0) {
            c.done = true;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.read_error = errno;
            c.done = true;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// The target of the request line, if there is one.
std::optional<std::string> request_target(const std::string& text) {
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size() && pieces.size() < 2) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.size() < 2) return std::nullopt;
    return std::string(pieces[1]);
}

// The query of a request target as application/x-www-form-urlencoded
// parameters; a later parameter replaces an earlier one of the same name.
std::map<std::string, std::string> query_parameters(std::string_view target) {
    std::map<std::string, std::string> params;
    const auto question = target.find('?');
    const auto hash = target.find('#');
    if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question)) return params;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        params[to_utf8_lossy(percent_decode(name, true))] = to_utf8_lossy(percent_decode(value, true));
    }
    return params;
}

Status send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_error_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

std::int64_t unix_seconds_now(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

void ignore_connection(std::string_view why) { BRX_INFO(kTarget, "Ignored a connection to the sign-in callback: {}", why); }

// The decided callback: the answer page to the browser, both sockets
// closed, and the sign-in it brought.
Result<BrowserSignIn> finish_sign_in(const Clock& clock, UniqueFd connection, UniqueFd listener,
                                     std::map<std::string, std::string> params) {
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
    BRX_TRY(send_all(connection.get(), kAuthSuccessAnswer));
    connection.reset();
    listener.reset();

    auto parsed = parse_rfc3339(params["expires_at"]);
    return BrowserSignIn{
        std::move(params["access_token"]),
        std::move(params["refresh_token"]),
        std::move(params["user_id"]),
        parsed ? parsed->unix_seconds : unix_seconds_now(clock) + kDefaultLifetimeSeconds,
    };
}

// What the player reads when the service's callback signs no one in, above
// what the callback said (which the log keeps): the service's `error` code,
// or the field that was missing or unusable.
Error refused_by_the_service(Error detail, std::string_view code) {
    if (code == "access_denied") {
        return std::move(detail).context(
            "The request was declined in the browser; log in again and allow Brindlex there.");
    }
    return std::move(detail).context("The Brindlex service did not sign you in; try again in a moment.");
}

// A callback of this sign-in that signs no one in: the browser gets the
// failure page, the log says why (never a token), and the sign-in ends.
Error refuse_sign_in(UniqueFd connection, Error why) {
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (auto sent = send_all(connection.get(), kAuthFailureAnswer); !sent) {
        BRX_INFO(kTarget, "The browser did not get the failure page: {}", sent.error().message());
    }
    BRX_WARN(kTarget, "Browser sign-in failed: {}", why.full());
    return why;
}

}  // namespace

Result<std::optional<BrowserSignIn>> wait_for_browser_sign_in(std::string_view device_id, Clock& clock,
                                                              platform::Shell& shell,
                                                              const OAuthLoginOptions& options) {
    BRX_INFO(kTarget, "Starting OAuth flow");
    const std::string state = uuid_v4();

    // The port is chosen by binding it, and the listener is kept from here
    // to the end.
    UniqueFd listener;
    std::uint16_t port = 0;
    for (const std::uint16_t candidate : options.ports) {
        auto bound = bind_loopback(candidate);
        if (bound) {
            listener = std::move(*bound);
            port = candidate;
            break;
        }
        BRX_INFO(kTarget, "Port {} is in use, trying next...", candidate);
    }
    if (!listener) {
        return fail("No available callback ports. Please close other applications using ports 8420-8424.");
    }
    if (::listen(listener.get(), 128) != 0) return unexpected(system_error(errno, "Failed to bind callback server"));
    BRX_INFO(kTarget, "Using callback port: {}", port);

    const std::string url =
        fmt::format("{}/authentication/desktop?device_id={}&state={}&port={}", web_base_url(), device_id, state, port);

    BRX_INFO(kTarget, "Opening browser for authentication");
    if (auto opened = shell.open_url(url); !opened) {
        BRX_ERROR(kTarget, "Failed to open browser: {}", opened.error().message());
        return std::nullopt;
    }
    BRX_INFO(kTarget, "Waiting for OAuth callback on port {}", port);

    const MonoTime deadline = clock.mono() + options.wait;
    // Connections are served side by side: one that sends nothing keeps no
    // other waiting, and each is dropped when its read time-out has passed.
    std::vector<CallbackConnection> connections;
    std::vector<pollfd> polled;
    for (;;) {
        if (options.stop.stop_requested()) return fail("The sign-in was stopped");
        const MonoTime now = clock.mono();
        if (now >= deadline) {
            return fail("Timed out waiting for the browser login (5 minutes) \u2014 close this and try again");
        }

        // New connections, up to the limit; the rest wait in the listen queue.
        while (connections.size() < kMaxCallbackConnections) {
            UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted) {
                connections.push_back({std::move(accepted), {}, std::min(now + options.read_timeout, deadline)});
                continue;
            }
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            return unexpected(system_error(error, "Failed to accept connection"));
        }

        // Read what arrived, then look at every request that is whole or
        // whose time is up.
        for (auto& c : connections) read_available(c);
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->done && now < it->read_until) {
                ++it;
                continue;
            }
            CallbackConnection connection = std::move(*it);
            it = connections.erase(it);
            if (connection.read_error != 0) {
                ignore_connection(
                    fmt::format("the request could not be read ({})", system_error_text(connection.read_error)));
                continue;
            }
            if (connection.bytes.empty()) {
                ignore_connection("nothing was sent in time");
                continue;
            }
            const auto target = request_target(to_utf8_lossy(connection.bytes));
            if (!target) {
                ignore_connection("it is not a request");
                continue;
            }
            auto params = query_parameters(*target);
            // Only a request that carries this sign-in's state may end it, on
            // failure as on success: anything else on this machine could reach
            // the port.
            const auto given_state = params.find("state");
            if (given_state == params.end() || given_state->second != state) {
                ignore_connection("it does not carry the state of this sign-in");
                continue;
            }
            const auto refuse = [&connection](Error why, std::string_view code = {}) {
                return unexpected(
                    refuse_sign_in(std::move(connection.fd), refused_by_the_service(std::move(why), code)));
            };
            const auto success = params.find("success");
            if (success == params.end() || success->second != "true") {
                const auto reason = params.find("error");
                const std::string code = reason != params.end() ? reason->second : "Unknown error";
                return refuse(Error(fmt::format("Authentication failed: {}", code)), code);
            }
            for (const char* key : {"access_token", "refresh_token", "user_id", "expires_at"}) {
                if (params.find(key) == params.end()) return refuse(Error(fmt::format("Missing {}", key)));
            }
            for (const char* key : {"access_token", "refresh_token"}) {
                if (!is_token_text(params[key])) return refuse(Error(fmt::format("Invalid {}", key)));
            }
            auto finished = finish_sign_in(clock, std::move(connection.fd), std::move(listener), std::move(params));
            if (!finished) return unexpected(std::move(finished).error());
            return std::optional<BrowserSignIn>(std::move(*finished));
        }

        // Wait for the next connection or bytes, a slice at a time, so the
        // clock and the stop token are looked at again.
        polled.assign(1, pollfd{listener.get(), POLLIN, 0});
        for (const auto& c : connections) polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
        if (connections.size() >= kMaxCallbackConnections) polled[0].events = 0;
        (void)::poll(polled.data(), polled.size(), static_cast<int>(kPollSlice.count()));
    }
}


}  // namespace brindlex::api
