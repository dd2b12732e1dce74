// The lifecycle's side of a key's end against the fake service: the key's
// log in the durable store, its final upload on every path, the overlay's
// events, the activity entries, the notifications and the live session's
// completion.
#include "session/key_end.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capture/inflight_upload.hpp"
#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using test::FakeService;

// The log target under which the last test looks up the error record of a failed upload.
constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// The lines differ only in their trailing index, so a lost, doubled or reordered line shows up
// when contents are compared. They carry no line feed: the store and the upload each add their
// own.
std::vector<std::string> key_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(fmt::format("6/14/2025 21:00:00.000-4  SPELL_DAMAGE,{}", i));
    return lines;
}

// The defaults describe a key that uploads: 150 lines are enough, while the table below has 80
// refused as too short. 65'000 ms is 65 seconds, which the notifications print as 1:05.
watcher::FinalKeyLog key_log(int lines = 150, bool success = true, std::int64_t total_ms = 65'000) {
    watcher::FinalKeyLog log;
    log.dungeon_name = "Halls of Valor";
    log.session_id = "live-k";
    log.key_level = 12;
    log.success = success;
    log.total_ms = total_ms;
    log.lines = key_lines(lines);
    log.sharing = app::UploadSharing{{"g1"}, "guild", true, false};
    return log;
}

// Each test builds a key with key_log(), usually stores it with store_final_mplus_log, wraps both
// in job() and waits for spawn_final_mplus_upload. The results are then read from the fake
// service's requests, the manifest on disk, the shell's events and the lifecycle's records. The
// members are built in declaration order and several depend on earlier ones, so they can't be
// reordered freely.
class KeyEnd : public ::testing::Test {
protected:
    // A destructor's body runs before any member is destroyed, so the runtime is shut down while
    // the binding, the shell and the lifecycle still exist. Left to member destruction, those
    // would go before the runtime does.
    ~KeyEnd() override { runtime.shutdown(); }

    fs::path app_data() const { return dir.path() / "data"; }
    fs::path manifest() const { return app_data() / "pending-uploads" / "manifest.json"; }
    fs::path slices() const { return dir.path() / "tmp"; }

    // Each call registers one more upload in flight on the binding, and the task has to give it
    // back on every path. The API client, settings and paused flag are taken as they are at the
    // call, so a test that swaps the settings must do so first. A session id of nullopt makes the
    // task wait for the binding to supply one.
    watcher::FinalKeyUpload job(watcher::FinalKeyLog log, watcher::PendingKeyRecordHandle record,
                                std::optional<std::string> session_id = "live-k") {
        return watcher::FinalKeyUpload{api,          shell_handle, settings,
                                       session_id,   binding,      capture::register_inflight_upload(binding),
                                       std::move(log), std::move(record), watcher::KeyNotifyChoices{true, true, true},
                                       paused};
    }

    test::LogCapture log;
    FakeService svc;
    // Needs the service's URL, so it comes after svc, and it comes before the members that are
    // built with the override in place.
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir dir{"brx-key-end"};
    ManualClock clock;
    Runtime runtime;
    // slices() reads dir, so dir has to be built first.
    test::TestLifecycle lifecycle{runtime, clock, slices()};
    LifecycleEnvironment& env = lifecycle.env;
    capture::CaptureSessionBinding binding;
    Shared<bool> paused = make_shared_ranked<bool>(LockRank::UploadsPaused, false);
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    // Wraps the same shell the tests hold, so whatever the task emits through the handle can be
    // read back from shell.
    std::optional<platform::AppHandle> shell_handle = platform::AppHandle(shell);
    Shared<api::ApiClient> api = test::service_client();
    // The same guild as in key_log(). A test that wants to see the sharing change replaces this
    // before it calls job().
    std::optional<Shared<app::SettingsStore>> settings = test::loaded_settings(true, {"g1"});
};

