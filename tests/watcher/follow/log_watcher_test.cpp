/*
 * Tests starting, following and stopping a watch, from the checks made before anything is launched
 * to the threads that run afterwards. A start picks the read position, header, markers and flavor
 * from the existing file. From then on a tick lets the poll thread notice a change and the read
 * loop hand lines to the recording state machine. Starts and stops raise the stop generation,
 * which is how older threads learn that they are obsolete. Since this work happens on other
 * threads, tests wait for a count or an event before checking results, and use the harness clock
 * for time.
 */
#include "watcher/follow/log_watcher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "state/app_handle.hpp"
#include "state/settings.hpp"
#include "watcher/sessions/session_steps.hpp"
#include "support/unprivileged.hpp"
#include "support/log_capture.hpp"
#include "watcher/follow/forever_feed.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

using test::eventually;
using test::header_line;
using test::log_line;
constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

class LogWatcherStart : public ::testing::Test {
protected:
    // The watcher is locked just while the handles are fetched and is free again when this
    // returns, so a test can then lock a single piece without holding the watcher.
    WatcherPieces pieces() { return h.watcher->lock()->pieces(); }
    bool running() { return h.watcher->lock()->is_running; }

    test::LogCapture log;
    test::WatchHarness h;
};

TEST_F(LogWatcherStart, MissingPathIsNotFoundAndLeavesARunningWatchAlone) {
    h.write(log_line(1) + "\n");
    ASSERT_TRUE(h.start());
    // An unchanged generation proves that the path is checked before the old watch is stopped. Had
    // the failed start raised it first, the running threads would have ended and left nothing
    // watching.
    const std::uint64_t generation = pieces().stop_generation->load();

    auto started = h.start(h.logs_dir() / "WoWCombatLog-missing.txt");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Log file not found: " + (h.logs_dir() / "WoWCombatLog-missing.txt").string());
    EXPECT_TRUE(running());
    EXPECT_EQ(pieces().stop_generation->load(), generation);
    EXPECT_EQ(*pieces().watched_path->snapshot(), h.log_path());
}

// What a start should find in a log with the given contents: the position reading begins from, the
// header copied to the buffers, and whether advanced logging is on.
struct StartCase {
    const char* name;
    std::string contents;
    std::uint64_t position;
    std::optional<std::string> header;
    bool advanced;
};

class StartPosition : public LogWatcherStart, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartPosition, StartsAtTheLastLineAndReadsTheHeader) {
    const StartCase& c = GetParam();
    h.write(c.contents);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(pieces().read_position->snapshot(), c.position);
    EXPECT_EQ(pieces().advanced_logging->snapshot(), c.advanced);
    const std::vector<std::string> expected = c.header ? std::vector<std::string>{*c.header} : std::vector<std::string>{};
    for (const auto& buffer : {pieces().mplus_buffer, pieces().encounter_buffer, pieces().raid_buffer}) {
        EXPECT_EQ(buffer->lock()->header_lines, expected);
    }
    EXPECT_EQ(log.has("INFO", kTarget, "Found COMBAT_LOG_VERSION header"), c.header.has_value());
    EXPECT_EQ(log.has("INFO", kTarget, "Advanced logging is ENABLED"), c.advanced);
}

