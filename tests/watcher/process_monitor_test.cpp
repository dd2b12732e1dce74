/*
 * Checks how a running game client is recognised, from matching names to reading real processes
 * and turning a Wine client's Windows path into a path on this system. For the real processes a
 * copy of /bin/sleep is started under a client's name or with a client's argv[0], and its entry is
 * then looked up in the process list. Such fake clients are visible to tests running at the same
 * time, so a lock file shared between processes keeps them away from the one test that needs no
 * game to run. The last test asks the command for the monitor's flag.
 */
#include "watcher/process_monitor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "watcher/watcher_fixture.hpp"
#include "support/scoped_env.hpp"
#include "core/fs.hpp"
#include "platform/process_list.hpp"
#include "watcher/log_header.hpp"
#include "watcher/log_scans.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

TEST(GameProcessName, WholeNamesWithoutRegardToCase) {
    for (std::string_view name : GAME_PROCESS_NAMES) EXPECT_TRUE(is_game_process_name(name)) << name;
    // A name has to match from its first to its last character: "Wowza" and "Wow.exe.bak" begin
    // like a client and still do not count, while "WOW-64.EXE" differs only in case.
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
    // The first name is only the Wine loader's. The second decides, and it is the one returned.
    platform::ProcessInfo wine_client{42, {"wine64-preload", "Wow.exe"}, std::nullopt};
    ASSERT_NE(game_process_name_of(wine_client), nullptr);
    EXPECT_EQ(*game_process_name_of(wine_client), "Wow.exe");
    platform::ProcessInfo other{43, {"bash"}, fs::path("/usr/bin/bash")};
    EXPECT_EQ(game_process_name_of(other), nullptr);
}

TEST(ProcessList, SeesThisProcess) {
    const auto processes = platform::list_processes();
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const platform::ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, processes.end());
    ASSERT_TRUE(self->exe.has_value());
    EXPECT_EQ(*self->exe, fs::read_symlink("/proc/self/exe"));
    // The names hold bare file names, so the executable's path is cut to its last part before the
    // search.
    EXPECT_NE(std::find(self->names.begin(), self->names.end(), self->exe->filename().string()), self->names.end());
    // A native process: argv[0] kept whole, no Wine prefix, the program is the executable.
    EXPECT_FALSE(self->argv0.empty());
    EXPECT_FALSE(self->wine_prefix.has_value());
    EXPECT_EQ(platform::program_path(*self), self->exe);
}

