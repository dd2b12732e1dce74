// The end of a raid or dungeon session against the fake service: the gzip
// slice, the durable entry, the final upload, the live session's completion,
// the overlay's event, the activity entries and the notifications, on every
// path of the upload gates.
#include "session/session_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/follow/line_buffer.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using watcher::BindingHandle;

// Log target under which these tests look for the lines of a session's end and of its final
// upload. The retry pass writes under "brindlex_lib" instead, so the check on its line names that
// target itself.
constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
const std::string kHeader = "6/14/2025 21:00:00.000-4  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1";
const std::string kSessionEndPalace = "Nerub-ar Palace";

// One second of log time per n: line(2) is stamped 21:00:02 and line(249) 21:04:09. The minute is
// a single digit taken modulo 10, so from n = 600 on the times start over at 21:00:00 and no
// longer rise; only the last field still tells such lines apart.
std::string line(int n) { return fmt::format("6/14/2025 21:0{}:{:02}.000-4  SPELL_DAMAGE,{}", n / 60 % 10, n % 60, n); }

// Runs the end of a session against real folders below one temporary directory, a fake service and
// a headless shell. A test first sets up routes, gates and settings, then calls open_raid, which
// fills the session state and the buffer, and then end, or upload_finished_session with
// finished(binding) when it has to look in while the upload runs. The order matters because
// finished copies the handles and the session's details at the moment it is called. Results are
// read back from the recorded requests, the manifest, the shell and the log.
class SessionEnd : public ::testing::Test {
protected:
    // The store gets the data folder itself, not its pending-uploads subfolder; the manifest then
    // appears one level below. Both line buffers write into a folder of their own, so that an
    // empty folder proves that buffer file and note are gone.
    SessionEnd() {
        fs::create_directories(buffers());
        *pieces.pending_upload_dir->lock() = app_data();
        pieces.raid_buffer->lock()->folder = buffers();
        pieces.mplus_buffer->lock()->folder = buffers();
    }
    // The runtime is shut down here, in the body, because members die in reverse order: seals,
    // mutex and the watcher's pieces would otherwise go before the runtime whose tasks use them.
    // The capture claim is reached through free functions and not through the fixture, so it is
    // taken out here to keep it from the next test.
    ~SessionEnd() override {
        runtime.shutdown();
        (void)capture::take_capture_claim();
    }

