// The retry passes over the durable store: what goes up, in which order,
// what stays, and when the passes run (on the manual clock).
#include "session/pending_upload_retrier.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/ranges.h>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/lifecycle_support.hpp"
#include "session/live_session_start.hpp"
#include "session/uploads_in_flight.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/follow/run_folder.hpp"

using namespace brindlex;
using namespace brindlex::session;
using brindlex::test::FakeService;
namespace fs = std::filesystem;

namespace {

// Runs retry passes against a fake HTTP service, a temporary data folder and a clock moved by
// hand. Helpers save gzipped logs through the real save functions, which list them in
// manifest.json; pass() bundles the fixture's state, and run_retry_pass works through that
// manifest. Results are read from the requests the service recorded, the entries still listed, and
// the log and activity messages. Later tests run a pass or the repeating task on a second thread,
// which must be joined before the fixture goes away.
constexpr std::string_view kTarget = "brindlex_lib";

std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(fmt::format("5/1 20:00:{:02}.000  SPELL_CAST_SUCCESS,{}", i % 60, i));
    return lines;
}

std::string gz_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    return gzip_compress(text).value();
}

// Members are initialised in declaration order: svc has to exist before base reads its URL, and
// shell before shell_handle wraps it.
class RetryPasses : public ::testing::Test {
protected:
    fs::path store_dir() const { return data.path() / "pending-uploads"; }
    // Tests read this path directly while the save helpers go through store(), so the folder name
    // here must match the one pending_uploads_dir uses.
    fs::path manifest() const { return store_dir() / "manifest.json"; }
    PendingUploadManager store() const { return pending_uploads_dir(data.path()).value(); }

    // The source file is named after the zone, so two entries in one test need different zones.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    PendingUpload stored_raid(const std::string& zone, std::optional<std::string> live_id) {
        const fs::path source = data.path() / ("src-" + zone + ".gz");
        EXPECT_TRUE(write_file_durable(source, gz_of(numbered_lines(250))));
        return save_pending_upload(store(), source,
                                   SessionLogDetails{zone, std::move(live_id), false, {}, 2, false, 250}, clock)
            .value();
    }
    // Takes the bytes as given, not lines, so that a test can store something that is not gzip.
    // The 120 in the details is fixed and says nothing about those bytes.
    PendingUpload stored_key(const std::string& zone, std::optional<std::string> live_id, std::string gz) {
        const fs::path source = data.path() / ("src-" + zone + ".gz");
        EXPECT_TRUE(write_file_durable(source, gz));
        return save_pending_mplus_upload(store(), source,
                                         KeyLogDetails{zone, std::move(live_id), false, {}, 14, true, "private", 120},
                                         clock)
            .value();
    }
    std::vector<std::string> listed_zones() const {
        std::vector<std::string> out;
        for (const auto& e : load_manifest(manifest())) out.push_back(e.zone_name);
        return out;
    }
    RetryPass pass() {
        // The clock goes in by address and the callback captures the fixture, so a pass must not
        // outlive the test. The callback only counts its calls.
        return RetryPass{data.path(), shell_handle, settings, api, &clock, {}, [this] { forever_passes++; }};
    }

    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir data{"brx-retry"};
    ManualClock clock;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    std::optional<platform::AppHandle> shell_handle = platform::AppHandle(shell);
    Shared<api::ApiClient> api = test::service_client();
    Shared<app::SettingsStore> settings = test::loaded_settings(true, {"g1"});
    // Atomic because the retrier task raises it on its own thread while the test polls it.
    std::atomic<int> forever_passes{0};
};

