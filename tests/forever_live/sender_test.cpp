// The sender against a fake live service: the JSON calls, availability,
// sessions, the status poll, and each outcome of sending one pull.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"
#include "forever_live/sender.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using test::FakeAnswer;
using test::FakeService;
using std::chrono::seconds;

namespace {

// Both ids are 32 lower-case hex characters, the only form `open_live_session` and
// `is_result_link` accept. They differ so that a request path shows which session a call was made
// for.
constexpr std::string_view kSenderSession = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherSession = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kSenderSenderLog = "brindlex_lib::forever_live::sender";

// Stands in for the host side of the sender: it hands out tokens and says whether sending is on.
// Tests set the public fields directly between calls to script the next answer.
class FakeHost final : public LiveHost {
public:
    // A forced call overwrites the stored token, so later unforced calls return the new one too.
    // With `token_after_force` empty, one forced renewal therefore leaves the host without any
    // token until a test sets one again.
    std::optional<std::string> get_token(bool force) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (force) {
            ++forced;
            token = token_after_force;
        }
        return token;
    }
    bool sending_enabled() override { return enabled; }

    std::optional<std::string> token = "live-1";
    std::optional<std::string> token_after_force = "live-2";
    int forced = 0;
    std::atomic<bool> enabled{true};

private:
    std::mutex mutex_;
};

// Wires one sender state to its own fake service, manual clock, host and notice channel, so no
// test case sees the requests, notices or time of another. Members are destroyed in reverse order,
// which means `state` goes before the clock and service it works with.
struct SenderHarness {
    SenderHarness() {
        ForeverLiveConfig config;
        config.api_base = live.base_url();
        config.web_base = "https://brindlex.example";
        // The fake service listens on the loopback address, so its host has to be in the list of
        // upload hosts or well-formed registrations would be refused as well.
        config.upload_hosts = {"127.0.0.1", "localhost"};
        config.local = true;
        auto [sender, receiver] = Channel<LiveNotice>::make();
        notice_receiver.emplace(std::move(receiver));
        // The state is built in the constructor body because it needs the service's base address
        // and the sending end of the channel, both of which exist only by then.
        state.emplace(std::move(config), build_live_clients(), host, std::move(sender), clock);
        // Uploads succeed unless a test says otherwise, so most tests script only the
        // registration. A test that needs another upload answer registers its own pattern for PUT
        // afterwards.
        live.on_regex("PUT", "/live/.*", FakeService::status(200));
    }

    // Takes whatever is queued at this moment without waiting, since the deadline is now. Reading
    // empties the queue, so a second call returns only notices sent after the first.
    std::vector<LiveNotice> notices() {
        std::vector<LiveNotice> out;
        std::optional<LiveNotice> n;
        while (notice_receiver->receive_until(std::chrono::steady_clock::now(), {}, n) ==
               Channel<LiveNotice>::Status::Received) {
            out.push_back(*n);
        }
        return out;
    }
    // Sets the session directly in the state, without a call to the service. Availability is set
    // to confirmed as well, so `send_pull` asks nothing first and the recorded requests begin with
    // the registration.
    void open_session(std::uint32_t next_index = 1) {
        state->session_id = std::string(kSenderSession);
        state->next_pull_index = next_index;
        state->availability = AvailabilityState{AvailabilityKind::Confirmed, {}};
    }
    // The index is padded to three digits, so pull 1 of a session ends in `001.log.gz` and pull
    // 150 in `150.log.gz`.
    std::string upload_url(std::uint32_t index, std::string_view session = kSenderSession) const {
        return fmt::format("{}/live/seg-1/{}/{:03}.log.gz", live.base_url(), session, index);
    }
    // A registration answer with the upload address of `index`.
    FakeAnswer registered(std::uint32_t index, std::string headers = "null") const {
        return FakeService::json(201, fmt::format(R"({{"url":"{}","headers":{}}})", upload_url(index), headers));
    }
    std::string pulls_path() const { return fmt::format("/v1/live/sessions/{}/pulls", kSenderSession); }

    FakeService live;
    // Time moves only when a test calls `advance`, which lets the waits and deadlines be checked
    // to the exact second without real delays.
    ManualClock clock;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::optional<Channel<LiveNotice>::Receiver> notice_receiver;
    std::optional<LiveSenderState> state;
};

// The default group of 20 counts as a raid pull; tests pass 5 or no group size for one that does
// not. The body is already compressed, as `send_pull` uploads it.
SendablePull raid_pull(std::string text = "a pull's lines\n", std::optional<std::int64_t> group = 20) {
    SendablePull pull;
    pull.group_size = group;
    pull.ended_by = "encounter-end";
    pull.body = gzip_compress(text).value();
    return pull;
}

