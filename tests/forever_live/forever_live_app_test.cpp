// Live sending as the program starts it: the live thread following a log
// it is told about through the watcher's follow channel, sending pulls to a
// fake live service with a token from a fake main service, the loop's rules
// (stop, sending switched off, the quiet log, the exit), and the notices
// that become events and the stored availability.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/runtime.hpp"
#include "forever_live/app/forever_live_app.hpp"
#include "forever_live_support.hpp"
#include "platform/headless_shell.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/follow/forever_feed.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using namespace brindlex::live_test;
using test::eventually;
using test::FakeAnswer;
using test::FakeService;
using std::chrono::seconds;
namespace fs = std::filesystem;

namespace {

// Thirty-two lowercase hex digits, so the id fits the [0-9a-f]{32} in the fake routes. The fake
// hands it out as sessionId; upload paths and result links are then checked against it.
constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";
// Log lookups compare level, target and text, so these three strings have to equal the targets the
// code under test logs with.
constexpr std::string_view kRuntimeLog = "brindlex_lib::forever_live::runtime";
constexpr std::string_view kSenderLog = "brindlex_lib::forever_live::sender";
constexpr std::string_view kAppLog = "brindlex_lib::forever_live_app";

// A whole line at a chosen time, where line() uses the fixed default head: (19, 0, 1, "X") gives
// "4/20 19:00:01.000  X" and a newline.
std::string forever_live_app_at(int hour, int minute, int second, std::string_view payload) {
    return head_at(hour, minute, second) + std::string(payload) + "\n";
}

// One pull of 30 seconds: start, two hits, end. The group size goes into the start line alone,
// since encounter_end() writes 20 in any case. The instance 2450 is the one kZoneLine enters.
std::vector<std::string> raid_pull_lines(int id, int minute, int group = 20) {
    return {forever_live_app_at(19, minute, 0, encounter_start(id, group, 2450)), forever_live_app_at(19, minute, 1, damage(kHunter)),
            forever_live_app_at(19, minute, 2, damage(kHunter)), forever_live_app_at(19, minute, 30, encounter_end(id))};
}

// The lines already carry their newlines, so the result is byte for byte what write_lines()
// appends and can be compared with an unpacked upload.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

// Runs the real live thread against two fake HTTP services. The tests steer it through the log
// file, the settings and the manual clock, and judge it by the requests, events and log messages
// it leaves behind.
class LiveApp : public ::testing::Test {
protected:
    LiveApp() {
        // Both this token and the live one below contain "secret", so a single search for that
        // word finds a leak of either.
        auth_data->lock()->access_token = "main-secret-1";
        main.on("POST", "/api/desktop/forever-token",
                FakeService::json(200, R"({"data":{"accessToken":"live-secret-1","expiresIn":3600}})"));
        live.on("GET", "/v1/live/sessions", FakeService::json(200, "[]"));
        live.on("POST", "/v1/live/sessions", FakeService::json(201, R"({"sessionId":")" + std::string(kSession) + R"("})"));
        // Each registration is answered with an upload URL on this same fake, so the PUT that
        // follows lands in live.requests() too. The index is padded to three digits: idx 1 gives
        // /live/seg/<session>/001.log.gz.
        live.on_regex("POST", "/v1/live/sessions/[0-9a-f]{32}/pulls", [this](const test::RecordedRequest& request) {
            const auto idx = parse_json_strict(request.body).value()["idx"].get<int>();
            return FakeService::json(
                201, fmt::format(R"({{"url":"{}/live/seg/{}/{:03}.log.gz?X-Amz-Signature=s","headers":{{"Content-Type":"application/octet-stream"}}}})",
                                 live.base_url(), kSession, idx));
        });
        live.on_regex("PUT", "/live/.*", FakeService::status(200));
        live.on_regex("POST", "/v1/live/sessions/[0-9a-f]{32}/end", FakeService::status(200));
        // The status poll starts with an empty list of pulls, so no result is announced until a
        // test replaces this route. The plain list path /v1/live/sessions has no id and does not
        // match here.
        live.on_regex("GET", "/v1/live/sessions/[0-9a-f]{32}", FakeService::json(200, R"({"rev":1,"pulls":[]})"));
        auto store = settings->lock();
        // Sending is refused while the settings are not loaded (see SettingsLiveHost at the end),
        // so without this line the thread would send nothing. The path keeps the saved file inside
        // the temporary directory.
        store->loaded = true;
        store->path = dir.path() / "brindlex-settings.json";
    }
    // The channel is set through a free function and not held by the fixture, so it is cleared by
    // hand. The destructor body runs before the members go, hence before `sending` is torn down.
    ~LiveApp() override { watcher::set_forever_live_follow_channel(nullptr); }

