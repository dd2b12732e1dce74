/*
 * Runs an httplib server whose catch-all handlers hand requests to Impl::handle, which does its
 * own routing. There a request is turned into a RecordedRequest, stored and matched against the
 * routes under one mutex; the chosen handler then runs without the lock and its FakeAnswer is
 * played out as a delay, a dropped connection, raw bytes, timed pieces or a plain body. The same
 * mutex and condition variable serve tests waiting for requests and answers waiting for a delay or
 * for the stop. What the library cannot do itself, such as cutting a connection, goes through the
 * process's own socket descriptors.
 */
#include "fake_service.hpp"

#include "core/ascii.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace brindlex::test {
namespace {

std::string form_decode(std::string_view s) { return percent_decode(s, /*plus_is_blank=*/true); }

// Calls `fn(fd, peer_port)` for every open socket of this process whose
// local end is 127.0.0.1:`local_port` and which has a peer: the server side of
// the service's connections.
template <typename Fn>
void for_each_connection_socket(int local_port, Fn&& fn) {
    // With the error code given, a folder that cannot be opened yields an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_len = sizeof(local);
        socklen_t peer_len = sizeof(peer);
        // Fails for descriptors that are not sockets, among them the one this directory walk holds
        // open.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        // A client in the same process has the service's port as its peer, not as its local end,
        // so its sockets are passed over here.
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) continue;
        // The listening socket shares the local port but has no peer, so it drops out here and
        // callers cannot shut it down by mistake.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        fn(fd, static_cast<int>(ntohs(peer.sin_port)));
    }
}

// The library listens with a backlog of 5: a burst of simultaneous
// connections would see dropped SYNs and a one-second retry.
class Server : public httplib::Server {
public:
    // Calling listen again on a listening socket only changes its backlog. The socket must exist
    // already, so this comes after the bind; the subclass is there to reach the protected
    // `svr_sock_`.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

// One thread per connection, so that neither idle kept-alive connections
// nor slow answers can starve a burst of new ones.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mutex_);
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                            }),
                            done});
    }
    void shutdown() override {
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> l(mutex_);
            all.swap(threads_);
        }
        for (auto& e : all) e.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

// Exactly one of `exact` and `pattern` is set: `matches` dereferences `pattern` without a check
// once `exact` is empty.
struct Route {
    std::string method;
    std::optional<std::string> exact;
    std::optional<std::regex> pattern;
    FakeService::Handler handler;

    bool matches(const RecordedRequest& r) const {
        if (method != "*" && method != r.method) return false;
        if (exact) return *exact == r.path;
        return std::regex_match(r.path, *pattern);
    }
};

FakeService::Handler canned(FakeAnswer answer) {
    return [answer = std::move(answer)](const RecordedRequest&) { return answer; };
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignore_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equals_ignore_ascii_case(h.first, name); }));
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its name or value.
// For example "a=1&&b&a=x%3Dy" gives a = "x=y" and b = "": the empty piece is skipped, and a name
// without "=" gets an empty value.
std::map<std::string, std::string> RecordedRequest::query_params() const {
    std::map<std::string, std::string> out;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" separates: "k=a=b" gives k = "a=b".
        const auto eq = piece.find('=');
        const std::string name = form_decode(piece.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        out[name] = value;
    }
    return out;
}

// `mutex` guards the routes, requests, connections, keep settings and `stopping`. `port` needs no
// lock, as it is set before the server thread starts. `changed` is notified for a new request and
// for the stop, so each waiter must test its own condition again.
struct FakeService::Impl {
    Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<RecordedRequest> requests;
    bool stopping = false;
    // Client ports seen, numbered in order: one per connection.
    std::map<int, std::uint64_t> connections;

    std::uint64_t keep_limit = std::numeric_limits<std::uint64_t>::max();
    bool hash_dropped = true;

