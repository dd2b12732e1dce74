#include "watcher/game/process_monitor.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_home.hpp"
#include "watcher/fake_game.hpp"
#include "watcher/watch_harness.hpp"
#include "watcher/watcher_fixture.hpp"
#include "support/scoped_env.hpp"
#include "core/fs.hpp"
#include "platform/process_list.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/follow/forever_feed.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::fake_game_binary;
using test::ProcessRoot;
using test::Spawned;

TEST(GameProcessName, WholeNamesWithoutRegardToCase) {
    for (std::string_view name : GAME_PROCESS_NAMES) EXPECT_TRUE(is_game_process_name(name)) << name;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"wow", true},
        {"WOW-64.EXE", true},
        {"world of warcraft classic", true},
        {"World of Warcraft Launcher", false},
        {"Wow.exe.bak", false},
        {"Wo", false},
        {"Wowza", false},
        {"WowClassicT", false},
        {"Battle.net", false},
        {"", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_game_process_name(name), expected) << name;
}

TEST(GameProcessName, AnyOfAProcessNamesCounts) {
    platform::ProcessInfo wine_client{42, {"wine64-preload", "Wow.exe"}, std::nullopt};
    ASSERT_NE(game_process_name_of(wine_client), nullptr);
    EXPECT_EQ(*game_process_name_of(wine_client), "Wow.exe");
    platform::ProcessInfo other{43, {"bash"}, fs::path("/usr/bin/bash")};
    EXPECT_EQ(game_process_name_of(other), nullptr);
}

TEST(ProcessList, SeesThisProcess) {
    ProcessRoot root;
    root.add(::getpid());
    const auto processes = root.list();
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const platform::ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, processes.end());
    ASSERT_TRUE(self->exe.has_value());
    EXPECT_EQ(*self->exe, fs::read_symlink("/proc/self/exe"));
    EXPECT_NE(std::find(self->names.begin(), self->names.end(), self->exe->filename().string()), self->names.end());
    // A native process: argv[0] kept whole, no Wine prefix, the program is the executable.
    EXPECT_FALSE(self->argv0.empty());
    EXPECT_FALSE(self->wine_prefix.has_value());
    EXPECT_EQ(platform::program_path(*self), self->exe);
}

TEST(ProcessList, FakeGameClientIsSeenUnderItsName) {
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    ProcessRoot root;
    Spawned game(program, program.string(), {}, &root);
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(program);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->names, std::vector<std::string>{"Wow"});
    EXPECT_EQ(*entry->exe, program);
    EXPECT_TRUE(is_game_running_in(root.path()));
}

TEST(ProcessList, LongGameNamesAreSeenBeyondTheShortCommandName) {
    // The kernel's short name keeps 15 bytes ("World of Warcra"); the base
    // names of argv[0] and of the executable carry the whole name.
    TempDir dir("brindlex-game");
    const fs::path program =
        fake_game_binary(dir.path() / "World of Warcraft" / "_classic_", "World of Warcraft Classic");
    ProcessRoot root;
    Spawned game(program, program.string(), {}, &root);
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(program);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->names, (std::vector<std::string>{"World of Warcra", "World of Warcraft Classic"}));
    ASSERT_NE(game_process_name_of(*entry), nullptr);
    EXPECT_TRUE(is_game_running_in(root.path()));
}

TEST(ProcessList, WindowsStyleArgumentZeroIsSplitAtBackslashes) {
    // Under Wine a client's argv[0] is a Windows path.
    TempDir dir("brindlex-game");
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine-loader");
    ProcessRoot root;
    Spawned game(loader, "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe", {}, &root);
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(loader);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->names, (std::vector<std::string>{"wine-loader", "Wow.exe"}));
    EXPECT_TRUE(is_game_running_in(root.path()));
}

TEST(ProcessList, IsGameRunningTurnsFalseOnceTheGameEnds) {
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    ProcessRoot root;
    root.add(::getpid());  // a process that is not a game
    Spawned game(program, program.string());
    ASSERT_GT(game.pid(), 0);
    root.add(game.pid());  // stays listed after the end: its /proc entry goes
    ASSERT_TRUE(game.entry(program).has_value());
    EXPECT_TRUE(is_game_running_in(root.path()));
    game.end();
    EXPECT_FALSE(is_game_running_in(root.path()));
    EXPECT_EQ(root.list().size(), 1u);
}