    // Points the program at the fakes. web_base is the front of the result link and `local` comes
    // back in the result event's payload, so the first test's expected payload depends on both.
    ForeverLiveOptions options() {
        ForeverLiveOptions o;
        o.config.api_base = live.base_url();
        o.config.web_base = "https://brindlex.example";
        o.config.upload_hosts = {"127.0.0.1", "localhost"};
        o.config.local = true;
        o.runtime = &runtime;
        o.clock = &clock;
        // This wait is in real time, while the session and retry rules run on the manual clock.
        // Passes therefore go on quickly even when the clock stands still.
        o.idle_wait = std::chrono::milliseconds{10};
        o.local_zone = std::make_shared<FixedZone>();
        return o;
    }
    // A failed ASSERT leaves this helper alone and not the test that called it, so the test goes
    // on and fails again at its next wait.
    void start() { ASSERT_TRUE(sending.start(shell, auth, settings, options())); }

    // Appends, and creates the file on the first call, so a test can call it repeatedly to let the
    // log grow while the thread is reading it.
    void write_lines(const std::vector<std::string>& lines) {
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto& l : lines) ASSERT_TRUE(write_all(fd, l));  // one write per line, read while it grows
        ::close(fd);
    }
    std::size_t count(std::string_view method, std::string_view path_pattern) {
        std::size_t n = 0;
        const std::regex pattern{std::string(path_pattern)};
        for (const auto& r : live.requests()) n += r.method == method && std::regex_match(r.path, pattern) ? 1 : 0;
        return n;
    }
    // Waits for at least n requests and accepts more. Where the exact number matters, a test calls
    // count() afterwards.
    bool sees(std::string_view method, std::string_view path_pattern, std::size_t n = 1) {
        return eventually([&] { return count(method, path_pattern) >= n; });
    }
    void set_sending(bool on) { settings->lock()->settings.forever_live_sending = on; }

    test::LogCapture log{"info"};
    TempDir dir{"brx-live-app"};
    // Members are built in the order written. `api` below reads main.base_url(), so the main
    // service has to come before it.
    FakeService main;
    FakeService live;
    test::ScopedEnv api{"BRINDLEX_API_BASE_URL", main.base_url()};
    // Moves when a test advances it, so waits of 30 minutes take no real time and the last second
    // before a limit can be tested exactly.
    ManualClock clock;
    Runtime runtime;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    Shared<app::SettingsStore> settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    // Kept as a member of its own, besides being handed to the AuthManager, so that the
    // constructor can put a signed-in token straight into it.
    std::shared_ptr<Mutex<api::AuthState>> auth_data =
        std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
    Shared<api::AuthManager> auth = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, auth_data, nullptr);
    fs::path log_path = dir.path() / "WoWCombatLog-061525_190000.txt";
    ForeverLive sending;  // last: ends first
};

// The header and the zone line are written first in the log and are expected again at the front of
// each upload, ahead of the pull's own lines.
const std::string kForeverLiveAppHeaderLine = line(kValidHeader);
const std::string kZoneLine = forever_live_app_at(18, 59, 0, zone_change(2450, 16));

}  // namespace