    fs::path app_data() const { return dir.path() / "data"; }
    fs::path manifest() const { return app_data() / "pending-uploads" / "manifest.json"; }
    fs::path slices() const { return dir.path() / "tmp"; }
    fs::path buffers() const { return dir.path() / "buffers"; }
    // Counts by file name prefix, adding each comparison as 0 or 1. Other files in the folder,
    // such as the stored.gz one test puts there, do not count. The folder has to exist, since the
    // iterator throws on a missing one.
    std::size_t slice_files() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(slices())) n += e.path().filename().string().starts_with("brindlex_upload_");
        return n;
    }

    // A raid (or dungeon) session with `count` buffered lines after the header.
    BindingHandle open_raid(int count, std::int32_t encounters, bool dungeon = false,
                            std::optional<std::string> live = "live-1") {
        // The session's number of encounters is given directly and not derived from the buffered
        // lines, which are all plain damage events. The line gate and the encounter gate can
        // therefore be tried independently of each other.
        watcher::session::Raid raid;
        raid.session_id = live;
        raid.zone_name = kSessionEndPalace;
        raid.zone_id = 2657;
        raid.encounter_idx = encounters;
        raid.is_dungeon = dungeon;
        // Copied before the raid is moved into the state. The caller needs this same handle later:
        // the end compares it with the session that is active and leaves the session alone when
        // they differ.
        const BindingHandle binding = raid.capture_session;
        *pieces.session_state->lock() = std::move(raid);
        *pieces.session_id_text->lock() = *binding.client_session_id;
        // The lock is held until the function returns, so header, file, lines and note are written
        // as one step. The header lines are set before the file is created, and they are not part
        // of line_count: count = 250 gives a line_count of 250 but 251 lines of text.
        auto buffer = pieces.raid_buffer->lock();
        buffer->header_lines = {kHeader};
        watcher::create_buffer_file(*buffer, "raid");
        // Assigned and not appended, so a test that opens several sessions in a loop compares each
        // upload with its own session's text only.
        expected_slice = kHeader + "\n";
        for (int i = 0; i < count; ++i) {
            watcher::write_buffer_line(*buffer, line(i));
            expected_slice += line(i) + "\n";
        }
        // The note an open session's buffer carries.
        watcher::note_session_log(*buffer, {kSessionEndPalace, live, std::nullopt, dungeon, encounters, std::nullopt,
                                            std::nullopt});
        return binding;
    }

    // Builds what the watcher hands over at an end. Zone and binding come from the test, the rest
    // from a snapshot of the state; when that holds no raid, the details fall back to no live id,
    // 0 encounters and not a dungeon. Passing the binding separately lets a test present one that
    // does not belong to the active session.
    watcher::FinishedSessionUpload finished(const BindingHandle& binding) {
        const auto state = pieces.session_state->snapshot();
        const auto* raid = std::get_if<watcher::session::Raid>(&state);
        watcher::EndedSession ended{raid ? raid->session_id : std::nullopt, binding, kSessionEndPalace,
                                    raid ? raid->encounter_idx : 0, raid && raid->is_dungeon};
        return watcher::FinishedSessionUpload{settings, api, shell_handle, pieces.uploads_paused, pieces.session_state,
                                              pieces.session_id_text, pieces.pending_upload_dir,
                                              pieces.session_start_in_flight, pieces.raid_buffer, pieces.pull_tracker,
                                              std::move(ended)};
    }

    // Ends the session and waits for its final upload task.
    void end(const BindingHandle& binding) {
        // An invalid future means that the end was refused and no task was started. Waiting on it
        // would be undefined, hence the assertion first. A failed assertion leaves only this
        // helper, not the test that called it.
        auto done = upload_finished_session(env, record_seal(), finished(binding));
        ASSERT_TRUE(done.valid());
        done.wait();
    }

    // Stores seals under a mutex because a seal may arrive on a thread other than the test's. The
    // returned function keeps a pointer to the fixture, so it must not be called after the fixture
    // is gone.
    EnqueueSeal record_seal() {
        return [this](watcher::CaptureSeal seal) {
            std::lock_guard<std::mutex> l(mutex);
            seals.push_back(std::move(seal));
        };
    }

    test::LogCapture log;
    // The declaration order from here on is needed: the base URL is taken from the running
    // service, and the API client further down is created while the variable is already set. The
    // temporary directory likewise stands before the lifecycle, which receives a path below it.
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir dir{"brx-session-end"};
    ManualClock clock;
    Runtime runtime;
    test::TestLifecycle lifecycle{runtime, clock, slices()};
    LifecycleEnvironment& env = lifecycle.env;
    watcher::WatcherPieces pieces;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    std::optional<platform::AppHandle> shell_handle = platform::AppHandle(shell);
    std::optional<Shared<api::ApiClient>> api = test::service_client();
    std::optional<Shared<app::SettingsStore>> settings = test::loaded_settings();
    // The exact text that the uploaded slice must unpack to, kept in step with the buffer by
    // open_raid: the header and then each line, all ended by a newline.
    std::string expected_slice;
    std::mutex mutex;
    std::vector<watcher::CaptureSeal> seals;
};

// One row of the gate table: the inputs first, then everything that can be observed. The defaults
// open all gates (250 lines, 2 encounters, not paused, auto-upload on, store ready), so a row
// names only what it changes. An expectation left out means none at all, not "unchecked"; only an
// empty log_line skips its check. The rows use designated initializers, which must follow the
// order of the fields here.
struct GateCase {
    const char* name;
    int lines = 250;
    std::int32_t encounters = 2;
    bool dungeon = false;
    std::optional<std::string> live = "live-1";
    bool paused = false;
    bool auto_upload = true;
    std::vector<std::string> guilds;
    bool store_ready = true;
    bool presign_fails = false;
    // What the service, the store and the player see afterwards.
    std::vector<std::string> requests;
    std::size_t entries_left = 0;
    std::vector<std::string> events;
    std::vector<std::string> activity;
    std::vector<std::string> notifications;
    std::vector<std::string> coached;
    std::string log_line;
};

class Gates : public SessionEnd, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gates, RequestsStoreEventsEntriesAndNotifications) {
    const GateCase& c = GetParam();
    test::serve_uploads(svc);
    // Set after serve_uploads so that it replaces the presign route installed there. The upload
    // then fails at its first request, before anything is put into storage.
    if (c.presign_fails) svc.on("POST", "/api/realtime/presign-upload", FakeService::text(500, "down"));
    // The settings, the pause flag and the store are put in place before the session ends, because
    // finished copies these handles and the end decides on them.
    settings = test::loaded_settings(c.auto_upload, c.guilds);
    *pieces.uploads_paused->lock() = c.paused;
    // Emptying the optional stands for a store that is not ready yet. The log then has no durable
    // copy, and the upload works straight from the temporary slice.
    if (!c.store_ready) pieces.pending_upload_dir->lock()->reset();
    const BindingHandle binding = open_raid(c.lines, c.encounters, c.dungeon, c.live);

    end(binding);

