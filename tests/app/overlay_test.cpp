// The overlay's commands, its close handling and the hand-over of a second
// launch, with the "put away by the user" flag across all of them.
#include <gtest/gtest.h>

#include "app/overlay.hpp"
#include "desktop_fixture.hpp"
#include "platform/single_instance.hpp"
#include "state/tray_menu.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

// Every test starts with the tray icon in place, because the commands report through its tooltip.
// The constructor uses EXPECT since a fatal assertion needs a function it can return from, which a
// constructor is not.
class Overlay : public ::testing::Test, public test::DesktopFixture {
protected:
    Overlay() { EXPECT_TRUE(create_tray_icon(shell_ptr(), services)); }

    // Reads the state afresh on each call and requires the window to exist, so the tests stop
    // using it once they have closed the overlay.
    platform::HeadlessShell::WindowState overlay() { return shell().window("overlay").value(); }
    // Takes a pointer to a bool member, so one helper serves every on/off setting; the lock is
    // released at the end of the statement.
    void set_setting(bool AppSettings::*flag, bool value) { state().settings_store->lock()->settings.*flag = value; }
    // Without a close handler registered the close goes through and the window is gone. A failed
    // assertion here leaves only this helper, not the test that called it.
    void close_overlay_window() { ASSERT_TRUE(shell().user_close_window("overlay")); }
};

}  // namespace

// The flag records the user's wish, not the result: it is set when the hide works, when it fails
// with an error, and when there is no overlay, which counts as success.
TEST_F(Overlay, HideByUserHidesAndSetsTheFlagEvenWithoutAnOverlay) {
    EXPECT_EQ(test::outcome(call("hide_overlay_by_user")), "ok null");
    EXPECT_FALSE(overlay().visible);
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());

    // Cleared before each further call, so that the flag seen afterwards comes from that call.
    OVERLAY_HIDDEN_BY_USER = false;
    shell().fail_operation("hide_window", "the window is gone");
    EXPECT_EQ(test::outcome(call("hide_overlay_by_user")), "error the window is gone");
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());

    shell().clear_failures();
    close_overlay_window();
    OVERLAY_HIDDEN_BY_USER = false;
    EXPECT_EQ(test::outcome(call("hide_overlay_by_user")), "ok null");
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());
}

TEST_F(Overlay, MinimizeFollowsMinimizeToTray) {
    struct Case {
        bool to_tray;
        bool visible;
        bool minimized;
    };
    // Setting off: the window is minimized and still counts as visible. Setting on: it is hidden
    // and not minimized. The flag is set either way.
    for (const Case& c : {Case{false, true, true}, Case{true, false, false}}) {
        set_setting(&AppSettings::minimize_to_tray, c.to_tray);
        // Both steps undo the round before; otherwise the second case would start with the window
        // the first one minimized.
        ASSERT_TRUE(shell().show_window("overlay"));
        ASSERT_TRUE(shell().unminimize_window("overlay"));
        OVERLAY_HIDDEN_BY_USER = false;
        EXPECT_EQ(test::outcome(call("minimize_overlay")), "ok null");
        EXPECT_EQ(overlay().visible, c.visible) << c.to_tray;
        EXPECT_EQ(overlay().minimized, c.minimized) << c.to_tray;
        EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());
    }
    // The last case left minimize_to_tray on, so this call takes the hiding path and hands back
    // that path's error.
    shell().fail_operation("hide_window", "cannot hide");
    EXPECT_EQ(test::outcome(call("minimize_overlay")), "error cannot hide");
}

// "ok false" is the answer when the user's choice holds the overlay back; the window then stays as
// it was and the tooltip alone tells of the waiting coaching.
TEST_F(Overlay, PassiveShowAfterTheUserPutItAwayOnlyChangesTheTooltip) {
    set_setting(&AppSettings::minimize_to_tray, false);
    ASSERT_EQ(test::outcome(call("minimize_overlay")), "ok null");
    EXPECT_EQ(test::outcome(call("show_overlay_passive")), "ok false");
    EXPECT_TRUE(overlay().minimized);
    EXPECT_EQ(tooltip(), "Brindlex - new coaching waiting (click to show)");

    // A tooltip that cannot be set changes nothing of the answer.
    shell().fail_operation("set_tray_tooltip", "refused");
    EXPECT_EQ(test::outcome(call("show_overlay_passive")), "ok false");

    // The tray click that shows the overlay clears the choice: coaching raises it again.
    shell().clear_failures();
    shell().user_tray_icon(platform::TrayIconEvent::LeftUp);
    EXPECT_EQ(tooltip(), "Brindlex Desktop");
    // Hidden through the shell and not by the command, so the flag stays clear and the passive
    // show may raise the window.
    ASSERT_TRUE(shell().hide_window("overlay"));
    EXPECT_EQ(test::outcome(call("show_overlay_passive")), "ok true");
    EXPECT_TRUE(overlay().visible);
}

