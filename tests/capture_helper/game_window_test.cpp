/*
 * Checks how the game's window is picked from a list of candidates, and how a process id is turned
 * into names. Neither needs a display or a running game: candidates are built in memory, and the
 * process files are written to a temporary folder that takes the place of /proc. The two halves
 * are tested apart, with the names given by hand in the first test and read from files in the
 * second.
 */
#include "capture_helper/game_window.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace brindlex::capture_helper {
namespace {

namespace fs = std::filesystem;

WindowCandidate candidate(unsigned long id, std::uint32_t pid, std::vector<std::string> names, std::string klass,
                          std::uint32_t w = 1920, std::uint32_t h = 1080, bool viewable = true) {
    WindowCandidate c;
    c.id = id;
    c.pid = pid;
    c.pid_names = std::move(names);
    c.class_name = klass;
    c.class_class = klass;
    c.width = w;
    c.height = h;
    c.viewable = viewable;
    return c;
}

// The game's window: by its process first, else by its class; never a
// helper window or an input-only one; the largest viewable one among several.
TEST(GameWindow, ChoosesTheGamesWindowByItsProcessThenItsClass) {
    struct Case {
        const char* name;
        std::vector<WindowCandidate> candidates;
        std::optional<unsigned long> chosen;
        std::string process_name;
        // Stays 0 for a match by class: the window with pid 1 below is chosen, but that pid is not
        // reported as the game's.
        std::uint32_t pid = 0;
    };
    // Its name, class, size and visibility would all make this the game's window, so the flag
    // alone rules it out.
    WindowCandidate input_only = candidate(9, 90, {"Wow.exe"}, "wow.exe");
    input_only.input_only = true;
    // Size is weighed last. An 800 by 600 window matched by process beats a class match at the
    // default 1920 by 1080, and a viewable 1280 by 720 one beats a hidden 2560 by 1440 one.
    const Case cases[] = {
        {"no windows", {}, std::nullopt, "", 0},
        {"a browser and an editor", {candidate(1, 10, {"firefox"}, "Navigator"), candidate(2, 11, {"code"}, "Code")},
         std::nullopt, "", 0},
        {"the client by its process", {candidate(1, 10, {"firefox"}, "Navigator"), candidate(2, 42, {"Wow.exe"}, "x")},
         2, "Wow.exe", 42},
        {"a Wine client named by argv[0]", {candidate(3, 43, {"wine64-preload", "Wow.exe"}, "")}, 3, "Wow.exe", 43},
        {"a client in another namespace, by its class",
         {candidate(4, 1, {"systemd"}, "wow.exe")}, 4, "wow.exe", 0},
        {"the process match wins over a class match",
         {candidate(5, 1, {"systemd"}, "WowClassic.exe"), candidate(6, 44, {"WowClassic.exe"}, "other", 800, 600)}, 6,
         "WowClassic.exe", 44},
        {"a name that only contains a game's is no game", {candidate(7, 45, {"NotWow.exe"}, "Wow.exe.bak")},
         std::nullopt, "", 0},
        {"tiny helper windows are passed over",
         {candidate(8, 46, {"Wow.exe"}, "", 1, 1), candidate(10, 46, {"Wow.exe"}, "", 1280, 720)}, 10, "Wow.exe", 46},
        {"input-only windows are passed over", {input_only}, std::nullopt, "", 0},
        {"the viewable window before a larger hidden one",
         {candidate(11, 47, {"Wow.exe"}, "", 2560, 1440, false), candidate(12, 47, {"Wow.exe"}, "", 1280, 720)}, 12,
         "Wow.exe", 47},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = choose_game_window(c.candidates);
        // Ends the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (!chosen) continue;
        EXPECT_EQ(chosen->id, *c.chosen);
        EXPECT_EQ(chosen->process_name, c.process_name);
        EXPECT_EQ(chosen->pid, c.pid);
    }
}

// A process is known by its short name, the last piece of argv[0] (a Wine
// client's Windows path split at '\') and of its executable.
TEST(GameWindow, KnowsAProcessByItsShortNameArgvAndExecutable) {
    const TempDir proc;
    const fs::path dir = proc.path() / "4242";
    // This write also has to create the 4242 folder, as create_symlink below makes no parent
    // folders.
    ASSERT_TRUE(write_file_durable(dir / "comm", "wine64-preload\n"));
    const std::string argv0 = "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe";
    // Each argument ends in a zero byte, as in /proc; only the first one gives a name, so
    // -launcher is missing from the expected list.
    ASSERT_TRUE(write_file_durable(dir / "cmdline", argv0 + '\0' + "-launcher" + '\0'));
    fs::create_symlink("/usr/lib/wine/wine64-preloader", dir / "exe");
    EXPECT_EQ(process_names(4242, proc.path()),
              (std::vector<std::string>{"wine64-preload", "Wow.exe", "wine64-preloader"}));
    // Neither 4243 nor 0 has a folder here, and the answer is an empty list.
    EXPECT_TRUE(process_names(4243, proc.path()).empty());
    EXPECT_TRUE(process_names(0, proc.path()).empty());
}

}  // namespace
}  // namespace brindlex::capture_helper