    // State and buffer are reset on every path, a failed upload included: by then the log belongs
    // to the store or to the upload task, and the watcher must be free for the next session.
    EXPECT_TRUE(watcher::is_idle(pieces.session_state->snapshot()));
    EXPECT_EQ(pieces.raid_buffer->lock()->line_count, 0u);
    EXPECT_EQ(test::request_lines(svc), c.requests);
    // Without a store no manifest was written at all; that reads as an empty list, so the same
    // comparison with 0 works for those rows too.
    EXPECT_EQ(load_manifest(manifest()).size(), c.entries_left);
    EXPECT_EQ(test::client_events(*shell), c.events);
    EXPECT_EQ(test::activity(*shell), c.activity);
    EXPECT_EQ(test::notifications(*shell), c.notifications);
    EXPECT_EQ(lifecycle.coached(), c.coached);
    // Nothing is left in the temporary folder: a slice is stored, uploaded
    // and deleted, or deleted when it is not uploaded.
    EXPECT_EQ(slice_files(), 0u);
    EXPECT_TRUE(fs::is_empty(buffers())) << "the buffer and its note are gone, stored or not";
    // The final upload counts as one of the session's uploads while it runs. A count that stayed
    // above 0 would keep later waits for this session's uploads from ending.
    EXPECT_EQ(binding.state->lock()->pending_live_uploads, 0u);
    if (!c.log_line.empty()) {
        // Splits at the first space: "INFO Final raid log uploaded: R-1" becomes the level INFO
        // and the message "Final raid log uploaded: R-1".
        const auto space = c.log_line.find(' ');
        EXPECT_TRUE(log.has(c.log_line.substr(0, space), kTarget, c.log_line.substr(space + 1))) << log.text();
    }
}

// Event shared by the rows in which a gate is shut while a live session with 2 encounters exists.
// Nothing was uploaded, so the report id is the text null; the live session is completed all the
// same.
const std::string kEnded2 = "raid_session_ended sessionId=live-1 finalReportId=null encounterCount=2 zoneName=Nerub-ar Palace";

