/*
 * Answers the desktop program's request lines by checking each from the outside in (length, JSON,
 * envelope, version, payload) and passing what remains to the recorder. One loop on one thread
 * waits for the channel, the ending signals and the recorder's own descriptors, then lets the
 * recorder work. A reply goes out either straight from `handle_line` or later from
 * `Recorder::service`, matched to its request by id. A good hello opens the way for the other
 * requests and stays in force for the server's life.
 */
#include "capture_helper/helper_server.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "core/white_space.hpp"

namespace brindlex::capture_helper {
namespace {

constexpr std::string_view kTarget = "brindlex_capture::server";
// What the helper takes to finish its open files once it must end: within
// the second the program allows for it.
constexpr std::int64_t kFinishFilesNs = 800'000'000;
// Only a threshold for the log: slow work is reported afterwards, not cut short.
constexpr std::int64_t kBusyWarningMs = 200;

std::string error_line(std::uint64_t id, std::string code, std::string message) {
    return capture::capture_reply_line(id, capture::CaptureResponseV1{capture::RpcError{std::move(code),
                                                                                        std::move(message)}});
}

// Compares in time that does not depend on where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
    // A difference in length is noted first and the loop still runs over the longer text, with
    // zeros standing in for the shorter one's end. `abc` against `abcd` therefore starts at 1 and
    // stays unequal.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

// The id of a line that is not a request as far as it can be read: 0 otherwise.
std::uint64_t id_of_refused(const Json& value) {
    if (!value.is_object()) return 0;
    const auto it = value.find("id");
    // Only an unsigned number is echoed; a negative id or a text one is answered under 0, like a
    // line that could not be parsed.
    if (it == value.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

}  // namespace

std::string helper_version() { return kAppVersion; }

HelperServer::HelperServer(int channel_fd, std::string token, Recorder& recorder)
    : channel_fd_(channel_fd), token_(std::move(token)), recorder_(recorder) {}

std::vector<std::string> HelperServer::handle_line(const ChannelLine& line) {
    if (line.oversize) {
        return {error_line(0, "bad_request", fmt::format("A request line may hold at most {} bytes.",
                                                         kMaxRequestLineBytes))};
    }
    auto parsed = parse_json_strict(trim_white_space(line.text), JsonReadOptions{.keep_wide_numbers = true});
    if (!parsed) return {error_line(0, "bad_request", "The request is not JSON: " + parsed.error().full())};
    auto envelope = capture::read_rpc_envelope(*parsed);
    if (!envelope) {
        return {error_line(id_of_refused(*parsed), "bad_request",
                           "The request is not an envelope: " + envelope.error().full())};
    }
    // Checked before the payload is read, so a request of another protocol version is never
    // interpreted by this version's rules.
    if (envelope->protocol_version != capture::kCaptureProtocolVersion) {
        return {error_line(envelope->id, "protocol_version",
                           fmt::format("This capture helper speaks protocol {}, not {}.",
                                       capture::kCaptureProtocolVersion, envelope->protocol_version))};
    }
    auto request = capture::read_capture_request(envelope->payload);
    if (!request) {
        return {error_line(envelope->id, "bad_request", "The request could not be read: " + request.error().full())};
    }
    bool deferred = false;
    auto response = answer(*request, envelope->id, deferred);
    if (deferred) return {};
    return {capture::capture_reply_line(envelope->id, response)};
}

capture::CaptureResponseV1 HelperServer::answer(const capture::CaptureRequestV1& request, std::uint64_t id,
                                                bool& deferred) {
    using namespace capture;
    // Hello is handled ahead of the greeting check because it is the request that passes it. A
    // refused hello leaves `greeted_` as it was, so it does not undo an earlier good one.
    if (const auto* hello = std::get_if<HelloRequest>(&request.value)) {
        if (!same_token(hello->auth_token, token_)) {
            BRX_WARN(kTarget, "refused a hello with a token that is not this run's");
            return CaptureResponseV1{RpcError{"unauthorized", "The desktop program's token did not match."}};
        }
        if (hello->protocol_version != kCaptureProtocolVersion) {
            return CaptureResponseV1{RpcError{
                "protocol_version", fmt::format("This capture helper speaks protocol {}, not {}.",
                                                kCaptureProtocolVersion, hello->protocol_version)}};
        }
        greeted_ = true;
        return CaptureResponseV1{HelloResponse{kCaptureProtocolVersion, helper_version()}};
    }
    if (!greeted_) {
        return CaptureResponseV1{RpcError{"not_greeted", "The desktop program has not said hello yet."}};
    }
    return std::visit(
        [&](const auto& r) -> CaptureResponseV1 {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ArmRequest>) {
                return recorder_.arm(r);
            } else if constexpr (std::is_same_v<R, DisarmRequest>) {
                return recorder_.disarm();
            } else if constexpr (std::is_same_v<R, BeginPullRequest>) {
                return recorder_.begin_pull(r);
            } else if constexpr (std::is_same_v<R, EndPullRequest>) {
                auto reply = recorder_.end_pull(r, id);
                if (!reply) {
                    deferred = true;
                    // A placeholder that is never sent: `handle_line` returns no line when
                    // `deferred` is set. The recorder keeps the id and hands back the real reply
                    // through `service`.
                    return CaptureResponseV1{OkResponse{}};
                }
                return std::move(*reply);
            } else if constexpr (std::is_same_v<R, StatusRequest>) {
                return recorder_.status();
            } else if constexpr (std::is_same_v<R, ShutdownRequest>) {
                // Only a flag is set here, so the OK is written before the loop sees the flag and
                // the recorder closes its files.
                shutdown_ = true;
                return CaptureResponseV1{OkResponse{}};
            } else {
                // `std::visit` needs a branch for each alternative; a hello would land here too,
                // but it was answered above.
                return CaptureResponseV1{RpcError{"bad_request", "Unexpected request."}};
            }
        },
        request.value);
}

int HelperServer::run(int signal_fd) {
    ChannelReader reader(channel_fd_);
    bool open = true;
    const auto send = [&](const std::string& line) {
        // After one failed write the later replies are dropped, while the lines already read are
        // still carried out.
        if (!open) return;
        if (auto sent = write_channel_line(channel_fd_, line); !sent) {
            BRX_WARN(kTarget, "the desktop program stopped listening: {}", sent.error().full());
            open = false;
        }
    };
    while (open && !shutdown_) {
        // The first two places are fixed, since the code below reads `fds[0]` and `fds[1]`; the
        // recorder appends after them. `poll` skips a negative descriptor, so a `signal_fd` of -1
        // still holds its place. The list is rebuilt on each pass because pipelines come and go.
        std::vector<pollfd> fds = {{channel_fd_, POLLIN | POLLRDHUP, 0}, {signal_fd, POLLIN, 0}};
        recorder_.poll_fds(fds);
        const std::int64_t deadline = recorder_.next_deadline_ns();
        const std::int64_t left_ns = deadline - monotonic_ns();
        // Rounded up, so that the loop does not wake just short of the deadline and spin: 2.4 ms
        // left gives 3 ms. A wait lasts a minute at most.
        const int timeout_ms = left_ns <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left_ns / 1'000'000 + 1, 60'000));
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (signal_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            (void)::read(signal_fd, &info, sizeof info);
            BRX_INFO(kTarget, "ending on signal {}", info.ssi_signo);
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR)) != 0) {
            std::vector<ChannelLine> lines;
            // Lines completed before the peer closed are still handled below, though their replies
            // go nowhere by then.
            open = reader.read_available(lines);
            for (const auto& line : lines) {
                for (const auto& reply : handle_line(line)) send(reply);
                if (shutdown_) break;
            }
            if (!open) BRX_INFO(kTarget, "the desktop program closed the channel");
        }
        const std::int64_t busy_from = monotonic_ns();
        // Called on every pass that gets this far, whatever woke the loop: the results for the
        // recorder's descriptors are not looked at here, and the recorder asks its own sources for
        // news.
        for (const auto& deferred : recorder_.service()) {
            send(capture::capture_reply_line(deferred.request_id, deferred.response));
        }
        // A request waits while the loop works: the program's shortest
        // deadline (status) is 650 ms.
        if (const std::int64_t busy_ms = (monotonic_ns() - busy_from) / 1'000'000; busy_ms > kBusyWarningMs) {
            BRX_WARN(kTarget, "the event loop was busy for {} ms", busy_ms);
        }
    }
    // A shutdown, a closed channel, a signal and a failed `poll` all leave the loop for this line,
    // so open files get their chance to be completed each time.
    recorder_.finish(monotonic_ns() + kFinishFilesNs);
    return 0;
}

}  // namespace brindlex::capture_helper
