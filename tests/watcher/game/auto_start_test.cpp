/*
 * Checks which combat log the auto_start_log_watching command chooses, and the two folder searches
 * that pick a newest log. A test builds an app and a layout, puts logs, settings and running fake
 * clients in place, calls the command, and compares its answer with the shell's events, the
 * watcher's state and the captured log lines. The layout registers its clients with the app's
 * process root, which is the list the process monitor sees. Modification times are set by hand, so
 * "newest" never depends on how fast a test runs.
 */
#include "watcher/game/auto_start.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "watcher/fake_game.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/follow/watcher_commands.hpp"
#include "watcher/watcher_fixture.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

// The auto-start's fixture: the watcher's commands over a watcher, the
// process monitor (looking at the test's own process root) and the settings
// store.
class AutoStartApp : public test::WatcherFixture {
public:
    AutoStartApp() {
        register_watcher_commands(table());
        state().watcher->lock()->app_handle = shell_ptr();
        // The lambda keeps its own share of the process root, because processes_ is destroyed
        // before the base class's state that holds the monitor.
        state().game_monitor = make_shared_ranked<ProcessMonitor>(
            LockRank::GameMonitor, MonitorEnvironment{.list_processes = [root = processes_] { return root->list(); }});
        // A call that finds no WoW Forever client waiting ends a waiting
        // stretch that an earlier test of this process left open.
        (void)call("auto_start_log_watching");
    }
    test::ProcessRoot& processes() { return *processes_; }

private:
    // Built here, before the constructor's body runs, because that body already hands it to the
    // monitor.
    std::shared_ptr<test::ProcessRoot> processes_ = std::make_shared<test::ProcessRoot>();
};

// One case's world on real folders under a temporary HOME: installations
// under the install roots or elsewhere, the folder chosen in the settings,
// and fake game clients that really run.
class Layout {
public:
    explicit Layout(AutoStartApp& app) : app_(app) {}