// The answer is "ok true" both for a raise and for an overlay already on screen, so it cannot tell
// them apart. The focusable state does: it starts false in each round and ends true only where a
// raise took place.
TEST_F(Overlay, PassiveShowRaisesWithoutTakingFocusOnlyWhenNotVisible) {
    struct Case {
        const char* name;
        bool visible;
        const char* failing;  // operation made to fail, or empty
        bool raised;
    };
    // In the third case the window is in fact visible, but the question fails; that is treated as
    // not visible, so the overlay is raised.
    const Case cases[] = {
        {"visible", true, "", false},
        {"hidden", false, "", true},
        {"visibility question fails", true, "is_window_visible", true},
    };
    for (const auto& c : cases) {
        // Not focusable before: a raise leaves it focusable again.
        ASSERT_TRUE(shell().set_window_focusable("overlay", false));
        ASSERT_TRUE(c.visible ? shell().show_window("overlay") : shell().hide_window("overlay"));
        if (*c.failing) shell().fail_operation(c.failing, "no answer");
        EXPECT_EQ(test::outcome(call("show_overlay_passive")), "ok true") << c.name;
        shell().clear_failures();
        EXPECT_TRUE(overlay().visible) << c.name;
        EXPECT_EQ(overlay().focusable, c.raised) << c.name;
        EXPECT_FALSE(overlay().focused) << c.name;
    }
    // With the window gone there is nothing to show, and the answer is false rather than an error.
    close_overlay_window();
    EXPECT_EQ(test::outcome(call("show_overlay_passive")), "ok false");
}

TEST_F(Overlay, OpacityPreviewIsBroadcastAndNotStored) {
    EXPECT_EQ(test::outcome(call("update_overlay_opacity", {{"opacity", 0.35}})), "ok null");
    auto events = shell().events_named("overlay-opacity-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_json_compact(events[0].payload), "0.35");
    // The stored value is still 0.4 although 0.35 went out to the pages.
    EXPECT_EQ(state().settings_store->lock()->settings.overlay_opacity, 0.4);

    EXPECT_EQ(test::outcome(call("update_overlay_opacity")),
              "error invalid args `opacity` for command `update_overlay_opacity`: command "
              "update_overlay_opacity missing required key opacity");
    // The string "0.5" is refused, not converted to a number. Finding the text at position 0 makes
    // this a prefix check, leaving the rest of the message open.
    EXPECT_EQ(test::outcome(call("update_overlay_opacity", {{"opacity", "0.5"}})).rfind("error invalid args `opacity`", 0),
              0u);
    shell().fail_operation("emit", "no listeners");
    EXPECT_EQ(test::outcome(call("update_overlay_opacity", {{"opacity", 1.0}})), "error no listeners");
}

TEST_F(Overlay, CloseGoesIntoTheTrayWhileCloseToTrayIsOn) {
    const auto settings = state().settings_store;
    // The shell keeps this handler, so a shared pointer to the shell inside it would be a cycle
    // that keeps the shell alive.
    std::weak_ptr<platform::Shell> weak = shell_ptr();
    shell().on_window_event("overlay", [weak, settings](platform::WindowEvent& event) {
        if (auto s = weak.lock()) on_overlay_window_event(*s, settings, event);
    });
    // The default keeps the window.
    EXPECT_FALSE(shell().user_close_window("overlay"));
    EXPECT_TRUE(shell().window_exists("overlay"));
    EXPECT_FALSE(overlay().visible);
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());

    set_setting(&AppSettings::close_to_tray, false);
    OVERLAY_HIDDEN_BY_USER = false;
    EXPECT_TRUE(shell().user_close_window("overlay"));
    EXPECT_FALSE(shell().window_exists("overlay"));
    // A real close is not a "put away": the flag stays as it was.
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
}

TEST_F(Overlay, ASecondLaunchBringsThePutAwayOverlayForward) {
    set_setting(&AppSettings::minimize_to_tray, false);
    ASSERT_EQ(test::outcome(call("minimize_overlay")), "ok null");
    // Leaves the overlay minimized, the flag set and the waiting tooltip showing, so the hand-over
    // has all three to undo.
    ASSERT_EQ(test::outcome(call("show_overlay_passive")), "ok false");

    platform::SingleInstanceOptions options;
    // The socket lies in the fixture's home, so the two guards meet each other and no running
    // program.
    options.socket_path = home().home() / "run" / "instance.sock";
    auto shell = shell_ptr();
    auto first = platform::SingleInstanceGuard::acquire(
        [shell](platform::HandOver) {
            on_second_instance(*shell);
            return platform::HandOverAnswer::Handled;
        },
        {"brindlex"}, options);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, platform::SingleInstanceGuard::Outcome::Primary);
    // The same options lead to the same socket. This guard needs no handler because it ends as
    // HandedOver and never becomes the primary.
    auto second = platform::SingleInstanceGuard::acquire(nullptr, {"brindlex"}, options);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, platform::SingleInstanceGuard::Outcome::HandedOver);

    ASSERT_TRUE(test::eventually([&] { return overlay().focused; }));
    EXPECT_FALSE(overlay().minimized);
    EXPECT_TRUE(overlay().visible);
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
    EXPECT_EQ(tooltip(), "Brindlex Desktop");
    EXPECT_EQ(shell->tray("main")->spec.menu, build_tray_menu(false));  // the same one tray icon
}

TEST_F(Overlay, ASecondLaunchWithoutOverlayOrWorkingWindowsStillResetsTheTooltip) {
    ASSERT_TRUE(shell().set_tray_tooltip("main", kCoachingWaitingTooltip));
    OVERLAY_HIDDEN_BY_USER = true;
    // Each window step fails on its own, and still the tooltip and the flag must be reset; a
    // failure must not end the hand-over early.
    for (const char* op : {"unminimize_window", "show_window", "focus_window"}) shell().fail_operation(op, "broken");
    on_second_instance(shell());
    EXPECT_EQ(tooltip(), "Brindlex Desktop");
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());

    // Now the window is missing altogether, and the flag is cleared all the same.
    close_overlay_window();
    OVERLAY_HIDDEN_BY_USER = true;
    on_second_instance(shell());
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
}