    // Reads a streamed body: kept whole up to the keep limit, else hashed.
    // False when the client went away before the whole body arrived.
    bool read_body(const httplib::ContentReader& reader, RecordedRequest& r) {
        // Copied once under the lock: a change of the settings cannot split one body between two
        // rules, and the lock is not held while waiting for the network.
        std::uint64_t limit = 0;
        bool hash = true;
        {
            std::lock_guard<std::mutex> l(mutex);
            limit = keep_limit;
            hash = hash_dropped;
        }
        std::optional<Sha256Hasher> hasher;
        bool dropping = false;
        const bool whole = reader([&](const char* data, std::size_t length) {
            r.body_size += length;
            // With a limit of 10 and pieces of 6 bytes, the first is kept; the second makes 12, so
            // the hasher takes the 6 kept bytes, the body is freed, and the second piece is hashed
            // below. The digest thus covers all 12 bytes. A body of exactly 10 is kept.
            if (!dropping && r.body_size > limit) {
                dropping = true;
                if (hash) {
                    hasher.emplace();
                    hasher->update(r.body);
                }
                // Swapping with a temporary gives the memory back, which `clear` need not do.
                std::string().swap(r.body);
            }
            if (!dropping) {
                r.body.append(data, length);
            } else if (hasher) {
                hasher->update(std::string_view(data, length));
            }
            return true;
        });
        if (hasher) r.body_sha256 = to_hex(hasher->finish());
        return whole;
    }

    // Runs on the server's threads, several at once. `reader` is set for the methods registered
    // with a streamed body; for the others the library has already put the body into `req.body`.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader = nullptr) {
        RecordedRequest r;
        r.method = req.method;
        const auto q = req.target.find('?');
        // Without a "?" the position is npos, and `substr` then takes the whole target as the
        // path.
        r.path = req.target.substr(0, q);
        r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) {
            // The server library adds these itself.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            r.headers.emplace_back(name, value);
        }
        if (reader != nullptr) {
            // A request whose body never arrived whole is not one.
            if (!read_body(*reader, r)) return;
        } else {
            r.body = req.body;
            r.body_size = r.body.size();
        }
        r.remote_port = req.remote_port;

        Handler handler;
        {
            std::lock_guard<std::mutex> l(mutex);
            // The size is read before the insertion, so the first port gets 1 and the next new one
            // 2; a port already known keeps its number.
            const auto it = connections.try_emplace(r.remote_port, connections.size() + 1).first;
            r.connection = it->second;
            // Recorded before the answer is made, so `wait_for_requests` also sees requests whose
            // answer is still delayed or will be dropped.
            requests.push_back(r);
            // Walks backwards so that a later route overrides an earlier one. The handler is
            // copied out and called after the lock is released; it may therefore call the
            // service's own methods, which take the same mutex, and a slow one does not hold up
            // other requests.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->matches(r)) {
                    handler = it->handler;
                    break;
                }
            }
        }
        changed.notify_all();

        FakeAnswer answer;
        if (handler) {
            answer = handler(r);
        } else {
            answer = FakeService::json(404, R"({"error":"no fake route for )" + r.method + " " + r.path + "\"}");
        }
        if (answer.delay.count() > 0) {
            std::unique_lock<std::mutex> l(mutex);
            // A notification for another request wakes this wait too, but the predicate sends it
            // back to sleep until the delay is over or the service stops.
            changed.wait_for(l, answer.delay, [this] { return stopping; });
        }
        // The delay above applies to all kinds of answer. After it a drop goes before raw bytes,
        // raw bytes before pieces, and pieces before a plain body.
        if (answer.drop_connection) {
            for_each_connection_socket(port, [&](int fd, int peer_port) {
                // Shut down rather than closed: the library still owns the descriptor and closes
                // it itself, and a second close could hit a descriptor that has since taken the
                // same number.
                if (peer_port == r.remote_port) ::shutdown(fd, SHUT_RDWR);
            });
            return;
        }
        if (answer.raw) {
            send_raw_and_hold(*answer.raw, r.remote_port);
            return;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        if (!answer.chunks.empty()) {
            send_in_pieces(answer, res);
        } else if (!answer.body.empty() || !answer.content_type.empty()) {
            res.set_content(answer.body, answer.content_type);
        }
    }

    // Writes `bytes` on the connection of the client at `peer_port` and
    // holds it open until the client closes it or the service stops; then
    // shuts it down (the library's own answer finds it closed).
    void send_raw_and_hold(const std::string& bytes, int peer_port) {
        // Stays -1 when the client's connection is already gone, and then nothing is sent.
        int connection = -1;
        for_each_connection_socket(port, [&](int fd, int peer) {
            if (peer == peer_port) connection = fd;
        });
        if (connection < 0) return;
        for (std::size_t sent = 0; sent < bytes.size();) {
            // `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of a SIGPIPE that would end the test
            // program.
            const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> l(mutex);
                if (stopping) break;
            }
            // Only the client's hang-up is asked for, so further bytes from it do not end the
            // hold. The wait runs out after 50 ms and returns 0, which leads back to the check of
            // `stopping`; a stop is thus noticed within about that time.
            pollfd closed{connection, POLLRDHUP, 0};
            if (::poll(&closed, 1, 50) != 0) break;
        }
        ::shutdown(connection, SHUT_RDWR);
    }

    void send_in_pieces(const FakeAnswer& answer, httplib::Response& res) {
        // The library calls the provider after `handle` has returned and `answer` is gone, so the
        // pieces live in shared memory. The position is shared as well, because the provider is
        // copied into a std::function and the copies must advance together.
        auto chunks = std::make_shared<std::vector<std::string>>(answer.chunks);
        auto next = std::make_shared<std::size_t>(0);
        const auto pause = answer.chunk_pause;
        const bool break_off = answer.break_off;
        auto provide = [this, chunks, next, pause, break_off](httplib::DataSink& sink) {
            // No pause before the first piece. In a chunked answer the pause also falls between
            // the last piece and the end of the body.
            if (*next > 0 && pause.count() > 0) {
                std::unique_lock<std::mutex> l(mutex);
                // True means the service is stopping, not that the pause is over; returning false
                // then abandons the answer.
                if (changed.wait_for(l, pause, [this] { return stopping; })) return false;
            }
            // With an announced length the library stops asking once that many bytes are out, so
            // this point is reached only for chunked answers or with `break_off`.
            if (*next == chunks->size()) {
                if (break_off) return false;
                sink.done();
                return true;
            }
            const std::string& piece = (*chunks)[(*next)++];
            return sink.write(piece.data(), piece.size());
        };
        if (answer.announce_length) {
            std::size_t total = 0;
            for (const auto& c : *chunks) total += c.size();
            // Pieces of 2 and 3 bytes are announced as 6, so after 5 the library asks once more
            // and the provider can refuse. With 5 announced the body would simply be complete.
            if (break_off) ++total;
            res.set_content_provider(total, answer.content_type,
                                     [provide](std::size_t, std::size_t, httplib::DataSink& sink) { return provide(sink); });
        } else {
            res.set_chunked_content_provider(answer.content_type,
                                             [provide](std::size_t, httplib::DataSink& sink) { return provide(sink); });
        }
    }

    // Takes the lock because a test may add routes while the server is answering.
    void add(std::string method, std::optional<std::string> exact, std::optional<std::regex> pattern,
             Handler handler) {
        std::lock_guard<std::mutex> l(mutex);
        routes.push_back(Route{std::move(method), std::move(exact), std::move(pattern), std::move(handler)});
    }
};

