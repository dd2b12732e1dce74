/*
 * Puts a counting wrapper in front of the C calls that rename, link or remove names, make folders
 * or flush files. A wrapper goes through count_change first, which may end the process, and only
 * then on to the real call; a flush wrapper also consults flush_fails and the skip flag in
 * between. The setters arm this by storing into process-wide atomics, of which a forked child has
 * its own copies, so arming the child leaves the parent alone.
 */
#include "support/crash_points.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The counted calls are defined here under their C names, so they stand in
// for the C library's in the whole test program (its own code and the
// standard library's); each passes the call on to the next definition.

namespace {

// These atomics are constant-initialized, so a wrapper called while other static objects are still
// being built finds valid values.
std::atomic<std::uint64_t> calls_left{0};  // 0: no crash point
std::atomic<std::uint64_t> calls_counted{0};
std::atomic<bool> flushes_skipped{false};
std::atomic<std::uint64_t> flushes_until_failure{0};  // 0: none fails

// Whether this flush is the one that must fail.
bool flush_fails() {
    // With 3 set, two flushes pass (3 to 2 to 1); the third finds 1, stores 0 and fails, and later
    // ones pass again.
    const std::uint64_t left = flushes_until_failure.load();
    if (left == 0) return false;
    flushes_until_failure.store(left - 1);
    return left == 1;
}

void count_change() {
    // Counted before the call is made, so a call that then fails counts too.
    calls_counted.fetch_add(1);
    const std::uint64_t left = calls_left.load();
    if (left == 0) return;
    // `_exit` runs no destructors or exit handlers and writes out no stdio buffers, as with a
    // kill. With 3 set, two calls go through and the third is not made.
    if (left == 1) ::_exit(brindlex::test::kCrashPointExit);
    calls_left.store(left - 1);
}

template <typename Fn>
Fn next_definition(const char* name) {
    // RTLD_NEXT searches after the object holding this code; a default lookup could return the
    // wrapper itself, which would then call itself without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace brindlex::test {

void crash_before_file_change(std::uint64_t n) { calls_left.store(n); }
std::uint64_t file_changes_counted() { return calls_counted.load(); }
void skip_file_flushes(bool skip) { flushes_skipped.store(skip); }
// The wrapper checks for a failure before the skip flag, so a chosen flush fails even while
// flushes are skipped.
void fail_file_flush(std::uint64_t n) { flushes_until_failure.store(n); }

}  // namespace brindlex::test

// The lookup runs once per wrapper, at its first call. `attrs` carries __THROW because a
// definition must agree with glibc's declaration on its exception specification.
#define BRX_COUNTED_CALL(ret, name, params, args, attrs)                        \
    extern "C" ret name params attrs {                                          \
        using Fn = ret(*) params;                                               \
        static const Fn next = next_definition<Fn>(#name);                      \
        count_change();                                                         \
        return next args;                                                       \
    }

BRX_COUNTED_CALL(int, rename, (const char* from, const char* to), (from, to), __THROW)
BRX_COUNTED_CALL(int, renameat, (int from_dir, const char* from, int to_dir, const char* to),
                 (from_dir, from, to_dir, to), __THROW)
BRX_COUNTED_CALL(int, renameat2, (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
                 (from_dir, from, to_dir, to, flags), __THROW)
BRX_COUNTED_CALL(int, link, (const char* from, const char* to), (from, to), __THROW)
BRX_COUNTED_CALL(int, linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
                 (from_dir, from, to_dir, to, flags), __THROW)
BRX_COUNTED_CALL(int, unlink, (const char* path), (path), __THROW)
BRX_COUNTED_CALL(int, unlinkat, (int dir, const char* path, int flags), (dir, path, flags), __THROW)
BRX_COUNTED_CALL(int, remove, (const char* path), (path), __THROW)
BRX_COUNTED_CALL(int, mkdir, (const char* path, mode_t mode), (path, mode), __THROW)
BRX_COUNTED_CALL(int, rmdir, (const char* path), (path), __THROW)

#undef BRX_COUNTED_CALL

#define BRX_COUNTED_FLUSH(name)                                                 \
    extern "C" int name(int fd) {                                               \
        using Fn = int (*)(int);                                                \
        static const Fn next = next_definition<Fn>(#name);                      \
        count_change();                                                         \
        if (flush_fails()) {                                                    \
            errno = EIO;                                                        \
            return -1;                                                          \
        }                                                                       \
        return flushes_skipped.load() ? 0 : next(fd);                           \
    }

BRX_COUNTED_FLUSH(fsync)
BRX_COUNTED_FLUSH(fdatasync)

#undef BRX_COUNTED_FLUSH
