// Fake game clients for the watcher's tests: a copy of /bin/sleep named as a
// game client, started as a real process and killed when the test is done.
//
// Tests never look at the machine's whole process list: a player may run the
// tests with the game open, and other tests start fake clients of their own.
// Each test lists the processes of a `ProcessRoot`, a folder laid out as
// /proc that holds only the processes the test put there.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "platform/process_list.hpp"

extern char** environ;

namespace brindlex::test {

// A folder laid out as /proc whose entries are links to the real /proc
// entries of the processes a test adds.
class ProcessRoot {
public:
    void add(pid_t pid) {
        std::error_code ec;
        std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), entry(pid), ec);
    }
    void remove(pid_t pid) {
        std::error_code ec;
        std::filesystem::remove(entry(pid), ec);
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::vector<platform::ProcessInfo> list() const { return platform::list_processes(path()); }

private:
    std::filesystem::path entry(pid_t pid) const { return path() / std::to_string(pid); }
    TempDir dir_{"brindlex-proc"};
};

// A program started with the given argv[0] (and extra environment entries),
// killed when the object goes away. Given a root, it is listed there while it
// runs.
class Spawned {
public:
    Spawned(const std::filesystem::path& program, std::string arg0, std::vector<std::string> extra_env = {},
            ProcessRoot* root = nullptr)
        : root_(root), arg0_(arg0) {
        std::string seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (auto& entry : extra_env_ = std::move(extra_env)) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
        if (pid_ > 0 && root_ != nullptr) root_->add(pid_);
    }
    ~Spawned() { end(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // Leaves the root (before the process id can be reused), then kills the
    // process and waits until it is gone from the process table.
    void end() {
        if (pid_ > 0) {
            if (root_ != nullptr) root_->remove(pid_);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The process's entry once the new program runs (not the forked copy of us).
    std::optional<platform::ProcessInfo> entry(const std::filesystem::path& program) const {
        ProcessRoot own;
        own.add(pid_);
        // Generous: a loaded machine may take long to run the child's exec.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& p : own.list()) {
                // During the exec the kernel sets the executable, the short
                // name and the new arguments one after the other: wait until
                // all three are the program's.
                const std::string short_name = program.filename().string().substr(0, 15);
                if (p.pid == pid_ && p.exe && p.exe->filename() == program.filename() && !p.names.empty() &&
                    p.names.front() == short_name && p.argv0 == arg0_) {
                    return p;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    ProcessRoot* root_;
    std::string arg0_;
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