TEST_F(RetryPasses, APassUploadsSharesCompletesAndRemovesEachEntry) {
    test::serve_uploads(svc);
    const PendingUpload raid = stored_raid("Nerub-ar Palace", "live-r");
    const PendingUpload key = stored_key("Ara-Kara", "live-k", gz_of(numbered_lines(120)));
    // The sharing of now, not that of the time the entry was saved.
    settings->lock()->settings.upload_privacy = app::UploadPrivacy::Guild;
    // Each entry takes it in the store before it goes up.
    std::vector<std::string> stored_at_presign;
    // Replaces the presign answer set by serve_uploads. Entries whose log is gone are passed over,
    // so at(0) is the one going up: the raid at the first call, the key at the second.
    svc.on("POST", "/api/realtime/presign-upload", [&](const test::RecordedRequest&) {
        // Removed entries leave the manifest when the pass ends; their logs go at once.
        const PendingUpload first = load_manifest_present(manifest()).at(0);
        stored_at_presign.push_back(fmt::format("{} {} {}", first.zone_name, first.visibility.value_or("-"),
                                                fmt::join(first.guild_ids, ",")));
        // Both uploads get the report id R-1, so only the order and the live session ids tell
        // their requests apart below.
        return FakeService::json(
            200, fmt::format(R"({{"data":{{"reportId":"R-1","uploadUrl":"{}/storage/R-1"}}}})", svc.base_url()));
    });

    ASSERT_TRUE(run_retry_pass(pass()));
    // The key was saved with "private", yet the manifest already says guild when its presign
    // request arrives.
    EXPECT_EQ(stored_at_presign, (std::vector<std::string>{"Nerub-ar Palace guild g1", "Ara-Kara guild g1"}));
    // The callback belongs to the pass, not to an entry: two entries, one call.
    EXPECT_EQ(forever_passes, 1);
    // One entry goes through presign, upload, sharing and completion before the next one begins.
    // Sharing comes ahead of completing the live session.
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "PATCH /api/reports/R-1/visibility", "POST /api/live-sessions/live-r/complete",
                                        "POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "PATCH /api/reports/R-1/visibility",
                                        "POST /api/live-sessions/live-k/complete"}));
    EXPECT_EQ(Json::parse(svc.requests()[2].body)["sharedGuildIds"], Json::parse(R"(["g1"])"));
    EXPECT_TRUE(listed_zones().empty());
    EXPECT_FALSE(fs::exists(raid.gz_path));
    EXPECT_FALSE(fs::exists(key.gz_path));
    EXPECT_EQ(test::activity(*shell), (std::vector<std::string>{"success: Pending upload completed: Nerub-ar Palace",
                                                                "success: Pending upload completed: Ara-Kara"}));
    EXPECT_TRUE(log.has("INFO", kTarget, "Found 2 pending uploads to retry"));
    EXPECT_TRUE(log.has("INFO", kTarget, fmt::format("Retrying pending upload: Ara-Kara ({})", key.id)));
    EXPECT_TRUE(log.has("INFO", kTarget, "Pending upload succeeded: Nerub-ar Palace -> R-1"));
}

TEST_F(RetryPasses, FailuresStayForTheNextPass) {
    test::serve_uploads(svc);
    // Has to follow serve_uploads, whose presign answer it replaces.
    svc.on("POST", "/api/realtime/presign-upload", FakeService::json(503, R"({"error":"busy"})"));
    stored_raid("Raid A", std::nullopt);
    // A key whose stored log is not gzip fails without a request.
    const PendingUpload corrupt = stored_key("Broken Key", "live-c", "not gzip at all");

    // The pass returns true although both entries fail, so its result does not tell whether
    // anything was uploaded.
    ASSERT_TRUE(run_retry_pass(pass()));
    EXPECT_EQ(listed_zones(), (std::vector<std::string>{"Raid A", "Broken Key"}));
    // The single request is the raid's: a 503 is not tried again within the pass, and it does not
    // keep the pass from reaching the second entry.
    EXPECT_EQ(test::request_lines(svc), std::vector<std::string>{"POST /api/realtime/presign-upload"});
    EXPECT_NE(log.text().find("Retry failed for Raid A: "), std::string::npos);
    EXPECT_NE(log.text().find(fmt::format("Retry failed for Broken Key: Failed to open pending gz {} - will retry "
                                          "in 5 minutes",
                                          corrupt.gz_path.string())),
              std::string::npos);
    // Failed retries go to the log alone; the user's activity list stays empty.
    EXPECT_TRUE(test::activity(*shell).empty());
}