// Flattens requests to "METHOD path?query" in the order they arrived, so one comparison checks the
// calls, their order and that there were no others.
std::vector<std::string> paths(const std::vector<test::RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(LiveSender, CallsCarryTheLiveBearerAcceptAndUserAgent) {
    SenderHarness h;
    h.live.on("GET", "/v1/live/sessions", FakeService::json(200, "{}"));
    EXPECT_TRUE(check_availability(*h.state));
    EXPECT_TRUE(check_availability(*h.state));  // confirmed: no second call
    const auto sent = h.live.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer live-1");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("user-agent"), std::string(kUserAgent));
    // Two successful checks give a single notice, because the second one finds availability
    // confirmed and returns early.
    EXPECT_EQ(h.notices(), (std::vector<LiveNotice>{Availability{true}}));
}

TEST(LiveSender, A401GetsOneForcedTokenAndOneResend) {
    SenderHarness h;
    // The first answer is 401 and the second succeeds, so the session can open only if the call is
    // repeated with the renewed token.
    h.live.on_sequence("POST", "/v1/live/sessions", {FakeService::status(401), FakeService::json(200, R"({"sessionId":")" + std::string(kSenderSession) + R"("})")});
    EXPECT_TRUE(open_live_session(*h.state));
    auto sent = h.live.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer live-1");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer live-2");
    // The resend has to carry the body and its content type again, not just the new bearer.
    EXPECT_EQ(sent[1].body, "{}");
    EXPECT_EQ(sent[1].header("content-type"), "application/json");
    EXPECT_EQ(h.host->forced, 1);

    // A second 401 stands; no token after the forced renewal sends nothing more.
    h.live.clear_requests();
    h.live.on("GET", "/x", FakeService::status(401));
    EXPECT_EQ(live_api_call(*h.state, LiveRequest{"GET", "/x", std::nullopt, 100}).status, 401);
    // Two requests: the first try and the single resend after the forced renewal. The second 401
    // is handed to the caller instead of starting another round.
    EXPECT_EQ(h.live.requests().size(), 2u);
    h.live.clear_requests();
    // The stored token is still `live-2`, so one request goes out and is answered 401. The forced
    // renewal then yields nothing, and the reply is `no_token` with status 0 rather than the 401
    // that led to it.
    h.host->token_after_force = std::nullopt;
    const LiveReply none = live_api_call(*h.state, LiveRequest{"GET", "/x", std::nullopt, 100});
    EXPECT_EQ(none.code, "no_token");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(h.live.requests().size(), 1u);
    h.live.clear_requests();
    // The failed renewal above also emptied the stored token, so this call stops before its first
    // request.
    EXPECT_EQ(live_api_call(*h.state, LiveRequest{"GET", "/x", std::nullopt, 100}).code, "no_token");
    EXPECT_TRUE(h.live.requests().empty());
}

TEST(LiveSender, ErrorCodesAndAnswerLimits) {
    struct Case {
        std::string body;
        std::string code;
    };
    // A string in `error` is the code, and an object there supplies its own `code`. An object
    // whose `code` is not a string gives an empty code without falling back to the top-level one,
    // whereas a plain number in `error` does fall back. Letters and underscores stay, while
    // hyphens, spaces, accents and punctuation are dropped, and the result is cut at 40
    // characters.
    const Case cases[] = {
        {R"({"error":"pull-exists \u00e9 x!"})", "pullexistsx"},
        {R"({"error":{"code":"session_ended"}})", "session_ended"},
        {R"({"error":{"code":5},"code":"top"})", ""},
        {R"({"error":5,"code":"top"})", "top"},
        {R"({"code":"top"})", "top"},
        {R"({"error":")" + std::string(50, 'a') + R"("})", std::string(40, 'a')},
        {R"({"error":"a","error":"b"})", ""},  // a repeated key refuses the body
        {"not json", ""},
        {R"(["error"])", ""},
    };
    SenderHarness h;
    for (const auto& c : cases) {
        h.live.on("GET", "/e", FakeService::json(409, c.body));
        const LiveReply reply = live_api_call(*h.state, LiveRequest{"GET", "/e", std::nullopt, kSessionAnswerLimit});
        // The status survives even when the body cannot be read, so callers can still decide by it
        // when the code is empty.
        EXPECT_EQ(reply.status, 409) << c.body;
        EXPECT_EQ(reply.code, c.code) << c.body;
    }

    // A body of exactly the limit is read; one byte more is absent, status kept.
    const std::string body = R"({"error":"limit"})";
    // The limit has to hold for an announced length and for a chunked body whose size is known
    // only while reading. The body is 17 bytes, so a limit of 17 reads it and 16 does not.
    for (const bool chunked : {false, true}) {
        FakeAnswer at_limit = FakeService::json(503, body);
        if (chunked) {
            // The pieces are 5 and 12 bytes, each below the smaller limit of 16, so only a running
            // total can notice that the body is too long.
            at_limit.chunks = {body.substr(0, 5), body.substr(5)};
            at_limit.announce_length = false;
        }
        h.live.on("GET", "/l", at_limit);
        LiveReply reply = live_api_call(*h.state, LiveRequest{"GET", "/l", std::nullopt, body.size()});
        EXPECT_EQ(reply.code, "limit") << chunked;
        EXPECT_EQ(reply.status, 503);
        reply = live_api_call(*h.state, LiveRequest{"GET", "/l", std::nullopt, body.size() - 1});
        EXPECT_EQ(reply.status, 503) << chunked;
        EXPECT_EQ(reply.code, "") << chunked;
        EXPECT_TRUE(reply.body.is_null()) << chunked;
    }
    h.live.on("GET", "/drop", FakeService::drop());
    const LiveReply dropped = live_api_call(*h.state, LiveRequest{"GET", "/drop", std::nullopt, 100});
    // A connection closed without an answer gives status 0 and a code of the sender's own, which
    // keeps it apart from every real HTTP status.
    EXPECT_EQ(dropped.code, "network_unavailable");
    EXPECT_EQ(dropped.status, 0);
}

