// Fake game clients for the watcher's tests: a copy of /bin/sleep named as a
// game client, started as a real process and killed when the test is done.
//
// Tests of this program run in parallel processes, and several start fake
// game clients. Each fake client holds a shared lock on one file while it
// runs; a test that must see no foreign game at all holds it alone (and then
// starts its own clients without the shared lock).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_list.hpp"

extern char** environ;

namespace brindlex::test {

class FakeGameLock {
public:
    explicit FakeGameLock(bool alone)
        : fd_(::open((std::filesystem::temp_directory_path() / "brindlex-fake-game.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, alone ? LOCK_EX : LOCK_SH);
    }
    ~FakeGameLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FakeGameLock(const FakeGameLock&) = delete;
    FakeGameLock& operator=(const FakeGameLock&) = delete;

private:
    int fd_;
};

// Whether a started client takes the shared lock (not when the test holds it alone).
enum class GameLock { Shared, HeldAlone };

// A program started with the given argv[0] (and extra environment entries),
// killed when the object goes away.
class Spawned {
public:
    Spawned(const std::filesystem::path& program, std::string arg0, std::vector<std::string> extra_env = {},
            GameLock lock = GameLock::Shared) {
        if (lock == GameLock::Shared) lock_.emplace(/*alone=*/false);
        std::string seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (auto& entry : extra_env_ = std::move(extra_env)) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Spawned() { end(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the process, waits until it is gone from the process table and
    // lets go of the lock.
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        lock_.reset();
    }

    // The process's entry once the new program runs (not the forked copy of us).
    std::optional<platform::ProcessInfo> entry(const std::filesystem::path& program) const {
        // Generous: a loaded machine may take long to run the child's exec.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& p : platform::list_processes()) {
                // The kernel sets the executable before the short name during
                // the exec: wait until both name the program.
                const std::string short_name = program.filename().string().substr(0, 15);
                if (p.pid == pid_ && p.exe && p.exe->filename() == program.filename() && !p.names.empty() &&
                    p.names.front() == short_name) {
                    return p;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    std::optional<FakeGameLock> lock_;
    std::vector<std::string> extra_env_;
    pid_t pid_ = -1;
};

// A copy of /bin/sleep under `folder`, named as a game client.
inline std::filesystem::path fake_game_binary(const std::filesystem::path& folder, const std::string& name) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const fs::path path = folder / name;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

}  // namespace brindlex::test