TEST_F(RetryPasses, WithoutSharingNothingIsRequested) {
    struct Case {
        const char* name;
        std::function<void(app::SettingsStore&)> change;
    };
    const Case cases[] = {
        {"auto upload off", [](app::SettingsStore& s) { s.settings.auto_upload_enabled = false; }},
        {"paused", [](app::SettingsStore& s) { s.settings.uploads_paused = true; }},
        {"not loaded", [](app::SettingsStore& s) { s.loaded = false; }},
    };
    stored_raid("Waiting", "live-w");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each case, so that a change made by one does not carry over to the
        // next.
        settings = test::loaded_settings(true);
        // The lock is a temporary that ends with this statement. Held any longer, it would block
        // the pass when that reads the settings.
        c.change(*settings->lock());
        ASSERT_TRUE(run_retry_pass(pass()));
        EXPECT_TRUE(svc.requests().empty());
        EXPECT_EQ(listed_zones(), std::vector<std::string>{"Waiting"});
    }
    EXPECT_EQ(log.count("INFO", kTarget, "Pending uploads are waiting for auto-upload to be enabled and unpaused"), 3u);
    // The callback runs even when uploads are off, once in each of the three passes.
    EXPECT_EQ(forever_passes, 3);
}

TEST_F(RetryPasses, WowForeverEntriesAndOutsideFilesAreNotRetriedHere) {
    test::serve_uploads(svc);
    TempDir outside{"brx-outside"};
    const fs::path foreign = outside.path() / "secret.gz";
    // The content is a valid log, so its place outside the store is the only ground for refusing
    // it.
    ASSERT_TRUE(write_file_durable(foreign, gz_of(numbered_lines(250))));
    {
        // The entries are written straight into the manifest to get a kind and a path the save
        // helpers would not produce. The block ends the update before the pass opens the same
        // manifest.
        ManifestUpdate update(manifest());
        PendingUpload run;
        run.id = "00000001-0000-4000-8000-000000000000";
        // This log lies inside the store, so the kind alone makes the pass leave it out.
        run.gz_path = store_dir() / "forever" / run.id / "run.txt";
        run.zone_name = "Molten Core";
        run.kind = "forever";
        ASSERT_TRUE(write_file_durable(run.gz_path, "log"));
        update.entries().push_back(run);
        PendingUpload odd;
        odd.id = "00000002-0000-4000-8000-000000000000";
        odd.gz_path = foreign;
        odd.zone_name = "Elsewhere";
        update.entries().push_back(odd);
        ASSERT_TRUE(update.save());
    }
    ASSERT_TRUE(run_retry_pass(pass()));
    EXPECT_TRUE(svc.requests().empty());
    // Neither entry is counted as one to retry, so the line with the number found is not written
    // at all.
    EXPECT_FALSE(log.has("INFO", kTarget, "Found "));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        fmt::format("Pending upload 00000002-0000-4000-8000-000000000000 names a file outside the "
                                    "pending-uploads folder ({}); not uploaded",
                                    foreign.string())));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(listed_zones(), (std::vector<std::string>{"Molten Core", "Elsewhere"}));
}