TEST(LiveSender, AvailabilityAndItsWaits) {
    // `wait` is the time until the service may be asked again, and `told_unavailable` says whether
    // the main side gets an `Availability{false}` notice. Of these answers only 403 and 404 send
    // one; 401 waits just as long but stays silent, and the rest wait 300 s in silence.
    struct Case {
        FakeAnswer answer;
        seconds wait;
        bool told_unavailable;
    };
    const Case cases[] = {
        {FakeService::status(401), seconds{1800}, false}, {FakeService::status(403), seconds{1800}, true},
        {FakeService::status(404), seconds{1800}, true},  {FakeService::status(500), seconds{300}, false},
        {FakeService::status(429), seconds{300}, false},  {FakeService::drop(), seconds{300}, false},
    };
    for (const auto& c : cases) {
        SenderHarness h;
        // Only the session id is set, not the availability, so the check below really asks the
        // service and its refusal has a session to forget.
        h.state->session_id = std::string(kSenderSession);
        h.live.on("GET", "/v1/live/sessions", c.answer);
        EXPECT_FALSE(check_availability(*h.state));
        EXPECT_FALSE(h.state->session_id);  // a refusal forgets the session
        // This also empties the queue, so the comparison at the end of the loop sees only the
        // notice from the recovery.
        EXPECT_EQ(h.notices().size(), c.told_unavailable ? 1u : 0u) << c.answer.status;
        const std::size_t asked = c.answer.status == 401 ? 2 : 1;  // a 401 is sent again once
        // One second short of the wait, the check must fail from the stored state alone: the
        // request count stays where it was. The last second then lets exactly one more request
        // through.
        h.clock.advance(c.wait - seconds{1});
        EXPECT_FALSE(check_availability(*h.state));
        EXPECT_EQ(h.live.requests().size(), asked) << c.answer.status;
        h.clock.advance(seconds{1});
        h.live.on("GET", "/v1/live/sessions", FakeService::json(200, "[]"));
        EXPECT_TRUE(check_availability(*h.state));
        EXPECT_EQ(h.live.requests().size(), asked + 1) << c.answer.status;
        EXPECT_EQ(h.notices(), (std::vector<LiveNotice>{Availability{true}})) << c.answer.status;
    }

    // Without a token nothing is asked, and the next try waits 300 s.
    SenderHarness h;
    h.host->token = std::nullopt;
    EXPECT_FALSE(check_availability(*h.state));
    EXPECT_TRUE(h.live.requests().empty());
    EXPECT_EQ(h.state->availability.kind, AvailabilityKind::WaitUntil);
    EXPECT_EQ(h.state->availability.until, h.clock.mono() + seconds{300});

    // The main side hears a value once, and every change.
    h.host->token = "live-1";
    h.live.on("GET", "/v1/live/sessions", FakeService::status(403));
    for (int i = 0; i < 2; ++i) {
        // The first step passes the 300 s wait left by the missing token, the second the 1800 s
        // wait after the first 403. Both rounds therefore ask the service, yet only one notice
        // comes out.
        h.clock.advance(seconds{1800});
        EXPECT_FALSE(check_availability(*h.state));
    }
    EXPECT_EQ(h.notices(), (std::vector<LiveNotice>{Availability{false}}));
}