TEST_F(KeyEnd, TheKeysLogEntersTheStoreAsOneGzipPerKey) {
    // With no app data folder there is nowhere to store the key, and the result is a null record
    // rather than an error.
    EXPECT_EQ(store_final_mplus_log(env, std::nullopt, key_log()), nullptr);

    // Three lines are stored without complaint although an upload would refuse them: the minimum
    // length is the upload's rule, not the store's.
    const auto record = store_final_mplus_log(env, app_data(), key_log(3, false));
    ASSERT_NE(record, nullptr);
    const PendingUpload& e = record->entry;
    EXPECT_EQ(e.kind, "mplus");
    EXPECT_EQ(e.zone_name, "Halls of Valor");
    EXPECT_EQ(e.session_id, "live-k");
    EXPECT_EQ(e.key_level, 12);
    // Follows from the success flag of false passed to key_log() above.
    EXPECT_EQ(e.timed, false);
    EXPECT_EQ(e.visibility, "guild");
    EXPECT_EQ(e.guild_ids, std::vector<std::string>{"g1"});
    EXPECT_TRUE(e.is_dungeon);
    EXPECT_EQ(e.encounter_count, 0);
    EXPECT_EQ(e.line_count, 3u);
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{e});
    const std::string gz = read_file(e.gz_path).value();
    // Offset 8 follows two magic bytes, the method, the flags and four bytes of time.
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 4);  // the fastest level's flag
    // In the store every line ends in a line feed, the last one included.
    EXPECT_EQ(gzip_decompress(gz).value(), key_lines(3)[0] + "\n" + key_lines(3)[1] + "\n" + key_lines(3)[2] + "\n");
    // Nothing may stay behind in the lifecycle's temporary folder once the key is stored.
    EXPECT_TRUE(fs::is_empty(slices()));

    // A plain file stands where the app data folder should be, so no directory can be created
    // beneath it. The store then returns null and logs the reason.
    ASSERT_TRUE(write_file_durable(dir.path() / "a-file", "x"));
    EXPECT_EQ(store_final_mplus_log(env, dir.path() / "a-file", key_log()), nullptr);
    EXPECT_NE(log.text().find("Failed to create M+ pending upload manager: Failed to create pending-uploads directory"),
              std::string::npos);
}

// A key ended with its buffer (as the watcher hands it over): the store takes
// the buffer's file as it stands, nothing read from it first (renamed in, or
// from another file system copied in by the store's task), and the upload
// sends the lines it reads from what the store kept; without a store it
// reads them from the buffer.
TEST_F(KeyEnd, TheStoreTakesTheKeysBufferAndTheUploadReadsWhatWasKept) {
    test::serve_uploads(svc);
    const test::OtherFileSystemFolder memory(dir.path());
    struct Case {
        const char* name;
        fs::path buffers;
        bool stored;
    };
    // The first and third cases share a folder, which works because each case ends by checking
    // that its folder is empty.
    for (const Case& c : {Case{"on the store's file system", dir.path() / "buffers", true},
                          Case{"on another file system", memory.path(), true},
                          Case{"without a store", dir.path() / "buffers", false}}) {
        SCOPED_TRACE(c.name);
        if (c.buffers.empty()) continue;  // no second file system here
        // Drops the previous case's requests, so that the first PUT found below belongs to this
        // case.
        svc.clear_requests();
        fs::create_directories(c.buffers);
        watcher::LineBuffer open;
        open.folder = c.buffers;
        // The header counts as a line of the buffer: 1 header and 150 key lines give the 151
        // expected below.
        open.header_lines = {"COMBAT_LOG_VERSION,22"};
        watcher::create_buffer_file(open, "mplus");
        std::string expected = "COMBAT_LOG_VERSION,22";  // the upload joins the lines with line feeds
        for (const auto& line : key_lines(150)) {
            watcher::write_buffer_line(open, line);
            expected += "\n" + line;
        }
        // Zero lines in memory, so whatever is stored or uploaded can only have come from the
        // buffer.
        auto log_record = key_log(0);
        // The log record is copied into the job, and both copies share this buffer. The deleter
        // discards the buffer when the last share goes, which is what removes the file if no store
        // has taken it.
        log_record.buffer = std::shared_ptr<watcher::LineBuffer>(
            new watcher::LineBuffer(watcher::take_buffer_over(open)), [](watcher::LineBuffer* taken) {
                watcher::discard_buffer(*taken);
                delete taken;
            });
        // Copied out now because the buffer is released before the file's absence is checked.
        const fs::path file = *log_record.buffer->path;
        EXPECT_EQ(log_record.line_count(), 151u);

        auto record = store_final_mplus_log(env, c.stored ? std::optional(app_data()) : std::nullopt, log_record);
        ASSERT_EQ(record != nullptr, c.stored);
        if (record) EXPECT_EQ(record->entry.line_count, 151u);
        spawn_final_mplus_upload(env, job(log_record, record)).wait();
        // Gives up the test's own share. The deleter runs only with the last one, so the file
        // checks below depend on this.
        log_record.buffer.reset();

        EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(), expected);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(fs::is_empty(c.buffers));
        EXPECT_TRUE(load_manifest(manifest()).empty());
    }
}

