#include "capture/capture_launcher.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "capture/fake_capture_helper.hpp"
#include "core/fs.hpp"

namespace brindlex::capture {
namespace {

namespace fs = std::filesystem;

const fs::path kStandin = CAPTURE_HELPER_STANDIN;

// The descriptors a process holds, by number.
std::set<int> open_descriptors(pid_t pid) {
    std::set<int> out;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
        out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

std::string proc_text(pid_t pid, const char* name) {
    return read_file(fs::path("/proc") / std::to_string(pid) / name).value_or(std::string());
}

// Requests run against the real slot with deadlines on a clock that only the
// test moves, so a slow machine never turns an answer into a time-out.
class CaptureLauncherTest : public test::CaptureSlotTest {};

TEST_F(CaptureLauncherTest, StartsTheHelperWithItsChannelAndTokenOnlyAndHandsOverTheHello) {
    auto started = start_capture_helper(kStandin);
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_GT(started->pid, 0);
    EXPECT_EQ(capture_helper_pid(), started->pid);
    EXPECT_TRUE(capture_helper_held());
    EXPECT_EQ(started->hello.protocol_version, 2u);
    EXPECT_EQ(started->hello.client_pid, static_cast<std::uint32_t>(::getpid()));
    const std::string token = started->hello.auth_token;
    EXPECT_GE(token.size(), 32u);

    ASSERT_TRUE(greet_capture_helper(started->hello));
    EXPECT_TRUE(capture_helper_held());

    // The token reached the helper through its descriptor only: neither its
    // command line nor its environment holds it, and after reading it the
    // helper holds the standard streams and its channel, nothing of ours.
    const std::string cmdline = proc_text(started->pid, "cmdline");
    EXPECT_NE(cmdline.find("--channel-fd=3"), std::string::npos);
    EXPECT_EQ(cmdline.find(token), std::string::npos);
    EXPECT_EQ(proc_text(started->pid, "environ").find(token), std::string::npos);
    EXPECT_EQ(open_descriptors(started->pid), (std::set<int>{0, 1, 2, 3}));

    auto status = helper_request(CaptureRequestV1{StatusRequest{}});
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(status->tag(), CaptureResponseTag::Ok);

    // A second start while one runs is refused and leaves the first in place.
    auto second = start_capture_helper(kStandin);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), "a capture helper is already running");
    EXPECT_EQ(capture_helper_pid(), started->pid);

    ASSERT_TRUE(force_stop_capture_helper());
    EXPECT_EQ(capture_helper_pid(), 0);
    EXPECT_FALSE(capture_helper_held());
}

TEST_F(CaptureLauncherTest, EveryStartHasATokenOfItsOwn) {
    auto first = start_capture_helper(kStandin);
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_TRUE(force_stop_capture_helper());
    auto second = start_capture_helper(kStandin);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_NE(first->hello.auth_token, second->hello.auth_token);

    // The first run's token does not open the second run's helper; the
    // refused helper is stopped, reaped and the slot emptied.
    HelloRequest stale = second->hello;
    stale.auth_token = first->hello.auth_token;
    auto greeted = greet_capture_helper(stale);
    ASSERT_FALSE(greeted);
    EXPECT_EQ(greeted.error().full(), "capture hello was rejected: The token did not match. (unauthorized)");
    EXPECT_FALSE(capture_helper_held());
    EXPECT_EQ(capture_helper_pid(), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(second->pid, &status, WNOHANG), -1);
}

TEST_F(CaptureLauncherTest, AProgramThatCannotStartIsAnErrorAndLeavesTheSlotEmpty) {
    const TempDir dir;
    for (const fs::path& program : {dir.path() / "missing", dir.path()}) {
        SCOPED_TRACE(program.string());
        auto started = start_capture_helper(program);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "could not start the capture helper");
        EXPECT_FALSE(capture_helper_held());
        EXPECT_EQ(capture_helper_pid(), 0);
    }
}

}  // namespace
}  // namespace brindlex::capture