TEST(LiveSender, OpeningASessionNeedsAWellFormedSessionId) {
    struct Case {
        FakeAnswer answer;
        bool opened;
    };
    const std::string id = std::string(kSenderSession);
    // The refused ids are one character short, one too long, partly upper case, a number, and
    // under the wrong key. The last answer holds a valid id, so only its length of more than 17000
    // characters can refuse it.
    const Case cases[] = {
        {FakeService::json(201, R"({"sessionId":")" + id + R"("})"), true},
        {FakeService::json(200, R"({"sessionId":")" + id.substr(1) + R"("})"), false},
        {FakeService::json(200, R"({"sessionId":")" + id + R"(0"})"), false},
        {FakeService::json(200, R"({"sessionId":"0123456789ABCDEF0123456789abcdef"})"), false},
        {FakeService::json(200, R"({"sessionId":5})"), false},
        {FakeService::json(200, R"({"id":")" + id + R"("})"), false},
        {FakeService::json(200, R"({"sessionId":")" + id + R"(","pad":")" + std::string(17000, 'x') + R"("})"), false},
    };
    for (const auto& c : cases) {
        SenderHarness h;
        test::LogCapture log;
        h.live.on("POST", "/v1/live/sessions", c.answer);
        EXPECT_EQ(open_live_session(*h.state), c.opened) << c.answer.body.substr(0, 60);
        if (c.opened) {
            EXPECT_EQ(h.state->session_id, id);
            // Pull indexes start at 1 in each new session, and opening is what resets the counter.
            EXPECT_EQ(h.state->next_pull_index, 1u);
            EXPECT_EQ(h.state->availability.kind, AvailabilityKind::Confirmed);
            EXPECT_TRUE(log.has("INFO", kSenderSenderLog, "Forever live: session started (status 201)"));
            continue;
        }
        // Refused as if the service had answered 500: the next check after 300 s.
        EXPECT_TRUE(log.has("INFO", kSenderSenderLog, "Forever live: not available now (status 500); next check in 300 s"));
        EXPECT_EQ(h.state->availability.until, h.clock.mono() + seconds{300});
    }
}

TEST(LiveSender, EndingASession) {
    SenderHarness h;
    test::LogCapture log;
    // With no session open, ending one is a no-op that makes no request.
    end_live_session(*h.state);
    EXPECT_TRUE(h.live.requests().empty());
    // The index of 9 is there to show that ending leaves the counter alone; it starts over only
    // when the next session opens.
    h.open_session(9);
    // The watch holds the last seen revision, the session it polls, its deadline and the pull
    // indexes still without a result. It has its own copy of the session id, so it can outlive
    // `session_id` in the state.
    h.state->result_watch = ResultWatch{std::nullopt, std::string(kSenderSession), h.clock.mono() + seconds{180}, {3}};
    h.live.on("POST", fmt::format("/v1/live/sessions/{}/end", kSenderSession), FakeService::status(204));
    end_live_session(*h.state);
    EXPECT_FALSE(h.state->session_id);
    EXPECT_TRUE(h.state->result_watch);  // results of the ended session are still awaited
    EXPECT_EQ(h.state->next_pull_index, 9u);
    EXPECT_EQ(paths(h.live.requests()), (Strings{fmt::format("POST /v1/live/sessions/{}/end", kSenderSession)}));
    EXPECT_EQ(h.live.requests()[0].body, "{}");
    EXPECT_TRUE(log.has("INFO", kSenderSenderLog, "Forever live: session ended (status 204)"));
}

