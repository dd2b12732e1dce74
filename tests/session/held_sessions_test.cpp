// Sessions held across a client restart, the game-exit drain and the
// overlay's session commands, on a real watcher with the real lifecycle and
// real folders: which sessions are parked (and with which held files), how a
// held session is completed into the durable store, what a restart after a
// kill finds of a held session, what the drain does after its 3 s, and every
// answer of `end_session` and `start_new_session`.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <random>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "session/held_sessions.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "session/session_commands.hpp"
#include "session/shutdown_flush.hpp"
#include "session/uploads_in_flight.hpp"
#include "support/crash_points.hpp"
#include "support/child_process.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "watcher/sessions/session_steps.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;
using watcher::session::MythicPlus;
using watcher::session::Raid;

class HeldSessions : public ::testing::Test {
protected:
    HeldSessions() {
        // The settings are filled in before the watcher is taken (the
        // settings store ranks first).
        auto settings = test::loaded_settings(true);
        auto w = h.watcher->lock();
        w->env.session_hooks = make_lifecycle_hooks(lifecycle.env);
        w->settings_store = std::move(settings);
        *w->pending_upload_dir->lock() = data();
    }

    // No buffer file outlives the test (they are counted process-wide).
    void TearDown() override {
        auto w = h.watcher->lock();
        if (auto held = w->relog_state->lock()->held_session; held && held->contents) {
            watcher::discard_buffer(held->contents->buffer);
        }
        for (const auto* buffer : {&w->mplus_buffer, &w->encounter_buffer, &w->raid_buffer}) {
            watcher::discard_buffer(*(*buffer)->lock());
        }
    }

    fs::path data() const { return h.dir.path() / "data"; }
    fs::path held_dir() const { return data() / "pending-uploads" / "held"; }
    std::vector<PendingUpload> entries() const { return load_manifest(data() / "pending-uploads" / "manifest.json"); }
    std::size_t held_files() const {
        if (!fs::exists(held_dir())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(held_dir()), fs::directory_iterator()));
    }

    // A raid (or a key) with a live id, its buffer holding `lines` lines.
    void open_session(bool key, std::size_t lines, bool live = true, bool mid_pull = false) {
        auto w = h.watcher->lock();
        if (key) {
            MythicPlus k;
            if (live) k.session_id = "live-1";
            k.capture_session = binding;
            k.dungeon_name = "Cinder Hall";
            k.zone_id = 2290;
            k.key_level = 12;
            k.encounter_idx = 1;
            if (mid_pull) k.current_boss_encounter = watcher::ActiveEncounter{"Boss", 1, 8, 5, 0};
            *w->session_state->lock() = k;
        } else {
            Raid r;
            if (live) r.session_id = "live-1";
            r.capture_session = binding;
            r.zone_name = "Nerub-ar Palace";
            r.zone_id = 2657;
            r.instance_identity.zone_change_id = 2657;
            r.difficulty_id = 16;
            r.encounter_idx = 1;
            if (mid_pull) r.current_encounter = watcher::ActiveEncounter{"Ulgrax", 2902, 16, 20, 0};
            *w->session_state->lock() = r;
        }
        auto buffer = (key ? w->mplus_buffer : w->raid_buffer)->lock();
        buffer->header_lines = {test::header_line()};
        watcher::create_buffer_file(*buffer, key ? "mplus" : "raid");
        for (std::size_t i = 0; i < lines; ++i) watcher::write_buffer_line(*buffer, test::log_line(static_cast<int>(i)));
        watcher::store_session_text(w->session_id_text, *binding.client_session_id);
    }
    void zone_change(std::int32_t zone, std::int32_t difficulty) {
        h.watcher->lock()->relog_state->lock()->last_zone_change = std::pair{zone, difficulty};
    }
    bool park(bool auto_upload = true) {
        app::UploadSharing sharing;
        sharing.auto_upload = auto_upload;
        return park_held_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles(), sharing);
    }
    std::optional<watcher::HeldSession> held() { return h.watcher->lock()->relog_state->snapshot().held_session; }
    watcher::SessionState state() { return h.watcher->lock()->session_state->snapshot(); }

    test::LogCapture log;
    test::WatchHarness h;
    test::TestLifecycle lifecycle{h.runtime, h.clock, h.dir.path() / "tmp"};
    const watcher::BindingHandle binding;
};

