#include "capture_helper/capture_environment.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::capture_helper {
namespace {

namespace fs = std::filesystem;

void write_process(const fs::path& proc, int pid, const std::string& comm, const std::string& environ_text) {
    const fs::path dir = proc / std::to_string(pid);
    ASSERT_TRUE(write_file_durable(dir / "comm", comm + "\n"));
    ASSERT_TRUE(write_file_durable(dir / "cmdline", comm + '\0'));
    ASSERT_TRUE(write_file_durable(dir / "environ", environ_text));
}

// X11 capture is refused where it cannot see the game: no X display at
// all, or a client drawn natively on Wayland (its environment names a
// Wayland display and no X one); a client under XWayland is fine.
TEST(CaptureEnvironment, RefusesWhereX11CaptureCannotSeeTheGame) {
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string game_environment;
        std::string code;
    };
    const std::string wayland_only = std::string("WAYLAND_DISPLAY=wayland-0") + '\0' + "HOME=/home/p" + '\0';
    const std::string both = std::string("WAYLAND_DISPLAY=wayland-0") + '\0' + "DISPLAY=:0" + '\0';
    const Case cases[] = {
        {"no X display for the helper", std::nullopt, both, "no_x11_display"},
        {"an empty X display", std::string(), both, "no_x11_display"},
        {"a client under XWayland", std::string(":0"), both, ""},
        {"a client drawn on Wayland", std::string(":0"), wayland_only, "wayland_window"},
        {"a client with neither", std::string(":0"), std::string("HOME=/home/p") + '\0', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir proc;
        write_process(proc.path(), 4242, "Wow.exe", c.game_environment);
        // Another program drawn on Wayland is none of our business.
        write_process(proc.path(), 4243, "firefox", wayland_only);
        test::ScopedEnv display("DISPLAY", c.display);
        const auto refusal = x11_capture_refusal(proc.path());
        EXPECT_EQ(refusal ? refusal->code : std::string(), c.code);
        if (refusal) {
            EXPECT_FALSE(refusal->message.empty());
        }
    }
}

}  // namespace
}  // namespace brindlex::capture_helper