// The rows show three outcomes. With a gate shut, the live session is completed and the event
// carries no report. After an upload, the event, the activity entry and the coached list name the
// report, and only a guild setting adds the visibility request. After a failed upload there is
// neither completion nor event; whether an entry stays for a retry depends on the store being
// ready, and the player's text differs accordingly. The last argument makes the row's name the
// test's name, so names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    SessionEnd, Gates,
    ::testing::Values(
        GateCase{.name = "UploadedFromTheStoreAndSharedWithTheGuild",
                 .guilds = {"g1"},
                 .requests = {"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                              "PATCH /api/reports/R-1/visibility", "POST /api/live-sessions/live-1/complete"},
                 .events = {"raid_session_ended sessionId=live-1 finalReportId=R-1 encounterCount=2 zoneName=Nerub-ar Palace"},
                 .activity = {"success: Raid uploaded: Nerub-ar Palace"},
                 .notifications = {"Raid uploaded | Nerub-ar Palace - 2 encounters"},
                 .coached = {"R-1"},
                 .log_line = "INFO Final raid log uploaded: R-1"},
        GateCase{.name = "DungeonWithoutALiveSession",
                 .encounters = 1,
                 .dungeon = true,
                 .live = std::nullopt,
                 .requests = {"POST /api/realtime/presign-upload", "PUT /storage/R-1"},
                 .events = {"raid_session_ended sessionId= finalReportId=R-1 encounterCount=1 zoneName=Nerub-ar Palace"},
                 .activity = {"success: Dungeon uploaded: Nerub-ar Palace"},
                 .notifications = {"Dungeon uploaded | Nerub-ar Palace - 1 encounter"},
                 .coached = {"R-1"}},
        GateCase{.name = "TooShort",
                 .lines = 199,
                 .requests = {"POST /api/live-sessions/live-1/complete"},
                 .events = {kEnded2},
                 .notifications = {"Raid session ended | Nerub-ar Palace - 2 encounters"},
                 .log_line = "INFO Raid log too short (199 lines), skipping upload"},
        GateCase{.name = "NoCompletedEncounter",
                 .encounters = 0,
                 .requests = {"POST /api/live-sessions/live-1/complete"},
                 .events = {"raid_session_ended sessionId=live-1 finalReportId=null encounterCount=0 zoneName=Nerub-ar Palace"},
                 .notifications = {"Raid session ended | Nerub-ar Palace - 0 encounters"},
                 .log_line = "INFO Raid log has no completed encounters; skipping upload"},
        GateCase{.name = "UploadsPaused",
                 .paused = true,
                 .requests = {"POST /api/live-sessions/live-1/complete"},
                 .events = {kEnded2},
                 .activity = {"info: Uploads paused - Raid log not uploaded"},
                 .notifications = {"Raid session ended | Nerub-ar Palace - 2 encounters"},
                 .log_line = "INFO Uploads paused - skipping final Raid log upload"},
        GateCase{.name = "AutoUploadOff",
                 .auto_upload = false,
                 .requests = {"POST /api/live-sessions/live-1/complete"},
                 .events = {kEnded2},
                 .notifications = {"Raid session ended | Nerub-ar Palace - 2 encounters"},
                 .log_line = "INFO Auto-upload disabled, skipping final raid log upload"},
        GateCase{.name = "StoreNotReadyUploadsDirectly",
                 .store_ready = false,
                 .requests = {"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                              "POST /api/live-sessions/live-1/complete"},
                 .events = {"raid_session_ended sessionId=live-1 finalReportId=R-1 encounterCount=2 zoneName=Nerub-ar Palace"},
                 .activity = {"success: Raid uploaded: Nerub-ar Palace"},
                 .notifications = {"Raid uploaded | Nerub-ar Palace - 2 encounters"},
                 .coached = {"R-1"},
                 .log_line = "WARN Pending upload dir not ready - uploading directly"},
        GateCase{.name = "FailedUploadStaysStoredAndKeepsTheLiveSessionOpen",
                 .presign_fails = true,
                 .requests = {"POST /api/realtime/presign-upload"},
                 .entries_left = 1,
                 .activity = {"error: Raid upload failed (will retry next launch): Failed to get presigned URL: HTTP 500 "
                              "Internal Server Error - down"},
                 .notifications = {"Upload failed | Nerub-ar Palace is saved. We'll retry the upload automatically."},
                 .log_line = "INFO Upload queued as pending - deferring session completion to retry"},
        GateCase{.name = "FailedDirectUploadIsNotRetried",
                 .store_ready = false,
                 .presign_fails = true,
                 .requests = {"POST /api/realtime/presign-upload"},
                 .activity = {"error: Raid upload failed: Failed to get presigned URL: HTTP 500 Internal Server Error - down"},
                 .notifications = {"Upload failed | Couldn't reach Brindlex, so Nerub-ar Palace wasn't uploaded."},
                 .log_line = "ERROR Failed to upload final raid log (direct): Failed to get presigned URL: HTTP 500 "
                             "Internal Server Error - down"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEnd, TheSliceIsDurableBeforeTheUploadAndIsTheWholeBuffer) {
    test::serve_uploads(svc);
    test::Gate gate;
    // Replaces the presign answer by one that waits for the gate. This stops the upload at its
    // first request, where the state of the store can be examined without a race.
    test::serve_presign_after(svc, gate);
    const BindingHandle binding = open_raid(250, 3);
    auto done = upload_finished_session(env, record_seal(), finished(binding));
    // Once the presign request has arrived, the upload has begun. Anything that must be durable
    // beforehand has to be in the manifest by now, so the checks below need no further waiting.
    ASSERT_TRUE(svc.wait_for_requests(1));

    const auto entries = load_manifest(manifest());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].zone_name, kSessionEndPalace);
    EXPECT_EQ(entries[0].session_id, "live-1");
    EXPECT_EQ(entries[0].encounter_count, 3);
    // The header line is not counted, although the slice contains it.
    EXPECT_EQ(entries[0].line_count, 250u);
    EXPECT_FALSE(entries[0].is_dungeon);
    EXPECT_FALSE(entries[0].kind);
    EXPECT_EQ(entries[0].gz_path, manifest().parent_path() / (entries[0].id + ".gz"));
    EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), expected_slice);
    // The slice has left the temporary folder while the upload is still held up, so the upload
    // reads the stored file and not a second copy.
    EXPECT_EQ(slice_files(), 0u);

    gate.open();
    done.wait();
    // The bytes received by the service are unpacked and compared, which covers the whole way from
    // buffer to store to request body.
    EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(), expected_slice);
    EXPECT_TRUE(load_manifest(manifest()).empty());
    // The entry was read before the upload finished, so its path is still known here although the
    // manifest no longer lists it.
    EXPECT_FALSE(fs::exists(entries[0].gz_path));
}

