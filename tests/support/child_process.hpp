// Checks that run in a child process of the test: for what would change the
// whole test process (resource limits, signal handling), and this test
// program started again to run one test as a child that the test kills.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brindlex::test {

// Forks; the child runs `body` and ends at once with its answer (no
// destructors, no exit handlers). True when the child ended normally and
// `body` returned true. Call it only while the test runs no other thread.
inline bool passes_in_child(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this test program again as a child that runs only `test` ("Suite.Name"),
// with the environment entries `extra_env` ("NAME=value") in place of ours of
// the same names. The child's process id, or -1.
inline pid_t spawn_test_child(const std::string& test, std::vector<std::string> extra_env) {
    std::vector<char*> env;
    for (auto& entry : extra_env) env.push_back(entry.data());
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& extra) {
            return entry.starts_with(extra.substr(0, extra.find('=') + 1));
        });
        if (!replaced) env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
    return child;
}

// Starts `program` without arguments and with exactly the environment
// entries `env` ("NAME=value"). Its process id, or -1.
inline pid_t spawn_program(const std::filesystem::path& program, std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return child;
}

// Waits for the child `pid` up to `limit` and kills it when it runs longer;
// its exit status, or -1 when it had to be killed or a signal ended it.
inline int wait_or_kill(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// In a child: writes past `bytes` fail with EFBIG (the signal is ignored).
inline void limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// In a child: every further open fails with EMFILE.
inline void allow_no_more_files() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
}

}  // namespace brindlex::test
