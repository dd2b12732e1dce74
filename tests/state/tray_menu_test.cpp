/*
 * Checks the tray menu for both sign-in states, when it is put on the icon, and how the attention
 * state is reset. build_tray_menu returns plain data that can be compared row by row. The other
 * tests run against a HeadlessShell, which keeps the icon's menu and tooltip for inspection and
 * can be told to fail an operation. OVERLAY_HIDDEN_BY_USER is global state and outlives a test, so
 * the test that reads it sets it first.
 */
#include <gtest/gtest.h>

#include "platform/headless_shell.hpp"
#include "state/overlay_attention.hpp"
#include "state/tray_menu.hpp"

using namespace brindlex;
using namespace brindlex::app;
using platform::TrayMenu;
using platform::TrayMenuItem;

namespace {

// Row by row: id, text, enabled; a separator is written as {"-", "", true}.
struct Row {
    std::string id;
    std::string text;
    // True unless stated, so in the lists below only the status row, which cannot be clicked,
    // spells it out.
    bool enabled = true;
};

std::vector<Row> rows(const TrayMenu& menu) {
    std::vector<Row> out;
    for (const auto& item : menu) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            // Separators get fixed values, so whatever id or text such an item may carry is not
            // compared.
            out.push_back({"-", "", true});
        } else {
            out.push_back({item.id, item.text, item.enabled});
        }
    }
    return out;
}

void expect_rows(const TrayMenu& menu, const std::vector<Row>& expected) {
    const auto actual = rows(menu);
    // Has to come before the loop, which indexes the actual rows by the expected length. A
    // mismatch leaves only this helper, not the test that called it.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id) << "row " << i;
        EXPECT_EQ(actual[i].text, expected[i].text) << "row " << i;
        EXPECT_EQ(actual[i].enabled, expected[i].enabled) << "row " << i;
    }
}

}  // namespace

// Signing in adds the upload row and puts logout in the place of login, which makes 11 rows
// instead of 10.
TEST(TrayMenu, EachSignInStateItemByItem) {
    expect_rows(build_tray_menu(false), {
                                            {"show_overlay", "Show Overlay"},
                                            {"settings", "Settings"},
                                            {"-", ""},
                                            {"status", "Status: Not Logged In", false},
                                            {"-", ""},
                                            {"login", "Login with Brindlex"},
                                            {"-", ""},
                                            {"check_updates", "Check for Updates"},
                                            {"-", ""},
                                            {"quit", "Quit"},
                                        });
    expect_rows(build_tray_menu(true), {
                                           {"show_overlay", "Show Overlay"},
                                           {"upload_log", "Upload Log..."},
                                           {"settings", "Settings"},
                                           {"-", ""},
                                           {"status", "Status: Logged In", false},
                                           {"-", ""},
                                           {"logout", "Logout"},
                                           {"-", ""},
                                           {"check_updates", "Check for Updates"},
                                           {"-", ""},
                                           {"quit", "Quit"},
                                       });
}

TEST(TrayMenu, IsSetOnlyWhenTheIconExistsAndAFailedSetIsDropped) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    // No icon exists yet, so there is nothing to set and the answer is false.
    EXPECT_FALSE(set_tray_menu_for_sign_in(*shell, true));

    ASSERT_TRUE(shell->create_tray({"main", "Brindlex Desktop", "Brindlex", build_tray_menu(false)}));
    EXPECT_TRUE(set_tray_menu_for_sign_in(*shell, true));
    EXPECT_EQ(shell->tray("main")->spec.menu, build_tray_menu(true));

    shell->fail_operation("set_tray_menu", "menu refused");
    // Still true although the shell refuses the menu: the result says that there was an icon, not
    // that its menu changed. The signed-in menu from before stays in place.
    EXPECT_TRUE(set_tray_menu_for_sign_in(*shell, false));
    EXPECT_EQ(shell->tray("main")->spec.menu, build_tray_menu(true));
}

TEST(TrayAttention, ResetClearsTheFlagAndRestoresTheTooltip) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    OVERLAY_HIDDEN_BY_USER = true;
    reset_tray_attention(*shell);  // no tray icon: only the flag
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());

    ASSERT_TRUE(shell->create_tray({"main", std::string(kCoachingWaitingTooltip), "Brindlex", {}}));
    OVERLAY_HIDDEN_BY_USER = true;
    // The flag must be cleared even when the tooltip cannot be set, so clearing it may not depend
    // on the shell.
    shell->fail_operation("set_tray_tooltip", "refused");
    reset_tray_attention(*shell);
    EXPECT_FALSE(OVERLAY_HIDDEN_BY_USER.load());
    shell->clear_failures();
    // The flag is already false here, so this call shows that the tooltip is restored whatever the
    // flag says.
    reset_tray_attention(*shell);
    EXPECT_EQ(shell->tray("main")->spec.tooltip, "Brindlex Desktop");
}