TEST(ProcessList, AnEndedClientNotYetReapedIsNotTheGame) {
    // A client that ended keeps its short name ("Wow") in the process table
    // until its parent reaps it.
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    ProcessRoot root;
    Spawned game(program, program.string(), {}, &root);
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(game.entry(program).has_value());
    ASSERT_TRUE(is_game_running_in(root.path()));
    ASSERT_EQ(::kill(game.pid(), SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(game.pid()), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    EXPECT_FALSE(is_game_running_in(root.path()));
    EXPECT_TRUE(root.list().empty());
}

// The monitor's lister keeps what it read of a process from look to look:
// each look still lists what a fresh reading does, clients that end go, new
// ones come with their own names.
TEST(ProcessList, ALaterLookOfTheListerSeesWhatAFreshReadingSees) {
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine-loader");
    ProcessRoot root;
    root.add(::getpid());
    platform::ProcessLister lister;
    auto same = [&] {
        auto by_pid = [](std::vector<platform::ProcessInfo> list) {
            std::map<int, std::tuple<std::vector<std::string>, std::string, std::optional<fs::path>>> out;
            for (auto& p : list) out[p.pid] = {p.names, p.argv0, p.exe};
            return out;
        };
        return by_pid(lister.list(root.path())) == by_pid(platform::list_processes(root.path()));
    };
    EXPECT_TRUE(same());
    {
        Spawned game(program, program.string(), {}, &root);
        ASSERT_TRUE(game.entry(program).has_value());
        EXPECT_TRUE(same());
        EXPECT_TRUE(same());  // the second look reuses the first one's reading
        EXPECT_EQ(lister.list(root.path()).size(), 2u);
    }
    EXPECT_EQ(lister.list(root.path()).size(), 1u);
    Spawned wine(loader, "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe", {}, &root);
    ASSERT_TRUE(wine.entry(loader).has_value());
    EXPECT_TRUE(same());
    const auto listed = lister.list(root.path());
    const auto client = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.pid == wine.pid(); });
    ASSERT_NE(client, listed.end());
    EXPECT_EQ(client->names, (std::vector<std::string>{"wine-loader", "Wow.exe"}));
}

TEST(WinePath, WindowsPathsMapThroughThePrefix) {
    TempDir dir("brindlex-wine");
    const fs::path prefix = dir.path() / "prefix";
    const fs::path mapped_d = dir.path() / "games-disk";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(mapped_d);
    fs::create_symlink(mapped_d, prefix / "dosdevices" / "d:");
    struct Case {
        std::string windows;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"C:\\Program Files (x86)\\World of Warcraft\\_classic_\\WowClassic.exe",
         prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_classic_" / "WowClassic.exe"},
        {"c:/Games/Wow.exe", prefix / "drive_c" / "Games" / "Wow.exe"},
        {"Z:\\home\\player\\Games\\Wow.exe", fs::path("/home/player/Games/Wow.exe")},
        {"D:\\World of Warcraft\\Wow.exe", mapped_d / "World of Warcraft" / "Wow.exe"},
        {"C:\\Games\\old\\..\\\\Wow.exe", prefix / "drive_c" / "Games" / "Wow.exe"},
        {"E:\\Wow.exe", std::nullopt},  // a drive this prefix does not map
        {"Wow.exe", std::nullopt},
        {"/usr/bin/wine", std::nullopt},
        {"C:", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::wine_to_unix_path(c.windows, prefix), c.expected) << c.windows;
    }
}