// Three pulls are written and two uploads are expected. The pull with a group of 5 is cut and
// counted but not sent, which is why the indices go from 1 to 3.
TEST_F(LiveApp, ALogWrittenLineByLineIsSentPullByPull) {
    start();
    std::vector<std::string> lines = {kForeverLiveAppHeaderLine, kZoneLine};
    const auto first = raid_pull_lines(2423, 0);
    const auto small = raid_pull_lines(2424, 10, 5);
    const auto second = raid_pull_lines(2425, 20);
    write_lines(lines);
    watcher::forever_live_feed_bytes(log_path);  // as the watcher does for a WoW Forever log
    // Waiting for the first contact with the live service before writing the pulls makes the
    // thread meet them as the file grows.
    ASSERT_TRUE(sees("GET", "/v1/live/sessions"));
    write_lines(first);
    write_lines(small);
    write_lines(second);
    ASSERT_TRUE(sees("PUT", "/live/.*", 2));
    ASSERT_TRUE(shell->wait_for_event("forever-live-availability"));

    // Registrations and uploads: indices 1 and 3 (the five-man pull took 2).
    std::vector<test::RecordedRequest> registrations;
    std::vector<test::RecordedRequest> uploads;
    for (const auto& r : live.requests()) {
        if (r.method == "POST" && r.path.ends_with("/pulls")) registrations.push_back(r);
        if (r.method == "PUT") uploads.push_back(r);
    }
    ASSERT_EQ(registrations.size(), 2u);
    ASSERT_EQ(uploads.size(), 2u);
    const std::string first_text = kForeverLiveAppHeaderLine + kZoneLine + joined(first);
    const std::string second_text = kForeverLiveAppHeaderLine + kZoneLine + joined(second);
    // "bytes" is the size of the gzip body that is uploaded, not of the log text inside it, so the
    // expected number is taken from the recorded PUT.
    EXPECT_EQ(registrations[0].body, fmt::format(R"({{"idx":1,"bytes":{},"endedBy":"encounter-end"}})", uploads[0].body.size()));
    EXPECT_EQ(registrations[1].body, fmt::format(R"({{"idx":3,"bytes":{},"endedBy":"encounter-end"}})", uploads[1].body.size()));
    EXPECT_EQ(registrations[0].header("authorization"), "Bearer live-secret-1");
    EXPECT_EQ(uploads[0].path, fmt::format("/live/seg/{}/001.log.gz", kSession));
    EXPECT_EQ(uploads[1].path, fmt::format("/live/seg/{}/003.log.gz", kSession));
    EXPECT_EQ(uploads[0].query, "X-Amz-Signature=s");
    EXPECT_EQ(gzip_decompress(uploads[0].body).value(), first_text);
    EXPECT_EQ(gzip_decompress(uploads[1].body).value(), second_text);
    for (const auto& put : uploads) {
        // The upload URL carries its own signature in the query. The bearer token belongs to the
        // live service and must not travel to the upload host.
        EXPECT_FALSE(put.header("authorization"));
        EXPECT_EQ(put.header("content-type"), "application/octet-stream");
        EXPECT_FALSE(put.header("cookie"));
    }
    // The token came from the main service with the main sign-in, once.
    ASSERT_EQ(main.requests().size(), 1u);
    EXPECT_EQ(main.requests()[0].header("authorization"), "Bearer main-secret-1");

    // The status poll finds a result: the overlay hears of it.
    live.on_regex("GET", "/v1/live/sessions/[0-9a-f]{32}",
                  FakeService::json(200, R"({"rev":2,"pulls":[{"idx":1,"status":"ready"},{"idx":3,"status":"ready"}]})"));
    ASSERT_TRUE(shell->wait_for_event("forever-live-result"));
    const auto result = shell->events_named("forever-live-result");
    EXPECT_EQ(result[0].payload, (Json{{"url", "https://brindlex.example/live/?s=" + std::string(kSession)}, {"local", true}}));
    const auto available = shell->events_named("forever-live-availability");
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0].payload, (Json{{"available", true}}));
    // Polled, because the live side writes the settings file while the test goes on; until the
    // file is there, value_or("") makes the search fail and try again.
    EXPECT_TRUE(eventually([&] { return read_file(dir.path() / "brindlex-settings.json").value_or("").find("\"foreverLiveAvailable\": true") != std::string::npos; }));

    // No token anywhere: log, events, files.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    for (const auto& event : shell->events()) EXPECT_EQ(to_json_compact(event.payload).find("secret"), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).value().find("secret"), std::string::npos) << entry.path();
        }
    }
    EXPECT_TRUE(log.has("INFO", kAppLog, "Forever live: available for this account: true"));
}