// With the upload gates shut nothing of the log is kept or compressed, and
// the buffer goes with its note at once: at the end itself when no
// recording needs its lines.
TEST_F(SessionEnd, WithTheGatesShutNothingIsCompressedAndTheBufferGoesAtOnce) {
    test::serve_uploads(svc);
    // A slice could not even be made here.
    ASSERT_TRUE(write_file_durable(dir.path() / "a-file", "x"));
    // A regular file takes the place of the temporary folder. Any attempt to create a slice in it
    // would fail and leave a line in the log, which the end of each round looks for.
    env.temp_folder = dir.path() / "a-file";
    struct Case {
        const char* name;
        int lines;
        std::int32_t encounters;
        bool paused;
        bool auto_upload;
    };
    // Each round shuts exactly one gate and leaves the others open, so a gate that stopped working
    // cannot hide behind another. 199 lines is too short, while 250 is enough.
    for (const Case& c : {Case{"too short", 199, 2, false, true}, Case{"no completed encounter", 250, 0, false, true},
                          Case{"paused", 250, 2, true, true}, Case{"auto upload off", 250, 2, false, false}}) {
        SCOPED_TRACE(c.name);
        settings = test::loaded_settings(c.auto_upload);
        *pieces.uploads_paused->lock() = c.paused;
        const BindingHandle binding = open_raid(c.lines, c.encounters);
        // Read before the end, because the end takes the path out of the buffer.
        const fs::path file = *pieces.raid_buffer->lock()->path;
        // The file checks right below come before the wait on purpose: the buffer must be gone
        // when this call returns, not merely when the task is done. A valid future is still
        // expected, since the live session remains to be completed.
        auto done = upload_finished_session(env, record_seal(), finished(binding));
        EXPECT_FALSE(fs::exists(file)) << "gone with the end";
        EXPECT_FALSE(fs::exists(watcher::session_log_note_path(file)));
        ASSERT_TRUE(done.valid());
        done.wait();
        EXPECT_TRUE(fs::is_empty(buffers()));
        EXPECT_TRUE(load_manifest(manifest()).empty());
        EXPECT_EQ(log.text().find("Failed to create gz temp file"), std::string::npos) << "nothing was compressed";
    }
}

TEST_F(SessionEnd, ASupersededSessionIsLeftAlone) {
    test::serve_uploads(svc);
    open_raid(250, 2);
    // A fresh handle carries a client session id of its own, different from the one in the open
    // raid. That is how the end of an older session looks when a newer one has already taken over.
    const BindingHandle stale;
    auto done = upload_finished_session(env, record_seal(), finished(stale));
    // No task is started, and neither state nor buffer is touched: the 250 lines belong to the
    // session that is still running, and taking them would cut its log.
    EXPECT_FALSE(done.valid());
    EXPECT_FALSE(watcher::is_idle(pieces.session_state->snapshot()));
    EXPECT_EQ(pieces.raid_buffer->lock()->line_count, 250u);
    EXPECT_EQ(slice_files(), 0u);
    EXPECT_TRUE(log.has("WARN", kTarget, "Ignoring completion for superseded local session " + *stale.client_session_id));
}

TEST_F(SessionEnd, ANewerSessionKeepsTheOverlayAndThePlayerStillHearsOfTheUpload) {
    test::serve_uploads(svc);
    const BindingHandle binding = open_raid(250, 2);
    test::Gate gate;
    // Registered after the standard routes to replace the completion answer. The handler holds a
    // copy of the gate, and opening the test's own gate releases that copy too. The answer says 5
    // encounters while the session counted 2, which shows which number reaches the player.
    svc.on_regex("POST", "/api/live-sessions/.*/complete", [gate](const test::RecordedRequest&) {
        gate.wait();
        return FakeService::json(200, R"({"success":true,"encounterCount":5})");
    });
    auto done = upload_finished_session(env, record_seal(), finished(binding));
    // Three requests are the presign, the upload and the completion now waiting at the gate. Only
    // at this point is the overlay's session id changed, so the newer session appears after the
    // upload but before the task reports its result.
    ASSERT_TRUE(svc.wait_for_requests(3));
    *pieces.session_id_text->lock() = "a newer session";
    gate.open();
    done.wait();
    EXPECT_TRUE(test::client_events(*shell).empty());
    // The event is withheld because it would end the newer session in the overlay. The
    // notification concerns the finished log and is still sent, with the service's count of 5.
    EXPECT_EQ(test::notifications(*shell), std::vector<std::string>{"Raid uploaded | Nerub-ar Palace - 5 encounters"});
    EXPECT_TRUE(log.has("INFO", kTarget, "Live session completed: 5 encounters"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Previous session uploaded; keeping the newer instance active in the overlay"));
}

TEST_F(SessionEnd, TheLiveSessionIsCompletedOnlyAfterTheSessionsOtherUploads) {
    test::serve_uploads(svc);
    const BindingHandle binding = open_raid(250, 2);
    // Stands for an encounter upload of the same session that is still running. The final task
    // waits for it before completing the live session, so the test has to release it before
    // waiting on the future.
    auto encounter_upload = capture::register_inflight_upload(binding);
    auto done = upload_finished_session(env, record_seal(), finished(binding));
    // The success entry is written once the log has been uploaded and before the completion. Its
    // appearance therefore marks the point where only the other upload is holding the task back.
    ASSERT_TRUE(test::eventually_true([&] { return test::activity(*shell).size() == 1; }));
    // A wait of zero only asks whether the task has finished; a timeout means it is still waiting.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/live-1/complete").empty());
    encounter_upload.release();
    done.wait();
    EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/live-1/complete").size(), 1u);
}

// The final upload and a retry pass never send the same stored log twice,
// whichever takes it first; the live session is completed once, after the
// session's last encounter upload.
TEST_F(SessionEnd, ARetryPassDuringTheFinalUploadLeavesTheLogToIt) {
    test::serve_uploads(svc);
    test::Gate gate;
    test::serve_presign_after(svc, gate);
    const BindingHandle binding = open_raid(250, 2, false, "live-dup-1");
    auto encounter_upload = capture::register_inflight_upload(binding);
    auto done = upload_finished_session(env, record_seal(), finished(binding));
    ASSERT_TRUE(svc.wait_for_requests(1));
    const std::string id = load_manifest(manifest()).at(0).id;

    // Runs the whole pass on this thread while the final upload sits at the gate. The pass
    // succeeds, but it skips the entry already claimed by the upload, so the request count stays
    // at 1.
    ASSERT_TRUE(run_retry_pass(RetryPass{app_data(), shell_handle, *settings, *api, &clock, {}, {}}));
    EXPECT_EQ(svc.requests().size(), 1u);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib",
                        fmt::format("Pending upload {} is being uploaded already; leaving it to that upload", id)));

    gate.open();
    // The entry disappears as soon as the log is uploaded, earlier than the task's end. The checks
    // that follow thus fall into the time when the log is sent but the live session is not yet
    // completed.
    ASSERT_TRUE(test::eventually_true([&] { return load_manifest(manifest()).empty(); }));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/live-dup-1/complete").empty());
    encounter_upload.release();
    done.wait();
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "POST /api/live-sessions/live-dup-1/complete"}));
}