std::string lines_then_header(int lines_before) {
    std::string out;
    for (int i = 0; i < lines_before; ++i) out += log_line(i) + "\n";
    return out + header_line() + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Logs, StartPosition,
    ::testing::Values(
        StartCase{"Empty", "", 0, std::nullopt, false},
        StartCase{"EndsWithLineFeed", header_line() + "\n" + log_line(1) + "\n",
                  header_line().size() + log_line(1).size() + 2, header_line(), true},
        StartCase{"EndsInsideALine", header_line("22", "0") + "\n" + log_line(1), header_line("22", "0").size() + 1,
                  header_line("22", "0"), false},
        StartCase{"HeaderOnTheHundredthLine", lines_then_header(99), lines_then_header(99).size(), header_line(), true},
        StartCase{"HeaderOnTheHundredAndFirstLine", lines_then_header(100), lines_then_header(100).size(),
                  std::nullopt, false},
        StartCase{"Binary", std::string("\x00\x01\xff\xfe\n\x80garbage", 12), 5, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// These lines lie before the position a start chooses, so the read loop will not hand them over.
// The start has to replay them itself: two markers placed and one removed leave one.
TEST_F(LogWatcherStart, CountsTheWorldMarkersStillPlacedAndTellsThePlayer) {
    h.write("6/14/2025 21:00:00.000-4  WORLD_MARKER_PLACED,812,3,1.0,2.0\n"
            "6/14/2025 21:00:01.000-4  WORLD_MARKER_PLACED,812,5,1.0,2.0\n"
            "6/14/2025 21:00:02.000-4  WORLD_MARKER_REMOVED,5\n");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(pieces().world_markers->snapshot().size(), 1u);
    EXPECT_TRUE(log.has("INFO", kTarget, "Found 1 active world markers in existing log"));
    // The log has no version header, and the flavor is then given as Retail.
    EXPECT_TRUE(log.has("INFO", kTarget, "Detected WoW flavor: Retail"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Log watcher started successfully"));
    const auto entries = h.shell->events_named("activity-log");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().payload, (Json{{"level", "info"}, {"message", "Watching: WoWCombatLog.txt"}}));
}

TEST_F(LogWatcherStart, BadTargetsGiveTheSystemsErrorAndLaunchNothing) {
    struct Bad {
        fs::path path;
        std::string error;
        bool unprivileged = false;
    };
    // A FIFO and an endless device are in the list because reading them could block or go on
    // forever; they must be refused by their type before their contents are read.
    const fs::path fifo = h.logs_dir() / "WoWCombatLog-pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<Bad> bad = {{h.logs_dir(), "Is a directory"},
                            {fifo, "not a regular file"},
                            {"/dev/zero", "not a regular file"}};
    const fs::path locked = h.logs_dir() / "WoWCombatLog-locked.txt";
    test::write_test_file(locked, log_line(1) + "\n");
    ::chmod(locked.c_str(), 0);
    // Root reads any file: this start runs as "nobody" when the tests run as
    // root, so the folders on the way are opened to others.
    bad.push_back({locked, "Permission denied", true});
    fs::permissions(h.logs_dir().parent_path(), fs::perms(0755));
    fs::permissions(h.logs_dir(), fs::perms(0755));

    for (const auto& b : bad) {
        auto started = b.unprivileged ? test::as_unprivileged([&] { return h.start(b.path); }) : h.start(b.path);
        ASSERT_FALSE(started) << b.path;
        EXPECT_EQ(started.error().message(), b.error) << b.path;
        EXPECT_FALSE(running());
        // Checks the launched watch itself besides the is_running flag, so a start that failed
        // halfway cannot leave threads behind a false flag.
        EXPECT_FALSE(h.watcher->lock()->running);
    }
}

TEST_F(LogWatcherStart, StartBeforeTheAppHandleUsesTheStartupHandle) {
    h.watcher->lock()->app_handle.reset();
    h.write("");
    // The start succeeds even with no handle to be found; the gap costs a warning.
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Log watcher starting before its app handle was set; using the startup handle (missing)"));

    h.stop();
    app::store_startup_app_handle(h.shell);
    h.watcher->lock()->app_handle.reset();
    ASSERT_TRUE(h.start());
    // The startup handle is kept for the whole process, so it is cleared again: later tests in
    // this program should not find this test's shell. The watcher already has its own handle by
    // now, as the last check shows.
    app::store_startup_app_handle(nullptr);
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Log watcher starting before its app handle was set; using the startup handle (found)"));
    EXPECT_EQ(h.watcher->lock()->app_handle, std::optional<platform::AppHandle>(h.shell));
}

TEST_F(LogWatcherStart, WowForeverLogFeedsTheLivePullSender) {
    test::ForeverFollowRecorder sender;
    h.write("6/14 21:07:33.512  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.1,PROJECT_ID,18\n");
    ASSERT_TRUE(h.start());
    // The feed is switched on by the flavor read from the log's header during the start, before
    // any line has been followed.
    EXPECT_TRUE(forever_live_feed_active());
    EXPECT_EQ(pieces().flavor->snapshot(), GameFlavor::Forever);
    h.stop();
    const fs::path other = h.logs_dir() / "WoWCombatLog-retail.txt";
    test::write_test_file(other, header_line() + "\n");
    ASSERT_TRUE(h.start(other));
    EXPECT_FALSE(forever_live_feed_active());
    // One entry for the log that was followed and one empty entry for its end. The stop and the
    // start on a retail log together give a single empty entry, so the sender is not told twice
    // that there is nothing to follow.
    EXPECT_EQ(sender.followed(), (std::vector<std::optional<fs::path>>{h.log_path(), std::nullopt}));
}

// --- the running watch: poll thread, read loop, tasks

class LogWatcherRunning : public LogWatcherStart {};

TEST_F(LogWatcherRunning, FollowsAppendedLinesAndTruncation) {
    h.write(header_line() + "\n" + log_line(0) + "\n");
    ASSERT_TRUE(h.start());
    // The second line is still being written: only the first is handed over.
    h.append(log_line(1) + "\n" + log_line(2).substr(0, 12));
    h.tick();
    ASSERT_TRUE(eventually([&] { return h.lines.count() == 1; }));
    EXPECT_EQ(h.read_position(), h.file_size() - 12);
    h.append(log_line(2).substr(12) + "\n");
    ASSERT_TRUE(h.catch_up(2));
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{log_line(1), log_line(2)}));

    // Cut below the read position: the poll thread still reports it, and
    // the log is read again from its start.
    h.write(log_line(3) + "\n");
    ASSERT_TRUE(h.catch_up(3));
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{log_line(1), log_line(2), log_line(3)}));
}

