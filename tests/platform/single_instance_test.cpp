#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "platform/single_instance.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;
using platform::HandOver;
using platform::HandOverAnswer;
using platform::SingleInstanceGuard;
using Outcome = SingleInstanceGuard::Outcome;

namespace {

// A socket folder of the test's own and the options that point there.
struct InstanceDir {
    TempDir dir;
    std::filesystem::path socket() const { return dir.path() / "brindlex" / "instance.sock"; }
    platform::SingleInstanceOptions options(bool has_display = false) const {
        platform::SingleInstanceOptions o;
        o.socket_path = socket();
        o.has_display = has_display;
        return o;
    }
    // A socket bound at the instance's name (its folder made), not yet
    // listening; none when it cannot be bound.
    UniqueFd bind_socket() const {
        std::filesystem::create_directories(socket().parent_path());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket().c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
        return fd;
    }
    // A bound socket file with nobody listening, as a crashed instance leaves it.
    void leave_stale_socket() const { ASSERT_TRUE(bind_socket()); }
};

// What the running instance heard, for a test to wait on.
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<HandOver> launches;

    SingleInstanceGuard::SecondInstanceHandler handler(HandOverAnswer answer = HandOverAnswer::Handled) {
        return [this, answer](HandOver launch) {
            std::lock_guard<std::mutex> l(m);
            launches.push_back(std::move(launch));
            cv.notify_all();
            return answer;
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 20s, [&] { return launches.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(m);
        return launches.size();
    }
    HandOver at(std::size_t i) {
        std::lock_guard<std::mutex> l(m);
        return launches.at(i);
    }
};

}  // namespace

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsFolderAndDisplay) {
    InstanceDir dir;
    Heard heard;
    auto first = SingleInstanceGuard::acquire(heard.handler(), {"brindlex"}, dir.options());
    ASSERT_TRUE(first.has_value()) << first.error().full();
    ASSERT_EQ(first->first, Outcome::Primary);

    for (const bool display : {false, true}) {
        auto later = SingleInstanceGuard::acquire(nullptr, {"brindlex", "--x"}, dir.options(display));
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(later->first, Outcome::HandedOver);
        EXPECT_EQ(later->second, nullptr);
    }
    // The handler ran before each launch got its answer.
    ASSERT_EQ(heard.count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const HandOver launch = heard.at(i);
        EXPECT_EQ(launch.args, (std::vector<std::string>{"brindlex", "--x"}));
        EXPECT_EQ(launch.working_dir, std::filesystem::current_path().string());
        EXPECT_EQ(launch.has_display, i == 1);
    }
}

TEST(SingleInstance, TakesOverASocketLeftBehindByADeadInstance) {
    InstanceDir dir;
    dir.leave_stale_socket();
    auto guard = SingleInstanceGuard::acquire(nullptr, {}, dir.options());
    ASSERT_TRUE(guard.has_value()) << guard.error().full();
    EXPECT_EQ(guard->first, Outcome::Primary);
    guard->second.reset();
    EXPECT_FALSE(std::filesystem::exists(dir.socket())) << "the socket is removed when the instance ends";

    // The lock went with it: the next launch is the running instance.
    auto next = SingleInstanceGuard::acquire(nullptr, {}, dir.options());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, Outcome::Primary);
}

// Launches after a crash race for the stale socket: one takes the lock and
// the socket, every other one hands over to it (none removes the socket of
// the one that won).
TEST(SingleInstance, LaunchesRacingForAStaleSocketLeaveOneInstance) {
    constexpr int kLaunches = 6;
    InstanceDir dir;
    dir.leave_stale_socket();
    Heard heard;
    std::atomic<int> ready{0};
    std::vector<std::future<Result<std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>>>>> launches;
    for (int i = 0; i < kLaunches; ++i) {
        launches.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready.load() < kLaunches) std::this_thread::yield();
            return SingleInstanceGuard::acquire(heard.handler(), {"brindlex"}, dir.options());
        }));
    }
    std::vector<std::unique_ptr<SingleInstanceGuard>> running;
    int handed_over = 0;
    for (auto& launch : launches) {
        auto result = launch.get();
        ASSERT_TRUE(result.has_value()) << result.error().full();
        if (result->first == Outcome::Primary) running.push_back(std::move(result->second));
        if (result->first == Outcome::HandedOver) ++handed_over;
    }
    EXPECT_EQ(running.size(), 1u);
    EXPECT_EQ(handed_over, kLaunches - 1);
    EXPECT_EQ(heard.count(), static_cast<std::size_t>(kLaunches - 1));
}

