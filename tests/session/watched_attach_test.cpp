// A watch started while the player is already busy, from the start through
// the real watcher, state machine and session lifecycle to the fake service:
// mid-key, the key's buffer begins at its CHALLENGE_MODE_START, its live
// session is started at once and its upload holds exactly the key; in a
// quiet raid, the instance's ZONE_CHANGE is read again and opens the
// session, and the next encounter (with the live session it starts) and the
// raid itself are uploaded; inside a WoW Forever instance, the run under way
// is resumed after what an earlier run of the program queued of it, and
// queued once when the player leaves. A fake game client runs throughout,
// seen by the game-process monitor whose flag the watcher follows; every
// wait of the watch is on the manual clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/forever_uploads.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_uploads.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/fake_game.hpp"
#include "watcher/game/process_monitor.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using test::FakeService;

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// A line at 21:{minute}:{second} on the header's day.
std::string at(int minute, int second, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 21:{:02}:{:02}.000-4  {},{}", minute, second, event, params);
}
std::string damage(int minute, int n) {
    return at(minute, n % 60, "SPELL_DAMAGE",
              fmt::format("Player-1-0A,\"Ayla-Realm\",0x511,0x0,Creature-0-1-2-3-{}-0,\"Add\",0xa48,0x0,1,2", n));
}

// A fake game client, listed in a process root of its own, and the real
// game-process monitor looking at that root on a clock of its own (so that
// its sleep is not taken for one of the watch's).
class RunningGame {
public:
    RunningGame() {
        const fs::path program = test::fake_game_binary(dir_.path() / "bin", "Wow");
        game_.emplace(program, program.string(), std::vector<std::string>{}, &root_);
        EXPECT_TRUE(game_->entry(program).has_value());
        watcher::MonitorEnvironment env;
        env.clock = &clock_;
        env.runtime = &runtime_;
        env.list_processes = [this] { return root_.list(); };
        monitor_.emplace(std::move(env));
    }
    ~RunningGame() { runtime_.shutdown(); }

    // Starts the monitor loop and links its running flag into the watcher,
    // as start-up does; returns once the first look has seen the client.
    void watch(const platform::AppHandle& app, const Shared<watcher::LogWatcher>& watcher) {
        watcher::start_monitoring(*monitor_, app, watcher);
        ASSERT_TRUE(test::eventually([&] { return watcher::is_wow_running(*monitor_); }));
        watcher->lock()->game_running = monitor_->running;
    }

private:
    TempDir dir_{"brindlex-game"};
    test::ProcessRoot root_;
    std::optional<test::Spawned> game_;
    ManualClock clock_;
    std::optional<watcher::ProcessMonitor> monitor_;
    Runtime runtime_;  // last: its end stops the loop before the rest goes
};

class WatchedAttach : public ::testing::Test {
protected:
    WatchedAttach() {
        lifecycle.env.start_forever_upload_pass = [this](platform::AppHandle) { ++upload_passes; };
        svc.on("POST", "/api/live-sessions/start", FakeService::json(200, R"({"sessionId":"ls-1","presignPrefix":"p"})"));
        svc.on_regex("POST", "/api/live-sessions/[^/]+/presign-encounter",
                     FakeService::json(200, fmt::format(R"({{"data":{{"uploadUrl":"{}/storage/e0","s3Key":"e0"}}}})",
                                                        svc.base_url())));
        svc.on_regex("POST", "/api/live-sessions/[^/]+/encounter-uploaded", FakeService::json(200, "{}"));
        test::serve_uploads(svc);

        h.lines.on_line(watcher::handle_session_line);
        // The settings are filled in before the watcher is taken (the
        // settings store ranks first).
        auto settings = test::loaded_settings(true);
        {
            auto s = settings->lock();
            s->settings.live_analysis_enabled = true;
            s->settings.auto_analyze_mplus = true;
        }
        auto api = test::service_client();
        {
            auto w = h.watcher->lock();
            w->env.session_hooks = make_lifecycle_hooks(lifecycle.env);
            w->api = std::move(api);
            w->settings_store = std::move(settings);
            *w->pending_upload_dir->lock() = data();
        }
        game.watch(h.shell, h.watcher);
    }
    // The lifecycle's tasks run on the harness's runtime and use the
    // lifecycle's clock, which goes first: they end before it does.
    ~WatchedAttach() override {
        h.stop();
        h.runtime.shutdown();
    }

