// What a writer child of a kill test reports to its parent: one line per
// step through a pipe, a mark and a name ('+' saved, '~' removal begun,
// '-' removed), read once the child has ended.
#pragma once

#include <csignal>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/crash_points.hpp"

namespace brindlex::test {

struct WriterReports {
    bool killed = false;   // ended by SIGKILL
    bool crashed = false;  // ended at its crash point (crash_before_file_change)
    int exit_code = 0;     // otherwise: how it ended on its own
    std::vector<std::pair<char, std::string>> lines;
};

// In the child: reports one step (one write, so lines never interleave).
inline void report_step(int write_fd, char mark, const std::string& name) {
    const std::string line = mark + name + "\n";
    (void)!::write(write_fd, line.data(), line.size());
}

// A writer child and the read end of the pipe it reports through.
struct ReportingChild {
    pid_t pid = -1;
    int read_fd = -1;
};

// Forks a writer child that runs `body(write_fd)` with the pipe's write end
// (the body ends the process; should it return, the child ends with 0). In
// the parent: the child and the read end; a failed pipe or fork gives -1s.
template <typename Body>
ReportingChild fork_reporting_child(Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Waits for the writer to end and reads what it reported through the pipe
// `read_fd` (closed afterwards); a line its end cut is left out.
inline WriterReports wait_and_read_reports(pid_t child, int read_fd) {
    WriterReports out;
    std::string reported;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) reported.append(buf, static_cast<size_t>(n));
    ::close(read_fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.crashed = out.exit_code == kCrashPointExit;
    for (std::size_t pos = 0; pos < reported.size();) {
        const std::size_t end = reported.find('\n', pos);
        if (end == std::string::npos) break;
        out.lines.emplace_back(reported[pos], reported.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return out;
}

// Removals begun and not reported done: one whose item is no longer listed
// was done; it leaves `removing` and goes to `done`.
template <typename Item, typename Listed, typename Done>
void settle_removals(std::set<Item>& removing, const Listed& listed, Done&& done) {
    for (auto it = removing.begin(); it != removing.end();) {
        if (listed.contains(*it)) {
            ++it;
            continue;
        }
        done(*it);
        it = removing.erase(it);
    }
}

}  // namespace brindlex::test
