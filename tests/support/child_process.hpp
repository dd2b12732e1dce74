// Checks that run in a child process of the test: for what would change the
// whole test process (resource limits, signal handling).
#pragma once

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
