#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "platform/single_instance.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using platform::SingleInstanceGuard;

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsToTheFirst) {
    TempDir dir;
    const auto socket = dir.path() / "brindlex" / "instance.sock";
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> seen;
    auto first = SingleInstanceGuard::acquire(
        [&](std::vector<std::string> args, std::string cwd) {
            EXPECT_FALSE(cwd.empty());
            std::lock_guard<std::mutex> l(m);
            seen.push_back(std::move(args));
            cv.notify_all();
        },
        {"brindlex"}, socket);
    ASSERT_TRUE(first.has_value()) << first.error().full();
    ASSERT_EQ(first->first, SingleInstanceGuard::Outcome::Primary);

    auto second = SingleInstanceGuard::acquire(nullptr, {"brindlex", "--x"}, socket);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first, SingleInstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(second->second, nullptr);

    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), (std::vector<std::string>{"brindlex", "--x"}));
}

TEST(SingleInstance, TakesOverASocketLeftBehindByADeadInstance) {
    TempDir dir;
    const auto socket = dir.path() / "brindlex" / "instance.sock";
    std::filesystem::create_directories(socket.parent_path());
    // A bound socket file with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    auto guard = SingleInstanceGuard::acquire(nullptr, {}, socket);
    ASSERT_TRUE(guard.has_value()) << guard.error().full();
    EXPECT_EQ(guard->first, SingleInstanceGuard::Outcome::Primary);
    guard->second.reset();
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket is removed when the instance ends";
}

TEST(SingleInstance, TheSocketFolderMustBeAPrivateFolderOfThisUser) {
    TempDir dir;
    TempDir elsewhere;
    // A link planted where the folder should be is refused, never followed.
    std::filesystem::create_symlink(elsewhere.path(), dir.path() / "brindlex");
    auto linked = SingleInstanceGuard::acquire(nullptr, {}, dir.path() / "brindlex" / "instance.sock");
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // Without a runtime folder the socket lies in this user's private folder.
    test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(SingleInstanceGuard::default_socket_path(),
              dir.path() / ("brindlex-" + std::to_string(::geteuid())) / "brindlex" / "instance.sock");
}