// A running Wine client: its argv[0] is the Windows path of the game, its
// executable the Wine loader. The installation folder comes from argv[0].
TEST(ProcessList, TheInstallationOfARunningWineClientCanBeDerived) {
    TempDir dir("brindlex-wine");
    const fs::path prefix = dir.path() / "prefix";
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine64-preloader");
    const std::string windows_path = "C:\\Program Files (x86)\\World of Warcraft\\_classic_\\WowClassic.exe";
    Spawned game(loader, windows_path, {"WINEPREFIX=" + prefix.string()});
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(loader);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->argv0, windows_path);
    EXPECT_EQ(entry->exe, loader);
    EXPECT_EQ(entry->wine_prefix, prefix);
    ASSERT_NE(game_process_name_of(*entry), nullptr);
    EXPECT_EQ(*game_process_name_of(*entry), "WowClassic.exe");

    const auto program = platform::program_path(*entry);
    const fs::path installation = prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*program, installation / "_classic_" / "WowClassic.exe");
    const auto flavor_folder = flavor_folder_of_path(*program);
    ASSERT_TRUE(flavor_folder.has_value());
    EXPECT_EQ(flavor_folder->second, "_classic_");
    EXPECT_EQ(flavor_folder->first.parent_path(), installation);
}

TEST(ProcessList, WithoutItsOwnPrefixAWineClientRunsInTheHomePrefix) {
    TempDir dir("brindlex-wine");
    test::ScopedEnv home("HOME", dir.path().string());
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine-loader");
    const std::string windows_path = "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe";
    Spawned game(loader, windows_path, {"WINEPREFIX=relative/prefix"});
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(loader);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->wine_prefix, dir.path() / ".wine");
    EXPECT_EQ(platform::program_path(*entry),
              dir.path() / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_retail_" / "Wow.exe");
}

TEST(IsWowRunningCommand, AnswersTheMonitorsFlag) {
    test::WatcherFixture app;
    auto answer = app.call("is_wow_running");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(false));
    {
        auto monitor = app.state().game_monitor->lock();
        *monitor->running->lock() = true;
    }
    answer = app.call("is_wow_running");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(true));
}

// --- the monitor loop

// Records what the loop asks of the layers above the watcher.
class RecordingMonitorHooks final : public GameMonitorHooks {
public:
    std::atomic<bool> hidden_by_user{false};

    bool overlay_hidden_by_user() override { return hidden_by_user.load(); }
    void raise_overlay(platform::Shell&) override { record("raise_overlay"); }
    void reset_tray_attention(platform::Shell&) override {
        hidden_by_user = false;
        record("reset_tray_attention");
    }
    void drain_and_flush_on_game_exit(platform::AppHandle app, Shared<LogWatcher> watcher) override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            drained_app_ = std::move(app);
            drained_watcher_ = std::move(watcher);
        }
        record("drain_and_flush_on_game_exit");
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    std::pair<platform::AppHandle, Shared<LogWatcher>> drained_with() {
        std::lock_guard<std::mutex> l(mutex_);
        return {drained_app_, drained_watcher_};
    }

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    platform::AppHandle drained_app_;
    Shared<LogWatcher> drained_watcher_;
};

// A monitor on a manual clock with its own runtime, a headless shell and
// recording hooks. Its process list is that of a process root of the test's
// own, or a scripted table; either way the harness counts the looks, so a
// test knows when a cycle ran.
class MonitorHarness {
public:
    explicit MonitorHarness(const ProcessRoot* root = nullptr) : root_(root) {
        MonitorEnvironment env;
        env.clock = &clock;
        env.runtime = &runtime;
        env.hooks = hooks;
        env.list_processes = [this] {
            auto table = root_ != nullptr ? root_->list() : *scripted_.lock();
            looks_.fetch_add(1);
            return table;
        };
        monitor.emplace(std::move(env));
    }

    // The overlay window the loop shows and hides.
    void add_overlay(bool visible) {
        platform::WindowSpec spec;
        spec.label = "overlay";
        spec.visible = visible;
        ASSERT_TRUE(shell->create_window(spec).has_value());
    }
    // The scripted process table: a game client, or only other programs.
    void script_game(bool running) {
        std::vector<platform::ProcessInfo> table = {{7, {"bash"}, fs::path("/usr/bin/bash")}};
        if (running) table.push_back({8, {"wine64-preloader", "Wow.exe"}, fs::path("/usr/bin/wine64-preloader")});
        script(std::move(table));
    }
    void script(std::vector<platform::ProcessInfo> table) { *scripted_.lock() = std::move(table); }