// ---- parking

struct ParkCase {
    const char* name;
    bool key = false;
    std::optional<std::pair<std::int32_t, std::int32_t>> zone_change;
    std::size_t lines = 250;
    bool live = true;
    bool paused = false;
    bool auto_upload = true;
    bool held;
    bool files;
};

class Park : public HeldSessions, public ::testing::WithParamInterface<ParkCase> {};

TEST_P(Park, HoldsOnlyASessionInItsInstanceWithALiveSession) {
    const ParkCase& c = GetParam();
    open_session(c.key, c.lines, c.live);
    if (c.zone_change) zone_change(c.zone_change->first, c.zone_change->second);
    *h.watcher->lock()->uploads_paused->lock() = c.paused;
    EXPECT_EQ(park(c.auto_upload), c.held);
    EXPECT_EQ(held_files(), c.files ? 2u : 0u);
    if (!c.held) {
        EXPECT_FALSE(watcher::is_idle(state()));
        EXPECT_FALSE(held());
        return;
    }
    EXPECT_TRUE(watcher::is_idle(state()));
    const auto parked = held();
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->kind, c.key ? watcher::HeldSession::kMythicPlus : watcher::HeldSession::kRaid);
    EXPECT_EQ(parked->difficulty_id, c.key ? 12 : 16);
    EXPECT_EQ(parked->live_session_id, std::optional<std::string>("live-1"));
    EXPECT_EQ(parked->grace_deadline, h.clock.mono() + std::chrono::seconds{900});
    EXPECT_EQ(parked->held_at_ms, h.clock.unix_ms());
    EXPECT_EQ(parked->contents->buffer.line_count, c.lines);
    EXPECT_EQ(parked->contents->held_upload.has_value(), c.files);
    // The watcher's buffer is empty again.
    auto w = h.watcher->lock();
    const auto buffer = (c.key ? w->mplus_buffer : w->raid_buffer)->lock();
    EXPECT_FALSE(buffer->path);
    EXPECT_EQ(buffer->line_count, 0u);
    if (c.files) {
        const auto record = parse_pending_upload(read_file(held_dir() / (parked->contents->held_upload->id + ".json")).value());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->line_count, c.lines);
        EXPECT_EQ(record->session_id, std::optional<std::string>("live-1"));
        EXPECT_EQ(record->kind, c.key ? std::optional<std::string>("mplus") : std::nullopt);
        EXPECT_TRUE(fs::exists(record->gz_path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Park,
    ::testing::Values(ParkCase{"RaidInItsInstance", false, std::pair{2657, 16}, 250, true, false, true, true, true},
                      ParkCase{"RaidWithNoZoneChangeKnown", false, std::nullopt, 250, true, false, true, true, true},
                      ParkCase{"RaidOnAnotherDifficulty", false, std::pair{2657, 15}, 250, true, false, true, false,
                               false},
                      ParkCase{"KeyOnDifficulty8", true, std::pair{2290, 8}, 250, true, false, true, true, true},
                      ParkCase{"KeyOnDifficulty23", true, std::pair{2290, 23}, 250, true, false, true, false, false},
                      ParkCase{"NoLiveId", false, std::pair{2657, 16}, 250, false, false, true, false, false},
                      ParkCase{"Only199Lines", false, std::pair{2657, 16}, 199, true, false, true, true, false},
                      ParkCase{"UploadsPaused", false, std::pair{2657, 16}, 250, true, true, true, true, false},
                      ParkCase{"AutoUploadOff", false, std::pair{2657, 16}, 250, true, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeldSessions, ASecondExitLeavesTheFirstHeldSessionAlone) {
    open_session(false, 250);
    ASSERT_TRUE(park());
    const auto first = held();
    open_session(true, 250);
    EXPECT_FALSE(park());
    EXPECT_EQ(held()->kind, first->kind);
    EXPECT_TRUE(std::holds_alternative<MythicPlus>(state()));
}

TEST_F(HeldSessions, APullCutByTheRelogIsDropped) {
    open_session(false, 250, true, true);
    ASSERT_TRUE(park());
    EXPECT_FALSE(std::get<Raid>(held()->contents->session).current_encounter);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher",
                        "Relog carried the session mid-pull - abandoning the pull the restart cut off"));
}

TEST_F(HeldSessions, CompletingPutsItBackStoresItAndDeletesTheHeldFiles) {
    open_session(false, 250);
    ASSERT_TRUE(park());
    ASSERT_EQ(held_files(), 2u);
    // Not while another session is active.
    open_session(true, 10);
    EXPECT_FALSE(complete_held_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles()));
    EXPECT_TRUE(held());
    *h.watcher->lock()->session_state->lock() = watcher::session::Idle{};

    EXPECT_TRUE(complete_held_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles()));
    EXPECT_FALSE(held());
    EXPECT_TRUE(watcher::is_idle(state()));
    // The held files become the entry: they are in the store, not copied.
    EXPECT_TRUE(test::eventually_true([&] { return entries().size() == 1 && held_files() == 0; }));
    EXPECT_EQ(entries()[0].zone_name, "Nerub-ar Palace");
    EXPECT_EQ(entries()[0].line_count, 250u);
}