TEST_F(LogWatcherRunning, StopFlushesTheOpenKeyThenResetsEverything) {
    h.write("");
    // Makes the recorder store lines in the raid buffer, so that the stop finds a second buffer
    // file to remove besides the one of the open key.
    h.lines.keep_lines_in_raid_buffer();
    ASSERT_TRUE(h.start());
    // Read after the start, so a difference of one later on is the stop's own step.
    const std::uint64_t generation = pieces().stop_generation->load();
    CaptureSessionBinding binding;
    {
        auto key = session::MythicPlus{};
        key.dungeon_name = "Cinder Hall";
        key.key_level = 12;
        key.encounter_idx = 2;
        key.capture_session = binding;
        *pieces().session_state->lock() = key;
        create_buffer_file(*pieces().mplus_buffer->lock(), "mplus");
        write_buffer_line(*pieces().mplus_buffer->lock(), log_line(7));
    }
    h.append(log_line(1) + "\n");
    ASSERT_TRUE(h.catch_up(1));
    pieces().session_start_in_flight->store(true);
    ASSERT_EQ(h.buffer_files().size(), 2u);

    h.stop();
    EXPECT_TRUE(log.has("INFO", kTarget, "Stopping watcher with pending M+ session - flushing upload for Cinder Hall +12"));
    const auto uploads = h.hooks->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].buffer, "mplus");
    EXPECT_EQ(uploads[0].session.name, "Cinder Hall");
    EXPECT_EQ(uploads[0].session.encounter_idx, 2);
    EXPECT_FALSE(uploads[0].session.is_dungeon);
    EXPECT_EQ(uploads[0].session.binding, binding);
    // The lines could still be read when the upload was handed over, so the flush comes before the
    // buffers are discarded. In the opposite order the upload would be empty.
    EXPECT_EQ(uploads[0].buffer_lines, std::vector<std::string>{log_line(7)});

    EXPECT_FALSE(running());
    EXPECT_EQ(pieces().stop_generation->load(), generation + 1);
    EXPECT_TRUE(is_idle(pieces().session_state->snapshot()));
    EXPECT_FALSE(pieces().session_start_in_flight->load());
    EXPECT_TRUE(h.buffer_files().empty());
    for (const auto& buffer : {pieces().mplus_buffer, pieces().encounter_buffer, pieces().raid_buffer}) {
        EXPECT_FALSE(buffer->lock()->path.has_value());
        EXPECT_EQ(buffer->lock()->line_count, 0u);
    }

    // A second stop only moves the generation on.
    h.stop();
    // The first stop left the session idle, so there is nothing to flush again.
    EXPECT_EQ(h.hooks->uploads().size(), 1u);
    EXPECT_EQ(pieces().stop_generation->load(), generation + 2);
}