TEST_F(SessionEnd, AFinalUploadDuringARetryPassLeavesTheLogToThePass) {
    test::serve_uploads(svc);
    test::Gate gate;
    test::serve_presign_after(svc, gate);
    const BindingHandle binding;
    auto encounter_upload = capture::register_inflight_upload(binding);
    // The session's end stored its log; the pass takes it before the final upload does.
    std::string text;
    for (int i = 0; i < 250; ++i) text += line(i) + "\n";
    fs::create_directories(slices());
    const fs::path slice = slices() / "stored.gz";
    // The log is stored by hand, without opening a session, so that no final upload starts by
    // itself and the pass is sure to reach the entry first.
    ASSERT_TRUE(write_file_durable(slice, gzip_compress(text).value()));
    const PendingUpload entry =
        save_pending_upload(pending_uploads_dir(app_data()).value(), slice,
                            SessionLogDetails{kSessionEndPalace, "live-dup-2", false, {}, 2, false, 250}, clock)
            .value();
    std::thread pass([&] { run_retry_pass(RetryPass{app_data(), shell_handle, *settings, *api, &clock, {}, {}}); });
    // The pass sends its presign request only for a log it has taken, so from here on the final
    // upload is certain to come second.
    ASSERT_TRUE(svc.wait_for_requests(1));

    // Filled field by field, as the end of a session would hand it over. Pending entry, gz path
    // and live id name the same stored log that the pass is uploading; without the match the two
    // would not get in each other's way.
    FinalRaidUpload job;
    job.api = api;
    job.app_handle = shell_handle;
    job.settings_store = settings;
    job.kind_label = "Raid";
    job.zone_name = kSessionEndPalace;
    job.sharing.auto_upload = true;
    job.pending = entry;
    job.session_id = "live-dup-2";
    job.gz_path = entry.gz_path;
    job.client_session_id = *binding.client_session_id;
    job.line_count = 250;
    job.encounter_count = 2;
    job.session_state = pieces.session_state;
    job.pending_upload_dir = pieces.pending_upload_dir;
    job.overlay_session = pieces.session_id_text;
    job.binding = binding;
    // The job registers itself as an upload of the session, beside the encounter upload already
    // registered. This registration moves into the task with the job, so it ends with the task and
    // not with the test.
    job.inflight.emplace(capture::register_inflight_upload(binding));
    // Called directly on this thread. It has to return although the encounter upload is still
    // registered and the gate still shut; if it waited for either, the test would hang here.
    final_raid_upload_task(env, std::move(job));
    EXPECT_TRUE(log.has("INFO", kTarget, "Final Raid log is being uploaded by the pending-upload retry"));
    EXPECT_EQ(svc.requests().size(), 1u);

    // The pass uploads it and completes the live session once the
    // session's encounter upload has ended.
    gate.open();
    ASSERT_TRUE(test::eventually_true([&] { return svc.requests_to("PUT", "/storage/R-1").size() == 1; }));
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/live-dup-2/complete").empty());
    encounter_upload.release();
    pass.join();
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "POST /api/live-sessions/live-dup-2/complete"}));
    EXPECT_TRUE(load_manifest(manifest()).empty());
}

