/*
 * Drives the login item, the program's own menu entry and the set_autostart command against real
 * files in a test home, then compares those files byte for byte with text spelled out in the
 * tests. The fixture's tests share one home and one log capture per test, so log counts add up
 * over the calls made within a test. Tests that go through the running program first fix the
 * installation kind with ScopedInstallation, because that kind decides whether anything is written
 * at all. Blocked writes are produced by putting a plain file where a folder is needed.
 */
#include <gtest/gtest.h>

#include "app/autostart.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/executable.hpp"
#include "platform/page_table.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_installation.hpp"

using namespace brindlex;
using namespace brindlex::app;
namespace fs = std::filesystem;

namespace {

// Builds the expected file by hand instead of through autostart_entry_text, so a mistake in the
// program's writer can't hide in the expectation. Both arguments go in as they are: the caller
// passes exec already quoted and escaped. An empty icon leaves out the whole Icon line.
std::string entry_for(std::string_view exec, std::string_view icon = {}) {
    std::string text = fmt::format("[Desktop Entry]\nType=Application\nName=Brindlex\nExec={}\n", exec);
    if (!icon.empty()) text += fmt::format("Icon={}\n", icon);
    return text;
}

}  // namespace

// Two layers of escaping meet here. Quoting an Exec argument puts a backslash before a double
// quote, backtick, dollar sign or backslash, and the file's string values then double every
// backslash. So $ ends up behind two backslashes, and one backslash becomes four.
TEST(DesktopExecArgument, QuotesAndEscapesByTheDesktopEntryRules) {
    struct Case {
        std::string argument;
        std::string written;
    };
    // A percent sign is doubled because a single one starts a field code such as %f. A newline or
    // tab belongs to the string layer alone, so it becomes a backslash and a letter, without
    // doubling. Single quotes, spaces and non-ASCII letters need nothing beyond the surrounding
    // quotes.
    const Case cases[] = {
        {"/opt/brindlex/brindlex", R"("/opt/brindlex/brindlex")"},
        {"/home/a b/My Apps/brindlex", R"("/home/a b/My Apps/brindlex")"},
        {"/x/100%/b", R"("/x/100%%/b")"},
        {"/x/%f", R"("/x/%%f")"},
        {R"(/x/"quoted"/b)", R"("/x/\\"quoted\\"/b")"},
        {"/x/it's", R"("/x/it's")"},
        {"/x/$HOME/b", R"("/x/\\$HOME/b")"},
        {"/x/`cmd`", R"("/x/\\`cmd\\`")"},
        {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
        {"/x/line\nbreak\ttab", R"("/x/line\nbreak\ttab")"},
        {"/x/ünï", "\"/x/ünï\""},
    };
    // The argument is printed on failure, since the loop gives no other hint of which row broke.
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

class AutostartEntry : public ::testing::Test {
protected:
    fs::path entry() const { return home_.config_home() / "autostart" / "Brindlex.desktop"; }
    // The fallback text can't equal a real entry, so a missing file shows up as a readable
    // mismatch.
    std::string entry_text() const { return read_file(entry()).value_or("<missing>"); }

    test::TestHome home_;
    test::LogCapture log_;
};

TEST_F(AutostartEntry, EnableCreatesRewritesAndDisableRemoves) {
    // Puts a space, double quotes, a percent sign and a dollar sign into one folder name, so the
    // escaping is tested through the written file as well as through desktop_exec_argument alone.
    const fs::path first = home_.home() / "Apps" / R"(Brind "lex" 100% $x)" / "brindlex";
    const fs::path moved = home_.home() / "Other Apps" / "brindlex";

    ASSERT_TRUE(apply_autostart(LoginItem(entry(), first), true));
    // The home path is inserted unescaped, so this expectation relies on the test home having no
    // character that the Exec rules would change. Only the folder name below it shows the escapes.
    EXPECT_EQ(entry_text(), entry_for(fmt::format(R"("{}/Apps/Brind \\"lex\\" 100%% \\$x/brindlex")",
                                                  home_.home().string())));
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Added Brindlex to login startup"), 1u);

    // Enabling again writes the entry anew, with the path the program has now.
    ASSERT_TRUE(apply_autostart(LoginItem(entry(), moved), true));
    EXPECT_EQ(entry_text(), entry_for(fmt::format(R"("{}")", moved.string())));
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Added Brindlex to login startup"), 2u);
    // Counts what lies in the autostart folder after two writes: a second entry, or a temporary
    // file left behind by rewriting, would make it more than one.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
    EXPECT_EQ(files, 1u);

    ASSERT_TRUE(apply_autostart(LoginItem(entry(), moved), false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Removed Brindlex from login startup"), 1u);

    // Nothing to remove: still a success, still logged.
    ASSERT_TRUE(apply_autostart(LoginItem(entry(), moved), false));
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Removed Brindlex from login startup"), 2u);
}

TEST_F(AutostartEntry, EnabledExactlyWhenTheFileExists) {
    LoginItem item(entry(), fs::path("/opt/brindlex"));
    // The fallback is the opposite of the expected answer here and in the two checks below, so an
    // error from is_enabled fails the test instead of passing as the right state.
    EXPECT_EQ(item.is_enabled().value_or(true), false);
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(item.is_enabled().value_or(false), true);
    ASSERT_TRUE(item.disable());
    EXPECT_EQ(item.is_enabled().value_or(true), false);
}

// The running program's own path, and its icon: the logo written into this
// user's icon folder, where desktops find it after a restart.
TEST_F(AutostartEntry, TheRunningProgramsOwnPathAndIconAreWritten) {
    test::ScopedInstallation installed(platform::Installation::UpdatePackage);
    // Makes sure the overload of apply_autostart without a LoginItem will act on the file that
    // entry_text() reads; otherwise the checks below would look at the wrong place.
    ASSERT_EQ(LoginItem::for_this_program().entry_file(), entry());
    const fs::path& exe = platform::current_executable();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    ASSERT_TRUE(apply_autostart(true));
    const fs::path icon = home_.data_home() / "icons" / "hicolor" / "256x256" / "apps" / "com.brindlex.desktop.png";
    EXPECT_EQ(entry_text(), entry_for(desktop_exec_argument(exe.string()), icon.string()));
    // The two fallbacks differ on purpose: if both the icon file and the embedded logo were
    // missing, equal fallbacks would let the comparison pass.
    EXPECT_EQ(read_file(icon).value_or(""), platform::embedded_page_table().get("/logo.png").value_or("?"));
    // Turning it off leaves the icon to notifications.
    ASSERT_TRUE(apply_autostart(false));
    EXPECT_TRUE(fs::exists(icon));

    // Without a place for the icon the entry is still written, without one.
    fs::remove_all(home_.data_home() / "icons");
    // A plain file named icons makes it impossible to create folders below it, whatever rights the
    // test runs with. The real folder has to be removed first, or this write could not take its
    // name.
    ASSERT_TRUE(write_file_durable(home_.data_home() / "icons", "a file where the folder belongs"));
    ASSERT_TRUE(apply_autostart(true));
    EXPECT_EQ(entry_text(), entry_for(desktop_exec_argument(exe.string())));
}

TEST_F(AutostartEntry, AnIconPathIsWrittenAsAStringValue) {
    // The icon is a plain string value, not an Exec argument, so it gets one layer of escaping and
    // no quotes: the space stays, one backslash becomes two (four in Exec), and the newline
    // becomes a backslash and n.
    ASSERT_TRUE(LoginItem(entry(), fs::path("/opt/brindlex"), fs::path("/home/a b/back\\slash\nicon.png")).enable());
    EXPECT_EQ(entry_text(), entry_for(R"("/opt/brindlex")", R"(/home/a b/back\\slash\nicon.png)"));
}

TEST_F(AutostartEntry, AFailureToWriteIsReturnedAndNotLogged) {
    // With the config folder replaced by a file, the autostart folder below it can't be made, so
    // enabling has to fail.
    ASSERT_TRUE(write_file_durable(home_.config_home(), "a file where the folder belongs"));
    auto applied = apply_autostart(LoginItem(entry(), fs::path("/opt/brindlex")), true);
    ASSERT_FALSE(applied);
    EXPECT_FALSE(applied.error().message().empty());
    // The success line must come after the write, never before it: a failed attempt may not claim
    // that the entry was added.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Added Brindlex to login startup"), 0u);
}

// The entry that the notifications' "desktop-entry" hint names: written at
// start when it is missing or stale, left alone when it is up to date.
TEST_F(AutostartEntry, TheProgramsOwnDesktopEntryIsKeptUpToDate) {
    test::ScopedInstallation installed(platform::Installation::UpdatePackage);
    const fs::path file = home_.data_home() / "applications" / "com.brindlex.desktop.desktop";
    ASSERT_EQ(application_entry_file(), file);
    const fs::path& exe = platform::current_executable();
    ASSERT_FALSE(exe.empty());
    const fs::path icon = home_.data_home() / "icons" / "hicolor" / "256x256" / "apps" / "com.brindlex.desktop.png";
    // Written out in full rather than taken from application_entry_text, which is used below to
    // make stale files. The order of the lines matters, because the file is compared as a whole.
    const std::string expected = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Brindlex\nExec={}\nIcon={}\nTerminal=false\nCategories=Game;\n"
        "X-GNOME-UsesNotifications=true\n",
        desktop_exec_argument(exe.string()), icon.string());
    struct Case {
        const char* label;
        // No value means that no file exists before the call.
        std::optional<std::string> before;
        bool written;
    };
    // The stale rows differ from the expected text in one respect: another program path, no icon,
    // or one extra line. The edited row shows that the whole text counts, so a line added by hand
    // is written over even though Exec and Icon are right.
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"the program moved", application_entry_text("/opt/old/brindlex", icon), true},
        {"without its icon", application_entry_text(exe), true},
        {"edited", expected + "NoDisplay=true\n", true},
        {"up to date", expected, false},
    };
    std::size_t writes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous row left. Removing a file that doesn't exist is no error, so
        // the first row passes through here too.
        fs::remove(file);
        if (c.before) {
            ASSERT_TRUE(write_file_durable(file, *c.before, {.create_parents = true}));
        }
        install_application_entry_for_this_program();
        EXPECT_EQ(read_file(file).value_or("<missing>"), expected);
        if (c.written) ++writes;
        // The file's text ends up the same in every row, so the log is what tells a rewrite from a
        // file left alone. The expected count runs 1, 2, 3, 4 and stays at 4 for the row that is
        // up to date.
        EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Desktop entry written: " + file.string()), writes);
    }
    EXPECT_EQ(read_file(icon).value_or(""), platform::embedded_page_table().get("/logo.png").value_or("?"));

    // No place for it: logged, nothing else happens.
    fs::remove_all(home_.data_home() / "applications");
    ASSERT_TRUE(write_file_durable(home_.data_home() / "applications", "a file where the folder belongs"));
    install_application_entry_for_this_program();
    // Still 4: the failed attempt must not log a written entry, and the call gives the caller no
    // error, so the log message checked next is the trace it leaves.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib", "Desktop entry written: " + file.string()), writes);
    EXPECT_NE(log_.text().find("The desktop entry was not written"), std::string::npos);
}

// Only an installed program joins the desktop. The Debian package brings its
// menu entry and icons, so its program writes only the login item; a program
// that is not installed (a build folder) writes neither, whatever the
// setting says, and removes only what an earlier run of the same program
// file left there, never another program's entries.
TEST_F(AutostartEntry, WhatEachInstallationWritesIntoTheDesktop) {
    const fs::path menu = application_entry_file();
    const fs::path icon = home_.data_home() / "icons" / "hicolor" / "256x256" / "apps" / "com.brindlex.desktop.png";
    const fs::path& exe = platform::current_executable();
    // Names the running test program itself, while the next text names a different path. That
    // difference in Exec is what separates an entry to remove from one to keep.
    const std::string ours_before = autostart_entry_text(exe);
    const std::string another = autostart_entry_text("/usr/lib/brindlex/brindlex");
    struct Case {
        platform::Installation installation;
        std::optional<std::string> login_item_before;
        std::optional<std::string> menu_entry_before;
        bool login_item_after;
        bool menu_entry_after;
        bool icon_after;
    };
    const Case cases[] = {
        {platform::Installation::UpdatePackage, std::nullopt, std::nullopt, true, true, true},
        {platform::Installation::Package, std::nullopt, std::nullopt, true, false, true},
        {platform::Installation::NotInstalled, std::nullopt, std::nullopt, false, false, false},
        // Left by an earlier run of this very program file: removed.
        {platform::Installation::NotInstalled, ours_before, application_entry_text(exe), false, false, false},
        // Another program's (the Debian package's): kept as they are.
        {platform::Installation::NotInstalled, another, application_entry_text("/opt/brindlex/brindlex"), true, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.installation) << " "
                                          << c.login_item_before.value_or("no login item"));
        // Both folders are emptied for each row, or an icon or entry written for an earlier row
        // would satisfy or spoil the checks of the next.
        fs::remove_all(home_.config_home());
        fs::remove_all(home_.data_home());
        if (c.login_item_before) {
            ASSERT_TRUE(write_file_durable(entry(), *c.login_item_before, {.create_parents = true}));
        }
        if (c.menu_entry_before) {
            ASSERT_TRUE(write_file_durable(menu, *c.menu_entry_before, {.create_parents = true}));
        }
        // Set after the starting files are in place and undone at the end of each pass, so one
        // row's installation kind can't reach the next.
        test::ScopedInstallation installed(c.installation);

        install_application_entry_for_this_program();
        // Must succeed for a program that isn't installed as well: declining to write the login
        // item is reported in the log, not as an error.
        ASSERT_TRUE(apply_autostart(true));
        EXPECT_EQ(fs::exists(entry()), c.login_item_after);
        EXPECT_EQ(fs::exists(menu), c.menu_entry_after);
        EXPECT_EQ(fs::exists(icon), c.icon_after);
        // Holds for the last row alone. Existence would not be enough there, since an overwritten
        // entry would exist too; the text has to be the other program's, unchanged.
        if (c.login_item_before && c.login_item_after) {
            EXPECT_EQ(entry_text(), *c.login_item_before);
        }
        if (c.menu_entry_before && c.menu_entry_after) {
            EXPECT_EQ(read_file(menu).value_or(""), *c.menu_entry_before);
        }
        if (c.installation == platform::Installation::NotInstalled) {
            // Nor is anything removed when the setting is off.
            ASSERT_TRUE(apply_autostart(false));
            EXPECT_EQ(fs::exists(entry()), c.login_item_after);
        }
    }
    // Three rows use NotInstalled, and each calls apply_autostart once with true and once with
    // false, which gives 3 × 2 = 6. Switching off is therefore logged like switching on.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib",
                         fmt::format("Login startup left as it is: Brindlex runs from {}, which is not installed",
                                     exe.parent_path().string())),
              6u) << "twice for each of the three not installed";
    // One row starts with a login item naming this program. A single line means that the calls
    // after the removal, which find nothing, don't report it again.
    EXPECT_EQ(log_.count("INFO", "brindlex_lib",
                         "Removed the login item that started this program, which is not installed: " +
                             entry().string()),
              1u);
    EXPECT_EQ(log_.count("INFO", "brindlex_lib",
                         "Removed the menu entry that started this program, which is not installed: " + menu.string()),
              1u);
}