// start() answers false the second time and leaves the running one in place, so a caller can tell
// whether it was the one that started it.
TEST_F(LiveApp, ASecondStartStartsNothing) {
    start();
    EXPECT_TRUE(sending.started());
    EXPECT_FALSE(sending.start(shell, auth, settings, options()));
}

TEST_F(LiveApp, StopSendsTheOpenRaidPullAndEndsTheSession) {
    start();
    write_lines({kForeverLiveAppHeaderLine, kZoneLine, forever_live_app_at(19, 0, 0, encounter_start(2423, 20, 2450)), forever_live_app_at(19, 0, 1, damage(kHunter))});
    watcher::forever_live_feed_bytes(log_path);
    ASSERT_TRUE(sees("GET", "/v1/live/sessions"));
    // The end of the feed closes the open raid pull as "end-of-log" and sends it before the
    // session is ended. Switching sending off and stop_sender() drop such a pull instead.
    watcher::forever_live_feed_end();
    ASSERT_TRUE(sees("POST", ".*/end"));
    std::vector<std::string> order;  // status polls left aside: they go on after the end
    for (const auto& r : live.requests()) {
        if (r.method != "GET" || r.path == "/v1/live/sessions") order.push_back(r.method + " " + r.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"GET /v1/live/sessions", "POST /v1/live/sessions",
                                               fmt::format("POST /v1/live/sessions/{}/pulls", kSession),
                                               fmt::format("PUT /live/seg/{}/001.log.gz", kSession),
                                               fmt::format("POST /v1/live/sessions/{}/end", kSession)}));
    EXPECT_NE(live.requests()[2].body.find(R"("endedBy":"end-of-log")"), std::string::npos);
}