    fs::path home() const { return app_.home().home(); }
    // Under the install roots (the Wine and Lutris prefixes).
    fs::path wine_install() const { return home() / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft"; }
    // A second install root, so that a case can have two separate installations found at once.
    fs::path lutris_install() const {
        return home() / "Games" / "world-of-warcraft" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    }
    // Outside every install root.
    fs::path elsewhere() const { return home() / "elsewhere" / "World of Warcraft"; }

    // A combat log written at `unix_seconds`, with a retail or a WoW Forever header.
    fs::path log(const fs::path& logs_dir, std::int64_t unix_seconds, bool forever = false) const {
        // The time serves as both name and modification time: 1000 gives WoWCombatLog-1000.txt
        // last written at 1000. Two logs in one folder therefore need different times.
        const fs::path path = logs_dir / ("WoWCombatLog-" + std::to_string(unix_seconds) + ".txt");
        test::write_test_file(path, test::header_line("22", "1", forever ? "1.60.1" : "11.1.7") + "\n");
        // Must follow the write, which would set the modification time to now.
        test::set_mtime(path, unix_seconds);
        return path;
    }
    // The folder need not exist yet; the cases choose it first and put their logs into it
    // afterwards.
    void choose_folder(const fs::path& folder) {
        app_.state().settings_store->lock()->settings.wow_directory = folder.string();
    }
    // A native client: a copy of sleep named `name` in the flavour folder.
    fs::path client(const fs::path& flavor_dir, const std::string& name) {
        // The executable and argv[0] are the same path, so the name and the flavour folder can be
        // read from either.
        const fs::path program = test::fake_game_binary(flavor_dir, name);
        start(program, program.string(), {});
        return program;
    }
    // A client under Wine in the home prefix: the loader runs, argv[0] is the game's Windows path.
    void wine_client(const std::string& windows_path) {
        // The loader lies in a bin folder outside any installation, so only argv[0] together with
        // WINEPREFIX leads to the game's folder.
        const fs::path loader = test::fake_game_binary(home() / "bin", "wine64-preloader");
        start(loader, windows_path, {"WINEPREFIX=" + (home() / ".wine").string()});
    }

private:
    void start(const fs::path& program, const std::string& arg0, std::vector<std::string> env) {
        clients_.push_back(std::make_unique<test::Spawned>(program, arg0, std::move(env), &app_.processes()));
        // ASSERT_TRUE can only be used in a function that returns void, which is why the check
        // sits here and not in client(). A failure leaves this function but not the test.
        ASSERT_TRUE(clients_.back()->entry(program).has_value());
    }
    AutoStartApp& app_;
    std::vector<std::unique_ptr<test::Spawned>> clients_;
};


// The four outcomes in JSON terms: an object with flavor and logPath, an object with
// awaitingForeverLog, a plain null, or an error.
enum class Answer { Watching, AwaitingForeverLog, NoLog, StartFails };

// One row of the table. The path that setup returns is passed on to lines, so expected messages
// can name files that exist only once the case has been built.
struct Case {
    std::string name;
    // Builds the case; gives the log that must be watched (or the failing path).
    std::function<fs::path(Layout&)> setup;
    Answer answer;
    std::string flavor;  // JSON name of the watched log's flavour
    // Info lines of the command that must appear, and lines that must not.
    std::function<std::vector<std::string>(const Layout&, const fs::path&)> lines;
    // Each entry is searched as a part of the whole captured text, so the beginning of a message
    // is enough to rule it out.
    std::vector<std::string> absent = {};
};

// Together the rows fix an order of choice: a WoW Forever client still without a log comes first,
// then the folder from the settings, then installations found under the roots or derived from
// running clients. Within the last step the flavour of the running clients outranks the age of a
// log.
TEST(AutoStartLogWatching, PicksTheLogOfEachSituation) {
    const std::vector<Case> cases = {
        {"WoW Forever client waiting for its first log, even with logs elsewhere",
         [](Layout& l) {
             // The client's Logs folder exists but is empty, which is the state the waiting answer
             // stands for.
             fs::create_directories(l.lutris_install() / "_forever_" / "Logs");
             l.client(l.lutris_install() / "_forever_", "Wow");
             l.log(l.wine_install() / "_retail_" / "Logs", 1000);
             l.choose_folder(l.elsewhere());
             // This log and the one under the Wine root are both usable, yet neither may be taken
             // while the WoW Forever client waits.
             l.log(l.elsewhere() / "_retail_" / "Logs", 2000);
             return fs::path();
         },
         Answer::AwaitingForeverLog, "",
         [](const Layout&, const fs::path&) {
             return std::vector<std::string>{"WoW Forever client running without a combat log yet; waiting for its log"};
         },
         {"Using custom WoW directory from settings"}},
        {"custom folder with retail and WoW Forever logs: the newer one, whatever its flavour",
         [](Layout& l) {
             l.choose_folder(l.elsewhere());
             l.log(l.elsewhere() / "_retail_" / "Logs", 1000);
             l.log(l.wine_install() / "_retail_" / "Logs", 3000);  // installations come after the chosen folder
             // Within the chosen folder 2000 beats 1000. The log at 3000 under the Wine root would
             // win if age alone decided, so this also shows that the chosen folder comes first.
             return l.log(l.elsewhere() / "_forever_" / "Logs", 2000, /*forever=*/true);
         },
         Answer::Watching, "forever",
         [](const Layout& l, const fs::path& log) {
             return std::vector<std::string>{
                 "Using custom WoW directory from settings: " + l.elsewhere().string(),
                 "Manual WoW folder is authoritative — watching its retail log: " + log.string() + " (flavor: Forever)"};
         },
         {"Successfully started watching log!", "Found 0 auto-detected WoW installation(s)"}},
        {"custom folder that is a Logs folder",
         [](Layout& l) {
             l.choose_folder(l.elsewhere() / "_retail_" / "Logs");
             l.log(l.elsewhere() / "_retail_" / "Logs", 1000);
             // With the Logs folder itself chosen, the newest file still wins: 2000 over 1000.
             return l.log(l.elsewhere() / "_retail_" / "Logs", 2000);
         },
         Answer::Watching, "retail",
         [](const Layout&, const fs::path& log) {
             // A chosen Logs or flavour folder is reported with this line; a chosen World of
             // Warcraft folder gets the "authoritative" line of the case above.
             return std::vector<std::string>{"Found combat log in custom dir: " + log.string() + " (flavor: Retail)"};
         }},
        {"custom folder that is a flavour folder",
         [](Layout& l) {
             l.choose_folder(l.elsewhere() / "_retail_");
             return l.log(l.elsewhere() / "_retail_" / "Logs", 1000);
         },
         Answer::Watching, "retail",
         [](const Layout&, const fs::path& log) {
             return std::vector<std::string>{"Found combat log in custom dir: " + log.string() + " (flavor: Retail)"};
         }},
        {"custom folder with only a classic installation",
         [](Layout& l) {
             l.choose_folder(l.elsewhere());
             l.log(l.elsewhere() / "_classic_" / "Logs", 1000);
             // A chosen folder with only classic logs does not end the search: the command goes on
             // to the installations, finds none and answers null.
             return fs::path();
         },
         Answer::NoLog, "",
         [](const Layout&, const fs::path&) {
             return std::vector<std::string>{"Found 0 auto-detected WoW installation(s)", "Running WoW processes: []"};
         },
         {"Found combat log in custom dir", "Manual WoW folder is authoritative"}},
        {"retail and WoW Forever side by side, only a retail client runs: the retail log",
         [](Layout& l) {
             // The WoW Forever log is newer, 2000 against 1000, but loses because only a retail
             // client runs.
             l.log(l.wine_install() / "_forever_" / "Logs", 2000, /*forever=*/true);
             l.client(l.wine_install() / "_retail_", "Wow");
             return l.log(l.wine_install() / "_retail_" / "Logs", 1000);
         },
         Answer::Watching, "retail",
         [](const Layout&, const fs::path& log) {
             // Both installations are already found under the root, so the running client must not
             // add a derived one.
             return std::vector<std::string>{
                 "Found 2 auto-detected WoW installation(s)", "Running WoW processes: [\"Wow\"]",
                 "Selected combat log: " + log.string() + " (dir flavor: Retail, content flavor: Retail)",
                 "Successfully started watching log!"};
         },
         {"Derived WoW install"}},
        {"no client runs: the newest log",
         [](Layout& l) {
             l.log(l.wine_install() / "_retail_" / "Logs", 1000);
             // With no client to narrow the choice, age decides across both roots: 2000 beats
             // 1000.
             return l.log(l.lutris_install() / "_forever_" / "Logs", 2000, /*forever=*/true);
         },
         Answer::Watching, "forever",
         [](const Layout&, const fs::path& log) {
             return std::vector<std::string>{
                 "Selected combat log: " + log.string() + " (dir flavor: Forever, content flavor: Forever)"};
         }},
        {"only a classic client runs: the retail installations go",
         [](Layout& l) {
             l.log(l.wine_install() / "_retail_" / "Logs", 3000);
             l.client(l.wine_install() / "_classic_", "WowClassic");
             // The retail log at 3000 is the newest but drops out, as the running client is not a
             // retail one; the WoW Forever log at 1000 remains.
             return l.log(l.wine_install() / "_forever_" / "Logs", 1000, /*forever=*/true);
         },
         Answer::Watching, "forever",
         [](const Layout&, const fs::path&) {
             return std::vector<std::string>{"Running WoW processes: [\"WowClassic\"]"};
         }},
        {"only a classic client runs and there is no WoW Forever log",
         [](Layout& l) {
             l.log(l.wine_install() / "_retail_" / "Logs", 3000);
             l.log(l.wine_install() / "_classic_" / "Logs", 3000);
             // Nothing is left to watch: the retail log drops out beside a classic client, and a
             // classic log is not taken even while its own client runs.
             l.client(l.wine_install() / "_classic_", "WowClassic");
             return fs::path();
         },
         Answer::NoLog, "", [](const Layout&, const fs::path&) { return std::vector<std::string>{}; }},
        {"a running client's installation outside the roots is derived from its program",
         [](Layout& l) {
             l.log(l.wine_install() / "_retail_" / "Logs", 1000);
             l.client(l.elsewhere() / "_retail_", "Wow");
             // Both logs are retail, so age decides once the derived installation has joined the
             // list: 3000 beats 1000.
             return l.log(l.elsewhere() / "_retail_" / "Logs", 3000);
         },
         Answer::Watching, "retail",
         [](const Layout& l, const fs::path& log) {
             const fs::path folder = l.elsewhere() / "_retail_";
             return std::vector<std::string>{
                 "Derived WoW install from running client exe " + (folder / "Wow").string() +
                     ": logs=" + (folder / "Logs").string() + " (Retail)",
                 "Selected combat log: " + log.string() + " (dir flavor: Retail, content flavor: Retail)"};
         }},
        {"a WoW Forever client once its first log exists: running flavour first",
         [](Layout& l) {
             // Three times as recent by its number, 3000 against 1000, but of a flavour that is
             // not running, so it must lose.
             l.log(l.wine_install() / "_retail_" / "Logs", 3000);
             l.client(l.elsewhere() / "_forever_", "Wow");
             return l.log(l.elsewhere() / "_forever_" / "Logs", 1000, /*forever=*/true);
         },
         Answer::Watching, "forever",
         [](const Layout& l, const fs::path& log) {
             const fs::path folder = l.elsewhere() / "_forever_";
             return std::vector<std::string>{
                 "Derived WoW install from running client exe " + (folder / "Wow").string() +
                     ": logs=" + (folder / "Logs").string() + " (Forever)",
                 "Selected combat log: " + log.string() + " (dir flavor: Forever, content flavor: Forever)"};
         },
         {"WoW Forever client running without a combat log yet; waiting for its log"}},
        {"a Wine client of a found installation, its path in other letter case: one entry",
         [](Layout& l) {
             // The folder on disk is spelled "Program Files (x86)". Windows paths ignore letter
             // case, so this must count as the installation already found and not as a second,
             // derived one.
             l.wine_client("C:\\PROGRAM FILES (X86)\\World of Warcraft\\_retail_\\Wow.exe");
             l.log(l.lutris_install() / "_forever_" / "Logs", 2000, /*forever=*/true);
             return l.log(l.wine_install() / "_retail_" / "Logs", 1000);
         },
         Answer::Watching, "retail",
         [](const Layout&, const fs::path&) {
             return std::vector<std::string>{"Running WoW processes: [\"Wow.exe\"]"};
         },
         {"Derived WoW install"}},
        {"before the game runs, installations in the launchers' prefixes: the newest log",
         [](Layout& l) {
             const fs::path battlenet = l.home() / "Games" / "battlenet";
             // A Lutris game file names the prefix here, while the second installation lies in a
             // Bottles folder; neither needs a running client to be found.
             test::write_test_file(l.home() / ".local" / "share" / "lutris" / "games" / "battlenet-1.yml",
                                   "game:\n  prefix: " + battlenet.string() + "\n");
             const fs::path bottle = l.home() / ".local" / "share" / "bottles" / "bottles" / "Battle.net";
             // Kept relative so that it can be joined to either prefix; an absolute right-hand
             // side would replace the prefix in operator/.
             const fs::path game = "drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs";
             l.log(battlenet / game, 1000);
             return l.log(bottle / game, 2000);
         },
         Answer::Watching, "retail",
         [](const Layout&, const fs::path& log) {
             return std::vector<std::string>{
                 "Found 2 auto-detected WoW installation(s)",
                 "Selected combat log: " + log.string() + " (dir flavor: Retail, content flavor: Retail)"};
         }},
        {"no installation at all",
         [](Layout&) { return fs::path(); }, Answer::NoLog, "",
         [](const Layout&, const fs::path&) {
             return std::vector<std::string>{"Auto-starting log watching after auth...",
                                             "Found 0 auto-detected WoW installation(s)"};
         }},
        {"the watcher start fails",
         [](Layout& l) {
             const fs::path logs = l.elsewhere() / "_retail_" / "Logs";
             fs::create_directories(logs);
             // A link to a file that does not exist. The folder search accepts it by name, but the
             // start cannot find a log behind it, so the failure comes from the start and not from
             // the search.
             fs::create_symlink(l.home() / "gone.txt", logs / "WoWCombatLog-1.txt");
             l.choose_folder(logs);
             return logs / "WoWCombatLog-1.txt";
         },
         Answer::StartFails, "",
         [](const Layout&, const fs::path& log) {
             return std::vector<std::string>{"Found combat log in custom dir: " + log.string() + " (flavor: Retail)"};
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoStartApp app;
        // Starts after the app is built, because the app's constructor already runs the command
        // once. Its "Found 0" line would otherwise break the cases that forbid that text.
        test::LogCapture log;
        // Declared after the app, so it is destroyed first and its clients end while the process
        // root they are registered with still exists.
        Layout layout(app);
        const fs::path expected = c.setup(layout);
        const auto answer = app.call("auto_start_log_watching");

        const auto flavor_events = app.shell().events_named("watcher-flavor");
        switch (c.answer) {
            case Answer::Watching: {
                // A fatal check, since the answer is dereferenced next. Its failure leaves the
                // whole test, so the remaining cases do not run.
                ASSERT_TRUE(answer.has_value()) << answer.error().dump();
                EXPECT_EQ(*answer, Json({{"flavor", c.flavor}, {"logPath", expected.string()}}));
                ASSERT_EQ(flavor_events.size(), 1u);
                EXPECT_EQ(flavor_events[0].payload["flavor"], c.flavor);
                // The answer alone could name a log that is not followed; the watcher's own state
                // has to agree with it.
                EXPECT_EQ(app.state().watcher->lock()->log_path, expected);
                break;
            }
            case Answer::AwaitingForeverLog:
                ASSERT_TRUE(answer.has_value()) << answer.error().dump();
                EXPECT_EQ(*answer, Json({{"awaitingForeverLog", true}}));
                EXPECT_TRUE(flavor_events.empty());
                break;
            case Answer::NoLog:
                ASSERT_TRUE(answer.has_value()) << answer.error().dump();
                // Finding nothing is a success with a null value, which keeps it apart from a
                // start that failed.
                EXPECT_EQ(*answer, Json(nullptr));
                EXPECT_TRUE(flavor_events.empty());
                break;
            case Answer::StartFails:
                ASSERT_FALSE(answer.has_value());
                // The failure must show in the answer and as an ERROR line, and no flavour may be
                // announced for a watch that never began.
                EXPECT_EQ(answer.error(), Json("Log file not found: " + expected.string()));
                EXPECT_TRUE(log.has("ERROR", "brindlex_lib",
                                    "Failed to start watching log: Log file not found: " + expected.string()));
                EXPECT_TRUE(flavor_events.empty());
                break;
        }
        for (const auto& line : c.lines(layout, expected)) EXPECT_TRUE(log.has("INFO", "brindlex_lib", line)) << line;
        for (const auto& part : c.absent) EXPECT_EQ(log.text().find(part), std::string::npos) << part;
    }
}

TEST(AutoStartLogWatching, FlavorEventNamesTheLogsContentFlavour) {
    AutoStartApp app;
    Layout layout(app);
    // A WoW Forever log that lies in a retail folder: the header decides.
    const fs::path log = layout.log(layout.wine_install() / "_retail_" / "Logs", 1000, /*forever=*/true);
    const auto answer = app.call("auto_start_log_watching");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json({{"flavor", "forever"}, {"logPath", log.string()}}));
    const auto events = app.shell().events_named("watcher-flavor");
    ASSERT_EQ(events.size(), 1u);
    // The event also carries a display name, which the command's answer does not.
    EXPECT_EQ(events[0].payload, Json({{"flavor", "forever"}, {"displayName", "WoW Forever"}}));
}

// The waiting message comes once per stretch of waiting answers.
TEST(AutoStartLogWatching, WaitingIsAnnouncedOncePerStretch) {
    AutoStartApp app;
    test::LogCapture log;
    Layout layout(app);
    const std::string waiting = "WoW Forever client running without a combat log yet; waiting for its log";
    const fs::path logs = layout.elsewhere() / "_forever_" / "Logs";
    fs::create_directories(logs);
    ASSERT_EQ(*app.call("auto_start_log_watching"), Json(nullptr));  // no client yet: the stretch starts fresh
    layout.client(layout.elsewhere() / "_forever_", "Wow");

    EXPECT_EQ(*app.call("auto_start_log_watching"), Json({{"awaitingForeverLog", true}}));
    EXPECT_EQ(*app.call("auto_start_log_watching"), Json({{"awaitingForeverLog", true}}));
    // Two waiting answers in a row, but a single message.
    EXPECT_EQ(log.count("INFO", "brindlex_lib", waiting), 1u);

    // The first log ends the stretch: the same client is now answered with a path to watch.
    const fs::path first = layout.log(logs, 1000, /*forever=*/true);
    EXPECT_EQ((*app.call("auto_start_log_watching"))["logPath"], first.string());
    // The watch ends before its file is removed, so the next call meets a waiting client and no
    // active watch. The control lock is taken first and handed over to the stop.
    stop_log_watcher(app.state().watcher, lock_watch_control(app.state().watcher));
    fs::remove(first);
    EXPECT_EQ(*app.call("auto_start_log_watching"), Json({{"awaitingForeverLog", true}}));
    // The count covers both stretches, one message each.
    EXPECT_EQ(log.count("INFO", "brindlex_lib", waiting), 2u);
}

TEST(FindLogInFolder, PrefersTheNewestLogOfTheFlavourFolders) {
    TempDir dir("brindlex-find");
    const fs::path root = dir.path();
    // The content is no combat log header, so the results rest on the folder, the file name and
    // the modification time.
    const auto log = [](const fs::path& logs_dir, std::int64_t t) {
        const fs::path path = logs_dir / ("WoWCombatLog-" + std::to_string(t) + ".txt");
        test::write_test_file(path, "x\n");
        test::set_mtime(path, t);
        return path;
    };
    EXPECT_EQ(find_log_in_folder(root), std::nullopt);
    log(root / "_retail_" / "Logs", 1000);
    const fs::path classic = log(root / "_classic_" / "Logs", 2000);
    log(root / "_classic_era_" / "Logs", 2000);  // equal time: the earlier candidate stays
    // Classic folders count in this search, unlike in newest_retail_or_forever_log. The tie at
    // 2000 is kept by _classic_.
    EXPECT_EQ(find_log_in_folder(root), classic);
    const fs::path forever = log(root / "_forever_" / "Logs", 3000);
    EXPECT_EQ(find_log_in_folder(root), forever);
    // A "Logs" folder of its own, given or found inside, is searched alone.
    const fs::path own = log(root / "Logs", 500);
    // At 500 this is the oldest log of all, yet it wins because the root's own Logs folder shuts
    // out the flavour folders.
    EXPECT_EQ(find_log_in_folder(root), own);
    // A path ending in a slash has an empty filename(), so recognising a Logs folder has to cope
    // with that spelling.
    EXPECT_EQ(find_log_in_folder(root / "_retail_" / "Logs/"), root / "_retail_" / "Logs" / "WoWCombatLog-1000.txt");
}

TEST(NewestRetailOrForeverLog, SkipsOtherFlavoursAndLetsTheLaterEntryWinATie) {
    TempDir dir("brindlex-newest");
    // Without a time the entry has no log, and not even its folders exist on disk.
    const auto install = [&](const std::string& name, GameFlavor flavor, std::optional<std::int64_t> t) {
        WowInstallation i{dir.path() / name, dir.path() / name / "Logs", flavor};
        if (t) {
            const fs::path path = i.logs_dir / "WoWCombatLog-1.txt";
            test::write_test_file(path, "x\n");
            test::set_mtime(path, *t);
        }
        return i;
    };
    const std::vector<WowInstallation> list = {
        install("a", GameFlavor::Retail, 1000),  install("b", GameFlavor::Classic, 5000),
        install("c", GameFlavor::Forever, 2000), install("d", GameFlavor::Retail, 2000),
        install("e", GameFlavor::Forever, std::nullopt),
    };
    const auto newest = newest_retail_or_forever_log(list);
    ASSERT_TRUE(newest.has_value());
    // Entry b is newest at 5000 but classic, and c and d tie at 2000, so the later d wins. This is
    // the opposite of find_log_in_folder, where the earlier candidate stays.
    EXPECT_EQ(newest->installation, list[3]);
    // One entry is classic and the other has no log, so nothing qualifies.
    EXPECT_EQ(newest_retail_or_forever_log({list[1], list[4]}), std::nullopt);
}

}  // namespace
}  // namespace brindlex::watcher