    fs::path data() const { return h.dir.path() / "data"; }
    std::vector<PendingUpload> entries() const { return load_manifest(data() / "pending-uploads" / "manifest.json"); }

    // Writes the log as it stood before the watch, with the clock at `now`
    // and the file just written, and starts the watch as `start_watching`
    // does.
    void start_on(const std::vector<std::string>& lines, const std::string& now) {
        std::string text = header + "\n";
        for (const auto& line : lines) text += line + "\n";
        h.write(text);
        h.clock.set_now(WallTime{std::chrono::milliseconds{*watcher::log_line_utc_ms(now, h.clock)}});
        test::set_mtime(h.log_path(), h.clock.unix_ms() / 1000);
        const auto control = watcher::lock_watch_control(h.watcher);
        ASSERT_TRUE(watcher::start_log_watcher(h.watcher, control, h.log_path().string(),
                                               watcher::read_attach_settings(h.watcher))
                        .has_value());
    }
    // Appends lines as the game writes them and lets the watcher read them.
    void write_lines(const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            const std::size_t seen = h.lines.count();
            h.append(line + "\n");
            ASSERT_TRUE(h.catch_up(seen + 1)) << line;
        }
    }
    std::string log_text() { return read_file(h.log_path()).value(); }
    std::uint64_t offset_of(const std::string& line) { return log_text().find(line + "\n"); }
    std::uint64_t end_of(const std::string& line) { return offset_of(line) + line.size() + 1; }

    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    RunningGame game;
    test::WatchHarness h;
    // The lifecycle's waits (an encounter upload waiting for its live id)
    // run on a clock of their own, so that no sleeper of theirs is taken for
    // one of the watch's when a poll round is let go.
    ManualClock lifecycle_clock;
    test::TestLifecycle lifecycle{h.runtime, lifecycle_clock, h.dir.path() / "tmp"};
    std::string header = test::header_line();
    std::atomic<int> upload_passes{0};
};

TEST_F(WatchedAttach, MidKeyTheKeyIsBufferedFromItsStartLiveAndUploadedWhole) {
    const std::string key_start = at(10, 5, "CHALLENGE_MODE_START", "\"Cinder Hall\",2290,501,12,[9]");
    std::vector<std::string> before = {damage(8, 0), at(10, 0, "ZONE_CHANGE", "2290,\"Cinder Hall\",8"), damage(10, 1),
                                       key_start};
    for (int i = 0; i < 60; ++i) before.push_back(damage(11, i));
    before.push_back(at(12, 0, "ENCOUNTER_START", "2888,\"Corebreaker\",8,5,2290"));
    for (int i = 0; i < 60; ++i) before.push_back(damage(12, i));
    before.push_back(at(13, 0, "ENCOUNTER_END", "2888,\"Corebreaker\",8,5,1,60000"));
    start_on(before, at(15, 0, "SPELL_DAMAGE", "0"));

    // The key is joined at once: its live session is asked for before any
    // new line.
    EXPECT_EQ(h.read_position(), h.file_size());
    ASSERT_TRUE(svc.wait_for_requests(1));
    const Json start = parse_json_strict(svc.requests()[0].body).value();
    EXPECT_EQ(start["zoneName"], "Cinder Hall");
    EXPECT_EQ(start["zoneId"], 2290);
    EXPECT_EQ(start["instanceType"], "mythic_plus");
    EXPECT_TRUE(test::eventually([&] {
        const auto state = h.watcher->lock()->session_state->snapshot();
        const auto* key = std::get_if<watcher::session::MythicPlus>(&state);
        return key && key->session_id == std::optional<std::string>("ls-1");
    }));

    std::vector<std::string> after;
    for (int i = 0; i < 60; ++i) after.push_back(damage(16, i));
    const std::string key_end = at(30, 0, "CHALLENGE_MODE_END", "2290,1,12,1195000,250.0,1500");
    after.push_back(key_end);
    write_lines(after);
    write_lines({damage(31, 0)});

    ASSERT_TRUE(test::eventually_true([&] {
        return !svc.requests_to("POST", "/api/live-sessions/ls-1/complete").empty();
    })) << ::testing::PrintToString(test::request_lines(svc)) << log.text();
    EXPECT_EQ(test::request_lines(svc), (std::vector<std::string>{
                                            "POST /api/live-sessions/start",
                                            "POST /api/realtime/presign-upload",
                                            "PUT /storage/R-1",
                                            "POST /api/live-sessions/ls-1/complete",
                                        }));
    // The upload is the header, then the log from the key's start to its end.
    const std::string text = log_text();
    const std::uint64_t from = offset_of(key_start);
    const std::uint64_t to = end_of(key_end);
    EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(),
              header + "\n" + text.substr(from, to - from - 1));
    EXPECT_TRUE(test::eventually([&] { return entries().empty(); }));
    EXPECT_TRUE(log.has("INFO", kTarget,
                        "Attached mid-key to Cinder Hall +12 \u2014 seeded the key buffer and deferred the video claim "
                        "until capture is armed"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Mid-key M+ live session started: ls-1"));
    const auto events = test::client_events(*h.shell);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "live_session_ready sessionId=ls-1 zoneName=Cinder Hall instanceType=mythic_plus"),
              events.end())
        << ::testing::PrintToString(events);
}

