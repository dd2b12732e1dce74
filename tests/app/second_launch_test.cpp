// Later launches handed to this instance: kept until the shell is ready, and
// a launch with a display taking the place of an instance without one.
#include "app/second_launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/headless_shell.hpp"
#include "state/overlay_attention.hpp"

using namespace brindlex;
using namespace brindlex::app;
using namespace std::chrono_literals;
using platform::HandOverAnswer;

namespace {

struct Case {
    std::string name;
    bool expect_display;    // what the instance expects of itself before its shell is chosen
    bool before_ready;      // the launch comes before the event loop is ready
    bool instance_display;  // the shell it got
    bool launch_display;
    bool ending;  // the instance has begun to end
    HandOverAnswer answer;
    bool ends;   // the launch ends this instance
    bool shown;  // the launch brings the overlay forward
};

}  // namespace

TEST(SecondLaunch, IsKeptUntilTheShellIsReadyAndTakesOverAnInstanceWithoutDisplay) {
    const Case cases[] = {
        {"a launch before the shell is ready waits for it", true, true, true, false, false, HandOverAnswer::Handled,
         false, true},
        {"a launch with a display before the shell of an instance without one", false, true, false, true, false,
         HandOverAnswer::TakeOver, true, false},
        {"a launch with a display to an instance without one", false, false, false, true, false,
         HandOverAnswer::TakeOver, true, false},
        {"a launch without a display to an instance without one", false, false, false, false, false,
         HandOverAnswer::Handled, false, true},
        {"a launch with a display to an instance with one", true, false, true, true, false, HandOverAnswer::Handled,
         false, true},
        {"any launch once the instance is ending", true, false, true, false, true, HandOverAnswer::TakeOver, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = std::make_shared<platform::HeadlessShell>();
        platform::WindowSpec overlay;
        overlay.label = "overlay";
        overlay.visible = false;
        ASSERT_TRUE(shell->create_window(overlay));
        OVERLAY_HIDDEN_BY_USER = true;

        LaunchInbox inbox(c.expect_display);
        const platform::HandOver launch{{"brindlex"}, "/", c.launch_display};
        std::optional<HandOverAnswer> answer;
        if (c.before_ready) answer = inbox.receive(launch);
        EXPECT_FALSE(shell->window("overlay")->visible) << "nothing happens before the shell is ready";

        std::promise<void> ready;
        auto loop = std::async(std::launch::async, [&] {
            return shell->run([&](platform::RunEvent event) {
                if (event == platform::RunEvent::Ready) {
                    inbox.open(shell, c.instance_display);
                    ready.set_value();
                } else {
                    inbox.closing();
                }
            });
        });
        ready.get_future().wait();
        if (c.ending) inbox.closing();
        if (!c.before_ready) answer = inbox.receive(launch);
        EXPECT_EQ(answer, c.answer);

        if (c.ends) {
            ASSERT_EQ(loop.wait_for(20s), std::future_status::ready) << "the instance ends";
            EXPECT_EQ(loop.get(), 0);
        } else {
            // The overlay comes forward on the loop's thread.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (c.shown && !shell->window("overlay")->focused && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            shell->request_exit(5);
            ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(loop.get(), 5) << "the instance goes on until it is asked to end";
        }
        EXPECT_EQ(shell->window("overlay")->visible, c.shown);
        EXPECT_EQ(OVERLAY_HIDDEN_BY_USER.load(), !c.shown);
    }
    OVERLAY_HIDDEN_BY_USER = false;
}
