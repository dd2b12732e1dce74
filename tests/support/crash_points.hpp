// Crash points for kill tests: a forked writer ends itself right before its
// n-th change of the file system, so each run of a kill test stops at a point
// chosen by the test (reproducible from a seed, whatever the machine's speed)
// instead of at a moment a timer picks.
//
// The changes counted are the calls that name, rename or remove a file or
// folder and the flushes of files and folders (fsync, fdatasync, rename,
// renameat, renameat2, link, linkat, unlink, unlinkat, remove, mkdir, rmdir),
// made by the program's own code or the standard library's. Between two of
// them a process only writes bytes into files that are not in place yet, so
// stopping before each one reaches every state a kill can leave. Use it only
// in a child process (fork): the crash ends the process with `_exit`.
#pragma once

#include <cstdint>

namespace brindlex::test {

// The exit status of a process ended at its crash point.
inline constexpr int kCrashPointExit = 86;

// From now on this process ends (`_exit(kCrashPointExit)`) right before its
// `n`-th counted change (1 = the next one); 0 never ends it.
void crash_before_file_change(std::uint64_t n);

// How many counted changes this process has made so far (to know how many
// points a sequence of writes offers).
std::uint64_t file_changes_counted();

// Whether flushes (fsync, fdatasync) are skipped: they then succeed at once.
// What a process wrote outlives its kill without them (only a power loss
// needs them), so a kill test may skip them to run fast.
void skip_file_flushes(bool skip);

// From now on the `n`-th flush (fsync, fdatasync; 1 = the next one) fails
// with EIO, once; 0 makes none fail. For the error paths of durable writes.
void fail_file_flush(std::uint64_t n);

}  // namespace brindlex::test
