// The Settings, Upload and Update windows: built from their table row when
// first asked for, brought forward afterwards, one per label.
#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "desktop_fixture.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

// One expected row per window: the command that opens it and how the built window must look. The
// label is also the key under which the tests find the window in the shell.
struct Kind {
    const char* command;
    WindowKind kind;
    const char* label;
    const char* url;
    const char* title;
    double width;
    double height;
    bool resizable;
};

const Kind kKinds[] = {
    {"open_settings_window", WindowKind::Settings, "settings", "settings.html", "Brindlex - Settings", 400, 580, false},
    {"open_upload_window", WindowKind::Upload, "upload", "upload.html", "Upload Combat Log - Brindlex", 500, 600, true},
    {"open_update_window", WindowKind::Update, "update", "update.html", "Update - Brindlex", 380, 340, false},
};

class Windows : public ::testing::Test, public test::DesktopFixture {};

}  // namespace

TEST_F(Windows, EachIsBuiltCentredWithItsTitleAndSizeAndFocused) {
    for (const auto& k : kKinds) {
        // The command answers with no value, so the window is looked up by its label afterwards.
        EXPECT_EQ(test::outcome(call(k.command)), "ok null") << k.command;
        auto w = shell().window(k.label);
        // This has to stop the test, since the lines below read through w.
        ASSERT_TRUE(w) << k.command;
        EXPECT_EQ(w->spec.url, k.url);
        EXPECT_EQ(w->spec.title, k.title);
        EXPECT_EQ(w->width, k.width) << k.label;
        EXPECT_EQ(w->height, k.height) << k.label;
        EXPECT_EQ(w->spec.resizable, k.resizable) << k.label;
        EXPECT_TRUE(w->spec.center) << k.label;
        // The shell's ordinary defaults: decorated, shown and focused, not on top.
        EXPECT_TRUE(w->spec.decorations);
        EXPECT_FALSE(w->spec.always_on_top);
        EXPECT_FALSE(w->spec.transparent);
        EXPECT_FALSE(w->spec.skip_taskbar);
        EXPECT_FALSE(w->on_all_workspaces);
        // Focus is checked inside the loop, before the next row opens a window that takes it.
        EXPECT_TRUE(w->visible && w->focused) << k.label;
    }
    // Three rows are opened here, so the fourth label belongs to a window the fixture already had.
    EXPECT_EQ(shell().window_labels().size(), 4u);
}

TEST_F(Windows, ASecondRequestBringsTheSameWindowForwardUnchanged) {
    for (const auto& k : kKinds) {
        ASSERT_EQ(test::outcome(call(k.command)), "ok null");
        // The size matches no row, so a window built anew would show up: Settings would be 400
        // wide again, not 200.
        ASSERT_TRUE(shell().set_window_size(k.label, 200, 100));  // the user resized it
        ASSERT_TRUE(shell().hide_window(k.label));
        EXPECT_EQ(test::outcome(call(k.command)), "ok null");
        auto w = shell().window(k.label);
        EXPECT_TRUE(w->visible && w->focused) << k.label;
        EXPECT_EQ(w->width, 200) << k.label;
    }
    // The second requests added no label.
    EXPECT_EQ(shell().window_labels().size(), 4u);
}

TEST_F(Windows, AClosedWindowIsBuiltAgainFromItsRow) {
    ASSERT_EQ(test::outcome(call("open_upload_window")), "ok null");
    ASSERT_TRUE(shell().set_window_size("upload", 900, 700));
    // Closing, unlike hiding, frees the label, so the next request builds the window at 500 by 600
    // and the 900 by 700 is forgotten.
    ASSERT_TRUE(shell().user_close_window("upload"));
    EXPECT_EQ(test::outcome(call("open_upload_window")), "ok null");
    EXPECT_EQ(shell().window("upload")->width, 500);
    EXPECT_EQ(shell().window("upload")->height, 600);
}

TEST_F(Windows, ErrorsAreReportedByTheCommandsAndDroppedWhenSilent) {
    // The failure stays in force until it is cleared, so the command and the direct call below
    // both meet it.
    shell().fail_operation("create_window", "no display");
    EXPECT_EQ(test::outcome(call("open_settings_window")), "error no display");
    EXPECT_TRUE(open_or_focus_window(shell(), WindowKind::Settings, WindowErrors::Drop));
    shell().clear_failures();

    // A window that cannot be shown is neither rebuilt nor focused.
    ASSERT_EQ(test::outcome(call("open_update_window")), "ok null");
    ASSERT_TRUE(shell().hide_window("update"));
    shell().fail_operation("show_window", "cannot show");
    EXPECT_EQ(test::outcome(call("open_update_window")), "error cannot show");
    EXPECT_FALSE(shell().window("update")->focused);
    EXPECT_TRUE(open_or_focus_window(shell(), WindowKind::Update, WindowErrors::Drop));

    // Showing has to work again for the request to get as far as focusing. The window stays
    // visible afterwards: a failed focus does not undo the show.
    shell().clear_failures();
    shell().fail_operation("focus_window", "cannot focus");
    EXPECT_EQ(test::outcome(call("open_update_window")), "error cannot focus");
    EXPECT_TRUE(shell().window("update")->visible);
}
