// The tray icon: its menu handler, its click handler, the sign-in and
// sign-out tasks and the Quit item.
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "app/tray.hpp"
#include "desktop_fixture.hpp"
#include "state/tray_menu.hpp"
#include "support/log_capture.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/follow/line_buffer.hpp"

using namespace brindlex;
using namespace brindlex::app;
using platform::HeadlessShell;
using platform::TrayIconEvent;

namespace {

// Each test gets a fresh fixture whose constructor puts up the tray icon, so a test starts signed
// out with the overlay showing. The tests then act as the user through the headless shell (a menu
// item or a mouse event) and read back windows, events, tokens and log lines. Menu work such as
// signing in or opening a window runs as a task on the runtime, so its results are polled for or
// awaited by shutting the runtime down.
class Tray : public ::testing::Test, public test::DesktopFixture {
protected:
    Tray() { EXPECT_TRUE(create_tray_icon(shell_ptr(), services)); }

    // Sets the three things that showing the overlay has to undo: the window is hidden, the flag
    // says the user hid it, and the tooltip is the waiting one. An ASSERT that fails here leaves
    // this helper, not the calling test.
    void put_overlay_away() {
        ASSERT_TRUE(shell().hide_window("overlay"));
        OVERLAY_HIDDEN_BY_USER = true;
        ASSERT_TRUE(shell().set_tray_tooltip("main", kCoachingWaitingTooltip));
    }
    bool overlay_shown_and_focused() {
        auto w = shell().window("overlay");
        return w && w->visible && w->focused;
    }
    // Gives the payloads in the order they were sent, so comparing with a one-element vector
    // checks both the value and that it was sent once.
    std::vector<Json> auth_events() {
        std::vector<Json> out;
        for (const auto& e : shell().events_named("auth-state-changed")) out.push_back(e.payload);
        return out;
    }
    // The client guard and the slot guard are temporaries that live until the return value is
    // built, so the token is copied under both locks and both are free again for the caller.
    std::optional<std::string> api_token() { return *state().api->lock()->access_token_slot()->lock(); }
    std::optional<std::string> uploader_token() { return *state().uploader->lock()->token_slot()->lock(); }

    test::LogCapture log_;
};

}  // namespace

TEST_F(Tray, IsCreatedSignedOutWithItsTooltipAndTitle) {
    auto tray = shell().tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->spec.tooltip, "Brindlex Desktop");
    EXPECT_EQ(tray->spec.title, "Brindlex");
    EXPECT_EQ(tray->spec.menu, build_tray_menu(false));
}

TEST_F(Tray, ShowOverlayAndLoginBringThePutAwayOverlayBack) {
    for (const char* item : {"show_overlay", "login"}) {
        put_overlay_away();
        // With this outcome the sign-in started by "login" ends as cancelled, so the loop sees
        // just the overlay part of that item and no token or menu change.
        outcomes.lock()->login = false;
        shell().user_tray_menu(item);
        EXPECT_TRUE(overlay_shown_and_focused()) << item;
        EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load()) << item;
        EXPECT_EQ(tooltip(), "Brindlex Desktop") << item;
    }
    // "login" then signs in on the runtime.
    EXPECT_TRUE(test::eventually([&] { return log_.has("INFO", "brindlex_lib", "Tray login cancelled"); }));
}

TEST_F(Tray, WindowItemsOpenTheirWindowsOncePerLabel) {
    ASSERT_TRUE(set_tray_menu_for_sign_in(shell(), true));
    struct Case {
        const char* item;
        const char* label;
        const char* title;
    };
    const Case cases[] = {
        {"settings", "settings", "Brindlex - Settings"},
        {"upload_log", "upload", "Upload Combat Log - Brindlex"},
        {"check_updates", "update", "Update - Brindlex"},
    };
    for (const auto& c : cases) {
        shell().user_tray_menu(c.item);
        // The window is opened by a task, so the test has to poll for it before it reads the
        // title.
        ASSERT_TRUE(test::eventually([&] { return shell().window_exists(c.label); })) << c.item;
        EXPECT_EQ(shell().window(c.label)->spec.title, c.title);
        // A second choice focuses the same window.
        ASSERT_TRUE(shell().minimize_window(c.label));
        // The window was minimised just before, so the focus awaited below should come from this
        // second choice and not be left from its creation.
        shell().user_tray_menu(c.item);
        EXPECT_TRUE(test::eventually([&] { return shell().window(c.label)->focused; })) << c.item;
    }
    // The overlay plus the three windows opened here: six choices added three windows, one per
    // label.
    EXPECT_EQ(shell().window_labels().size(), 4u);
    // The line is written for both choices of the item, also when the window is already there.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Opening update window from tray menu..."), 2u);
}

TEST_F(Tray, WindowErrorsFromTheTrayAreDropped) {
    shell().fail_operation("create_window", "no display");
    shell().user_tray_menu("settings");
    shell().user_tray_menu("an unknown item");
    // Without this wait the checks below could run before the task had tried to open anything, and
    // would then pass for no reason.
    runtime().shutdown();  // waits for the tray's tasks
    EXPECT_FALSE(shell().window_exists("settings"));
    EXPECT_EQ(shell().window_labels(), std::vector<std::string>{"overlay"});
}

