// The headless shell: what it keeps in tests, what it keeps in a headless
// run of the program, closing windows, and the rule on waiting for the main
// thread that it checks like the desktop shell.
#include "platform/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/sync.hpp"

namespace brindlex::platform {
namespace {

WindowSpec hidden_window(std::string label) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.url = "index.html";
    spec.visible = false;
    return spec;
}

// Everything that leaves a record in tests.
void act(HeadlessShell& shell) {
    (void)shell.emit("wow-started", nullptr);
    shell.show_notification("Brindlex", "Upload finished");
    (void)shell.open_url("https://brindlex.example/help");
    (void)shell.pick_folder(DialogOptions{.title = "Select World of Warcraft Folder"});
    (void)shell.pick_files(DialogOptions{.title = "Logs", .filters = {{"Logs", {"txt"}}}, .multiple = true});
}

TEST(HeadlessShell, TestsReadWhatHappened) {
    HeadlessShell shell;
    act(shell);
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "wow-started");
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].body, "Upload finished");
    EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://brindlex.example/help"});
    const auto dialogs = shell.dialog_requests();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].kind, HeadlessShell::DialogRequest::Kind::Folder);
    EXPECT_EQ(dialogs[0].options.title, "Select World of Warcraft Folder");
    EXPECT_EQ(dialogs[1].kind, HeadlessShell::DialogRequest::Kind::Files);
    ASSERT_EQ(dialogs[1].options.filters.size(), 1u);
    EXPECT_EQ(dialogs[1].options.filters[0].extensions, std::vector<std::string>{"txt"});
    EXPECT_TRUE(dialogs[1].options.multiple);
}

TEST(HeadlessShell, AHeadlessRunOfTheProgramKeepsNoRecords) {
    HeadlessShell shell(HeadlessMode::Program);
    int heard = 0;
    shell.listen("wow-started", [&](const Json&) { ++heard; });
    for (int i = 0; i < 1000; ++i) act(shell);
    EXPECT_EQ(heard, 1000) << "native listeners still hear every event";
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(shell.notifications().empty());
    EXPECT_TRUE(shell.opened_urls().empty());
    EXPECT_TRUE(shell.dialog_requests().empty());
}

TEST(HeadlessShell, CloseWindowClosesAWindowThatWasNeverShown) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(hidden_window("upload")));
    std::vector<WindowEventKind> seen;
    shell.on_window_event("upload", [&](WindowEvent& e) { seen.push_back(e.kind); });
    ASSERT_TRUE(shell.close_window("upload"));
    EXPECT_FALSE(shell.window_exists("upload"));
    EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
    EXPECT_FALSE(shell.close_window("upload")) << "a window that is gone cannot be closed";
}

// The desktop shell makes a window operation from another thread wait for
// the main thread, which itself takes the shared state's locks: the headless
// shell checks the same rule, so tests catch a task that would deadlock.
TEST(HeadlessShellLockRule, AWindowOperationWhileHoldingASharedStateLockEndsTheProcess) {
    if (!lock_rank::kChecked) GTEST_SKIP() << "lock ranks are checked in debug builds only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto shell = std::make_shared<HeadlessShell>();
    ASSERT_TRUE(shell->create_window({.label = "overlay", .url = "overlay.html"}));
    auto settings = make_shared_ranked<int>(LockRank::SettingsStore, 0);

    // Events do not wait for the main thread: allowed.
    {
        auto s = settings->lock();
        EXPECT_TRUE(shell->emit("settings-changed", Json::object()));
    }
    EXPECT_DEATH(
        {
            std::thread task([&] {
                auto s = settings->lock();
                (void)shell->show_window("overlay");
            });
            task.join();
        },
        "waiting for the main thread \\(show_window\\) while holding settings_store");
}

}  // namespace
}  // namespace brindlex::platform