TEST_F(KeyEnd, RefreshingAnEntryRewritesItsSharingOnly) {
    const auto record = store_final_mplus_log(env, app_data(), key_log());
    ASSERT_NE(record, nullptr);
    // A session id of nullopt leaves the stored one alone, while the empty guild list does replace
    // the stored guilds.
    ASSERT_TRUE(refresh_pending_upload_settings(manifest(), record->entry.id, std::nullopt, true, {}, "public"));
    // Starting from a copy of the whole entry makes the comparison fail if any field besides the
    // sharing changes.
    PendingUpload expected = record->entry;
    expected.is_public = true;
    expected.guild_ids = {};
    expected.visibility = "public";
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{expected});

    ASSERT_TRUE(refresh_pending_upload_settings(manifest(), record->entry.id, "live-2", false, {"a", "b"}, "guild"));
    // Starts again from the entry as first stored: this refresh puts the public flag and
    // visibility back to their original values, so only the session id and guilds differ.
    expected = {record->entry};
    expected.session_id = "live-2";
    expected.guild_ids = {"a", "b"};
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{expected});

    // An id that is not there, or sharing that is already so, writes nothing.
    auto store_files = [&] {
        // Maps each file name in the store's folder to its content, so an added, removed or
        // altered file makes two snapshots differ.
        std::map<std::string, std::string> files;
        for (const auto& it : fs::directory_iterator(manifest().parent_path())) {
            files[it.path().filename().string()] = read_file(it.path()).value_or("<unreadable>");
        }
        return files;
    };
    const auto before = store_files();
    // An unknown id still returns true: having nothing to update is not a failure.
    ASSERT_TRUE(refresh_pending_upload_settings(manifest(), "not-there", "x", true, {}, "public"));
    ASSERT_TRUE(refresh_pending_upload_settings(manifest(), record->entry.id, "live-2", false, {"a", "b"}, "guild"));
    EXPECT_EQ(store_files(), before);

    // Taken into the manifest (as the start does), it is refreshed there.
    ASSERT_EQ(list_interrupted_saves(record->store), 1u);
    // nullopt again keeps the session id, which is live-2 by now.
    ASSERT_TRUE(refresh_pending_upload_settings(manifest(), record->entry.id, std::nullopt, true, {}, "public"));
    expected.is_public = true;
    expected.guild_ids = {};
    expected.visibility = "public";
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{expected});
    // Parses the file's own text, which shows that the entry is in manifest.json itself and not
    // just in what load_manifest returns.
    EXPECT_EQ(parse_manifest(read_file(manifest()).value()).value(), std::vector<PendingUpload>{expected});
}

// The fields down to presign_fails set up the case, and the rest are the expected results. A
// result left out of a case is empty or zero, so the test then demands that nothing of that kind
// happened. Designated initializers must keep this order.
struct TaskCase {
    const char* name;
    int lines = 150;
    bool success = true;
    std::int64_t total_ms = 65'000;
    bool stored = true;
    bool paused = false;
    bool no_settings = false;
    bool presign_fails = false;
    std::vector<std::string> requests;
    std::size_t entries_left = 0;
    std::vector<std::string> events;
    std::vector<std::string> upload_failed;  // payloads
    std::vector<std::string> activity;
    std::vector<std::string> notifications;
    std::vector<std::string> coached;
};

class Tasks : public KeyEnd, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(Tasks, UploadEventsEntriesNotificationsAndCompletion) {
    const TaskCase& c = GetParam();
    test::serve_uploads(svc);
    // Registered after serve_uploads so that it takes the place of the presign answer set there.
    if (c.presign_fails) svc.on("POST", "/api/realtime/presign-upload", FakeService::text(503, "busy"));
    if (c.no_settings) settings.reset();
    *paused->lock() = c.paused;
    auto log_record = key_log(c.lines, c.success, c.total_ms);
    // The key is stored even in the paused case, so its expected count of zero entries means that
    // the task removed the entry.
    auto record = c.stored ? store_final_mplus_log(env, app_data(), log_record) : nullptr;

    spawn_final_mplus_upload(env, job(log_record, record)).wait();

