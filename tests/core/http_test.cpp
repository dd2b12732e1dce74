/*
 * Drives the HTTP client against a fake service that runs in the test and records what reaches it.
 * A test registers answers by method and path, sends requests through a client from make_client,
 * then checks both sides: the response or error the caller gets, and the requests the service saw.
 * Bodies come from pattern_bytes, so lost or shifted data shows up. Two cases that need a silent
 * or closed port use raw loopback sockets instead, and the last tests check URL encoding and
 * redaction without a network.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "support/fake_service.hpp"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;
using test::RecordedRequest;

// A total time-out of zero is replaced by 10 seconds, so that a hanging request cannot stall the
// test run. A client that cannot be built throws, which gtest reports as a failure of the calling
// test.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    if (options.total_timeout.count() == 0) options.total_timeout = 10s;
    auto client = HttpClient::build(options);
    if (!client) throw std::runtime_error(client.error().full());
    return *client;
}

std::string pattern_bytes(std::size_t size) {
    std::string s(size, '\0');
    // Steps of 7 visit all 26 letters, and i / 1000 shifts the sequence by one letter after each
    // 1000 bytes. Offset 1000 therefore gives 7001 % 26 = 7, 'h', where the plain step would give
    // 'g', so a block put in the wrong place is likely to differ.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

// gtest builds a new fixture for each test, so routes, recorded requests and the connection count
// start afresh.
class HttpTest : public ::testing::Test {
protected:
    FakeService svc;
    std::string url(std::string_view path) const { return svc.base_url() + std::string(path); }
};

// The four clients the program builds at start-up, by their time-outs.
struct ClientCase {
    // Shown in failure messages to tell the clients apart; it is not sent.
    const char* name;
    std::chrono::milliseconds total;
    // An empty value builds the client without a connect limit of the test's choosing.
    std::optional<std::chrono::milliseconds> connect;
};

TEST_F(HttpTest, EveryClientSendsTheUserAgentOnEveryMethod) {
    svc.on("*", "/ua", FakeService::json(200, "{}"));
    const ClientCase cases[] = {
        {"default", 30s, 10s},
        {"analysis", 90s, 10s},
        {"upload", 600s, 10s},
        {"uploader", 300s, std::nullopt},
    };
    const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    // Counts the sends, 4 clients by 6 methods making 24, so that a request lost or sent twice
    // shows in the size check below.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto client = make_client({c.total, c.connect});
        for (const char* method : methods) {
            HttpRequest req;
            req.method = method;
            req.url = url("/ua");
            auto res = client->send(req);
            ASSERT_TRUE(res) << c.name << " " << method << ": " << res.error().message;
            EXPECT_EQ(res->status, 200);
            ++sent;
        }
    }
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), sent);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), "Brindlex-Desktop/2.6.3") << r.method;
        // Checking the count as well catches a header that is sent twice, which a lookup by name
        // could hide.
        EXPECT_EQ(r.header_count("User-Agent"), 1u);
    }
    // Requests are recorded in the order sent, so the first six belong to the first client and
    // follow the methods array.
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[5].method, "HEAD");
}

TEST_F(HttpTest, AnswersOfEveryStatusAreResponsesWithLowerCaseHeaderNames) {
    // An error status is still an answer: send succeeds, and it is is_success that tells a 503
    // from a 200.
    FakeAnswer answer = FakeService::json(503, R"({"error":"busy"})");
    answer.headers = {{"X-Request-ID", "abc"}, {"Retry-After", "7"}};
    svc.on("GET", "/busy", answer);
    auto res = make_client()->send({.url = url("/busy")});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 503);
    EXPECT_FALSE(res->is_success());
    EXPECT_EQ(res->body, R"({"error":"busy"})");
    for (const auto& [name, value] : res->headers) {
        std::string lower = name;
        // Stored names must already be lower case, which lets callers compare them directly;
        // lookup through header() accepts a name in either case.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(name, lower);
    }
    EXPECT_EQ(res->header("x-request-id"), "abc");
    EXPECT_EQ(res->header("X-REQUEST-ID"), "abc");
    EXPECT_EQ(res->header("Retry-After"), "7");
    EXPECT_EQ(res->header("content-type"), "application/json");
    // An absent header gives nullopt, which callers can tell from a header with an empty value.
    EXPECT_EQ(res->header("x-missing"), std::nullopt);
}

TEST_F(HttpTest, UnmatchedPathIsA404Response) {
    auto res = make_client()->send({.url = url("/nowhere")});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

TEST_F(HttpTest, SendsCallerHeadersAndBodyAsGiven) {
    svc.on("POST", "/echo", FakeService::json(201, "{}"));
    HttpRequest req{.method = "POST", .url = url("/echo?x=1&y=a%20b")};
    req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    req.body = R"({"k":"v"})";
    auto res = make_client()->send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    const auto r = svc.requests().at(0);
    EXPECT_EQ(r.path, "/echo");
    // The query must travel as written: %20 is neither decoded nor escaped a second time. Decoding
    // happens in the service's query_params, which is why y reads "a b" there.
    EXPECT_EQ(r.query, "x=1&y=a%20b");
    EXPECT_EQ(r.query_params().at("y"), "a b");
    EXPECT_EQ(r.body, R"({"k":"v"})");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header_count("content-type"), 1u);
    // {"k":"v"} is nine bytes long.
    EXPECT_EQ(r.header("content-length"), "9");
}

TEST_F(HttpTest, BodylessPostSendsAZeroLengthAndNoContentType) {
    svc.on("POST", "/refresh", FakeService::json(200, "{}"));
    auto res = make_client()->send({.method = "POST", .url = url("/refresh")});
    ASSERT_TRUE(res) << res.error().message;
    const auto r = svc.requests().at(0);
    // The zero length has to be sent explicitly, so that the server knows at once that no body
    // follows.
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.header("content-type"), std::nullopt);
}

TEST_F(HttpTest, NoDefaultContentTypeAndNoExpectHeader) {
    svc.on("*", "/up", FakeService::json(200, "{}"));
    const std::string big = pattern_bytes(3 * 1024 * 1024);  // large enough that curl would ask for 100-continue
    auto client = make_client();
    struct Case {
        const char* method;
        bool streamed;
        bool sized;
    };
    // Four ways to give a body: a string by POST and by PUT, a reader with a known size, and a
    // reader without one. The last cannot announce a length and has to go out chunked.
    for (const Case c : {Case{"POST", false, true}, Case{"PUT", false, true}, Case{"POST", true, true},
                         Case{"PUT", true, false}}) {
        HttpRequest req{.method = c.method, .url = url("/up")};
        // Declared inside the loop, so each case reads from the start. The reader refers to it,
        // which works because send has returned before the iteration ends.
        std::size_t offset = 0;
        if (c.streamed) {
            req.body_reader = [&](char* buf, std::size_t room) {
                // Once everything is handed out, n is 0, and that marks the end of the body. The
                // case without a size depends on it to finish.
                const std::size_t n = std::min(room, big.size() - offset);
                std::copy_n(big.data() + offset, n, buf);
                offset += n;
                return n;
            };
            if (c.sized) req.body_size = big.size();
        } else {
            req.body = big;
        }
        auto res = client->send(req);
        ASSERT_TRUE(res) << c.method << ": " << res.error().message;
        EXPECT_EQ(res->status, 200);
    }
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("expect"), std::nullopt) << r.method;
        EXPECT_EQ(r.header("content-type"), std::nullopt) << r.method;
        EXPECT_EQ(r.body.size(), big.size());
        EXPECT_TRUE(r.body == big) << r.method;
    }
    // Index 3 is the PUT without a size, the last of the cases above.
    EXPECT_EQ(requests[3].header("transfer-encoding"), "chunked");
}

TEST_F(HttpTest, ABodyLimitKeepsTheStatusAndReadsTheBodyWholeOrNotAtAll) {
    // The three outcomes map to two flags: Complete sets body_complete, OverLimit sets
    // body_over_limit, and BrokeOff leaves both false.
    enum class End { Complete, OverLimit, BrokeOff };
    // When answered is false the whole call must fail, and the fields after it are not looked at.
    struct Case {
        const char* name;
        FakeAnswer answer;
        bool answered;
        long status;
        End end;
        std::string body;
    };
    // Builds an answer sent in the given chunks. With announce the total length is stated in the
    // headers, without it the client learns the size only by reading; break_off ends the
    // connection before the body is complete.
    auto pieces = [](std::vector<std::string> chunks, bool announce, bool break_off = false) {
        FakeAnswer a = FakeService::text(200, "");
        a.chunks = std::move(chunks);
        a.announce_length = announce;
        a.break_off = break_off;
        return a;
    };
    auto held_back = [](FakeAnswer a) {
        // A pause of a day means that a client waiting for body bytes would run into its time-out,
        // so passing proves that the decision came from the headers.
        a.chunk_pause = 24h;
        return a;
    };
    // Headers only, the body never sent: a length no body can be trusted
    // to end at is refused when the headers end, as one over the limit is.
    auto announced = [](std::string lengths) {
        // Raw text goes out as written, which allows Content-Length lines that a well-formed
        // answer would not hold.
        FakeAnswer a;
        a.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lengths + "\r\n";
        return a;
    };
    const std::string half(500, 'h');
    // The limit is 1000 bytes and inclusive: 1000 pass, 1001 do not. A length that is not one
    // plain number counts as over the limit even when it is small, as with "+10" or two equal
    // lines of 5, because it cannot tell where the body ends.
    const Case cases[] = {
        {"AtTheLimit", FakeService::text(201, std::string(1000, 'x')), true, 201, End::Complete, std::string(1000, 'x')},
        {"AtTheLimitInPieces", pieces({half, half}, false), true, 200, End::Complete, half + half},
        {"OverTheLimit", FakeService::text(500, std::string(1001, 'x')), true, 500, End::OverLimit, ""},
        // Announced: nothing of the body is needed to refuse it, nor waited
        // for (the service holds the body back until it stops).
        {"AnnouncedOverTheLimit", pieces({half, half, "x"}, true), true, 200, End::OverLimit, ""},
        {"AnnouncedOverTheLimitBodyHeldBack", held_back(pieces({"", half, half, "x"}, true)), true, 200,
         End::OverLimit, ""},
        {"OverTheLimitInPieces", pieces({std::string(600, 'a'), std::string(600, 'b')}, false), true, 200,
         End::OverLimit, ""},
        {"AnnouncedSigned", announced("Content-Length: +10\r\n"), true, 200, End::OverLimit, ""},
        {"AnnouncedBeyond64Bits", announced("Content-Length: 99999999999999999999999\r\n"), true, 200,
         End::OverLimit, ""},
        {"AnnouncedAsAList", announced("Content-Length: 10, 10\r\n"), true, 200, End::OverLimit, ""},
        {"AnnouncedTwice", announced("Content-Length: 5\r\nContent-Length: 1001\r\n"), true, 200, End::OverLimit,
         ""},
        {"AnnouncedTwiceAlike", announced("Content-Length: 5\r\nContent-Length: 5\r\n"), true, 200,
         End::OverLimit, ""},
        {"AnnouncedInHex", announced("Content-Length: 0x10\r\n"), true, 200, End::OverLimit, ""},
        {"BrokenOffAfterTheStatus", pieces({half}, true, true), true, 200, End::BrokeOff, ""},
        {"BrokenOffInPieces", pieces({half}, false, true), true, 200, End::BrokeOff, ""},
        {"NoBody", FakeService::status(204), true, 204, End::Complete, ""},
        {"NoAnswer", FakeService::drop(), false, 0, End::BrokeOff, ""},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        // The same path gets a new answer for each case and the client is kept, so a refused or
        // broken answer must not disturb the request after it.
        svc.on("GET", "/limited", c.answer);
        HttpRequest request;
        request.url = url("/limited");
        const auto sent = send_with_body_limit(*client, request, 1000);
        ASSERT_EQ(sent.has_value(), c.answered) << c.name;
        // Nothing to inspect for the dropped connection, since there is no status without an
        // answer.
        if (!sent) continue;
        EXPECT_EQ(sent->response.status, c.status) << c.name;
        EXPECT_EQ(sent->body_complete, c.end == End::Complete) << c.name;
        EXPECT_EQ(sent->body_over_limit, c.end == End::OverLimit) << c.name;
        // An unfinished body is handed over as empty, not as the part that arrived: the case
        // broken off after 500 bytes expects "".
        EXPECT_EQ(sent->response.body, c.body) << c.name;
    }
}

TEST_F(HttpTest, StreamedUploadReportsProgressToTheEnd) {
    svc.on("PUT", "/obj", FakeService::status(200));
    const std::string body = pattern_bytes(4 * 1024 * 1024 + 123);
    std::size_t offset = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    HttpRequest req{.method = "PUT", .url = url("/obj")};
    req.body_reader = [&](char* buf, std::size_t room) {
        // Hands out small, uneven pieces, as a file reader might.
        const std::size_t n = std::min({room, body.size() - offset, std::size_t{10'000}});
        std::copy_n(body.data() + offset, n, buf);
        offset += n;
        return n;
    };
    req.body_size = body.size();
    req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
        progress.emplace_back(sent, total);
        // Returning true lets the upload go on; false cancels it, as the next test shows.
        return true;
    };
    auto res = make_client()->send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(svc.requests().at(0).body == body);
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].second, body.size());
        if (i > 0) {
            // Strictly greater, so a report that repeats the previous count fails too.
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }
    // The last report must reach 4,194,427 bytes, or a progress display would stop short of the
    // end.
    EXPECT_EQ(progress.back().first, body.size());
}

TEST_F(HttpTest, UploadCancelledFromProgressEndsWithCancelled) {
    svc.on("PUT", "/obj", FakeService::status(200));
    // 16 MiB is meant to be more than the socket buffers take at once, so that the cancel lands
    // while data is still left to send.
    const std::string body = pattern_bytes(16 * 1024 * 1024);
    HttpRequest req{.method = "PUT", .url = url("/obj"), .body = body};
    std::uint64_t last_seen = 0;
    req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t) {
        last_seen = sent;
        // A report of 0 bytes lets the upload continue; the first one with a count above 0 returns
        // false and ends it.
        return sent == 0;  // cancel as soon as bytes flow
    };
    auto res = make_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(last_seen, body.size());
    // The service never got a whole request.
    std::this_thread::sleep_for(100ms);
    // The short pause before this check gives a request that did get through time to be recorded.
    EXPECT_TRUE(svc.requests().empty());
}

// A file's byte range streamed as the body: exactly those bytes go out, a
// file that became shorter ends the request with "early eof", and a request
// that dies on a reused connection is sent again from the range's start.
TEST_F(HttpTest, FileRangeBodySendsExactlyItsBytesAndCanStartOver) {
    TempDir dir("brx-http");
    const std::string contents = pattern_bytes(3 * 1024 * 1024 + 11);
    ASSERT_TRUE(write_file_durable(dir.path() / "log.txt", contents));
    // set_file_body is given the bare descriptor while fd keeps ownership, so fd has to stay open
    // until the last send below is over.
    UniqueFd fd(::open((dir.path() / "log.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto client = make_client();

    svc.on("GET", "/warm", FakeService::status(204));
    // The first PUT is cut off without an answer and the second gets a 200, so success is possible
    // only if the client sends again by itself.
    svc.on_sequence("PUT", "/obj", {FakeService::drop(), FakeService::status(200)});
    // Without this request the PUT would open a new connection, and a drop there is reported as an
    // error instead of being retried.
    ASSERT_TRUE(client->send(HttpRequest{.url = url("/warm")}));  // the PUT reuses this connection
    HttpRequest req{.method = "PUT", .url = url("/obj")};
    set_file_body(req, fd.get(), 1000, 2 * 1024 * 1024);
    auto res = client->send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    const auto puts = svc.requests_to("PUT", "/obj");
    // Both attempts are recorded with their whole body. The second must start again at offset
    // 1000; going on from where the first had stopped would send nothing or the wrong bytes.
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& r : puts) {
        EXPECT_EQ(r.header("content-length"), std::to_string(2 * 1024 * 1024));
        EXPECT_TRUE(r.body == contents.substr(1000, 2 * 1024 * 1024));
    }

    HttpRequest past_end{.method = "PUT", .url = url("/obj")};
    // The client's own error says just that the request failed. The reader puts the cause here,
    // and shared ownership keeps the slot alive for both the reader and the test.
    auto read_error = std::make_shared<std::optional<Error>>();
    // The range starts 10 bytes before the end and asks for 20, so the file runs out halfway, just
    // as if it had been shortened after its size was taken.
    set_file_body(past_end, fd.get(), contents.size() - 10, 20, read_error);
    auto short_res = client->send(past_end);
    ASSERT_FALSE(short_res);
    EXPECT_EQ(short_res.error().kind, HttpErrorKind::Other);
    ASSERT_TRUE(*read_error);
    EXPECT_EQ((*read_error)->message(), "early eof");
}

TEST_F(HttpTest, ABodyReaderThatThrowsFailsTheRequest) {
    svc.on("PUT", "/obj", FakeService::status(200));
    HttpRequest req{.method = "PUT", .url = url("/obj")};
    // The exception must not leave send: it has to be caught around the reader and come back as an
    // ordinary error.
    req.body_reader = [](char*, std::size_t) -> std::size_t { throw std::runtime_error("disk gone"); };
    req.body_size = 100;
    auto res = make_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Other);
    EXPECT_NE(res.error().message.find("body could not be read"), std::string::npos) << res.error().message;
}

TEST_F(HttpTest, StreamedDownloadGoesToTheCallbackAndCanBeCancelled) {
    const std::string payload = pattern_bytes(5 * 1024 * 1024 + 7);
    svc.on("GET", "/file", FakeService::text(200, payload, "application/octet-stream"));
    auto client = make_client();

    std::string received;
    std::size_t chunks = 0;
    HttpRequest req{.url = url("/file")};
    // With a chunk callback set, the body goes there and res->body stays empty, so a large
    // download need not be held in memory by the client.
    req.on_body_chunk = [&](std::string_view chunk) {
        received.append(chunk);
        ++chunks;
        return true;
    };
    auto res = client->send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_GT(chunks, 1u);
    EXPECT_TRUE(received == payload);

    std::size_t seen = 0;
    // The same request is used again with a callback that refuses its first chunk, so seen holds
    // the size of a single chunk.
    req.on_body_chunk = [&](std::string_view chunk) {
        seen += chunk.size();
        return false;
    };
    auto cancelled = client->send(req);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(seen, payload.size());

    // The client still works afterwards.
    auto again = client->send({.url = url("/file")});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->body == payload);
}

TEST_F(HttpTest, ResponseStartSeesTheFinalStatusAndHeadersBeforeTheBodyAndCanCancel) {
    // The answer to the redirect is not the final one and must not reach the callback: /moved
    // expects a single start event, with status 200 and the header of /file.
    svc.on("GET", "/moved", FakeAnswer{.status = 302, .headers = {{"Location", "/file"}}});
    svc.on("GET", "/file", FakeAnswer{.status = 200, .headers = {{"X-Kind", "package"}}, .body = "abcdef"});
    svc.on("GET", "/empty", FakeService::status(204));
    svc.on("GET", "/missing", FakeService::text(404, "not here"));
    auto client = make_client();

    struct Case {
        std::string path;
        bool proceed;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/moved", true, 200, "abcdef"},
        {"/empty", true, 204, ""},
        {"/missing", false, 404, ""},
    };
    for (const auto& c : cases) {
        // One list for both callbacks, so comparing it checks their order and how often they ran.
        // /moved has to give "start 200 package" and then "body abcdef".
        std::vector<std::string> events;
        HttpRequest req{.url = url(c.path), .follow_redirects = true};
        req.on_response_start = [&](long status, const HttpHeaders& headers) {
            std::string kind = "-";
            for (const auto& [name, value] : headers) {
                // Plain comparison is enough because names are passed in lower case, although the
                // service sends X-Kind.
                if (name == "x-kind") kind = value;
            }
            events.push_back("start " + std::to_string(status) + " " + kind);
            // Returning false stops the request before the body: /missing gives one start event,
            // no body event and a Cancelled error instead of a 404 response.
            return c.proceed;
        };
        req.on_body_chunk = [&](std::string_view chunk) {
            events.push_back("body " + std::string(chunk));
            return true;
        };
        auto res = client->send(req);
        std::vector<std::string> expected{"start " + std::to_string(c.status) + (c.path == "/moved" ? " package" : " -")};
        // An empty body makes no chunk call, so /empty expects the start event alone.
        if (!c.body.empty()) expected.push_back("body " + c.body);
        EXPECT_EQ(events, expected) << c.path;
        if (c.proceed) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->status, c.status);
        } else {
            ASSERT_FALSE(res) << c.path;
            EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
        }
    }
}

TEST_F(HttpTest, TotalTimeoutFiresAgainstASlowAnswer) {
    svc.on("GET", "/slow", FakeService::delayed(FakeService::json(200, "{}"), 5s));
    // The connect limit is far above the total, so only the total can fire. The upper bound of 3 s
    // on the time taken, below the 5 s delay, proves that the client did not wait for the answer.
    auto client = make_client({.total_timeout = 300ms, .connect_timeout = 10s});
    const auto start = std::chrono::steady_clock::now();
    auto res = client->send({.url = url("/slow")});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
    EXPECT_LT(took, 3s);
    EXPECT_NE(res.error().message.find(url("/slow")), std::string::npos) << res.error().message;

    // A request may carry its own, longer limit.
    svc.on("GET", "/slowish", FakeService::delayed(FakeService::json(200, "{}"), 600ms));
    HttpRequest patient{.url = url("/slowish")};
    // The answer takes 600 ms, twice the client's own 300 ms, so this passes only if the request's
    // limit replaces the client's instead of being capped by it.
    patient.total_timeout = 5s;
    auto ok_res = client->send(patient);
    ASSERT_TRUE(ok_res) << ok_res.error().message;
    EXPECT_EQ(ok_res->status, 200);
}

TEST_F(HttpTest, AnswerBodiesAreBoundedAsAsked) {
    const std::string long_body = pattern_bytes(100);
    svc.on("GET", "/ok", FakeService::text(200, long_body));
    svc.on("GET", "/exact", FakeService::text(200, long_body.substr(0, 64)));
    svc.on("GET", "/refused", FakeService::text(500, long_body));
    FakeAnswer streamed{.status = 200, .content_type = "text/plain", .announce_length = false};
    // With no length in the headers, the client can find the excess only while reading, so this
    // covers the check made during the transfer.
    streamed.chunks.assign(64, pattern_bytes(64 * 1024));  // 4 MiB without a length
    svc.on("GET", "/streamed", streamed);
    // Announced over the bound, or not as one plain number, and the body
    // never sent: refused when the headers end.
    for (const auto& [path, length] : {std::pair{"/announced", "65"}, {"/signed", "+10"}, {"/listed", "10, 10"}}) {
        FakeAnswer held;
        held.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length);
        svc.on("GET", path, held);
    }
    auto client = make_client();

    // kept and truncated describe the response and matter only when fails is false.
    struct Case {
        const char* path;
        bool keep_head;
        bool fails;
        std::size_t kept;
        bool truncated;
    };
    // Three things decide the outcome: whether the body fits, the status, and keep_body_head. An
    // oversized body fails a 200 unless the head was asked for, while a 500 keeps its first 64
    // bytes without asking.
    const Case cases[] = {
        {"/ok", false, true, 0, false},         // a success answer is refused whole
        {"/exact", false, false, 64, false},    // the bound itself fits
        {"/refused", false, false, 64, true},   // a failure keeps its head for the error text
        {"/ok", true, false, 64, true},         // asked to keep the head of any answer
        {"/streamed", false, true, 0, false},   // no announced length: still cut off
        {"/streamed", true, false, 64, true},
        {"/announced", false, true, 0, false},
        {"/signed", false, true, 0, false},
        {"/listed", false, true, 0, false},
    };
    for (const auto& c : cases) {
        HttpRequest req{.url = url(c.path)};
        req.max_body_bytes = 64;
        req.keep_body_head = c.keep_head;
        auto res = client->send(req);
        if (c.fails) {
            ASSERT_FALSE(res) << c.path;
            EXPECT_EQ(res.error().kind, HttpErrorKind::Other);
            EXPECT_NE(res.error().message.find("the answer is larger than 64 bytes"), std::string::npos)
                << res.error().message;
            continue;
        }
        ASSERT_TRUE(res) << c.path << ": " << res.error().message;
        EXPECT_EQ(res->body.size(), c.kept) << c.path;
        // The expected text is the start of whichever body was served. /exact serves the first 64
        // bytes of long_body, so the same comparison holds for it.
        EXPECT_EQ(res->body, std::string_view(c.path == std::string_view("/streamed") ? streamed.chunks[0] : long_body)
                                 .substr(0, c.kept))
            << c.path;
        // A body cut to 64 bytes and one that is 64 bytes long have the same size; this flag is
        // what tells them apart.
        EXPECT_EQ(res->body_truncated, c.truncated) << c.path;
    }
    // The client goes on working after a cut answer.
    auto whole = client->send({.url = url("/ok")});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body, long_body);
}

TEST_F(HttpTest, AStopRequestEndsARequest) {
    // An answer far slower than the test; only the stop can end the wait
    // before the client's own minute.
    svc.on("PUT", "/slow", FakeService::delayed(FakeService::json(200, "{}"), 60s));
    auto client = make_client({.total_timeout = 120s});
    std::stop_source stop;
    HttpRequest req{.method = "PUT", .url = url("/slow"), .body = "payload"};
    req.stop = stop.get_token();
    // Waits until the service has recorded the request, so the stop arrives while send is waiting
    // for the answer and not before it began.
    std::thread stopper([&] {
        (void)svc.wait_for_requests(1);
        stop.request_stop();
    });
    auto res = client->send(req);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the program.
    stopper.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
    EXPECT_NE(res.error().message.find("the request was stopped"), std::string::npos) << res.error().message;

    // Stopped before it began: nothing is sent.
    svc.clear_requests();
    auto never = client->send(req);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, HttpErrorKind::Cancelled);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpTest, AnAddressWithUserInformationIsRefusedAndNeverShown) {
    svc.on("PUT", "/bucket/key", FakeService::json(200, "{}"));
    const std::string host = svc.base_url().substr(std::string_view("http://").size());
    // Besides name and password, the forms cover a name alone, a password alone, a login option
    // after a semicolon, and an empty part before the '@'.
    for (const std::string user_info : {"user:s3cr3t@", "user@", ":s3cr3t@", "user;auth=NTLM:s3cr3t@", "@"}) {
        const std::string address = "http://" + user_info + host + "/bucket/key?X-Amz-Signature=abc";
        auto res = make_client()->send({.method = "PUT", .url = address, .body = "x"});
        ASSERT_FALSE(res) << user_info;
        // The whole text is compared, which shows that neither the user information nor the
        // signature in the query gets into the error message.
        EXPECT_EQ(res.error().message,
                  "error sending request for url (" + url("/bucket/key") + "): the address holds user information")
            << user_info;
    }
    EXPECT_TRUE(svc.requests().empty());
    // An '@' counts only in the part before the path. Object keys and query values may hold one,
    // and such addresses must not be refused.
    EXPECT_FALSE(url_has_user_info(url("/a@b")));
    EXPECT_FALSE(url_has_user_info(url("/a?x=user:pw@host")));
}

// libcurl would read the address only up to a NUL and send to what stands
// before it, not to the address the caller checked.
TEST_F(HttpTest, AnAddressHoldingANulIsRefusedBeforeAnythingIsSent) {
    svc.on_regex("PUT", "/.*", FakeService::status(200));
    // The explicit lengths keep the NUL inside the string: /other is 6 bytes, the NUL 1 and the
    // rest 14, making 21. Built from the literal alone, the string would end at the NUL and the
    // test would check nothing.
    for (const std::string& tail : {std::string("/other\0/../bucket/key", 21), std::string("/bucket/key?a=1\0&b=2", 20)}) {
        auto res = make_client()->send({.method = "PUT", .url = svc.base_url() + tail, .body = "x"});
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().message.find("the address holds a NUL byte"), std::string::npos) << res.error().message;
    }
    EXPECT_TRUE(svc.requests().empty());
}

TEST(HttpErrorTextTest, BodiesAreShownAsTextAndCut) {
    HttpResponse response{.status = 502};
    struct Case {
        std::string body;
        bool truncated;
        std::string shown;
    };
    const std::string long_text(5000, 'x');
    // "é" (2 bytes) across the cut at 4096.
    const std::string split = std::string(4095, 'a') + "\xC3\xA9" + "tail";
    // Text is limited to 4096 bytes plus a mark. A byte that is not valid UTF-8 becomes the
    // replacement character, and a body already cut during transfer gets the mark however short it
    // is.
    const Case cases[] = {
        {"plain words", false, "plain words"},
        {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
        {"", false, ""},
        {long_text, false, std::string(4096, 'x') + " [...]"},
        {split, false, std::string(4095, 'a') + " [...]"},
        {"head only", true, "head only [...]"},
    };
    for (const auto& c : cases) {
        response.body = c.body;
        response.body_truncated = c.truncated;
        EXPECT_EQ(http_error_body(response), c.shown) << c.body.substr(0, 20);
    }
    response.body = "nope";
    response.body_truncated = false;
    // The status can be written in two ways, and callers pick one by the last argument; both use
    // the same cleaned and shortened body.
    EXPECT_EQ(http_status_error("Failed to get guilds", response).message(),
              "Failed to get guilds: HTTP 502 Bad Gateway - nope");
    EXPECT_EQ(http_status_error("Presign request failed", response, StatusTextForm::Parenthesised).message(),
              "Presign request failed (502 Bad Gateway): nope");
    // A 20 MB body becomes a few KiB of text.
    response.body = std::string(20 * 1024 * 1024, 'z');
    // 4096 bytes of body and 6 of the mark make 4102, which leaves room for the short prefix below
    // 4200.
    EXPECT_LT(http_status_error("Failed", response).message().size(), 4200u);
}

// A listening socket that never accepts, with its queue filled, so that a
// further connection attempt gets no answer at all.
class SilentListener {
public:
    // Each early return leaves hanging_ false, so a machine where the set-up fails skips the test
    // instead of failing it.
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        if (::listen(listener_, 0) != 0) return;
        // The bind used port 0, which lets the system choose. getsockname writes the chosen port
        // back into addr, and the connects below need it there.
        socklen_t len = sizeof(addr);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Fill the accept queue until a connection attempt hangs.
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, because a connect to the full queue would otherwise block the
            // constructor itself.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // The sockets are kept open, since a closed one might give up its place in the queue.
            fillers_.push_back(fd);
            const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            if (rc == 0) continue;
            pollfd p{fd, POLLOUT, 0};
            // poll reports a finished connect as well as a failed one, so 0 after 200 ms means
            // that no answer of either kind came. The queue is then full and the next client will
            // hang too.
            if (::poll(&p, 1, 200) == 0) {
                hanging_ = true;
                return;
            }
        }
    }
    ~SilentListener() {
        // Closed here and not in the constructor, so the queue stays full as long as the object
        // lives.
        for (int fd : fillers_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // Must be checked before port() is used: only when it is true will a new connection be left
    // without an answer.
    bool hanging() const { return hanging_; }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    bool hanging_ = false;
    std::vector<int> fillers_;
};

TEST(HttpConnectTest, ConnectTimeoutFiresWhenTheServerNeverAnswers) {
    SilentListener silent;
    // How many connections fit into a queue of length 0 is up to the system; if 16 attempts do not
    // fill it, there is nothing to test.
    if (!silent.hanging()) GTEST_SKIP() << "could not make a loopback connection hang";
    auto client = make_client({.total_timeout = 20s, .connect_timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto res = client->send({.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << res.error().message;
    // The total limit is 20 s, so ending within 5 s shows that the connect limit of 300 ms was the
    // one that fired. The error kind is Timeout, not Connect.
    EXPECT_LT(took, 5s);
}

// Binding to port 0 makes the system pick a free port. The socket is closed again without having
// listened, so a connection to that port is refused at once.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpErrorTest, RefusedConnectionIsAConnectErrorWhoseTextHidesTheQuery) {
    const std::string base = "http://127.0.0.1:" + std::to_string(unused_port()) + "/bucket/key.gz";
    auto res = make_client()->send(
        {.method = "PUT", .url = base + "?X-Amz-Credential=AKIDSECRET&X-Amz-Signature=deadbeef", .body = "x"});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Connect);
    const std::string& msg = res.error().message;
    // rfind with position 0 looks only at the start of the text, so this asks whether the message
    // begins with the address without its query.
    EXPECT_EQ(msg.rfind("error sending request for url (" + base + "): ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("AKIDSECRET"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("deadbeef"), std::string::npos) << msg;
    // Turning the error into the general type must keep the text as it is, and with it the hidden
    // query.
    EXPECT_EQ(res.error().to_error().message(), msg);
}

TEST_F(HttpTest, ADroppedConnectionIsAnError) {
    svc.on("GET", "/drop", FakeService::drop());
    // The client is new, so the drop hits a fresh connection and is reported, not retried. The
    // connection had been made, which is why the kind is Other and not Connect.
    auto res = make_client()->send({.url = url("/drop")});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Other) << res.error().message;
}

TEST_F(HttpTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
    HttpRequest req{.url = url("/x")};
    // Sent as it stands, the line break would end the value and make X-Injected a header of its
    // own.
    req.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
    auto res = make_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Other);
    // Without the pause, a request still on its way would not yet be recorded and the check would
    // pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAskedAndNeverWithAuthorization) {
    FakeAnswer moved = FakeService::status(302);
    moved.headers = {{"Location", "/to"}};
    svc.on("GET", "/from", moved);
    svc.on("GET", "/to", FakeService::json(200, R"({"at":"to"})"));
    struct Case {
        const char* name;
        bool follow;
        bool authorized;
        long status;
        std::size_t requests;
    };
    // The redirect is followed only in the second case. With an Authorization header the 302 goes
    // back to the caller even though following was asked for, so the credential is not passed on
    // to another address.
    const Case cases[] = {
        {"default", false, false, 302, 1},
        {"follow", true, false, 200, 2},
        {"follow with bearer", true, true, 302, 1},
        {"bearer", false, true, 302, 1},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        // The count is taken per case, so requests of earlier rows have to go first. A followed
        // redirect counts as two: /from and /to.
        svc.clear_requests();
        HttpRequest req{.url = url("/from"), .follow_redirects = c.follow};
        if (c.authorized) req.headers = {{"Authorization", "Bearer secret"}};
        auto res = client->send(req);
        ASSERT_TRUE(res) << c.name << ": " << res.error().message;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(svc.requests().size(), c.requests) << c.name;
        if (c.status == 302) {
            EXPECT_EQ(res->header("location"), "/to") << c.name;
        } else {
            EXPECT_EQ(res->body, R"({"at":"to"})") << c.name;
        }
    }
}

TEST_F(HttpTest, SequentialRequestsReuseOneConnection) {
    svc.on("GET", "/ping", FakeService::json(200, "{}"));
    auto client = make_client();
    for (int i = 0; i < 6; ++i) {
        auto res = client->send({.url = url("/ping")});
        ASSERT_TRUE(res) << res.error().message;
    }
    // Six requests one after another must share one connection, which fails if the client closes
    // it or opens a new one for each send.
    EXPECT_EQ(svc.connection_count(), 1u);
}

TEST_F(HttpTest, ConcurrentSendsFromManyThreadsShareTheClient) {
    // The answer repeats path and body of its own request, so an answer delivered to the wrong
    // thread does not match what that thread expects.
    svc.on_regex("POST", "/echo/[0-9]+", [](const RecordedRequest& r) {
        return FakeService::json(200, r.path + "|" + r.body);
    });
    auto client = make_client();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Unique across threads, as the inner counter stays below 1000: thread 3 at step 7
                // uses 3007.
                const int id = t * 1000 + i;
                HttpRequest req{.method = "POST", .url = url("/echo/" + std::to_string(id))};
                req.body = "body-" + std::to_string(id);
                auto res = client->send(req);
                const std::string expected = "/echo/" + std::to_string(id) + "|body-" + std::to_string(id);
                // Threads add to an atomic counter, and the assertion is made once on the main
                // thread after the joins.
                if (!res || res->status != 200 || res->body != expected) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto requests = svc.requests();
    EXPECT_EQ(requests.size(), std::size_t{kThreads * kPerThread});
    // Connections are kept and reused: far fewer than requests.
    EXPECT_LE(svc.connection_count(), std::uint64_t{kThreads * 2});
    std::set<std::uint64_t> connections;
    for (const auto& r : requests) connections.insert(r.connection);
    EXPECT_LT(connections.size(), requests.size());
}

TEST(HttpUrlTest, PathSegmentEncoding) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Letters, digits and - . _ ~ pass unchanged. Everything else is escaped byte by byte with
    // upper-case hex digits, so "é", two bytes in UTF-8, becomes two escapes, and a slash cannot
    // split the segment.
    const Case cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b"},
        {"a+b", "a%2Bb"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"%", "%25"},
        {"é", "%C3%A9"},
        {"", ""},
        {"*!'()", "%2A%21%27%28%29"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_path_segment(c.in), c.out) << c.in;
}

TEST(HttpUrlTest, QueryEncoding) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Form encoding differs from the path rules in three places: a space becomes '+', '*' is kept,
    // and '~' is escaped. A real '+' therefore has to become %2B, or it would be read back as a
    // space.
    const Case cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._"},
        {"a b", "a+b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"~", "%7E"},
        {"é", "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_query(c.in), c.out) << c.in;
}

TEST(HttpUrlTest, RedactUrlDropsUserInformationQueryAndFragment) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // User information reaches to the last '@' before the path, query or fragment, so the password
    // "p@ss" goes completely and the port stays. An '@' in the path is kept, and one in the query
    // disappears with the query.
    const Case cases[] = {
        {"https://h.example/a/b?sig=1&x=2", "https://h.example/a/b"},
        {"https://h.example/a#frag", "https://h.example/a"},
        {"https://h.example/a", "https://h.example/a"},
        {"https://user:pw@h.example/a?x=1", "https://h.example/a"},
        {"https://user:p@ss@h.example:8443", "https://h.example:8443"},
        {"https://@h.example/a", "https://h.example/a"},
        {"https://h.example/a@b", "https://h.example/a@b"},
        {"https://h.example?u=a@b", "https://h.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brindlex