TEST(LiveSender, PollingForResults) {
    SenderHarness h;
    const std::string status_path = fmt::format("/v1/live/sessions/{}", kSenderSession);
    h.state->result_watch = ResultWatch{std::nullopt, std::string(kSenderSession), h.clock.mono() + seconds{180}, {1, 2, 3}};
    // Only the first element changes anything. Its repeat and index 9 are not pending, index 2 is
    // still queued, and a negative index, an index given as text and a bare number are skipped.
    // From {1, 2, 3} that leaves {2, 3}, with one result link although several elements say ready.
    std::string pulls = R"([{"idx":1,"status":"ready"},{"idx":1,"status":"ready"},{"idx":9,"status":"ready"},)"
                        R"({"idx":2,"status":"queued"},{"idx":-1,"status":"ready"},{"idx":"3","status":"ready"},7])";
    h.live.on("GET", status_path, FakeService::json(200, R"({"rev":7,"pulls":)" + pulls + "}"));
    poll_results(*h.state);
    EXPECT_EQ(h.state->result_watch->pending, (std::set<std::uint32_t>{2, 3}));
    EXPECT_EQ(h.state->result_watch->revision, 7);
    EXPECT_EQ(h.notices(), (std::vector<LiveNotice>{ResultLink{"https://brindlex.example/live/?s=" + std::string(kSenderSession)}}));

    // The revision goes into the next poll; a fractional one is ignored.
    h.live.on("GET", status_path, FakeService::json(200, R"({"rev":3.5,"pulls":[{"idx":2,"status":"failed"}]})"));
    poll_results(*h.state);
    // The request carries the 7 from the earlier answer, and that value also stays in the watch
    // after the fractional 3.5.
    EXPECT_EQ(h.live.requests().back().query, "rev=7");
    EXPECT_EQ(h.state->result_watch->revision, 7);
    EXPECT_EQ(h.state->result_watch->pending, (std::set<std::uint32_t>{3}));
    EXPECT_TRUE(h.notices().empty());  // failed: no result link

    // Only the first 150 elements are looked at.
    std::string many = "[";
    // The 150 fillers use index 100, which is not pending, so they change nothing themselves.
    // Index 3 sits at place 151 and must remain pending although it is reported ready.
    for (int i = 0; i < 150; ++i) many += R"({"idx":100,"status":"ready"},)";
    many += R"({"idx":3,"status":"ready"}])";
    h.live.on("GET", status_path, FakeService::json(200, R"({"pulls":)" + many + "}"));
    poll_results(*h.state);
    EXPECT_EQ(h.state->result_watch->pending, (std::set<std::uint32_t>{3}));

    // A failed poll keeps the watch; the last pending result drops it.
    h.live.on("GET", status_path, FakeService::status(500));
    poll_results(*h.state);
    EXPECT_TRUE(h.state->result_watch);
    // A rejected pull is a final result like ready and failed, so index 3 leaves the set. With the
    // set empty, the whole watch goes.
    h.live.on("GET", status_path, FakeService::json(200, R"({"pulls":[{"idx":3,"status":"rejected"}]})"));
    poll_results(*h.state);
    EXPECT_FALSE(h.state->result_watch);

    // 401, 403 and 404 end the polling; so does the deadline, without a call.
    for (const int status : {401, 403, 404}) {
        // Each status gets a fresh watch because the one before was dropped.
        h.state->result_watch = ResultWatch{std::nullopt, std::string(kSenderSession), h.clock.mono() + seconds{180}, {1}};
        h.live.on("GET", status_path, FakeService::status(status));
        poll_results(*h.state);
        EXPECT_FALSE(h.state->result_watch) << status;
    }
    h.state->result_watch = ResultWatch{std::nullopt, std::string(kSenderSession), h.clock.mono() + seconds{180}, {1}};
    // The clock lands exactly on the deadline, which already counts as expired.
    h.clock.advance(seconds{180});
    const auto before = h.live.requests().size();
    poll_results(*h.state);
    EXPECT_FALSE(h.state->result_watch);
    EXPECT_EQ(h.live.requests().size(), before);
}

TEST(LiveSender, SendingAPull) {
    SenderHarness h;
    test::LogCapture log;
    h.open_session();
    h.live.on("POST", h.pulls_path(),
              h.registered(1, R"({"Content-Type":"application/octet-stream","HOST":"evil.example","x-amz-meta-pull":"1"})"));
    SendablePull pull = raid_pull("line one\nline two\n");
    pull.owners_lost = true;
    send_pull(*h.state, pull);
    const auto sent = h.live.requests();
    ASSERT_EQ(paths(sent), (Strings{"POST " + h.pulls_path(), fmt::format("PUT /live/seg-1/{}/001.log.gz", kSenderSession)}));
    // `bytes` is the size of the compressed body that will be uploaded, not of the log text.
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"idx":1,"bytes":{},"endedBy":"encounter-end","ownersLost":true}})", pull.body->size()));
    const auto& put = sent[1];
    // The live bearer belongs to the JSON calls only. The upload goes to an address taken from an
    // answer, so the token must not travel with it.
    EXPECT_FALSE(put.header("authorization"));
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.header("x-amz-meta-pull"), "1");
    EXPECT_EQ(put.header("host"), fmt::format("127.0.0.1:{}", h.live.port()));
    EXPECT_EQ(gzip_decompress(put.body).value(), "line one\nline two\n");
    EXPECT_TRUE(log.has("INFO", kSenderSenderLog,
                        fmt::format("Forever live: pull 1 sent ({} bytes, upload answered 200)", pull.body->size())));
    ASSERT_TRUE(h.state->result_watch);
    EXPECT_EQ(h.state->result_watch->pending, (std::set<std::uint32_t>{1}));
    EXPECT_EQ(h.state->result_watch->deadline, h.clock.mono() + seconds{180});
    EXPECT_EQ(h.state->next_pull_index, 2u);

    // The next pull joins the watch and renews its deadline.
    h.clock.advance(seconds{100});
    h.live.on("POST", h.pulls_path(), h.registered(2));
    send_pull(*h.state, raid_pull());
    EXPECT_EQ(h.state->result_watch->pending, (std::set<std::uint32_t>{1, 2}));
    EXPECT_EQ(h.state->result_watch->deadline, h.clock.mono() + seconds{180});
}