TEST_F(HeldSessions, AGarbageHeldRecordIsLeftAsItIs) {
    // A held record that does not parse is not ours to read here: parking
    // writes a new pair beside it and completion deletes only its own.
    test::write_test_file(held_dir() / "broken.json", "{not json");
    open_session(false, 250);
    ASSERT_TRUE(park());
    EXPECT_EQ(held_files(), 3u);
    EXPECT_TRUE(complete_held_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles()));
    EXPECT_TRUE(test::eventually_true([&] { return entries().size() == 1 && held_files() == 1; }));
}

// ---- a kill while held

constexpr const char* kHeldKillDirVariable = "BRINDLEX_HELD_KILL_DIR";

TEST_F(HeldSessions, ChildParksARaidAndWaitsToBeKilled) {
    const char* dir = std::getenv(kHeldKillDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of HeldKill.OneStoreEntryAfterTheRestart";
    *h.watcher->lock()->pending_upload_dir->lock() = fs::path(dir);
    open_session(false, 250);
    zone_change(2657, 16);
    ASSERT_TRUE(park());
    for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});  // the parent kills this process
}

// The process is killed (SIGKILL) while a raid is held: the next start of
// the store takes the held session in as one entry with its whole log, and a
// start after that finds nothing more to take.
TEST(HeldKill, OneStoreEntryAfterTheRestart) {
    TempDir dir("brx-held-kill");
    // The child's own temporary folders go inside ours.
    fs::create_directories(dir.path() / "tmp");
    const pid_t child = test::spawn_test_child("HeldSessions.ChildParksARaidAndWaitsToBeKilled",
                                               {std::string(kHeldKillDirVariable) + "=" + dir.path().string(),
                                                "TMPDIR=" + (dir.path() / "tmp").string()});
    ASSERT_GT(child, 0);

    // Held once its record is there: the record is the last held file written.
    const fs::path store = dir.path() / "pending-uploads";
    const bool held = test::eventually(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(store / "held", ec)) {
                if (entry.path().extension() == ".json") return true;
            }
            return false;
        },
        std::chrono::seconds{60});
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(held);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ManualClock clock;
    auto folder = make_shared_locked<std::optional<fs::path>>();
    auto manager = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(start_pending_upload_store(dir.path(), folder, manager, clock));
        const auto entries = load_manifest(store / "manifest.json");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].session_id, std::optional<std::string>("live-1"));
        EXPECT_EQ(entries[0].zone_name, "Nerub-ar Palace");
        EXPECT_EQ(entries[0].line_count, 250u);
        std::string log = test::header_line() + "\n";
        for (int i = 0; i < 250; ++i) log += test::log_line(i) + "\n";
        EXPECT_EQ(gzip_decompress_file(entries[0].gz_path).value(), log);
        EXPECT_TRUE(fs::is_empty(store / "held"));
    }
}

