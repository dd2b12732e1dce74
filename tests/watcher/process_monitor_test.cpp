#include "watcher/process_monitor.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "watcher/watcher_fixture.hpp"
#include "core/fs.hpp"
#include "platform/process_list.hpp"
#include "watcher/log_scans.hpp"

extern char** environ;

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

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
    const auto processes = platform::list_processes();
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const platform::ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, processes.end());
    ASSERT_TRUE(self->exe.has_value());
    EXPECT_EQ(*self->exe, fs::read_symlink("/proc/self/exe"));
    EXPECT_NE(std::find(self->names.begin(), self->names.end(), self->exe->filename().string()), self->names.end());
}

// A program started with the given argv[0], killed when the object goes away.
class Spawned {
public:
    Spawned(const fs::path& program, std::string arg0) {
        std::string seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // The process's entry once the new program runs (not the forked copy of us).
    std::optional<platform::ProcessInfo> entry(const fs::path& program) const {
        for (int i = 0; i < 300; ++i) {
            for (auto& p : platform::list_processes()) {
                if (p.pid == pid_ && p.exe && p.exe->filename() == program.filename()) return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// A copy of /bin/sleep under a temporary installation folder, named as a game client.
fs::path fake_game_binary(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path path = folder / name;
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
    EXPECT_EQ(entry->names, (std::vector<std::string>{"wine-loader", "Wow.exe"}));
    EXPECT_TRUE(is_game_running());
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

}  // namespace
}  // namespace brindlex::watcher