    EXPECT_EQ(test::request_lines(svc), c.requests);
    EXPECT_EQ(load_manifest(manifest()).size(), c.entries_left);
    EXPECT_EQ(test::client_events(*shell), c.events);
    std::vector<std::string> failed;
    for (auto& e : shell->events_named("upload-failed")) failed.push_back(to_json_compact(e.payload));
    EXPECT_EQ(failed, c.upload_failed);
    EXPECT_EQ(test::activity(*shell), c.activity);
    EXPECT_EQ(test::notifications(*shell), c.notifications);
    EXPECT_EQ(lifecycle.coached(), c.coached);
    // Whatever the outcome, the registration made by job() must have been released.
    EXPECT_EQ(binding.state->lock()->pending_live_uploads, 0u);
    // Once the entry is gone its gzip must be gone too. The stored flag is tested first because
    // record is null without a store.
    if (c.stored && c.entries_left == 0) {
        EXPECT_FALSE(fs::exists(record->entry.gz_path));
    }
}

// The order counts: presign, upload, visibility, then completion of the live session. Every case
// in the table expects the completion, even those where nothing is uploaded.
const std::vector<std::string> kUploaded = {"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                            "PATCH /api/reports/R-1/visibility",
                                            "POST /api/live-sessions/live-k/complete"};
const std::string kRetryNote = "Halls of Valor +12 is saved. We'll retry the upload automatically.";