TEST_F(RetryPasses, AnEntryAnotherUploadHoldsIsLeftToIt) {
    test::serve_uploads(svc);
    const PendingUpload raid = stored_raid("Held Elsewhere", "live-h");
    {
        // The claim lasts as long as this variable and is given back at the end of the block.
        // While it is held, a second claim on the same id fails, even from the same thread.
        auto claim = claim_upload(raid.id);
        ASSERT_TRUE(claim);
        EXPECT_FALSE(claim_upload(raid.id));
        // Skipping a claimed entry is not a failure: the pass returns true and the entry stays
        // listed.
        ASSERT_TRUE(run_retry_pass(pass()));
        EXPECT_TRUE(svc.requests().empty());
        EXPECT_EQ(listed_zones(), std::vector<std::string>{"Held Elsewhere"});
    }
    // The holder removed it meanwhile: nothing goes up twice.
    ASSERT_TRUE(remove_pending_upload(manifest(), raid.id));
    ASSERT_TRUE(run_retry_pass(pass()));
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(RetryPasses, AStuckUploadDoesNotHoldTheServiceClient) {
    test::Gate gate;
    test::serve_uploads(svc);
    test::serve_presign_after(svc, gate);
    stored_raid("Slow", std::nullopt);
    std::thread pass_thread([&] { run_retry_pass(pass()); });
    // Waits until the presign request has arrived, so the pass is known to be in the middle of an
    // upload before the client is tried.
    ASSERT_TRUE(svc.wait_for_requests(1));
    // A live-session start would take the client now.
    const bool free = test::eventually_true([&] { return api->try_lock().has_value(); });
    // And one does: a key's start goes out while the pass's upload is stuck.
    svc.on("POST", "/api/live-sessions/start", FakeService::json(200, R"({"sessionId":"ls-5","presignPrefix":"p"})"));
    auto state = make_shared_ranked<watcher::SessionState>(LockRank::SessionState);
    watcher::session::MythicPlus key;
    key.dungeon_name = "Ara-Kara";
    // The handle is taken from the key that is then copied into the state, so both refer to the
    // same capture session.
    const watcher::BindingHandle binding = key.capture_session;
    *state->lock() = key;
    const auto started = start_mplus_live_session_call(std::nullopt, clock, "Ara-Kara", api, state, binding, 2660);
    // No PUT yet proves that the pass was still held at the gate when the start call returned.
    EXPECT_TRUE(svc.requests_to("PUT", "/storage/R-1").empty()) << "the start waited for the pass";
    gate.open();
    // Joined before the remaining checks: an ASSERT that returned while the thread was still
    // joinable would end the whole test program.
    pass_thread.join();
    EXPECT_TRUE(free);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, std::optional<std::string>("ls-5"));
    EXPECT_TRUE(listed_zones().empty());
}

TEST_F(RetryPasses, TheTaskRunsFiveSecondsAfterItsStartAndThenEveryFiveMinutes) {
    svc.on("POST", "/api/realtime/presign-upload", FakeService::json(503, "{}"));
    stored_raid("Later", std::nullopt);
    std::stop_source stop;
    RetryPass p = pass();
    p.stop = stop.get_token();
    auto folder = watcher::make_pending_upload_dir();
    auto manager_slot = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
    std::thread task([&] { run_pending_upload_retrier(data.path(), p, folder, manager_slot); });

    // The task must already be asleep when the clock moves; otherwise its five seconds would be
    // counted from a later time. 4999 ms leave it asleep and one more ms wakes it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::milliseconds{4999});
    EXPECT_EQ(forever_passes, 0);
    clock.advance(std::chrono::milliseconds{1});
    // Waits for the next sleep as well as the count. The count alone could be seen before the new
    // wait is set, and the next advance would then be lost on it.
    ASSERT_TRUE(test::eventually_true([&] { return forever_passes == 1 && clock.sleepers() == 1; }));
    EXPECT_EQ(svc.requests().size(), 1u);
    // 299 s is one second short of the five minutes; the advance after the new answers are set
    // completes the 300.
    clock.advance(std::chrono::seconds{299});
    EXPECT_EQ(forever_passes, 1);
    // The failed entry is tried again in the next pass.
    test::serve_uploads(svc);
    clock.advance(std::chrono::seconds{1});
    ASSERT_TRUE(test::eventually_true([&] { return forever_passes == 2 && clock.sleepers() == 1; }));
    EXPECT_TRUE(listed_zones().empty());
    // The clock is not moved again, so the stop request has to end the sleep or the join would
    // hang.
    stop.request_stop();
    task.join();
}