// Tests of this program run in parallel processes, and some start fake game
// clients. Each fake client holds this lock shared; a test that must see no
// game at all holds it alone.
class FakeGameLock {
public:
    explicit FakeGameLock(bool alone)
        : fd_(::open((fs::temp_directory_path() / "brindlex-fake-game.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0666)) {
        // Waits until the lock is granted. If the file could not be opened, the object holds no
        // lock.
        if (fd_ >= 0) ::flock(fd_, alone ? LOCK_EX : LOCK_SH);
    }
    ~FakeGameLock() {
        // Closing the only descriptor of this opening releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FakeGameLock(const FakeGameLock&) = delete;
    FakeGameLock& operator=(const FakeGameLock&) = delete;

private:
    int fd_;
};

// A program started with the given argv[0] (and extra environment
// entries), killed when the object goes away.
class Spawned {
public:
    Spawned(const fs::path& program, std::string arg0, std::vector<std::string> extra_env = {}) {
        // The argument for sleep, so a child that is never killed still ends by itself after a
        // minute.
        std::string seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        // The strings move into the member before their addresses are taken, so the pointers in
        // envp lead to storage that stays in place through the spawn.
        for (auto& entry : extra_env_ = std::move(extra_env)) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // After a failure the pid is set to -1, which the tests catch with their check for a pid
        // above 0.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Spawned() { end(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the process, waits until it is gone from the process table and
    // lets go of the lock.
    void end() {
        // The check matters because kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Makes a second call harmless, as when a test ends the process itself and the
            // destructor follows.
            pid_ = -1;
        }
        // Released after the wait, so whoever gets the lock alone no longer finds this process in
        // the list.
        lock_.reset();
    }

    // The process's entry once the new program runs (not the forked copy of us).
    std::optional<platform::ProcessInfo> entry(const fs::path& program) const {
        // Looks up to 300 times with 10 ms between, so it gives up after at least 3 seconds. Until
        // the new program is loaded the child still shows the test's own executable, which the
        // comparison of file names rules out.
        for (int i = 0; i < 300; ++i) {
            for (auto& p : platform::list_processes()) {
                if (p.pid == pid_ && p.exe && p.exe->filename() == program.filename()) return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    // Member initialisers run before the constructor's body, so the shared lock is held before the
    // process starts.
    std::optional<FakeGameLock> lock_{std::in_place, /*alone=*/false};
    std::vector<std::string> extra_env_;
    pid_t pid_ = -1;
};

// A copy of /bin/sleep under a temporary installation folder, named as a game client.
fs::path fake_game_binary(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path path = folder / name;
    // A copy and not a link, so that the kernel reports this path and this name for the running
    // process.
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(ProcessList, FakeGameClientIsSeenUnderItsName) {
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    Spawned game(program, program.string());
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(program);
    ASSERT_TRUE(entry.has_value());
    // The kernel's name, argv[0] and the executable all give "Wow", and a repeated name is kept
    // once.
    EXPECT_EQ(entry->names, std::vector<std::string>{"Wow"});
    EXPECT_EQ(*entry->exe, program);
    EXPECT_TRUE(is_game_running());
}

TEST(ProcessList, LongGameNamesAreSeenBeyondTheShortCommandName) {
    // The kernel's short name keeps 15 bytes ("World of Warcra"); the base
    // names of argv[0] and of the executable carry the whole name.
    TempDir dir("brindlex-game");
    const fs::path program =
        fake_game_binary(dir.path() / "World of Warcraft" / "_classic_", "World of Warcraft Classic");
    Spawned game(program, program.string());
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(program);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->names, (std::vector<std::string>{"World of Warcra", "World of Warcraft Classic"}));
    // The shortened first name is no client's name, so the match has to come from the second.
    ASSERT_NE(game_process_name_of(*entry), nullptr);
    EXPECT_TRUE(is_game_running());
}

TEST(ProcessList, WindowsStyleArgumentZeroIsSplitAtBackslashes) {
    // Under Wine a client's argv[0] is a Windows path.
    TempDir dir("brindlex-game");
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine-loader");
    Spawned game(loader, "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe");
    ASSERT_GT(game.pid(), 0);
    const auto entry = game.entry(loader);
    ASSERT_TRUE(entry.has_value());
    // The executable gives only the loader's name. "Wow.exe" comes from argv[0], and without the
    // split at backslashes the whole Windows path would stand there and match nothing.
    EXPECT_EQ(entry->names, (std::vector<std::string>{"wine-loader", "Wow.exe"}));
    EXPECT_TRUE(is_game_running());
}

TEST(ProcessList, IsGameRunningTurnsFalseOnceTheGameEnds) {
    TempDir dir("brindlex-game");
    const fs::path program = fake_game_binary(dir.path() / "World of Warcraft" / "_retail_", "Wow");
    Spawned game(program, program.string());
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(game.entry(program).has_value());
    EXPECT_TRUE(is_game_running());
    // Has to come before the lock below: the game holds the lock shared through its own
    // descriptor, so asking for it alone first would wait forever.
    game.end();
    FakeGameLock alone(/*alone=*/true);  // no other test's fake client runs meanwhile
    EXPECT_FALSE(is_game_running());
}

TEST(WinePath, WindowsPathsMapThroughThePrefix) {
    TempDir dir("brindlex-wine");
    const fs::path prefix = dir.path() / "prefix";
    const fs::path mapped_d = dir.path() / "games-disk";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(mapped_d);
    // Wine keeps its drives as links in this folder. Only D: is linked here, so the C: and Z: rows
    // show that those two are mapped without a link.
    fs::create_symlink(mapped_d, prefix / "dosdevices" / "d:");
    struct Case {
        std::string windows;
        std::optional<fs::path> expected;
    };
    // The drive letter counts in either case and both kinds of slash separate folders. In the row
    // with "old\..\\Wow.exe" the ".." removes "old" and the doubled backslash counts once, giving
    // Games/Wow.exe. These folders do not exist, so the mapping works on the text alone. A drive
    // with nothing after it gives no path.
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
    // The variable is set for the child alone, so the prefix must be read from that process's
    // environment and not from the test's.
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
    // The pair holds the path of the flavor folder and its name. The installation is the parent of
    // the first, here the "World of Warcraft" folder.
    const auto flavor_folder = flavor_folder_of_path(*program);
    ASSERT_TRUE(flavor_folder.has_value());
    EXPECT_EQ(flavor_folder->second, "_classic_");
    EXPECT_EQ(flavor_folder->first.parent_path(), installation);
}

TEST(ProcessList, WithoutItsOwnPrefixAWineClientRunsInTheHomePrefix) {
    TempDir dir("brindlex-wine");
    // Set before the start, so that the child inherits it. The game is declared later and
    // therefore ends before HOME is put back and the folder removed.
    test::ScopedEnv home("HOME", dir.path().string());
    const fs::path loader = fake_game_binary(dir.path() / "bin", "wine-loader");
    const std::string windows_path = "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe";
    // A relative prefix counts as none given, which leaves ".wine" in the home folder.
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
        // The inner block lets go of the monitor before the command is called again, so the
        // command can lock it without waiting on this test.
        auto monitor = app.state().game_monitor->lock();
        *monitor->running->lock() = true;
    }
    answer = app.call("is_wow_running");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(true));
}

}  // namespace
}  // namespace brindlex::watcher