// A line that opens a session while the stop is under way: the stop waits
// for the read loop before it flushes, so that session is handed to the
// upload, not reset away.
TEST_F(LogWatcherRunning, ASessionOpenedWhileTheWatchStopsIsFlushedNotDropped) {
    h.write("");
    ASSERT_TRUE(h.start());
    std::atomic<bool> entered{false};
    CaptureSessionBinding binding;
    // Holds the read loop inside this line until the stop has begun, and opens the session after
    // that. It relies on the stop raising the generation before it waits for the read loop; in the
    // other order each would wait for the other until the wait here times out.
    h.lines.on_line([&](WatchContext& ctx, const SessionLine& line) {
        entered = true;
        // Held until the stop has begun.
        EXPECT_TRUE(eventually([&] { return ctx.superseded() || !h.hooks->uploads().empty(); }));
        open_session_buffer(ctx.pieces.raid_buffer, "raid", line.text);
        session::Raid raid;
        raid.zone_name = "Nerub-ar Palace";
        raid.capture_session = binding;
        *ctx.pieces.session_state->lock() = raid;
        return LineOutcome::Continue;
    });
    h.append(log_line(1) + "\n");
    h.tick();
    // Without this wait the stop could win the race and end the read loop before the line was
    // handed over, and no session would open at all.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    h.stop();

    const auto uploads = h.hooks->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].session.binding, binding);
    EXPECT_EQ(uploads[0].buffer_lines, std::vector<std::string>{log_line(1)});
    EXPECT_TRUE(is_idle(pieces().session_state->snapshot()));
    EXPECT_TRUE(h.buffer_files().empty());
}

// The read loop waits for the settings (a line that reads them) while their
// holder waits for the watcher (the settings initialisation): a stop under
// way must not hold the watcher while it waits for the read loop.
TEST_F(LogWatcherRunning, AStopNeverWaitsForTheReadLoopWhileHoldingTheWatcher) {
    auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    h.watcher->lock()->settings_store = settings;
    h.write("");
    ASSERT_TRUE(h.start());
    // Fetched now and kept, because pieces() locks the watcher. Calling it later, while the stop
    // might hold that lock, could block this thread in the very situation under test.
    const auto stop_generation = pieces().stop_generation;
    const std::uint64_t generation = stop_generation->load();
    std::atomic<bool> waiting_for_settings{false};
    h.lines.on_line([&](WatchContext& ctx, const SessionLine&) {
        // Set before the settings are read, since the read blocks for as long as the test holds
        // them.
        waiting_for_settings = true;
        (void)(*ctx.settings_store)->snapshot();
        return LineOutcome::Continue;
    });

    // Declared outside the block so that it can be joined after the settings are released. Joined
    // inside, the stop would wait for the read loop, the read loop for the settings, and this
    // thread for the stop.
    std::optional<std::thread> stopping;
    // Kept in a variable and checked after the join. The watcher is taken with try_lock, so a stop
    // that holds on to it shows as a failed check after ten seconds and not as a hang.
    bool watcher_taken = false;
    {
        // Held as the settings initialisation holds it.
        auto store = settings->lock();
        h.append(log_line(1) + "\n");
        h.tick();
        ASSERT_TRUE(eventually([&] { return waiting_for_settings.load(); }));
        stopping.emplace([&] { h.stop(); });
        // The raised generation shows that the stop is under way; before that, a free watcher
        // would prove nothing.
        ASSERT_TRUE(eventually([&] { return stop_generation->load() != generation; }));
        // Now the settings holder takes the watcher: never for long.
        watcher_taken = eventually([&] { return h.watcher->try_lock().has_value(); }, std::chrono::seconds{10});
    }
    stopping->join();
    EXPECT_TRUE(watcher_taken) << "the stop held the watcher while it waited for the read loop";
    EXPECT_FALSE(running());
}

TEST_F(LogWatcherRunning, ALineThatFailsIsLoggedAndReadingGoesOn) {
    h.write("");
    ASSERT_TRUE(h.start());
    h.lines.on_line([](WatchContext&, const SessionLine& line) {
        if (line.text == log_line(2)) throw std::runtime_error("the state machine broke");
        return LineOutcome::Continue;
    });
    h.append(log_line(1) + "\n" + log_line(2) + "\n" + log_line(3) + "\n");
    // The failure ends its batch after the failing line; the next round reads on.
    h.tick();
    ASSERT_TRUE(eventually([&] { return h.lines.count() == 2; }));
    ASSERT_TRUE(h.catch_up(3));
    h.append(log_line(4) + "\n");
    ASSERT_TRUE(h.catch_up(4));
    EXPECT_EQ(h.lines.texts(), (std::vector<std::string>{log_line(1), log_line(2), log_line(3), log_line(4)}));
    EXPECT_TRUE(log.has("ERROR", kTarget, "Reading the combat log failed: the state machine broke"));
    EXPECT_TRUE(running());
}

