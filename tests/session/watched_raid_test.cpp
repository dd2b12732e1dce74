// A raid written line by line into a watched log, read by the watcher's own
// threads and state machine, ended by leaving the instance, and carried by
// the session lifecycle to the fake service: the durable entry, the upload
// of the exact log slice, the completion call, the events, the activity
// entries and the notifications; also with uploads paused and with
// automatic upload off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/gzip.hpp"
#include "core/time_util.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_uploads.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using test::FakeService;

// The lifecycle's live sessions, with the raid's live-session start standing
// in for the service's: the session gets the live id "live-1". Encounter
// uploads are left out here (their own tests cover them): the dropped
// dispatch releases its registration.
class LiveIdSessions final : public watcher::LiveSessionHooks {
public:
    LiveIdSessions(std::shared_ptr<watcher::LiveSessionHooks> inner, Runtime& runtime)
        : inner_(std::move(inner)), runtime_(runtime) {}

    void start_raid_session_task(watcher::RaidSessionStart start) override { bind(std::move(start)); }
    void deferred_session_start_task(watcher::RaidSessionStart start) override { bind(std::move(start)); }
    void start_key_live_session(watcher::KeyLiveSessionStart s) override { inner_->start_key_live_session(std::move(s)); }
    void close_live_session(watcher::LiveSessionClose c) override { inner_->close_live_session(std::move(c)); }
    void spawn_boss_upload(watcher::BossUpload u) override { inner_->spawn_boss_upload(std::move(u)); }
    void deferred_encounter_dispatch_task(watcher::EncounterDispatch) override {}

private:
    void bind(watcher::RaidSessionStart start) {
        runtime_.spawn([start = std::move(start)] {
            {
                auto state = start.session_state->lock();
                if (auto* raid = std::get_if<watcher::session::Raid>(&*state);
                    raid && raid->capture_session.same_binding(start.binding)) {
                    raid->session_id = "live-1";
                }
            }
            {
                auto binding = start.binding.state->lock();
                binding->remote_session_id = "live-1";
                binding->remote_session_resolution_complete = true;
            }
            start.binding.ready->notify_all();
            start.session_start_in_flight->store(false);
        });
    }

    std::shared_ptr<watcher::LiveSessionHooks> inner_;
    Runtime& runtime_;
};

std::string at(int second, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 21:{:02}:{:02}.000-4  {},{}", second / 60, second % 60, event, params);
}
std::string watched_raid_damage(int n) {
    return at(60 + n / 10, "SPELL_DAMAGE",
              fmt::format("Player-1-0A,\"Ayla-Realm\",0x511,0x0,Creature-0-1-2-3-{}-0,\"Add\",0xa48,0x0,1,2", n));
}

struct WatchCase {
    const char* name;
    bool paused = false;
    bool auto_upload = true;
    std::vector<std::string> requests;
    std::string upload_entry;  // the activity entry of the upload path
    std::string final_report;
    std::string notification;
    // The live session: none while paused (no live session is started).
    std::string session_id = "live-1";
};

class WatchedRaid : public ::testing::TestWithParam<WatchCase> {
protected:
    WatchedRaid() {
        test::TestLifecycle lifecycle(h.runtime, h.clock, slices());
        const LifecycleEnvironment& env = lifecycle.env;
        h.lines.on_line(watcher::handle_session_line);
        auto api = test::service_client();
        auto settings = test::loaded_settings(GetParam().auto_upload);
        settings->lock()->settings.live_analysis_enabled = true;
        auto w = h.watcher->lock();
        watcher::SessionHooks hooks = make_lifecycle_hooks(env);
        hooks.live = std::make_shared<LiveIdSessions>(hooks.live, h.runtime);
        w->env.session_hooks = hooks;
        w->api = api;
        w->settings_store = settings;
        *w->pending_upload_dir->lock() = app_data();
        *w->uploads_paused->lock() = GetParam().paused;
    }

    fs::path app_data() const { return h.dir.path() / "data"; }
    fs::path manifest() const { return app_data() / "pending-uploads" / "manifest.json"; }
    fs::path slices() const { return h.dir.path() / "tmp"; }

    // Appends one line as the game writes it and lets the watcher read it.
    void write_line(const std::string& line) {
        h.append(line + "\n");
        ASSERT_TRUE(h.catch_up(++lines_written));
    }

    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::WatchHarness h;
    std::size_t lines_written = 0;
};