TEST_F(WatchedAttach, InAQuietRaidTheZoneChangeIsReadAgainAndTheNextEncounterUploaded) {
    const std::string entry = at(10, 0, "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",16");
    std::vector<std::string> before = {damage(8, 0), entry};
    for (int i = 0; i < 30; ++i) before.push_back(damage(11, i));
    start_on(before, at(20, 0, "SPELL_DAMAGE", "0"));

    // The read starts again at the instance's entry.
    EXPECT_EQ(h.read_position(), offset_of(entry));
    ASSERT_TRUE(h.catch_up(before.size() - 1));
    {
        const auto state = h.watcher->lock()->session_state->snapshot();
        const auto* raid = std::get_if<watcher::session::Raid>(&state);
        ASSERT_NE(raid, nullptr);
        EXPECT_EQ(raid->zone_name, "Nerub-ar Palace");
        EXPECT_EQ(raid->difficulty_id, 16);
    }

    // The live session starts at the first encounter.
    std::vector<std::string> encounter = {at(21, 0, "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",16,20,2657")};
    for (int i = 0; i < 200; ++i) encounter.push_back(damage(22, i));
    encounter.push_back(at(25, 0, "ENCOUNTER_END", "2902,\"Ulgrax the Devourer\",16,20,1,240000"));
    write_lines(encounter);
    ASSERT_TRUE(test::eventually_true([&] { return !svc.requests_to("PUT", "/storage/e0").empty(); }))
        << ::testing::PrintToString(test::request_lines(svc)) << log.text();
    const Json start = parse_json_strict(svc.requests()[0].body).value();
    EXPECT_EQ(start["zoneName"], "Nerub-ar Palace");
    EXPECT_EQ(start["zoneId"], 2657);
    EXPECT_EQ(start["instanceType"], "raid");
    // The encounter's upload is its lines after the log's header.
    std::string encounter_text = header;
    for (const auto& line : encounter) encounter_text += "\n" + line;
    EXPECT_EQ(svc.requests_to("PUT", "/storage/e0").at(0).body, encounter_text);

    const std::string leaving = at(26, 0, "ZONE_CHANGE", "2552,\"Khaz Algar\",0");
    write_lines({leaving});
    ASSERT_TRUE(test::eventually_true([&] {
        return !svc.requests_to("POST", "/api/live-sessions/ls-1/complete").empty();
    })) << ::testing::PrintToString(test::request_lines(svc)) << log.text();
    EXPECT_EQ(test::request_lines(svc), (std::vector<std::string>{
                                            "POST /api/live-sessions/start",
                                            "POST /api/live-sessions/ls-1/presign-encounter",
                                            "PUT /storage/e0",
                                            "POST /api/live-sessions/ls-1/encounter-uploaded",
                                            "POST /api/realtime/presign-upload",
                                            "PUT /storage/R-1",
                                            "POST /api/live-sessions/ls-1/complete",
                                        }));
    // The raid's upload is the header, then the log from the instance's
    // entry to the line that left it.
    const std::string text = log_text();
    const std::uint64_t from = offset_of(entry);
    EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(),
              header + "\n" + text.substr(from, end_of(leaving) - from));
    EXPECT_TRUE(log.has("INFO", kTarget,
                        fmt::format("Attached inside a supported instance - replaying its ZONE_CHANGE from byte {}",
                                    from)));
    const auto events = test::client_events(*h.shell);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false");
}

// ---- inside a WoW Forever instance

// The part of the log before the start that an earlier run of the program
// queued: none, through the second pull (under the log's header), or the
// same under another header (a new log under the same name).
struct ForeverCase {
    const char* name;
    bool queued_before = false;
    bool same_header = true;
    // The run resumes after the queued part, with the pulls after it.
    bool resumes_after_queued = false;
    std::uint32_t pulls;
};

class WatchedForeverAttach : public WatchedAttach, public ::testing::WithParamInterface<ForeverCase> {
protected:
    WatchedForeverAttach() { header = test::header_line("22", "1", "1.60.1", "18"); }
    static std::string at(std::string_view event, std::string_view params) {
        return fmt::format("6/14 21:00:00.000  {},{}", event, params);
    }
    // Appends a line as the game does and lets the WoW Forever pass read it.
    void write_forever_line(const std::string& line) {
        h.append(line + "\n");
        const std::uint64_t size = h.file_size();
        h.tick();
        ASSERT_TRUE(test::eventually([&] { return h.read_position() == size; }));
    }
};

TEST_P(WatchedForeverAttach, TheRunUnderWayIsResumedAndQueuedOnceWhenLeft) {
    const ForeverCase& c = GetParam();
    const std::string entry = at("ZONE_CHANGE", "409,\"Molten Core\",14");
    const std::string pull = at("ENCOUNTER_START", "672,\"Ragnaros\",14,20,409");
    const std::string kill = at("ENCOUNTER_END", "672,\"Ragnaros\",14,20,1,60000");
    const std::string wipe = at("ENCOUNTER_END", "672,\"Ragnaros\",14,20,0,30000");
    const std::string second_end = at("ENCOUNTER_END", "672,\"Ragnaros\",14,20,0,31000");
    const std::vector<std::string> before = {at("ZONE_CHANGE", "1519,\"Stormwind City\",0"),
                                             entry,
                                             pull,
                                             damage(1, 0),
                                             wipe,
                                             pull,
                                             damage(2, 0),
                                             second_end,
                                             pull,
                                             damage(3, 0),
                                             kill,
                                             damage(4, 0)};
    std::string text = header + "\n";
    for (const auto& line : before) text += line + "\n";
    const std::uint64_t queued_through = text.find(second_end) + second_end.size() + 1;
    if (c.queued_before) {
        ForeverProgress progress;
        progress.logs[progress_key(h.log_path())] = LogProgress{c.same_header ? header : header + "0", queued_through};
        ASSERT_TRUE(save_forever_progress(data(), progress));
    }
    start_on(before, at("SPELL_DAMAGE", "0"));
    EXPECT_EQ(h.read_position(), h.file_size());

    const std::uint64_t cut = h.file_size();
    write_forever_line(at("ZONE_CHANGE", "1519,\"Stormwind City\",0"));
    ASSERT_TRUE(test::eventually([&] { return entries().size() == 1; })) << log.text();
    const PendingUpload queued = entries()[0];
    EXPECT_EQ(queued.kind, std::optional<std::string>("forever"));
    EXPECT_EQ(queued.encounter_count, c.pulls);
    // The run file: the header, the instance's entry when the run begins
    // after it, then the log's bytes from the run's start to the cut.
    const std::uint64_t start = c.resumes_after_queued ? queued_through : offset_of(entry);
    const std::string zone_line = c.resumes_after_queued ? entry + "\r\n" : "";
    EXPECT_EQ(read_file(queued.gz_path).value(), header + "\r\n" + zone_line + log_text().substr(start, cut - start));
    // The progress follows the entry, the upload pass the batch.
    EXPECT_TRUE(test::eventually([&] { return upload_passes.load() == 1; }));
    EXPECT_EQ(sliced_through_for(load_forever_progress(data()), h.log_path()), cut);
    EXPECT_TRUE(log.has("INFO", kTarget,
                        fmt::format("WoW Forever: attached inside Molten Core - tracking its run from byte {}", start)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchedForeverAttach,
    ::testing::Values(ForeverCase{"NothingQueuedBefore", false, true, false, 3},
                      ForeverCase{"QueuedThroughTheSecondPull", true, true, true, 1},
                      ForeverCase{"QueuedUnderAnotherHeader", true, false, false, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex::session