TEST(LiveSender, TheOutcomesOfARegistration) {
    // `calls` lists what follows the registration, so an empty list also states that no upload was
    // made. `session_kept` tells whether the next pull can go on in the same session.
    struct Case {
        std::string name;
        FakeAnswer registration;
        Strings calls;  // after the registration
        bool session_kept;
        std::string log_line;
        std::string level = "INFO";
    };
    const std::string put = fmt::format("PUT /live/seg-1/{}/001.log.gz", kSenderSession);
    // The two 409 answers differ only in their code: `pull_exists` keeps the session and
    // `session_ended` drops it. A 404 is followed by an availability check, and the second POST
    // after a 401 is the resend with a renewed token. An unusable upload address costs only this
    // pull, so the session stays.
    const Case cases[] = {
        {"already registered", FakeService::json(409, R"({"error":"pull_exists"})"), {}, true,
         "Forever live: pull 1 already registered; left as it is"},
        {"session ended", FakeService::json(409, R"({"error":{"code":"session_ended"}})"), {}, false,
         "Forever live: the session has ended; the next raid pull starts a new one"},
        {"session gone", FakeService::status(404), {"GET /v1/live/sessions"}, false,
         "Forever live: the session is gone; the next raid pull starts a new one"},
        {"unauthorised", FakeService::status(401), {"POST /v1/live/sessions/0123456789abcdef0123456789abcdef/pulls"}, false,
         "Forever live: not available now (status 401); next check in 1800 s"},
        {"forbidden", FakeService::status(403), {}, false, "Forever live: not available now (status 403); next check in 1800 s"},
        {"a foreign host", FakeService::json(201, R"({"url":"https://evil.example/live/seg/)" + std::string(kSenderSession) + R"(/001.log.gz"})"),
         {}, true, "Forever live: pull 1 not sent, the upload address was not the Forever logs bucket", "WARN"},
        {"not an object", FakeService::json(201, "[]"), {}, true,
         "Forever live: pull 1 not sent, the upload address was not the Forever logs bucket", "WARN"},
        {"a refused header", FakeService::json(201, R"({"url":"x","headers":{"Authorization":"y"}})"), {}, true,
         "Forever live: pull 1 not sent, the upload address was not the Forever logs bucket", "WARN"},
    };
    for (const auto& c : cases) {
        SenderHarness h;
        test::LogCapture log;
        h.open_session();
        // Only the 404 case reaches this. The service answers that it is available, so the sender
        // reports the session as gone rather than the service as unavailable.
        h.live.on("GET", "/v1/live/sessions", FakeService::json(200, "[]"));
        h.live.on("POST", h.pulls_path(), c.registration);
        send_pull(*h.state, raid_pull());
        Strings expected = {"POST " + h.pulls_path()};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(paths(h.live.requests()), expected) << c.name;
        EXPECT_EQ(h.state->session_id.has_value(), c.session_kept) << c.name;
        EXPECT_TRUE(log.has(c.level, kSenderSenderLog, c.log_line)) << c.name << "\n" << log.text();
        EXPECT_FALSE(h.state->result_watch) << c.name;
        // The index is used up in every outcome, even when nothing was uploaded, so a later pull
        // never registers under a number already tried.
        EXPECT_EQ(h.state->next_pull_index, 2u) << c.name;
    }

    // An upload answered 412 counts as sent.
    SenderHarness h;
    h.open_session();
    h.live.on("POST", h.pulls_path(), h.registered(1));
    h.live.on_regex("PUT", "/live/.*", FakeService::status(412));
    send_pull(*h.state, raid_pull());
    EXPECT_TRUE(h.state->result_watch);
}

// Hostile upload addresses in a registration answer, through the sender
// against the fake host: each is refused before anything is sent to it, so
// no PUT reaches the host at any path; the well-formed one goes to exactly
// its own path.
TEST(LiveSender, HostileUploadAddressesAreNeverSentTo) {
    struct Case {
        const char* name;
        std::string url_json;  // the `url` member as JSON text
    };
    SenderHarness probe;
    const std::string base = probe.live.base_url();
    const std::string session(kSenderSession);
    // The escapes stand in raw strings and reach the JSON reader as written, which turns them into
    // a real NUL, tab, line break or single backslash. The percent forms mean nothing to JSON and
    // arrive still encoded.
    const Case cases[] = {
        {"a NUL before the path's end", fmt::format(R"("{}/live/seg-1/other-object\u0000/../{}/001.log.gz")", base, session)},
        {"a NUL in the query", fmt::format(R"("{}/live/seg-1/{}/001.log.gz?X-Amz-Signature=a\u0000&b=1")", base, session)},
        {"an encoded dot-dot segment", fmt::format(R"("{}/evil/%2e%2e/live/seg-1/{}/001.log.gz")", base, session)},
        {"an encoded slash", fmt::format(R"("{}/live/seg-1%2f..%2f..%2fevil/{}/001.log.gz")", base, session)},
        {"a dot-dot segment", fmt::format(R"("{}/evil/../live/seg-1/{}/001.log.gz")", base, session)},
        {"a tab", fmt::format(R"("{}/live/seg-1/\t{}/001.log.gz")", base, session)},
        {"a line break in the query", fmt::format(R"("{}/live/seg-1/{}/001.log.gz?a=1\r\nHost: evil")", base, session)},
        {"backslashes", fmt::format(R"("{}\\live\\seg-1\\{}\\001.log.gz")", base, session)},
    };
    for (const auto& c : cases) {
        // The answer itself is valid JSON: the address check, not the
        // answer's reader, has to refuse it.
        const auto url = parse_json_strict(c.url_json);
        ASSERT_TRUE(url && url->is_string()) << c.name;
        SenderHarness h;
        test::LogCapture log;
        h.open_session();
        h.live.on_regex("PUT", ".*", FakeService::status(200));  // wherever a PUT went, it is answered and seen
        h.state->config.retry_waits = {};  // a failed send is tried again at once
        // `url_json` already includes its quotes, so it is inserted bare; quoting it again would
        // break the answer.
        h.live.on("POST", h.pulls_path(), FakeService::json(201, fmt::format(R"({{"url":{}}})", c.url_json)));
        send_pull(*h.state, raid_pull());
        EXPECT_EQ(paths(h.live.requests()), Strings{"POST " + h.pulls_path()}) << c.name;
        EXPECT_TRUE(log.has("WARN", kSenderSenderLog,
                            "Forever live: pull 1 not sent, the upload address was not the Forever logs bucket"))
            << c.name;
    }
    SenderHarness h;
    h.open_session();
    h.live.on("POST", h.pulls_path(), h.registered(1));
    send_pull(*h.state, raid_pull());
    EXPECT_EQ(paths(h.live.requests()),
              (Strings{"POST " + h.pulls_path(), fmt::format("PUT /live/seg-1/{}/001.log.gz", kSenderSession)}));
}

TEST(LiveSender, RetriesWaitTwoThenFiveSecondsThenGiveUp) {
    struct Case {
        std::string name;
        FakeAnswer registration;
        FakeAnswer upload;
        std::size_t puts;
    };
    SenderHarness probe;
    const Case cases[] = {
        {"registration 500", FakeService::status(500), FakeService::status(200), 0},
        {"no answer", FakeService::drop(), FakeService::status(200), 0},
        {"upload 500", probe.registered(1), FakeService::status(500), 3},
    };
    for (const auto& c : cases) {
        SenderHarness h;
        test::LogCapture log;
        h.open_session();
        // Each harness has its own base address. The 201 in the table was made by `probe`, so it
        // is made again here to point at this harness's service.
        h.live.on("POST", h.pulls_path(), c.registration.status == 201 ? h.registered(1) : c.registration);
        h.live.on_regex("PUT", "/live/.*", c.upload);
        // `send_pull` blocks in its waits until the manual clock moves, so it runs on its own
        // thread while this one advances the time. The state is not read here until that thread
        // has been joined.
        std::jthread sending([&] { send_pull(*h.state, raid_pull()); });
        // A try that gets as far as the upload makes two requests, a registration and a PUT; one
        // that fails at the registration makes one. After two tries that is 4 requests or 2.
        const std::size_t per_try = c.puts > 0 ? 2 : 1;
        std::size_t tries = 0;
        for (const seconds wait : {seconds{2}, seconds{5}}) {
            // The try has been made and its wait begun.
            ASSERT_TRUE(h.live.wait_for_requests(++tries * per_try)) << c.name;
            // The clock may move only once the sender is asleep. An advance made earlier would not
            // count towards the wait, and the sender would sleep on.
            ASSERT_TRUE(h.clock.wait_for_sleepers(1)) << c.name;
            // Stopping 1 ms short shows that the wait is not shorter than 2 s or 5 s, and the last
            // millisecond that it is not longer.
            h.clock.advance(wait - std::chrono::milliseconds{1});
            EXPECT_EQ(h.clock.sleepers(), 1) << c.name;  // still waiting
            h.clock.advance(std::chrono::milliseconds{1});
        }
        sending.join();
        std::size_t registrations = 0;
        std::size_t puts = 0;
        for (const auto& r : h.live.requests()) (r.method == "PUT" ? puts : registrations)++;
        // Every try begins again at the registration, so a failed upload costs a new registration
        // too. Two waits make three tries, with no wait after the last.
        EXPECT_EQ(registrations, 3u) << c.name;
        EXPECT_EQ(puts, c.puts) << c.name;
        EXPECT_TRUE(log.has("WARN", kSenderSenderLog, "Forever live: pull 1 could not be sent after 3 tries")) << c.name;
        if (c.puts > 0) {
            EXPECT_EQ(log.count("WARN", kSenderSenderLog, "Forever live: pull 1 upload answered 500"), 3u);
        }
        EXPECT_FALSE(h.state->result_watch);
    }
}

TEST(LiveSender, SessionsHoldAtMost150PullsAndOnlyRaidPullsOpenThem) {
    SenderHarness h;
    test::LogCapture log;
    // The service hands out the other id, so the paths below tell calls for the old session from
    // calls for the new one.
    const std::string open_answer = R"({"sessionId":")" + std::string(kOtherSession) + R"("})";
    h.live.on("POST", "/v1/live/sessions", FakeService::json(201, open_answer));
    h.live.on("POST", fmt::format("/v1/live/sessions/{}/end", kSenderSession), FakeService::status(200));
    h.live.on("POST", fmt::format("/v1/live/sessions/{}/pulls", kOtherSession),
              FakeService::json(201, fmt::format(R"({{"url":"{}"}})", h.upload_url(1, kOtherSession))));

    // A pull that is not a raid pull, with no session: dropped, no call, no line.
    send_pull(*h.state, raid_pull("x\n", 5));
    send_pull(*h.state, raid_pull("x\n", std::nullopt));
    EXPECT_TRUE(h.live.requests().empty());
    EXPECT_EQ(log.text(), "");

    // The 151st pull: the session is ended first, a new one is opened.
    h.open_session(151);
    send_pull(*h.state, raid_pull());
    EXPECT_EQ(paths(h.live.requests()),
              (Strings{fmt::format("POST /v1/live/sessions/{}/end", kSenderSession), "POST /v1/live/sessions",
                       fmt::format("POST /v1/live/sessions/{}/pulls", kOtherSession),
                       fmt::format("PUT /live/seg-1/{}/001.log.gz", kOtherSession)}));
    EXPECT_EQ(h.state->session_id, std::string(kOtherSession));
    // Opening reset the counter from 151 to 1, and the pull that caused it then took index 1 in
    // the new session.
    EXPECT_EQ(h.state->next_pull_index, 2u);

    // With a session: a small pull takes an index and is not sent; so is a
    // pull without a body or over 16 MiB.
    h.live.clear_requests();
    send_pull(*h.state, raid_pull("x\n", 5));
    SendablePull no_body = raid_pull();
    no_body.body.reset();
    send_pull(*h.state, no_body);
    SendablePull huge = raid_pull();
    // One byte over the limit. The content is not gzip, which does not matter because the size
    // alone keeps it from being sent.
    huge.body = std::string(kMaxBodyBytes + 1, 'g');
    send_pull(*h.state, huge);
    EXPECT_TRUE(h.live.requests().empty());
    for (int index : {2, 3, 4}) {
        EXPECT_TRUE(log.has("INFO", kSenderSenderLog, fmt::format("Forever live: pull {} not sent (not a raid pull, or too large)", index)));
    }
    // The three unsent pulls took 2, 3 and 4, so the numbering has gaps on the service's side
    // while the log names each of them.
    EXPECT_EQ(h.state->next_pull_index, 5u);

    // Sending switched off: nothing at all.
    h.host->enabled = false;
    send_pull(*h.state, raid_pull());
    EXPECT_TRUE(h.live.requests().empty());
    EXPECT_EQ(h.state->next_pull_index, 5u);
}

TEST(LiveSender, ResultLinks) {
    const std::string web = "https://brindlex.example";
    const std::string id(kSenderSession);
    // This is the form of link `poll_results` puts into its notice: the configured web base,
    // `/live/?s=` and a 32-character lower-case hex id, with nothing after it. The refusals below
    // vary the length, letter case, host and path.
    EXPECT_TRUE(is_result_link(web + "/live/?s=" + id, web));
    EXPECT_FALSE(is_result_link(web + "/live/?s=" + id.substr(1), web));
    EXPECT_FALSE(is_result_link(web + "/live/?s=" + id + "0", web));
    EXPECT_FALSE(is_result_link(web + "/live/?s=0123456789ABCDEF0123456789abcdef", web));
    EXPECT_FALSE(is_result_link("https://evil.example/live/?s=" + id, web));
    EXPECT_FALSE(is_result_link(web + "/live?s=" + id + "x", web));
}