TEST_F(LiveApp, SendingSwitchedOffDropsTheOpenPullAndEndsTheSession) {
    start();
    write_lines({kForeverLiveAppHeaderLine, kZoneLine});
    write_lines(raid_pull_lines(2423, 0));
    write_lines({forever_live_app_at(19, 10, 0, encounter_start(2424, 20, 2450))});
    watcher::forever_live_feed_bytes(log_path);
    ASSERT_TRUE(sees("PUT", "/live/.*"));
    set_sending(false);
    ASSERT_TRUE(sees("POST", ".*/end"));
    EXPECT_EQ(count("POST", ".*/pulls"), 1u);  // the open pull was dropped

    // On again, the file is followed anew and the pull written meanwhile is sent.
    write_lines(raid_pull_lines(2425, 20));
    set_sending(true);
    // Looks for the pull by its start line inside the unpacked uploads, so the check does not
    // depend on the index or session it is sent under. A body that does not unpack counts as empty
    // text.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : live.requests()) {
            if (r.method == "PUT" && gzip_decompress(r.body).value_or("").find(encounter_start(2425, 20, 2450)) != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
}

// The limit is 1800 s on the manual clock. At 1799 s the session must still be open, and one
// second more must end it.
TEST_F(LiveApp, AQuietLogEndsTheSessionAfter30Minutes) {
    start();
    write_lines({kForeverLiveAppHeaderLine, kZoneLine});
    write_lines(raid_pull_lines(2423, 0));
    watcher::forever_live_feed_bytes(log_path);
    ASSERT_TRUE(sees("PUT", "/live/.*"));
    clock.advance(seconds{1799});
    // Passes go on every 10 ms; none of them ends the session yet.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_EQ(count("POST", ".*/end"), 0u);
    clock.advance(seconds{1});
    ASSERT_TRUE(sees("POST", ".*/end"));
    EXPECT_TRUE(eventually([&] { return log.has("INFO", kRuntimeLog, "Forever live: the log went quiet; ending the session"); }));
    // The next raid pull starts a new session.
    write_lines(raid_pull_lines(2424, 10));
    ASSERT_TRUE(sees("POST", "/v1/live/sessions", 2));
    // Passes go on after the session has ended, so this also shows that the quiet log is reported
    // once and not at each pass.
    EXPECT_EQ(log.count("INFO", kRuntimeLog, "Forever live: the log went quiet; ending the session"), 1u);
}

TEST_F(LiveApp, AnUnavailableAccountIsNotReadUntilTheNextCheckSucceeds) {
    // Replaces the fixture's answer before start(), so the very first check is refused.
    live.on("GET", "/v1/live/sessions", FakeService::status(403));
    start();
    write_lines({kForeverLiveAppHeaderLine, kZoneLine});
    write_lines(raid_pull_lines(2423, 0));
    watcher::forever_live_feed_bytes(log_path);
    ASSERT_TRUE(sees("GET", "/v1/live/sessions"));
    // The message has to be there before the clock moves. Otherwise the advance could come before
    // the refused check, and the 1800 s would be counted from a later time.
    EXPECT_TRUE(eventually([&] { return log.has("INFO", kSenderLog, "Forever live: not available now (status 403); next check in 1800 s"); }));
    live.on("GET", "/v1/live/sessions", FakeService::json(200, "[]"));
    clock.advance(seconds{1799});
    EXPECT_EQ(count("GET", "/v1/live/sessions"), 1u);
    clock.advance(seconds{1});
    // The pull was written while the account was refused. It is still sent after the second check,
    // so nothing written in the meantime is lost.
    ASSERT_TRUE(sees("PUT", "/live/.*"));
    EXPECT_EQ(count("GET", "/v1/live/sessions"), 2u);
}

TEST_F(LiveApp, TheStopAtExit) {
    // Before the start: nothing, at once.
    EXPECT_FALSE(sending.stop_sender());
    start();
    // No session: acknowledged at once.
    EXPECT_TRUE(sending.stop_sender());
    EXPECT_TRUE(live.requests().empty());

    // A session and an open pull: only the session is ended.
    write_lines({kForeverLiveAppHeaderLine, kZoneLine});
    write_lines(raid_pull_lines(2423, 0));
    write_lines({forever_live_app_at(19, 10, 0, encounter_start(2424, 20, 2450))});
    watcher::forever_live_feed_bytes(log_path);
    ASSERT_TRUE(sees("PUT", "/live/.*"));
    EXPECT_TRUE(sending.stop_sender());
    EXPECT_EQ(count("POST", ".*/end"), 1u);
    // Still the one registration of pull 2423: the open pull 2424 was not sent at exit.
    EXPECT_EQ(count("POST", ".*/pulls"), 1u);

    // A retry waiting: the exit waits at most its 4 s and goes on.
    live.on_regex("POST", "/v1/live/sessions/[0-9a-f]{32}/pulls", FakeService::status(500));
    write_lines(raid_pull_lines(2425, 20));
    ASSERT_TRUE(sees("POST", ".*/pulls", 2));
    // The sender now sleeps on the manual clock before its retry. Nobody advances that clock, so
    // the sleep cannot end by itself and the stop below has to run into its limit.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(sending.stop_sender());
    // Measured with the steady clock, because the stop's wait passes in real time while the manual
    // clock stands still.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kStopWait);
}

namespace {

// What the notice task needs and no more: settings, a shell that records events, and a directory.
// No live thread is started; forward() runs the task in the test's own thread.
struct NoticeHarness {
    NoticeHarness() {
        auto store = settings->lock();
        store->loaded = true;
        store->path = dir.path() / "brindlex-settings.json";
    }
    // Sends the notices, closes the channel and runs the task to its end.
    void forward(const std::vector<LiveNotice>& notices, bool local = false) {
        auto [sender, receiver] = Channel<LiveNotice>::make();
        for (const auto& n : notices) ASSERT_TRUE(sender.send(n));
        // With the sender gone the channel is closed, and the task returns once it has read the
        // queued notices. A sender kept alive here would leave it waiting for more.
        sender.reset();
        forward_live_notices(std::move(receiver), "https://brindlex.example", local, settings, shell, {});
    }
    TempDir dir{"brx-notices"};
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    Shared<app::SettingsStore> settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
};

}  // namespace

TEST(LiveNotices, ResultLinksOfTheRightShapeBecomeEvents) {
    const std::string id(kSession);
    const std::string base = "https://brindlex.example/live/?s=";
    struct Case {
        std::string link;
        bool emitted;
    };
    // The accepted link is the web base, /live/?s= and 32 lowercase hex digits. The others each
    // break one part: uppercase letters, 31 digits, an added parameter, another host.
    const Case cases[] = {
        {base + id, true},
        {base + "0123456789ABCDEF0123456789abcdef", false},
        {base + id.substr(1), false},
        {base + id + "&x=1", false},
        {"https://evil.example/live/?s=" + id, false},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        // A fresh harness and log capture for each link, so an event or warning from one case
        // cannot count for the next.
        NoticeHarness h;
        h.forward({ResultLink{c.link}});
        const auto events = h.shell->events_named("forever-live-result");
        EXPECT_EQ(events.size(), c.emitted ? 1u : 0u) << c.link;
        if (c.emitted) {
            EXPECT_EQ(events[0].payload, (Json{{"url", c.link}, {"local", false}}));
        }
        EXPECT_EQ(log.has("WARN", kAppLog, "Forever live: a result link of the wrong shape was dropped"), !c.emitted) << c.link;
    }
}

TEST(LiveNotices, AnAvailabilityChangeIsSavedAndAnnouncedOnce) {
    test::LogCapture log;
    NoticeHarness h;
    const fs::path file = h.dir.path() / "brindlex-settings.json";
    // The stored value already: no write, no event.
    h.forward({Availability{false}, Availability{false}});
    // A new store holds false, so neither notice is a change. The file's absence proves that
    // nothing was written.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(h.shell->events().empty());

    h.forward({Availability{true}, Availability{true}});
    // The first notice changes false to true; by the second, true is already stored, so one event
    // is sent for the two.
    EXPECT_EQ(h.shell->events_named("forever-live-availability").size(), 1u);
    EXPECT_NE(read_file(file).value().find("\"foreverLiveAvailable\": true"), std::string::npos);
    EXPECT_TRUE(log.has("INFO", kAppLog, "Forever live: available for this account: true"));

    h.shell->clear_events();
    h.forward({Availability{false}});
    const auto events = h.shell->events_named("forever-live-availability");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (Json{{"available", false}}));
    EXPECT_NE(read_file(file).value().find("\"foreverLiveAvailable\": false"), std::string::npos);

    // A file that cannot be written: a warning, no event, the value kept in memory.
    h.settings->lock()->path = h.dir.path() / "missing" / "brindlex-settings.json";
    h.shell->clear_events();
    h.forward({Availability{true}});
    EXPECT_TRUE(h.shell->events().empty());
    EXPECT_TRUE(log.has("WARN", kAppLog, "Forever live: could not save the availability"));
    // The stored value is changed before saving and is not rolled back when the save fails.
    EXPECT_TRUE(h.settings->lock()->settings.forever_live_available);
}

