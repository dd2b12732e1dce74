// A fake HTTP service for tests: a real server on 127.0.0.1 (ephemeral port,
// its own threads) that records every request and answers from a per-test
// script.
//
//   FakeService svc;
//   svc.on("POST", "/v1/x", FakeService::json(200, R"({"a":1})"));
//   ScopedEnv api("BRINDLEX_API_BASE_URL", svc.base_url());
//   ... code under test ...
//   ASSERT_TRUE(svc.wait_for_requests(1));
//   EXPECT_EQ(svc.requests()[0].header("authorization"), "Bearer t");
//
// Routes match by method ("*" for any) and path (exact, or a whole-path
// regular expression with `on_regex`); the route registered last wins.
// Unmatched requests get 404 with a JSON body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::test {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query string, as sent (not decoded)
    std::string query;  // the raw text after "?", empty when none
    // Names as sent, sorted by name (case-insensitive). The server library
    // drops headers with an empty value.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as received (one sent with Content-Encoding gzip is inflated
    // by the server library, which answers 400 when it does not inflate);
    // empty when it was longer than the keep limit
    // (FakeService::keep_bodies_up_to), which `body_size` and `body_sha256`
    // then stand for.
    std::string body;
    std::uint64_t body_size = 0;
    // Lower-case hex SHA-256 of a body that was not kept; empty otherwise.
    std::string body_sha256;
    // The client's port: requests on one connection share it.
    int remote_port = 0;
    // Numbers connections from 1, in the order of their first request.
    std::uint64_t connection = 0;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // How many headers of that name were sent.
    std::size_t header_count(std::string_view name) const;
    // The query parameters, decoded ("+" as a blank, %XX); a later one
    // replaces an earlier one of the same name.
    std::map<std::string, std::string> query_params() const;
};

struct FakeAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering (a stopping service cuts it short).
    std::chrono::milliseconds delay{0};
    // Closes the connection without answering.
    bool drop_connection = false;
    // When not empty, the body goes out in these pieces (in place of `body`),
    // each one written on its own with `chunk_pause` before the next; with
    // `announce_length` the answer carries a Content-Length, without it the
    // body goes chunked and its length is not announced.
    std::vector<std::string> chunks;
    bool announce_length = true;
    std::chrono::milliseconds chunk_pause{0};
    // After the pieces the connection is closed before the body is complete
    // (an announced length counts one byte more than the pieces hold).
    bool break_off = false;
    // When set, these bytes go out as they are in place of the answer
    // (status line, headers, the blank line, any body), and the connection
    // then stays open, sending nothing more, until the client closes it or
    // the service stops: headers the server library would not write.
    std::optional<std::string> raw;
};

class FakeService {
public:
    using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

    // Starts listening at once.
    FakeService();
    // Stops the server and waits for its threads.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Every matching request gets `answer`.
    void on(std::string method, std::string path, FakeAnswer answer);
    void on(std::string method, std::string path, Handler handler);
    // Matching requests get the answers in order; the last one repeats.
    void on_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers);
    // `pattern` must match the whole path.
    void on_regex(std::string method, std::string pattern, FakeAnswer answer);
    void on_regex(std::string method, std::string pattern, Handler handler);

    static FakeAnswer json(int status, std::string body);
    static FakeAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static FakeAnswer status(int status);
    static FakeAnswer drop();
    static FakeAnswer delayed(FakeAnswer answer, std::chrono::milliseconds delay);

    // "http://127.0.0.1:<port>", no final slash.
    std::string base_url() const;
    int port() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    // Waits until at least `count` requests have been recorded.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    // Connections that carried at least one request so far.
    std::uint64_t connection_count() const;
    // Forgets the recorded requests (routes stay).
    void clear_requests();
    // Bodies longer than `limit` bytes are streamed through (hashed, never
    // held whole) and recorded by size and SHA-256 only, or by size alone
    // without `hash` (a sink for benchmarks); the default keeps every body.
    void keep_bodies_up_to(std::uint64_t limit, bool hash = true);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex::test