TEST_F(Tray, LoginHandsTheTokenOverAndSwitchesTheMenu) {
    shell().user_tray_menu("login");
    // The event serves as the end mark of the sign-in: the tokens, the menu and both log lines are
    // read below without waiting, so they have to be in place before it is sent.
    ASSERT_TRUE(test::eventually([&] { return !auth_events().empty(); }));
    EXPECT_EQ(auth_events(), std::vector<Json>{Json(true)});
    EXPECT_EQ(uploader_token(), "token-1");
    EXPECT_EQ(api_token(), "token-1");
    EXPECT_EQ(shell().tray("main")->spec.menu, build_tray_menu(true));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Tray login successful"));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Tray menu updated to logged in state"));
}

TEST_F(Tray, LoginReleasesTheSignInBeforeTouchingTheServiceClient) {
    // While another thread holds the API client, the sign-in reaches the
    // uploader and then waits for the client: the manager must be free by then.
    std::promise<void> holding;
    std::promise<void> release;
    // This thread owns the API client from before the login until `release` is set. The future is
    // moved into the closure because a future cannot be copied.
    std::thread holder([&, released = release.get_future()] {
        auto client = state().api->lock();
        holding.set_value();
        released.wait();
    });
    // Login may start once the client is surely held; otherwise it could finish before the lock is
    // taken and the test would show nothing about the order.
    holding.get_future().wait();
    shell().user_tray_menu("login");
    // The uploader's token arrives while the client is still held, which fixes the order: uploader
    // first, client second.
    ASSERT_TRUE(test::eventually([&] { return uploader_token() == "token-1"; }));
    EXPECT_TRUE(state().auth_manager->try_lock().has_value());
    // Has to come before the join, since the holder keeps waiting for it and the sign-in keeps
    // waiting for the holder.
    release.set_value();
    holder.join();
    EXPECT_TRUE(test::eventually([&] { return !auth_events().empty(); }));
    EXPECT_EQ(api_token(), "token-1");
}

TEST_F(Tray, LoginThatDoesNotSignInChangesNothing) {
    struct Case {
        Result<bool> outcome;
        std::string level;
        std::string line;
    };
    const Case cases[] = {
        {false, "INFO", "Tray login cancelled"},
        {fail("Authentication failed: access_denied"), "ERROR", "Tray login failed: Authentication failed: access_denied"},
    };
    for (const auto& c : cases) {
        // A login that brings no token sends no event to wait for, so each outcome is recognised
        // by its own log line: false is a cancelled login, a failure carries its text into the
        // line.
        outcomes.lock()->login = c.outcome;
        shell().user_tray_menu("login");
        ASSERT_TRUE(test::eventually([&] { return log_.has(c.level, "brindlex_lib", c.line); })) << c.line;
    }
    // Ends the runtime's tasks first, so that the absence of events, tokens and a new menu is
    // checked after the last moment they could appear.
    runtime().shutdown();
    EXPECT_TRUE(auth_events().empty());
    EXPECT_EQ(api_token(), std::nullopt);
    EXPECT_EQ(uploader_token(), std::nullopt);
    EXPECT_EQ(shell().tray("main")->spec.menu, build_tray_menu(false));
    EXPECT_FALSE(log_.has("INFO", "brindlex_lib", "Tray login successful"));
}

TEST_F(Tray, LogoutEmptiesBothTokensEvenWhenSigningOutFails) {
    for (Status outcome : {Status(ok()), Status(fail("Failed to save auth state"))}) {
        // Both tokens and the signed-in menu are set up again in each pass, because the pass
        // before has emptied them.
        state().api->lock()->set_token("token-1");
        state().uploader->lock()->set_token("token-1");
        ASSERT_TRUE(set_tray_menu_for_sign_in(shell(), true));
        // An event left from the first pass would satisfy the wait below at once, before the
        // second logout had done its work.
        shell().clear_events();
        outcomes.lock()->logout = outcome;
        shell().user_tray_menu("logout");
        ASSERT_TRUE(test::eventually([&] { return !auth_events().empty(); }));
        EXPECT_EQ(auth_events(), std::vector<Json>{Json(false)});
        // Emptied: no later request carries a blank bearer token.
        EXPECT_EQ(api_token(), std::nullopt);
        EXPECT_EQ(uploader_token(), std::nullopt);
        EXPECT_EQ(shell().tray("main")->spec.menu, build_tray_menu(false));
    }
    // Two passes switch the menu back, but one of them failed to sign out: the failure is logged
    // and the local sign-out goes on regardless.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Tray menu updated to logged out state"), 2u);
    EXPECT_EQ(log_.count("ERROR", "brindlex_lib", "Logout error: Failed to save auth state"), 1u);
}