TEST(LiveHostTest, SendingIsWantedOnlyWithLoadedSettingsThatAllowIt) {
    struct Case {
        bool loaded, sending, auto_upload, paused, expected;
    };
    // The first row is the one that allows sending. Each other row turns a single condition the
    // wrong way, so a condition that is no longer looked at makes its own row fail.
    const Case cases[] = {
        {true, true, true, false, true},  {false, true, true, false, false}, {true, false, true, false, false},
        {true, true, false, false, false}, {true, true, true, true, false},
    };
    for (const auto& c : cases) {
        auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
        {
            // The guard is released at the end of this block. Held any longer, it would make the
            // host fall back on its last answer before it had read the settings once.
            auto store = settings->lock();
            store->loaded = c.loaded;
            store->settings.forever_live_sending = c.sending;
            store->settings.auto_upload_enabled = c.auto_upload;
            store->settings.uploads_paused = c.paused;
        }
        SettingsLiveHost host(settings, nullptr);
        EXPECT_EQ(host.sending_enabled(), c.expected);
        // While the store is locked elsewhere, the last answer stands.
        auto held = settings->lock();
        // Flips the flag under the held lock. In the first row this would turn the answer to
        // false, yet true is still expected, so the host neither waits for the lock nor reads past
        // it.
        held->settings.forever_live_sending = !c.sending;
        EXPECT_EQ(host.sending_enabled(), c.expected);
    }
}