    // Starts the loop and waits until its immediate first cycle is done.
    void start() {
        const int before = looks_.load();
        start_monitoring(*monitor, shell, watcher);
        wait_for_cycle(before);
    }
    // Moves the clock by `by`; when a tick falls due, waits until that cycle is done.
    void advance(std::chrono::nanoseconds by, bool tick_due = true) {
        const int before = looks_.load();
        clock.advance(by);
        if (tick_due) wait_for_cycle(before);
    }
    int looks() const { return looks_.load(); }
    bool running() { return is_wow_running(*monitor); }

    ManualClock clock;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    std::shared_ptr<RecordingMonitorHooks> hooks = std::make_shared<RecordingMonitorHooks>();
    Shared<LogWatcher> watcher =
        make_shared_ranked<LogWatcher>(LockRank::Watcher, make_shared_locked<std::optional<fs::path>>());
    std::optional<ProcessMonitor> monitor;
    Runtime runtime;  // last: its end stops the loop before the rest goes

private:
    // A cycle has looked at the process list and gone back to its sleep.
    void wait_for_cycle(int looks_before) {
        ASSERT_TRUE(test::eventually([&] { return looks_.load() > looks_before; }));
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }

    const ProcessRoot* root_;
    Mutex<std::vector<platform::ProcessInfo>> scripted_;
    std::atomic<int> looks_{0};
};

// A fake client of each kind starts inside a temporary Wine-style
// installation before the monitor: the first look sees it; once it is killed
// the next look flips the flag back and starts the drain.
TEST(MonitorLoop, SeesARealGameClientStartAndStop) {
    struct Client {
        std::string name;
        bool under_wine;  // started through a loader with a Windows argv[0]
    };
    for (const Client& client : {Client{"Wow", false}, Client{"WowClassic.exe", true}}) {
        SCOPED_TRACE(client.name);
        TempDir dir("brindlex-monitor");
        const fs::path install = dir.path() / "prefix" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
        const fs::path flavor_dir = install / (client.under_wine ? "_classic_" : "_retail_");
        const fs::path program =
            client.under_wine ? fake_game_binary(dir.path() / "bin", "wine64-preloader") : fake_game_binary(flavor_dir, client.name);
        const std::string arg0 = client.under_wine
                                     ? "C:\\Program Files (x86)\\World of Warcraft\\_classic_\\" + client.name
                                     : program.string();
        test::LogCapture log("info,brindlex_lib::process_monitor=debug");
        Spawned game(program, arg0, std::vector<std::string>{"WINEPREFIX=" + (dir.path() / "prefix").string()});
        ASSERT_TRUE(game.entry(program).has_value());
        ProcessRoot root;
        root.add(::getpid());
        root.add(game.pid());  // stays listed: the end of the process is what the monitor sees

        MonitorHarness h(&root);
        h.add_overlay(/*visible=*/false);
        EXPECT_FALSE(h.running());
        h.start();
        EXPECT_TRUE(h.running());
        EXPECT_EQ(h.shell->events_named("wow-started").size(), 1u);
        EXPECT_EQ(h.shell->events_named("wow-started")[0].payload, Json(nullptr));
        EXPECT_EQ(h.hooks->calls(), std::vector<std::string>{"raise_overlay"});
        EXPECT_TRUE(log.has("DEBUG", "brindlex_lib::process_monitor", "Found WoW process: " + client.name));
        EXPECT_TRUE(log.has("INFO", "brindlex_lib::process_monitor", "WoW process state changed: running=true"));
        EXPECT_TRUE(log.has("INFO", "brindlex_lib", "WoW started - emitting event"));

        game.end();
        h.advance(kMonitorInterval);
        EXPECT_FALSE(h.running());
        ASSERT_TRUE(test::eventually([&] { return h.hooks->count("drain_and_flush_on_game_exit") == 1; }));
        const auto [app, watcher] = h.hooks->drained_with();
        EXPECT_EQ(app, std::static_pointer_cast<platform::Shell>(h.shell));
        EXPECT_EQ(watcher, h.watcher);
        EXPECT_EQ(h.hooks->count("reset_tray_attention"), 1u);
        EXPECT_FALSE(h.shell->window("overlay")->visible);
        EXPECT_TRUE(log.has("INFO", "brindlex_lib::process_monitor", "WoW process state changed: running=false"));
        EXPECT_TRUE(log.has("INFO", "brindlex_lib", "WoW stopped - waiting for file watcher to drain before flushing"));
        EXPECT_EQ(h.shell->events_named("wow-started").size(), 1u);
    }
}