// ---- an exit right after an end

// The tray's Quit or SIGTERM just after a session ended (on the log, by
// `end_session`, the drain or a held completion): the session already left
// the watcher, so the flush finds nothing to flush, yet its log is still on
// its way into the store on the end's task. The flush waits for it (within
// its bound) before the process ends.
struct ExitCase {
    const char* name;
    bool held;
};

class ExitRightAfterAnEnd : public HeldSessions, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitRightAfterAnEnd, WaitsForTheLogToBeStored) {
    open_session(false, 250);
    if (GetParam().held) {
        zone_change(2657, 16);
        ASSERT_TRUE(park());
    }
    const auto settings = *h.watcher->lock()->settings_store;
    std::jthread flush;
    {
        // The end's task reads the settings first: it waits here.
        auto held_settings = settings->lock();
        ASSERT_TRUE(end_active_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles()));
        flush = std::jthread([this] {
            app::UploadSharing sharing;
            sharing.auto_upload = true;
            shutdown_flush(*h.watcher->lock(), sharing,
                           ShutdownFlushEnvironment{&h.runtime, &h.clock, h.dir.path() / "tmp"});
        });
        // The flush waits on its bound for the store under way.
        EXPECT_TRUE(h.clock.wait_for_sleepers(1));
    }
    flush.join();
    const auto stored = entries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].line_count, 250u);
    EXPECT_EQ(held_files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitRightAfterAnEnd,
                         ::testing::Values(ExitCase{"AnEndedRaid", false}, ExitCase{"AHeldRaidCompleted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a kill during a held session's parking and completion

constexpr const char* kCrashPointVariable = "BRINDLEX_HELD_CRASH_POINT";

// Parks a raid and completes it into the store, ending itself right before
// its n-th change of the file system; "parked" is written once the held
// files are whole.
TEST_F(HeldSessions, ChildParksAndCompletesARaid) {
    const char* dir = std::getenv(kHeldKillDirVariable);
    const char* point = std::getenv(kCrashPointVariable);
    if (dir == nullptr || point == nullptr) GTEST_SKIP() << "runs only as the child of HeldKill.CompletionsCutAnywhere";
    *h.watcher->lock()->pending_upload_dir->lock() = fs::path(dir);
    open_session(false, 250);
    zone_change(2657, 16);
    test::skip_file_flushes(true);
    test::crash_before_file_change(std::strtoull(point, nullptr, 10));
    if (!park()) ::_exit(2);
    test::write_test_file(fs::path(dir) / "parked", "");
    if (!complete_held_session(lifecycle.env, {}, h.watcher->lock()->held_session_handles())) ::_exit(3);
    await_stores_under_way({});
    ::_exit(0);
}

// Parking and completing a held raid, cut at 200 points (a child that ends
// itself right before its n-th change of the file system, n from a seeded
// generator), then the store's start: a raid whose held files were whole is
// listed exactly once with its whole log; no held file, record or staging
// file is left.
TEST(HeldKill, CompletionsCutAnywhereKeepTheLogOnceAndLeaveNothing) {
    std::mt19937 random(3901);
    std::string whole = test::header_line() + "\n";
    for (int i = 0; i < 250; ++i) whole += test::log_line(i) + "\n";
    bool completed_once = false;
    for (int run = 0; run < 200; ++run) {
        TempDir dir("brx-held-cut");
        fs::create_directories(dir.path() / "tmp");
        const std::uint64_t crash_point = 1 + random() % 40;
        const pid_t child = test::spawn_test_child(
            "HeldSessions.ChildParksAndCompletesARaid",
            {std::string(kHeldKillDirVariable) + "=" + dir.path().string(),
             std::string(kCrashPointVariable) + "=" + std::to_string(crash_point),
             "TMPDIR=" + (dir.path() / "tmp").string()});
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run;
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == test::kCrashPointExit || code == 0) << "run " << run << ": the child failed: " << code;
        completed_once = completed_once || code == 0;
        const bool parked = fs::exists(dir.path() / "parked");

        ManualClock clock;
        auto manager = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
        test::LogCapture start_log;
        ASSERT_TRUE(
            start_pending_upload_store(dir.path(), make_shared_locked<std::optional<fs::path>>(), manager, clock));
        const std::string where = fmt::format("run {} (cut before change {})", run, crash_point);
        const fs::path store = dir.path() / "pending-uploads";
        const auto listed = load_manifest(store / "manifest.json");
        ASSERT_LE(listed.size(), 1u) << where;
        if (parked) {
            ASSERT_EQ(listed.size(), 1u) << where << ": the held raid was lost";
        }
        std::set<fs::path> kept{store / "manifest.json", store / "held"};
        for (const auto& entry : listed) {
            EXPECT_EQ(entry.line_count, 250u) << where;
            EXPECT_EQ(gzip_decompress_file(entry.gz_path).value_or(""), whole) << where;
            kept.insert(entry.gz_path);
        }
        for (const auto& it : fs::recursive_directory_iterator(store)) {
            const fs::path& path = it.path();
            if (kept.contains(path)) continue;
            // A park cut between its held log and its record leaves the whole
            // log, which nothing can list: kept, and named for a manual upload.
            const bool reported_held_log = listed.empty() && path.parent_path() == store / "held" &&
                                           path.extension() == ".gz" &&
                                           gzip_decompress_file(path).value_or("") == whole &&
                                           start_log.text().find("held/" + path.filename().string()) != std::string::npos;
            ASSERT_TRUE(reported_held_log) << where << ": left in the store: " << path;
        }
    }
    EXPECT_TRUE(completed_once) << "no run got to the end: the cut points reach past every change";
}

// ---- the drain

class Drain : public HeldSessions {
protected:
    // Runs the drain as the monitor does, moving the clock past its 3 s.
    void drain() {
        std::jthread task([this] { drain_and_flush_on_game_exit(h.shell, h.watcher); });
        ASSERT_TRUE(h.clock.wait_for_sleepers(1));
        EXPECT_TRUE(h.shell->events_named("wow-stopped").empty());
        h.clock.advance(std::chrono::seconds{3});
    }
};

TEST_F(Drain, AGameExitInARaidHoldsItAndTellsThePages) {
    open_session(false, 250);
    zone_change(2657, 16);
    drain();
    EXPECT_TRUE(test::eventually_true([&] { return !h.shell->events_named("wow-stopped").empty(); }));
    EXPECT_TRUE(held());
    EXPECT_EQ(held_files(), 2u);
    EXPECT_TRUE(h.shell->events_named("wow-stopped")[0].payload.is_null());
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", "Held the active session for a client restart"));
}

TEST_F(Drain, AGameExitWithNothingOpenEndsTheForeverRunsAndTellsThePages) {
    const fs::path forever_log = h.dir.path() / "Logs" / "WoWCombatLog-forever.txt";
    test::write_test_file(forever_log, "HEADER\n" + test::filler_lines(1000));
    {
        auto w = h.watcher->lock();
        auto runs = w->forever_runs->lock();
        auto& state = (*runs)[forever_log];
        state.header = "HEADER";
        state.run = watcher::ForeverRun{"Molten Core", std::nullopt, 7, std::nullopt, 1, false};
        state.read_through = 507;
    }
    drain();
    EXPECT_TRUE(test::eventually_true([&] { return !h.shell->events_named("wow-stopped").empty(); }));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", "No active session to flush on WoW exit: No active session to end"));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].kind, std::optional<std::string>("forever"));
    EXPECT_EQ(entries()[0].line_count, 500u);
    EXPECT_TRUE(log.text().find("WoW Forever run ended (WowExited): Molten Core [7..507)") != std::string::npos);
}

TEST_F(Drain, AGameExitWithAHeldSessionCompletesIt) {
    open_session(false, 250);
    ASSERT_TRUE(park());
    drain();
    EXPECT_TRUE(test::eventually_true([&] { return !h.shell->events_named("wow-stopped").empty(); }));
    EXPECT_FALSE(held());
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", "Flushed active session on WoW exit"));
}

// ---- the commands

TEST_F(HeldSessions, EndSessionAnswers) {
    EXPECT_EQ(end_session(h.watcher).error().message(), "No active session to end");
    open_session(false, 250);
    ASSERT_TRUE(park());
    // Only a held session: it is completed.
    EXPECT_TRUE(end_session(h.watcher).has_value());
    EXPECT_FALSE(held());
    EXPECT_TRUE(test::eventually_true([&] { return entries().size() == 1; }));
}

TEST_F(HeldSessions, StartNewSessionRefusesAndChangesNothing) {
    EXPECT_EQ(start_new_session(h.watcher, "x").error().message(), "That session is no longer the current one");
    open_session(true, 10);
    EXPECT_EQ(start_new_session(h.watcher, "other").error().message(), "That session is no longer the current one");
    EXPECT_EQ(start_new_session(h.watcher, *binding.client_session_id).error().message(),
              "Only a raid or dungeon session can start over");
    EXPECT_TRUE(std::holds_alternative<MythicPlus>(state()));
}

TEST_F(HeldSessions, StartNewSessionEndsTheOldAndOpensAFreshOne) {
    open_session(false, 250);
    const auto old_file = h.watcher->lock()->raid_buffer->lock()->path;
    ASSERT_TRUE(start_new_session(h.watcher, *binding.client_session_id).has_value());

    const auto fresh = std::get<Raid>(state());
    EXPECT_EQ(fresh.zone_name, "Nerub-ar Palace");
    EXPECT_EQ(fresh.zone_id, 2657);
    EXPECT_EQ(fresh.difficulty_id, 16);
    EXPECT_FALSE(fresh.session_id);
    EXPECT_EQ(fresh.encounter_idx, 0);
    EXPECT_EQ(fresh.instance_identity, (watcher::InstanceIdentity{2657, std::nullopt}));
    EXPECT_FALSE(fresh.capture_session.same_binding(binding));
    EXPECT_EQ(h.watcher->lock()->session_id_text->snapshot(), *fresh.capture_session.client_session_id);
    const auto new_file = h.watcher->lock()->raid_buffer->lock()->path;
    ASSERT_TRUE(new_file);
    EXPECT_NE(new_file, old_file);
    EXPECT_TRUE(fs::exists(*new_file));
    EXPECT_EQ(test::activity(*h.shell).back(), "info: New session: Nerub-ar Palace");
    // The old session went to the store.
    EXPECT_TRUE(test::eventually_true([&] { return entries().size() == 1; }));
}

}  // namespace
}  // namespace brindlex::session

namespace brindlex::session {
namespace {

// Through the dispatcher, as the overlay calls them: the answers and the
// refusals of bad arguments.
TEST(SessionCommands, AnswerThroughTheDispatcher) {
    test::CommandFixture app;
    register_session_commands(app.table());
    app.state().watcher = make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir());
    auto error_of = [](const app::CommandResult& answer) {
        return answer ? std::string("null") : answer.error().get<std::string>();
    };
    EXPECT_EQ(error_of(app.call("end_session")), "No active session to end");
    EXPECT_EQ(error_of(app.call("start_new_session", {{"sessionKey", "k"}})), "That session is no longer the current one");
    EXPECT_EQ(error_of(app.call("start_new_session")),
              "invalid args `sessionKey` for command `start_new_session`: command start_new_session missing required "
              "key sessionKey");
    EXPECT_TRUE(error_of(app.call("start_new_session", {{"sessionKey", 7}})).starts_with(
        "invalid args `sessionKey` for command `start_new_session`: "));
}

}  // namespace
}  // namespace brindlex::session
