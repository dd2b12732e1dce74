// Permissions that bind root too: runs `fn` on a thread of its own which, when
// the tests run as root (CI), takes the file-system identity of "nobody".
// setfsuid acts on the calling thread only and drops root's power over file
// permissions for it, so a test that provokes a permission failure runs the
// same for root and for a developer. The folders on the way must be open to
// others (a TempDir is 0700: widen it).
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

namespace brindlex::test {

inline constexpr unsigned kNobody = 65534;

template <typename Fn>
auto as_unprivileged(Fn fn) {
    std::optional<decltype(fn())> out;
    std::thread([&] {
        if (::geteuid() == 0) {
            ::setfsgid(kNobody);
            ::setfsuid(kNobody);
        }
        out.emplace(fn());
    }).join();
    return std::move(*out);
}

}  // namespace brindlex::test