// An instance that holds the lock but never answers, or never listens, does
// not keep a launch waiting for ever; the launch does not take its place.
TEST(SingleInstance, ALaunchWaitsABoundedTimeForAnInstanceThatDoesNotAnswer) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening, never accepting" : "not listening");
        InstanceDir dir;
        std::filesystem::create_directories(dir.socket().parent_path());
        UniqueFd lock(::open(SingleInstanceGuard::lock_path_for(dir.socket()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        const UniqueFd silent = dir.bind_socket();
        ASSERT_TRUE(silent);
        if (listening) {
            ASSERT_EQ(::listen(silent.get(), 4), 0);
        }

        auto options = dir.options();
        options.answer_timeout = 200ms;
        options.listen_timeout = 300ms;
        const auto started = std::chrono::steady_clock::now();
        auto launch = SingleInstanceGuard::acquire(nullptr, {"brindlex"}, options);
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(launch.has_value()) << launch.error().full();
        EXPECT_EQ(launch->first, Outcome::NoAnswer);
        EXPECT_EQ(launch->second, nullptr);
        EXPECT_LT(waited, 15s);
        EXPECT_TRUE(std::filesystem::exists(dir.socket())) << "the socket of the lock holder stays";
    }
}

// The running instance answers "take over": the launch waits until it has
// ended and then runs in its place; later launches hand over to the new one.
TEST(SingleInstance, ALaunchToldToTakeOverRunsOnceTheOtherHasEnded) {
    InstanceDir dir;
    Heard old_heard;
    auto old = SingleInstanceGuard::acquire(old_heard.handler(HandOverAnswer::TakeOver), {"brindlex"}, dir.options());
    ASSERT_TRUE(old.has_value());
    ASSERT_EQ(old->first, Outcome::Primary);

    Heard new_heard;
    auto launch = std::async(std::launch::async, [&] {
        return SingleInstanceGuard::acquire(new_heard.handler(), {"brindlex"}, dir.options(/*has_display=*/true));
    });
    ASSERT_TRUE(old_heard.wait_for(1));
    EXPECT_TRUE(old_heard.at(0).has_display);
    // The old instance ends a moment later (its exit handling runs first).
    ASSERT_EQ(launch.wait_for(300ms), std::future_status::timeout) << "the launch waits while the old one runs";
    old->second.reset();

    auto took_over = launch.get();
    ASSERT_TRUE(took_over.has_value()) << took_over.error().full();
    EXPECT_EQ(took_over->first, Outcome::TookOver);
    ASSERT_NE(took_over->second, nullptr);

    auto next = SingleInstanceGuard::acquire(nullptr, {"brindlex"}, dir.options());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, Outcome::HandedOver);
    EXPECT_EQ(new_heard.count(), 1u);
}

TEST(SingleInstance, TheSocketFolderMustBeAPrivateFolderOfThisUser) {
    TempDir dir;
    TempDir elsewhere;
    // A link planted where the folder should be is refused, never followed.
    std::filesystem::create_symlink(elsewhere.path(), dir.path() / "brindlex");
    platform::SingleInstanceOptions options;
    options.socket_path = dir.path() / "brindlex" / "instance.sock";
    auto linked = SingleInstanceGuard::acquire(nullptr, {}, options);
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // Without a runtime folder the socket lies in this user's private folder.
    test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(SingleInstanceGuard::default_socket_path(),
              dir.path() / ("brindlex-" + std::to_string(::geteuid())) / "brindlex" / "instance.sock");
}