TEST_P(WatchedRaid, EndsWithTheStoreTheUploadTheCompletionAndTheOverlaysEnd) {
    const WatchCase& c = GetParam();
    test::serve_uploads(svc);
    test::Gate gate;
    test::serve_presign_after(svc, gate);
    const std::string header = test::header_line();
    h.write(header + "\n");
    ASSERT_TRUE(h.start());

    std::vector<std::string> raid = {at(0, "ZONE_CHANGE", "2657,\"Nerub-ar Palace\",15"),
                                     at(30, "ENCOUNTER_START", "2902,\"Ulgrax the Devourer\",15,20,2657")};
    for (int i = 0; i < 240; ++i) raid.push_back(watched_raid_damage(i));
    raid.push_back(at(100, "ENCOUNTER_END", "2902,\"Ulgrax the Devourer\",15,20,1,123456"));
    raid.push_back(at(110, "ZONE_CHANGE", "2552,\"Khaz Algar\",0"));
    for (const auto& line : raid) write_line(line);

    std::string slice = header + "\n";
    for (const auto& line : raid) slice += line + "\n";

    if (!c.requests.empty() && c.requests[0] == "POST /api/realtime/presign-upload") {
        // Stored durably before the upload is answered.
        ASSERT_TRUE(svc.wait_for_requests(1));
        const auto entries = load_manifest(manifest());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].zone_name, "Nerub-ar Palace");
        EXPECT_EQ(entries[0].session_id, c.session_id);
        EXPECT_EQ(entries[0].encounter_count, 1);
        EXPECT_EQ(entries[0].line_count, raid.size());
        EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), slice);
    }
    // No live session starts while uploads are paused, so the overlay hears
    // of the session only at its end.
    std::vector<std::string> events;
    if (!c.session_id.empty()) {
        events.push_back("raid_session_started sessionId= zoneName=Nerub-ar Palace zoneId=2657 isDungeon=false");
    }
    events.push_back("encounter_started encounterName=Ulgrax the Devourer encounterId=2902 difficulty=Heroic groupSize=20");
    events.push_back("encounter_ended encounterName=Ulgrax the Devourer encounterId=2902 success=true durationMs=123456");
    events.push_back("raid_session_ended sessionId=" + c.session_id + " finalReportId=" +
                     (c.final_report.empty() ? std::string("null") : c.final_report) +
                     " encounterCount=1 zoneName=Nerub-ar Palace");
    gate.open();
    // The session's end is over once its event, its activity line and its
    // notification are all out (the notification comes last).
    ASSERT_TRUE(test::eventually_true([&] {
        return h.shell->events_named("brindlex-event").size() == events.size() &&
               test::notifications(*h.shell).size() == 1;
    }))
        << ::testing::PrintToString(test::client_events(*h.shell)) << ::testing::PrintToString(test::request_lines(svc)) << log.text();

    EXPECT_EQ(test::request_lines(svc), c.requests);
    if (!c.final_report.empty()) {
        const auto presign = svc.requests_to("POST", "/api/realtime/presign-upload").at(0);
        EXPECT_NE(presign.body.find("\"fileName\":\"raid_Nerub-ar_Palace_" + format_utc_compact(h.clock.now()) +
                                    ".txt.gz\""),
                  std::string::npos)
            << presign.body;
        EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(), slice);
    }
    EXPECT_TRUE(load_manifest(manifest()).empty());
    EXPECT_EQ(test::client_events(*h.shell), events);
    std::vector<std::string> entries = {"info: Watching: WoWCombatLog.txt"};
    if (!c.session_id.empty()) entries.push_back("event: Raid started: Nerub-ar Palace");
    entries.push_back("info: Raid ended: Nerub-ar Palace");
    if (!c.upload_entry.empty()) entries.push_back(c.upload_entry);
    EXPECT_EQ(test::activity(*h.shell), entries);
    EXPECT_EQ(test::notifications(*h.shell), std::vector<std::string>{c.notification});
    EXPECT_TRUE(fs::is_empty(slices()));
}

INSTANTIATE_TEST_SUITE_P(
    SessionEnd, WatchedRaid,
    ::testing::Values(
        WatchCase{"Uploaded",
                  false,
                  true,
                  {"POST /api/realtime/presign-upload", "PUT /storage/R-1", "POST /api/live-sessions/live-1/complete"},
                  "success: Raid uploaded: Nerub-ar Palace",
                  "R-1",
                  "Raid uploaded | Nerub-ar Palace - 1 encounter"},
        WatchCase{"UploadsPaused",
                  true,
                  true,
                  {},
                  "info: Uploads paused - Raid log not uploaded",
                  "",
                  "Raid session ended | Nerub-ar Palace - 1 encounter",
                  ""},
        WatchCase{"AutoUploadOff",
                  false,
                  false,
                  {"POST /api/live-sessions/live-1/complete"},
                  "",
                  "",
                  "Raid session ended | Nerub-ar Palace - 1 encounter"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex::session