// Everything is set on the server before it accepts: options and handlers first, then the bind,
// the backlog and the thread. The constructor returns only when the server runs, so `base_url` can
// be used at once and the destructor's `stop` meets a running server.
FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    auto& svr = impl_->server;
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };  // the server takes ownership
    svr.set_keep_alive_max_count(1000);
    // Lets small pieces leave at once instead of being gathered into larger packets, which would
    // blur the pauses between them.
    svr.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    // Bodies are read as they arrive, so a large one need not be held whole.
    auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { impl_->handle(req, res, &reader); };
    // The library also sends HEAD requests to its GET handlers; they are recorded as "HEAD" and
    // need a route for that method or "*".
    svr.Get(".*", handler);
    svr.Post(".*", streamed);
    svr.Put(".*", streamed);
    svr.Patch(".*", streamed);
    svr.Delete(".*", streamed);
    svr.Options(".*", handler);
    // An exception from a test's handler becomes a 500 answer carrying its message, so the failure
    // shows up at the client.
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(R"({"error":"fake handler threw: )" + what + "\"}", "application/json");
    });
    impl_->port = svr.bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists, so there is nothing to join, although the destructor does
    // not run in this case.
    if (impl_->port <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    svr.widen_backlog();
    // `listen_after_bind` blocks until the server is stopped, hence a thread of its own.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

// The order matters: waiting answers are released first, then accepting ends, then open
// connections are cut, and only then is the thread joined. The join also waits for handlers still
// running, so a handler that blocks for good would hang the destructor.
FakeService::~FakeService() {
    {
        std::lock_guard<std::mutex> l(impl_->mutex);
        // Set under the mutex so that an answer between testing `stopping` and falling asleep
        // cannot miss the notification.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    // Connections kept alive by clients that still exist would hold their
    // server threads until the keep-alive time-out.
    for_each_connection_socket(impl_->port, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeService::on(std::string method, std::string path, FakeAnswer answer) {
    impl_->add(std::move(method), std::move(path), std::nullopt, canned(std::move(answer)));
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    impl_->add(std::move(method), std::move(path), std::nullopt, std::move(handler));
}

void FakeService::on_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers) {
    // An empty list would make `size() - 1` below wrap around to a huge index.
    if (answers.empty()) throw std::invalid_argument("on_sequence needs at least one answer");
    struct State {
        std::mutex mutex;
        std::vector<FakeAnswer> answers;
        std::size_t next = 0;
    };
    // Shared because `handle` copies the handler for each request; all copies must advance the
    // same position.
    auto state = std::make_shared<State>();
    state->answers = std::move(answers);
    on(std::move(method), std::move(path), [state](const RecordedRequest&) {
        std::lock_guard<std::mutex> l(state->mutex);
        // With two answers the position runs 0, 1, 2, 3 and the index 0, 1, 1, 1. The lock keeps
        // simultaneous requests from taking the same step.
        const std::size_t i = std::min(state->next, state->answers.size() - 1);
        ++state->next;
        return state->answers[i];
    });
}

void FakeService::on_regex(std::string method, std::string pattern, FakeAnswer answer) {
    // The expression is compiled here, so a malformed pattern throws std::regex_error in the
    // registering call and not during a request.
    impl_->add(std::move(method), std::nullopt, std::regex(pattern), canned(std::move(answer)));
}

void FakeService::on_regex(std::string method, std::string pattern, Handler handler) {
    impl_->add(std::move(method), std::nullopt, std::regex(pattern), std::move(handler));
}

FakeAnswer FakeService::json(int status, std::string body) {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

FakeAnswer FakeService::text(int status, std::string body, std::string content_type) {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

FakeAnswer FakeService::status(int status) {
    FakeAnswer a;
    a.status = status;
    // With neither a body nor a content type, `handle` sets no content at all; the default type
    // would otherwise be sent with an empty body.
    a.content_type.clear();
    return a;
}

FakeAnswer FakeService::drop() {
    FakeAnswer a;
    a.drop_connection = true;
    return a;
}

FakeAnswer FakeService::delayed(FakeAnswer answer, std::chrono::milliseconds delay) {
    answer.delay = delay;
    return answer;
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeService::port() const { return impl_->port; }

// Returns a copy taken under the lock, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard<std::mutex> l(impl_->mutex);
    return impl_->requests;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard<std::mutex> l(impl_->mutex);
    for (const auto& r : impl_->requests) {
        // Compares the path as sent, undecoded and without its query; unlike in routes, "*" has no
        // special meaning here.
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

// `count` is a total, not a number of new requests: with one recorded, waiting for 2 needs one
// more. `clear_requests` starts the total again from zero. False means the time ran out first.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(impl_->mutex);
    return impl_->changed.wait_for(l, timeout, [&] { return impl_->requests.size() >= count; });
}

std::uint64_t FakeService::connection_count() const {
    std::lock_guard<std::mutex> l(impl_->mutex);
    // `clear_requests` does not touch the connections, so this number does not fall.
    return impl_->connections.size();
}

// Applies to bodies whose reading starts after this call; one already arriving keeps the settings
// it began with.
void FakeService::keep_bodies_up_to(std::uint64_t limit, bool hash) {
    std::lock_guard<std::mutex> l(impl_->mutex);
    impl_->keep_limit = limit;
    impl_->hash_dropped = hash;
}

void FakeService::clear_requests() {
    std::lock_guard<std::mutex> l(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace brindlex::test