// No watch is started here: a stop flushes an open session even so. Both kinds are a
// session::Raid, told apart by is_dungeon, which picks the word in the message.
TEST_F(LogWatcherRunning, StopNamesTheKindOfAnOpenRaidOrDungeonSession) {
    for (const bool dungeon : {true, false}) {
        session::Raid raid;
        raid.zone_name = dungeon ? "Ara-Kara" : "Nerub-ar Palace";
        raid.is_dungeon = dungeon;
        raid.encounter_idx = 3;
        *pieces().session_state->lock() = raid;
        h.stop();
        EXPECT_TRUE(log.has("INFO", kTarget,
                            fmt::format("Stopping watcher with pending {} session - flushing upload for {}",
                                        dungeon ? "Dungeon" : "Raid", raid.zone_name)));
    }
    const auto uploads = h.hooks->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].buffer, "raid");
    EXPECT_TRUE(uploads[0].session.is_dungeon);
    EXPECT_EQ(uploads[1].session.encounter_idx, 3);
}

TEST_F(LogWatcherRunning, TwoStartsInARowEndTheFirstStartsThreads) {
    h.write("");
    ASSERT_TRUE(h.start());
    const std::uint64_t first = pieces().stop_generation->load();
    ASSERT_TRUE(h.start());
    // Stopped by the second start (one step), then the second start's own step.
    EXPECT_EQ(pieces().stop_generation->load(), first + 2);
    h.append(log_line(1) + "\n");
    ASSERT_TRUE(h.catch_up(1));
    ASSERT_EQ(h.lines.count(), 1u);
    // The line carries the second start's generation and arrived once, so no read loop of the
    // first start handed it over as well.
    EXPECT_EQ(h.lines.seen()[0].generation, first + 2);
}

// Restarts while the game appends as fast as it can: every watch hands over
// each line once, in order, from its starting position on, and no buffer
// file outlives its watch.
TEST_F(LogWatcherRunning, StopAndRestartDuringHeavyAppendingLosesAndRepeatsNothing) {
    h.write(header_line() + "\n");
    // Gives every watch a buffer file, so that the check after each stop has something to miss.
    h.lines.keep_lines_in_raid_buffer();
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread game([&] {
        std::ofstream out(h.log_path(), std::ios::binary | std::ios::app);
        std::string chunk;
        for (int n = 0; writing; ++n) {
            // The number in the line lets the test see gaps later, and the split after 17 bytes
            // lets a start or a round find the file ending inside a line.
            const std::string line = log_line(n) + "\n";
            // Lines reach the file in pieces, as a writer's buffer flushes them.
            out.write(line.data(), 17);
            out.flush();
            out.write(line.data() + 17, static_cast<std::streamsize>(line.size() - 17));
            out.flush();
            written = n + 1;
            // A short pause after every 64 lines keeps the file from growing without bound while
            // the watches still meet constant appending.
            if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    });
    // A failed ASSERT leaves the test early, and destroying a thread that was not joined ends the
    // program. This guard is declared after the thread and so runs before it is destroyed. On the
    // normal path the thread is joined by hand first, which is why joinable() is asked.
    struct StopWriting {
        std::atomic<bool>& writing;
        std::thread& game;
        ~StopWriting() {
            writing = false;
            if (game.joinable()) game.join();
        }
    } stop_writing{writing, game};

    struct Watch {
        std::uint64_t generation;
        std::uint64_t start_position;
    };
    std::vector<Watch> watches;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(h.start());
        // Recorded before the first tick, while the position is still the one the start chose. The
        // first line of this generation is later expected to begin exactly there.
        watches.push_back({pieces().stop_generation->load(), pieces().read_position->snapshot()});
        // A round may find only the first part of a line: tick until lines come.
        for (int t = 0; t < 3; ++t) {
            const std::size_t before = h.lines.count();
            bool grew = false;
            // Up to 200 ticks of 100 milliseconds each, about 20 seconds, before the round counts
            // as stuck.
            for (int attempt = 0; attempt < 200 && !grew; ++attempt) {
                h.tick();
                grew = eventually([&] { return h.lines.count() > before; }, std::chrono::milliseconds{100});
            }
            ASSERT_TRUE(grew) << "round " << round << " tick " << t;
        }
        h.stop();
        EXPECT_TRUE(h.buffer_files().empty()) << "round " << round;
    }
    writing = false;
    game.join();
    ASSERT_GT(written.load(), 0);

    // The lines of each watch: consecutive numbers from the first line at or
    // after its starting position, each once.
    const auto seen = h.lines.seen();
    // Shared by all watches, so a line handed over by two different watches fails just like one
    // repeated within a watch.
    std::set<std::pair<std::uint64_t, std::uint64_t>> offsets;
    for (const auto& watch : watches) {
        std::optional<std::uint64_t> previous_end;
        std::optional<int> previous_number;
        for (const auto& s : seen) {
            // The recorder keeps the lines of all watches in one list, and the generation tells
            // which watch each belongs to. Lines appended between two watches belong to neither
            // and are no loss, since each start begins at the last line.
            if (s.generation != watch.generation) continue;
            ASSERT_TRUE(offsets.insert({s.start, s.end}).second) << "line at " << s.start << " handed over twice";
            if (previous_end) {
                // A line's end includes its line feed, so it equals the start of the next line. A
                // gap or an overlap breaks the equality.
                EXPECT_EQ(s.start, *previous_end) << "a line was skipped";
            } else {
                EXPECT_EQ(s.start, watch.start_position) << "the first line is not the starting line";
            }
            // The number follows the first comma, and stoi stops at the first character after its
            // digits. It checks the content in addition to the offsets: right offsets with wrong
            // text would fail here.
            const int number = std::stoi(s.text.substr(s.text.find(',') + 1));
            if (previous_number) {
                EXPECT_EQ(number, *previous_number + 1);
            }
            previous_end = s.end;
            previous_number = number;
        }
        EXPECT_TRUE(previous_end.has_value()) << "a watch saw no line";
    }
    // Looks at the files of the whole process, not just this harness's folder, so a buffer left
    // anywhere by a restart is found.
    EXPECT_TRUE(live_buffer_files().empty());
}