TEST(OpenPendingGz, LinesWithoutTheirEndsOrTheWholeCallFails) {
    TempDir dir{"brx-gz"};
    const fs::path good = dir.path() / "good.gz";
    // Covers both kinds of line end, an empty line that must be kept and a last line without an
    // end.
    ASSERT_TRUE(write_file_durable(good, gzip_compress("a\r\nb\n\nc").value()));
    EXPECT_EQ(open_pending_gz(good).value(), (std::vector<std::string>{"a", "b", "", "c"}));
    const std::string whole = gzip_compress(std::string(100'000, 'x')).value();
    const fs::path cut = dir.path() / "cut.gz";
    // Half of a gzip stream still opens but breaks off while being read. The call must then fail
    // and not hand back the part it could read, or a shortened log would be uploaded.
    ASSERT_TRUE(write_file_durable(cut, whole.substr(0, whole.size() / 2)));
    EXPECT_FALSE(open_pending_gz(cut));
    const auto missing = open_pending_gz(dir.path() / "missing.gz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("Failed to open pending gz {}", (dir.path() / "missing.gz").string()));
}

// A raid open when an earlier run was killed: the first pass (the settings
// loaded) makes its buffer an entry by the note beside it and uploads it
// once, completing its live session; a log no note names is kept and named
// once, not at every pass.
TEST_F(RetryPasses, APassUploadsTheSessionAKilledRunLeftOpenOnce) {
    test::serve_uploads(svc);
    const fs::path runs = data.path() / "runs";
    watcher::RunFolder killed = watcher::make_run_folder(runs).value();
    // Drops this run's hold on its folder, so the pass takes it for the folder of a run that has
    // ended.
    killed.alive.reset();
    watcher::LineBuffer buffer;
    // The header is kept in the buffer and not written to the log file. It reaches the upload
    // through the note, which is why the uploaded text starts with it.
    buffer.header_lines = {"COMBAT_LOG_VERSION,22"};
    buffer.path = killed.path / "brindlex_raid_k.log";
    std::string text;
    for (const auto& line : numbered_lines(250)) text += line + "\n";
    ASSERT_TRUE(write_file_durable(*buffer.path, text));
    // Comes after path is set, since the note is placed beside that file.
    watcher::note_session_log(buffer, {"Nerub-ar Palace", "live-r", std::nullopt, false, 3, std::nullopt, std::nullopt});
    ASSERT_TRUE(write_file_durable(killed.path / "brindlex_upload_s.gz", gz_of(numbered_lines(3))));

    RetryPass first = pass();
    // The other tests leave this unset; here it points the pass at the folder with the left-over
    // logs.
    first.runs_folder = runs;
    first.app = shell_handle;
    ASSERT_TRUE(run_retry_pass(first));
    EXPECT_EQ(test::request_lines(svc),
              (std::vector<std::string>{"POST /api/realtime/presign-upload", "PUT /storage/R-1",
                                        "PATCH /api/reports/R-1/visibility",
                                        "POST /api/live-sessions/live-r/complete"}));
    EXPECT_EQ(gzip_decompress(svc.requests_to("PUT", "/storage/R-1").at(0).body).value(),
              "COMBAT_LOG_VERSION,22\n" + text);
    EXPECT_TRUE(listed_zones().empty());
    EXPECT_FALSE(fs::exists(*buffer.path));
    // The log with a note has been moved into the store and uploaded; the one without stays where
    // it was.
    EXPECT_EQ(watcher::ended_run_logs(runs), std::vector<fs::path>{killed.path / "brindlex_upload_s.gz"});
    const std::string kept_note = fmt::format(
        "warn: 1 log(s) from an earlier run are kept in {} for 7 days for a manual upload", runs.string());
    EXPECT_EQ(test::activity(*shell),
              (std::vector<std::string>{"info: 1 session log(s) left open when Brindlex last stopped will be uploaded",
                                        kept_note, "success: Pending upload completed: Nerub-ar Palace"}));

    // The next pass finds nothing to take in and names nothing again.
    svc.clear_requests();
    // The same pass object runs again with the kept log still in place. The activity list stays at
    // three messages, so that log is not announced twice.
    ASSERT_TRUE(run_retry_pass(first));
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(test::activity(*shell).size(), 3u);
}

}  // namespace