// What the game's start does to the overlay: raised only when it exists, is
// not on screen (or the question fails) and the user did not put it away.
TEST(MonitorLoop, GameStartRaisesTheOverlayUnlessPutAwayOrShown) {
    struct Case {
        std::string name;
        bool overlay_exists;
        bool visible;
        bool question_fails;
        bool hidden_by_user;
        bool raised;
    };
    const std::vector<Case> cases = {
        {"hidden overlay", true, false, false, false, true},
        {"overlay already on screen", true, true, false, false, false},
        {"visibility question fails", true, true, true, false, true},
        {"put away by the user", true, false, false, true, false},
        {"no overlay window", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorHarness h;
        h.script_game(true);
        if (c.overlay_exists) h.add_overlay(c.visible);
        if (c.question_fails) h.shell->fail_operation("is_window_visible", "no answer");
        h.hooks->hidden_by_user = c.hidden_by_user;
        h.start();
        EXPECT_TRUE(h.running());
        EXPECT_EQ(h.shell->events_named("wow-started").size(), 1u);
        EXPECT_EQ(h.hooks->count("raise_overlay"), c.raised ? 1u : 0u);
    }
}

// Each change reacts once: the stop drains once, resets the tray and hides
// the overlay; a steady state does nothing; the next start raises it again.
TEST(MonitorLoop, EachTransitionReactsOnce) {
    MonitorHarness h;
    h.add_overlay(/*visible=*/false);
    h.script_game(false);
    h.start();
    EXPECT_FALSE(h.running());
    EXPECT_TRUE(h.hooks->calls().empty());
    EXPECT_TRUE(h.shell->events_named("wow-started").empty());

    h.script_game(true);
    h.advance(kMonitorInterval);
    h.advance(kMonitorInterval);
    EXPECT_EQ(h.shell->events_named("wow-started").size(), 1u);
    EXPECT_EQ(h.hooks->calls(), std::vector<std::string>{"raise_overlay"});

    (void)h.shell->show_window("overlay");
    h.hooks->hidden_by_user = true;
    h.script_game(false);
    h.advance(kMonitorInterval);
    h.advance(kMonitorInterval);
    EXPECT_FALSE(h.running());
    ASSERT_TRUE(test::eventually([&] { return h.hooks->count("drain_and_flush_on_game_exit") == 1; }));
    EXPECT_EQ(h.hooks->count("reset_tray_attention"), 1u);
    EXPECT_FALSE(h.shell->window("overlay")->visible);

    EXPECT_FALSE(h.hooks->hidden_by_user);
    h.script_game(true);
    h.advance(kMonitorInterval);
    EXPECT_EQ(h.shell->events_named("wow-started").size(), 2u);
    EXPECT_EQ(h.hooks->count("raise_overlay"), 2u);
    EXPECT_EQ(h.hooks->count("drain_and_flush_on_game_exit"), 1u);
}

// A second start is refused and leaves the first loop on its 5 s rhythm.
TEST(MonitorLoop, SecondStartEndsAtOnceAndTheRhythmStays) {
    test::LogCapture log("info,brindlex_lib::process_monitor=debug");
    MonitorHarness h;
    h.script_game(false);
    h.start();
    EXPECT_TRUE(*h.monitor->monitoring->lock());
    start_monitoring(*h.monitor, h.shell, h.watcher);
    ASSERT_TRUE(test::eventually(
        [&] { return log.has("DEBUG", "brindlex_lib::process_monitor", "WoW process monitor is already running"); }));

    const int looks = h.looks();
    h.advance(kMonitorInterval - std::chrono::milliseconds{1}, /*tick_due=*/false);
    ASSERT_TRUE(h.clock.wait_for_sleepers(1));
    EXPECT_EQ(h.looks(), looks);
    h.advance(std::chrono::milliseconds{1});
    EXPECT_EQ(h.looks(), looks + 1);
    h.advance(kMonitorInterval);
    EXPECT_EQ(h.looks(), looks + 2);
}


// The WoW Forever client watched, a retail client of another flavour folder
// started beside it: once the WoW Forever client has ended while the retail
// one runs on (the game never stops), the watch follows the retail log, but
// only to a log that client writes, and only when every client can be told.
TEST(MonitorLoop, TheWatchFollowsThePlayerWhenTheWatchedClientEndsWhileAnotherRuns) {
    struct Case {
        std::string name;
        bool watched_client_runs_on;
        bool unknown_client;         // a game process whose program cannot be told runs too
        std::int64_t retail_written;  // the WoW Forever log was last written at 2000
        bool follows;
    };
    const std::vector<Case> cases = {
        {"the WoW Forever client ended, the retail one logs on", false, false, 3000, true},
        {"the WoW Forever client runs on", true, false, 3000, false},
        {"a client that cannot be told runs too", false, true, 3000, false},
        {"the retail client has not logged since", false, false, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestHome home;
        const fs::path install = home.home() / "elsewhere" / "World of Warcraft";
        const fs::path forever_log = install / "_forever_" / "Logs" / "WoWCombatLog-1.txt";
        const fs::path retail_log = install / "_retail_" / "Logs" / "WoWCombatLog-2.txt";
        test::write_test_file(forever_log, test::header_line("22", "1", "1.60.1") + "\n");
        test::write_test_file(retail_log, test::header_line() + "\n");
        test::set_mtime(forever_log, 2000);
        test::set_mtime(retail_log, c.retail_written);
        const platform::ProcessInfo forever_client{8, {"Wow"}, install / "_forever_" / "Wow"};
        const platform::ProcessInfo retail_client{9, {"Wow"}, install / "_retail_" / "Wow"};
        const platform::ProcessInfo unknown_client{10, {"Wow.exe"}, std::nullopt};

        test::WatchHarness watch;
        ASSERT_TRUE(watch.start(forever_log));
        test::LogCapture log;
        MonitorHarness h;
        h.watcher = watch.watcher;
        h.script({forever_client, retail_client});
        h.start();
        h.advance(kMonitorInterval);
        ASSERT_EQ(watch.watcher->lock()->watched_path->snapshot(), forever_log);

        std::vector<platform::ProcessInfo> table = {retail_client};
        if (c.watched_client_runs_on) table.push_back(forever_client);
        if (c.unknown_client) table.push_back(unknown_client);
        h.script(table);
        h.advance(kMonitorInterval);

        const auto watched = [&] { return watch.watcher->lock()->watched_path->snapshot(); };
        const auto flavors = watch.shell->events_named("watcher-flavor");
        EXPECT_EQ(watched(), c.follows ? retail_log : forever_log);
        EXPECT_EQ(watch.watcher->lock()->flavor->snapshot(), c.follows ? GameFlavor::Retail : GameFlavor::Forever);
        ASSERT_EQ(flavors.size(), c.follows ? 1u : 0u);
        if (c.follows) {
            EXPECT_EQ(flavors[0].payload, Json({{"flavor", "retail"}, {"displayName", "Retail"}}));
            EXPECT_TRUE(log.has("INFO", "brindlex_lib",
                                "The WoW client of the watched log " + forever_log.string() +
                                    " has ended while another runs; watching " + retail_log.string()));
        }
        // Nothing is said of the elections that changed nothing.
        EXPECT_EQ(log.text().find("Running WoW processes"), std::string::npos);
        EXPECT_EQ(h.hooks->count("drain_and_flush_on_game_exit"), 0u);

        if (c.retail_written < 2000) {
            // Once the retail client writes its log, the next look follows it.
            test::set_mtime(retail_log, 3000);
            h.advance(kMonitorInterval);
            EXPECT_EQ(watched(), retail_log);
        }
        forever_live_feed_end();
    }
}

}  // namespace
}  // namespace brindlex::watcher