TEST_F(LogWatcherRunning, InactivityWarnsOnceWhileTheGameRunsAndActivityClearsIt) {
    h.write("");
    ASSERT_TRUE(h.start());
    // Drops what the start itself reported, so the first activity entry checked below is the
    // inactivity warning.
    h.shell->clear_events();

    // 299 s of silence: no warning yet.
    h.clock.advance(std::chrono::seconds{299});
    // Waits until both sleepers on the harness clock have dealt with the advance and sleep again.
    // Checking earlier would find no warning just because nobody had looked yet.
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    EXPECT_TRUE(h.shell->events_named("log-inactivity-warning").empty());

    // The first tick at or after 300 s warns, once.
    for (int i = 0; i < 3; ++i) {
        // The steps reach 314, 329 and 344 seconds. The first passes the limit of 300 and warns;
        // the other two must stay silent because the warning is already noted.
        h.clock.advance(std::chrono::seconds{15});
        ASSERT_TRUE(h.shell->wait_for_event("log-inactivity-warning", 1));
    }
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    const auto warnings = h.shell->events_named("log-inactivity-warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].payload, (Json{{"message", "No combat log activity detected"},
                                         {"suggestion", "Type /combatlog in WoW to enable logging"}}));
    EXPECT_EQ(h.shell->events_named("activity-log").at(0).payload,
              (Json{{"level", "warn"}, {"message", "No combat log activity - is logging enabled? Type /combatlog in WoW"}}));

    // The log moves: the warning is cleared and "log-activity-resumed" sent once.
    h.append(log_line(1) + "\n");
    ASSERT_TRUE(h.catch_up(1));
    // The event is waited for separately, since the line count alone does not say that it has been
    // sent.
    ASSERT_TRUE(h.shell->wait_for_event("log-activity-resumed", 1));
    EXPECT_EQ(h.shell->events_named("log-activity-resumed")[0].payload, Json::object());
    EXPECT_FALSE(pieces().inactivity_warned->snapshot());
    EXPECT_EQ(h.shell->events_named("activity-log").back().payload,
              (Json{{"level", "success"}, {"message", "Combat log activity detected"}}));
    h.append(log_line(2) + "\n");
    ASSERT_TRUE(h.catch_up(2));
    // The warning was cleared by the first line, so further activity has nothing to resume from.
    EXPECT_EQ(h.shell->events_named("log-activity-resumed").size(), 1u);
}

TEST_F(LogWatcherRunning, NoInactivityWarningWhileTheGameIsNotRunning) {
    h.game_running = false;
    h.write("");
    ASSERT_TRUE(h.start());
    for (int i = 0; i < 30; ++i) {
        // Lets both sleepers settle before each step, so the 30 steps are seen one by one.
        // Together they make 450 seconds, well past the 300 at which a running game would have
        // caused a warning.
        ASSERT_TRUE(h.clock.wait_for_sleepers(2));
        h.clock.advance(std::chrono::seconds{15});
    }
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    EXPECT_TRUE(h.shell->events_named("log-inactivity-warning").empty());
    EXPECT_FALSE(pieces().inactivity_warned->snapshot());
}

}  // namespace
}  // namespace brindlex::watcher