TEST(SetAutostartCommand, FollowsTheArgumentAndRefusesAMissingOne) {
    // This fixture brings its own home, so the entry's path is built from that home instead of
    // coming from AutostartEntry.
    test::AppFixture app;
    test::ScopedInstallation installed(platform::Installation::UpdatePackage);
    const fs::path entry = app.home().config_home() / "autostart" / "Brindlex.desktop";

    auto missing = app.call("set_autostart", Json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              Json("invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"));
    // The text "true" is not converted to a boolean; the command refuses it and names the type it
    // received.
    auto wrong = app.call("set_autostart", Json{{"enabled", "true"}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), Json("invalid args `enabled` for command `set_autostart`: invalid type: string "
                                  "\"true\", expected a boolean"));
    // Checked after both refusals, so neither bad call may have written an entry before its
    // arguments were rejected.
    EXPECT_FALSE(fs::exists(entry));

    auto on = app.call("set_autostart", Json{{"enabled", true}});
    ASSERT_TRUE(on.has_value());
    // Success carries a JSON null, not an empty object or the new state.
    EXPECT_EQ(*on, Json(nullptr));
    EXPECT_TRUE(fs::exists(entry));
    // The settings are not touched.
    EXPECT_TRUE(app.shell().events_named("settings-changed").empty());

    auto off = app.call("set_autostart", Json{{"enabled", false}});
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(fs::exists(entry));
}