TEST_F(SessionEnd, APendingClaimIsSealedWithTheBuffersLastTime) {
    test::serve_uploads(svc);
    // With 0 encounters the log is not uploaded. The seal is still owed, because a recording that
    // waits for its end depends on the claim and not on the upload gates.
    const BindingHandle binding = open_raid(3, 0);
    capture::lock_capture_arm_state()->claim =
        capture::CaptureClaim{"rec-1", "label", {"client", 1, 2, 3}, clock.unix_ms() - 5'000'000'000, false};
    end(binding);
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0].recording_id, "rec-1");
    EXPECT_EQ(seals[0].kind, watcher::ClipKind::Pull);
    // The seal carries the header followed by the buffered lines, without line ends.
    EXPECT_EQ(seals[0].lines, (std::vector<std::string>{kHeader, line(0), line(1), line(2)}));
    // The end is the time of the last line, line(2), and not the clock's: 21:00:02 at UTC-4 is
    // 01:00:02 UTC on the next day.
    EXPECT_EQ(seals[0].end_ms, 1749949202000);  // 6/14/2025 21:00:02 UTC-4
    EXPECT_TRUE(fs::is_empty(buffers())) << "the log is not kept (no encounter): it goes after the seal";
}

// Under the session state and the buffer the end only takes the buffer
// over and keeps it by a record and a rename; the task does the rest. A
// buffer on another file system than the store (a cache folder in memory)
// is only named by the record there: its task copies it in, and a kill
// before that leaves the record naming it for the next start.
TEST_F(SessionEnd, TheStateAndTheBufferAreHeldOnlyToTakeTheBufferOver) {
    test::serve_uploads(svc);
    // Offers a folder on a second file system, where a rename into the store cannot work. Its path
    // is empty when the machine has none, and that round is left out.
    const test::OtherFileSystemFolder memory(dir.path());
    for (const fs::path& folder : {buffers(), memory.path()}) {
        if (folder.empty()) continue;  // no second file system here
        const bool elsewhere = folder != buffers();
        SCOPED_TRACE(elsewhere ? "on another file system" : "on the store's file system");
        // The requests of the first round are dropped, so that at(0) further down finds this
        // round's upload.
        svc.clear_requests();
        pieces.raid_buffer->lock()->folder = folder;
        const BindingHandle binding = open_raid(250, 2);
        // Kept for later, since the buffer forgets its path when the end takes it over.
        const fs::path file = *pieces.raid_buffer->lock()->path;
        capture::lock_capture_arm_state()->claim =
            capture::CaptureClaim{"rec-1", "label", {"client", 1, 2, 3}, clock.unix_ms(), false};
        // The seal, which reads the whole buffer, begins the task and waits
        // until the test lets it go.
        std::promise<void> release;
        // A shared future can be waited on through the reference in the seal function, and it
        // stays ready once the promise is set.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> sealing{false};
        std::size_t sealed = 0;
        // The line count is written before the atomic flag is set, and the test reads it only
        // after the task is done, so the plain variable needs no lock of its own.
        const EnqueueSeal waiting_seal = [&](watcher::CaptureSeal seal) {
            sealed = seal.lines.size();
            sealing = true;
            released.wait();
        };
        std::shared_future<void> done;
        // The end runs on a thread of its own, so the test can go on looking at the watcher's
        // pieces should the call itself be held up by the waiting seal.
        std::thread ending([&] { done = upload_finished_session(env, waiting_seal, finished(binding)); });
        ASSERT_TRUE(test::eventually_true([&] { return sealing.load(); }));

        // Meanwhile the watcher's pieces are free, the state is idle and the
        // buffer starts afresh; no slice is made. The store's record names
        // the log: moved in as its raw log, or, from elsewhere, not copied yet.
        EXPECT_TRUE(pieces.session_state->try_lock().has_value());
        EXPECT_TRUE(pieces.raid_buffer->try_lock().has_value());
        EXPECT_TRUE(watcher::is_idle(pieces.session_state->snapshot()));
        EXPECT_FALSE(pieces.raid_buffer->lock()->path);
        EXPECT_EQ(slice_files(), 0u);
        // On the store's own file system the buffer was renamed and its old path is empty. From
        // elsewhere it has not been copied yet, so the file must still be there.
        EXPECT_EQ(fs::exists(file), elsewhere);
        EXPECT_FALSE(fs::exists(watcher::session_log_note_path(file))) << "the record names the log now";
        std::size_t records = 0;
        std::size_t raw_logs = 0;
        for (const auto& e : fs::directory_iterator(manifest().parent_path())) {
            const std::string name = e.path().filename().string();
            raw_logs += name.ends_with(".log");
            if (!name.ends_with(".json")) continue;
            ++records;
            // In both rounds the record contains the buffer's original path. Exactly one .json
            // file is expected in the folder, and a .log file only where the rename was possible.
            EXPECT_EQ(read_file(e.path()).value().find(file.string()) != std::string::npos, true);
        }
        EXPECT_EQ(records, 1u);
        EXPECT_EQ(raw_logs, elsewhere ? 0u : 1u);

        release.set_value();
        ending.join();
        ASSERT_TRUE(done.valid());
        done.wait();
        // The log went through the store to the upload; the buffer's file is gone.
        EXPECT_EQ(sealed, 251u);
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_EQ(slice_files(), 0u);
        EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(), expected_slice);
        EXPECT_TRUE(load_manifest(manifest()).empty());
    }
}