TEST_F(Tray, QuitFlushesThenEndsTheProcessWithStatusZero) {
    // The pass without an open session comes first: nothing here clears the notifications, so the
    // other order would leave one behind for the check that there are none.
    for (bool session_open : {false, true}) {
        outcomes.lock()->session_open = session_open;
        // The headless shell reports the end of the process as an exception carrying the exit
        // status. It reaches this thread, so "quit" does its flushing inside the call and needs no
        // polling.
        try {
            shell().user_tray_menu("quit");
            ADD_FAILURE() << "Quit returned";
        } catch (const HeadlessShell::HeadlessExit& exit) {
            EXPECT_EQ(exit.code, 0);
        }
        // The watcher is released before the live pull thread and the capture helper stop.
        EXPECT_EQ(steps.steps(), (std::vector<std::string>{"has_session_to_flush", "shutdown_flush (watcher locked)",
                                                           "stop_forever_live_sender", "stop_capture_helper"}));
        const auto notes = shell().notifications();
        if (session_open) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].title, "Uploading...");
            EXPECT_EQ(notes[0].body, "Uploading log before closing");
        } else {
            EXPECT_TRUE(notes.empty());
        }
        // The next pass compares the whole list of steps, so those of this pass must go.
        steps.clear();
    }
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Quit requested from tray - flushing pending sessions"), 2u);
    // Quit has a log line of its own; the one for an exiting app must not appear as well, which
    // would point to a second flush.
    EXPECT_FALSE(log_.has("INFO", "brindlex_lib", "App exiting - flushing pending raid/dungeon sessions"));
}

TEST_F(Tray, QuitLeavesNoLineBufferFileBehind) {
    TempDir buffers("brx-quit-buffers");
    std::vector<watcher::LineBuffer> open(2);
    for (auto& buffer : open) {
        buffer.folder = buffers.path();
        watcher::create_buffer_file(buffer, "raid");
        watcher::write_buffer_line(buffer, "6/14/2025 21:07:33.512-4  SPELL_DAMAGE,1,0,0");
    }
    // Shows that both files exist before Quit, so the empty folder and the empty list afterwards
    // are its doing.
    ASSERT_EQ(watcher::live_buffer_files().size(), 2u);
    try {
        shell().user_tray_menu("quit");
        ADD_FAILURE() << "Quit returned";
    } catch (const HeadlessShell::HeadlessExit&) {
    }
    EXPECT_TRUE(std::filesystem::is_empty(buffers.path()));
    EXPECT_TRUE(watcher::live_buffer_files().empty());
    // Comes after the checks on purpose: discarding the buffers earlier could itself remove the
    // files that Quit is expected to remove.
    for (auto& buffer : open) watcher::discard_buffer(buffer);
}

TEST_F(Tray, LeftClickTogglesTheOverlay) {
    shell().user_tray_icon(TrayIconEvent::LeftUp);
    EXPECT_FALSE(shell().window("overlay")->visible);
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());

    // Puts the waiting tooltip up while the overlay is hidden, so the check below shows that the
    // click restores the normal one too.
    ASSERT_TRUE(shell().set_tray_tooltip("main", kCoachingWaitingTooltip));
    shell().user_tray_icon(TrayIconEvent::LeftUp);
    EXPECT_TRUE(overlay_shown_and_focused());
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
    EXPECT_EQ(tooltip(), "Brindlex Desktop");

    // A minimised overlay is not visible: the click brings it back.
    ASSERT_TRUE(shell().minimize_window("overlay"));
    shell().user_tray_icon(TrayIconEvent::LeftUp);
    EXPECT_TRUE(shell().window("overlay")->visible);
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
}

TEST_F(Tray, OtherMouseEventsLeaveTheOverlayAlone) {
    for (auto event : {TrayIconEvent::LeftDown, TrayIconEvent::RightDown, TrayIconEvent::RightUp,
                       TrayIconEvent::MiddleUp, TrayIconEvent::DoubleClick, TrayIconEvent::Enter,
                       TrayIconEvent::Move, TrayIconEvent::Leave}) {
        shell().user_tray_icon(event);
    }
    EXPECT_TRUE(shell().window("overlay")->visible);
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
}

TEST_F(Tray, AClickWhoseVisibilityQuestionFailsShowsTheOverlay) {
    ASSERT_TRUE(shell().hide_window("overlay"));
    OVERLAY_HIDDEN_BY_USER = true;
    // The overlay really is hidden here. When the shell cannot say whether it is visible, the
    // click takes it as hidden and shows it, so the user is not left without it.
    shell().fail_operation("is_window_visible", "no answer");
    shell().user_tray_icon(TrayIconEvent::LeftUp);
    EXPECT_TRUE(shell().window("overlay")->visible);
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());

    // Without an overlay a click does nothing at all.
    shell().clear_failures();
    ASSERT_TRUE(shell().hide_window("overlay"));
    ASSERT_TRUE(shell().user_close_window("overlay"));
    // The flag acts as a marker: showing the overlay would clear it, so finding it still set means
    // the click stopped before that path.
    OVERLAY_HIDDEN_BY_USER = true;
    shell().user_tray_icon(TrayIconEvent::LeftUp);
    EXPECT_TRUE(OVERLAY_HIDDEN_BY_USER.load());
}