// Time appears only for a completed key with a duration: 65'000 ms gives "in 1:05", while a failed
// key or a duration of 0 gives none. The 80-line key is refused before any presign request, and as
// its entry stays stored, queuedForRetry is true. The presign failure without a store has nothing
// to retry from, so it is false there. Paused or without settings, the key is only announced as
// ended: no upload, event or activity entry, and no entry left in the store.
INSTANTIATE_TEST_SUITE_P(
    KeyEnd, Tasks,
    ::testing::Values(
        TaskCase{.name = "UploadedAndShared",
                 .requests = kUploaded,
                 .events = {"challenge_mode_uploaded dungeonName=Halls of Valor keyLevel=12 s3Key=R-1 reportId=R-1"},
                 .activity = {"success: Uploaded: Halls of Valor +12"},
                 .notifications = {"Key complete | Halls of Valor +12 in 1:05 uploaded"},
                 .coached = {"R-1"}},
        TaskCase{.name = "NotCompletedKeyUploadedWithoutTime",
                 .success = false,
                 .requests = kUploaded,
                 .events = {"challenge_mode_uploaded dungeonName=Halls of Valor keyLevel=12 s3Key=R-1 reportId=R-1"},
                 .activity = {"success: Uploaded: Halls of Valor +12"},
                 .notifications = {"Key not completed | Halls of Valor +12 uploaded"},
                 .coached = {"R-1"}},
        TaskCase{.name = "CompletedWithoutDuration",
                 .total_ms = 0,
                 .stored = false,
                 .requests = kUploaded,
                 .events = {"challenge_mode_uploaded dungeonName=Halls of Valor keyLevel=12 s3Key=R-1 reportId=R-1"},
                 .activity = {"success: Uploaded: Halls of Valor +12"},
                 .notifications = {"Key complete | Halls of Valor +12 uploaded"},
                 .coached = {"R-1"}},
        TaskCase{.name = "TooShortStaysStoredForRetry",
                 .lines = 80,
                 .requests = {"POST /api/live-sessions/live-k/complete"},
                 .entries_left = 1,
                 .events = {"error message=Upload failed: Log too short (80 lines), skipping upload"},
                 .upload_failed = {R"({"error":"Log too short (80 lines), skipping upload","instanceName":"Halls of Valor +12","queuedForRetry":true})"},
                 .activity = {"error: Upload failed: Log too short (80 lines), skipping upload — key saved, will retry"},
                 .notifications = {"Upload failed | " + kRetryNote}},
        TaskCase{.name = "FailedWithoutStore",
                 .stored = false,
                 .presign_fails = true,
                 .requests = {"POST /api/realtime/presign-upload", "POST /api/live-sessions/live-k/complete"},
                 .events = {"error message=Upload failed: Failed to get presigned URL: HTTP 503 Service Unavailable - busy"},
                 .upload_failed = {R"({"error":"Failed to get presigned URL: HTTP 503 Service Unavailable - busy","instanceName":"Halls of Valor +12","queuedForRetry":false})"},
                 .activity = {"error: Upload failed: Failed to get presigned URL: HTTP 503 Service Unavailable - busy"},
                 .notifications = {"Upload failed | Couldn't reach Brindlex, so Halls of Valor +12 wasn't uploaded."}},
        TaskCase{.name = "PausedMeanwhileForgetsTheStoredKey",
                 .paused = true,
                 .requests = {"POST /api/live-sessions/live-k/complete"},
                 .notifications = {"Key complete! | Halls of Valor +12 complete in 1:05"}},
        TaskCase{.name = "WithoutSettingsAutoUploadCountsAsOff",
                 .success = false,
                 .no_settings = true,
                 .requests = {"POST /api/live-sessions/live-k/complete"},
                 .notifications = {"Key ended | Halls of Valor +12 not completed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyEnd, AKeyWithoutALiveIdWaitsForItsBindingNinetySecondsAtMost) {
    test::serve_uploads(svc);
    auto first = spawn_final_mplus_upload(env, job(key_log(), nullptr, std::nullopt));
    // The task must be asleep on the clock before time moves, or its ninety seconds would start
    // counting from a later moment.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds{89});
    // Still waiting after 89 seconds with no request sent. The one further second completes the 90
    // and releases the upload.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(svc.requests().empty());
    clock.advance(std::chrono::seconds{1});
    first.wait();
    const auto presign = svc.requests_to("POST", "/api/realtime/presign-upload");
    ASSERT_EQ(presign.size(), 1u);
    // Without a binding the field is left out of the request altogether.
    EXPECT_EQ(presign[0].body.find("liveSessionId"), std::string::npos);
    // The log itself carries live-k, yet no completion is sent for it: the id is taken from the
    // job or the binding, not from the log.
    EXPECT_TRUE(svc.requests_to("POST", "/api/live-sessions/live-k/complete").empty());

    // Bound meanwhile: the upload and the completion use the bound id.
    svc.clear_requests();
    auto store = store_final_mplus_log(env, app_data(), key_log());
    auto second = spawn_final_mplus_upload(env, job(key_log(), store, std::nullopt));
    {
        // Both fields are set under one lock, so the task can't see the resolution as complete
        // without its id. The block releases the lock before the notification and the wait, since
        // the task needs this state to go on.
        auto state = binding.state->lock();
        state->remote_session_id = "live-late";
        state->remote_session_resolution_complete = true;
    }
    // The clock isn't advanced in this half, so it is this notification that has to end the wait.
    binding.ready->notify_all();
    second.wait();
    EXPECT_NE(svc.requests_to("POST", "/api/realtime/presign-upload").at(0).body.find(R"("liveSessionId":"live-late")"),
              std::string::npos);
    EXPECT_EQ(svc.requests_to("POST", "/api/live-sessions/live-late/complete").size(), 1u);
}

TEST_F(KeyEnd, TheStoredEntryTakesTheCurrentSharingBeforeTheUpload) {
    test::serve_uploads(svc);
    test::Gate gate;
    // Holds the presign request open so that the manifest can be read while the upload is under
    // way, then fails it so that the entry stays.
    svc.on("POST", "/api/realtime/presign-upload", [gate](const test::RecordedRequest&) {
        gate.wait();
        return FakeService::text(500, "later");
    });
    auto record = store_final_mplus_log(env, app_data(), key_log());
    // Changed after the key was stored with g1 and before job() takes the settings. The log passed
    // to the job still says g1, so g2 and g3 can only come from here.
    settings = test::loaded_settings(true, {"g2", "g3"});
    auto done = spawn_final_mplus_upload(env, job(key_log(), record));
    // The refresh comes before the first request, so once one has arrived the manifest already
    // holds the new sharing.
    ASSERT_TRUE(svc.wait_for_requests(1));
    const auto entries = load_manifest(manifest());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].guild_ids, (std::vector<std::string>{"g2", "g3"}));
    EXPECT_EQ(entries[0].visibility, "guild");
    // Must come before the wait, as the task can't finish while the service holds back its answer.
    gate.open();
    done.wait();
    EXPECT_TRUE(log.has("ERROR", kTarget, "Failed to upload M+ log: Failed to get presigned URL: HTTP 500 Internal Server Error - later"));
    // A failed upload keeps the stored entry for a later try.
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
}

}  // namespace
}  // namespace brindlex::session