TEST_F(SessionEnd, SliceWriting) {
    // A buffer without a file of its own is valid: the slice then holds just the header lines,
    // each ended by a newline.
    watcher::LineBuffer header_only;
    header_only.header_lines = {"A", "B"};
    const auto path = write_upload_slice_gz(header_only, slices());
    ASSERT_TRUE(path);
    EXPECT_EQ(gzip_decompress_file(*path).value(), "A\nB\n");
    EXPECT_TRUE(path->filename().string().starts_with("brindlex_upload_"));

    // A missing folder is not created. The function returns nothing and logs the reason, and the
    // caller has to cope without a slice.
    EXPECT_FALSE(write_upload_slice_gz(header_only, dir.path() / "missing"));
    EXPECT_NE(log.text().find("Failed to create gz temp file: "), std::string::npos);

    // A buffer file that cannot be read leaves no partial slice behind.
    fs::remove(*path);
    watcher::LineBuffer unreadable;
    // The path names a directory, which cannot be read as a file. The failure thus comes after the
    // folder for the slice proved usable, when a partly written slice could remain.
    unreadable.path = buffers();
    EXPECT_FALSE(write_upload_slice_gz(unreadable, slices()));
    EXPECT_EQ(slice_files(), 0u);
}

TEST_F(SessionEnd, EndingTheActiveSessionNamesIt) {
    test::serve_uploads(svc);
    watcher::WatchContext ctx;
    // The copy shares the locked state with the fixture, so the session that open_raid starts
    // later is visible through the context as well.
    ctx.pieces = pieces;
    ctx.api = api;
    ctx.settings_store = settings;
    ctx.app_handle = shell_handle;
    // Without an active session there is nothing to end, and false is returned.
    EXPECT_FALSE(end_session_and_upload(env, record_seal(), ctx));

    open_raid(250, 2, true);
    EXPECT_TRUE(end_session_and_upload(env, record_seal(), ctx));
    EXPECT_TRUE(watcher::is_idle(pieces.session_state->snapshot()));
    // The message names the kind of session and quotes its live id. The upload itself is not
    // awaited; the fixture's destructor shuts the runtime down.
    EXPECT_TRUE(log.has("INFO", kTarget, "Ending active dungeon session: \"live-1\""));
}

}  // namespace
}  // namespace brindlex::session

namespace brindlex::session {
namespace {

// Sharing falls back to private without auto-upload in two situations: no store at all, and a
// store whose loaded flag is false.
TEST(LifecycleHooksSharing, ReadsTheLoadedSettingsOnlyElseThePrivateDefault) {
    const auto hooks = make_lifecycle_hooks().session_end;
    const app::UploadSharing none = hooks->upload_sharing_from_settings(std::nullopt);
    EXPECT_EQ(none.visibility, "private");
    EXPECT_FALSE(none.auto_upload);

    auto store = test::loaded_settings(true, {"g1", "g2"});
    // The values for auto-upload and guilds are already in the store, only the flag is taken back.
    // A reader that ignored the flag would return true here.
    store->lock()->loaded = false;
    EXPECT_FALSE(hooks->upload_sharing_from_settings(store).auto_upload);

    store->lock()->loaded = true;
    const app::UploadSharing read = hooks->upload_sharing_from_settings(store);
    EXPECT_EQ(read.guild_ids, (std::vector<std::string>{"g1", "g2"}));
    // The visibility follows from the guild list: with g1 and g2 set it is "guild", and the report
    // is still not public.
    EXPECT_EQ(read.visibility, "guild");
    EXPECT_TRUE(read.auto_upload);
    EXPECT_FALSE(read.is_public);
}

}  // namespace
}  // namespace brindlex::session
