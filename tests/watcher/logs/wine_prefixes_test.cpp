/*
 * Checks two text readers, one that takes the prefix out of a Lutris game file and one that lists
 * the folders in a Steam library list, and then the search that goes through a whole home folder.
 * The reader tests are tables of text and expected result, where no value at all means the text
 * was refused. The home tests lay out launcher folders through the fixture's helpers, call the
 * search, and compare the complete list, so order and duplicates count as much as content. The
 * larger one follows the same folders on through the install roots to the installations found.
 */
#include "watcher/logs/wine_prefixes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/test_home.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/logs/installations.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::write_test_file;

TEST(LutrisGamePrefix, TheGameSectionsPrefixAsLutrisWritesIt) {
    // A second "prefix" stands under "system" at the same indentation, so the key counts only
    // inside the "game" block. "game_slug" also checks that the section name is matched whole and
    // not by its beginning.
    const std::string battlenet =
        "game:\n"
        "  args: --in-process-gpu\n"
        "  exe: /home/p/Games/battlenet/drive_c/Program Files (x86)/Battle.net/Battle.net.exe\n"
        "  prefix: /home/p/Games/battlenet\n"
        "game_slug: battlenet\n"
        "name: Battle.net\n"
        "runner: wine\n"
        "script:\n"
        "  files:\n"
        "  - setup: https://example.invalid/setup.exe\n"
        "system:\n"
        "  env:\n"
        "    DXVK_HUD: '1'\n"
        "  prefix: /not/this/one\n"
        "wine:\n"
        "  version: lutris-7.2\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {battlenet, "/home/p/Games/battlenet"},
        {"# made by hand\r\ngame:\r\n  # where it lives\r\n  prefix: /p # here\r\n\r\nsystem: {}\r\n", "/p"},
        {"---\ngame:\n    exe: a.exe\n    prefix: ~/Games/wow\n", "~/Games/wow"},
        {"game:\n  prefix: '/home/p/it''s wow'\n", "/home/p/it's wow"},
        // Characters outside ASCII, as escapes.
        {"game:\n  prefix: \"/home/jos\\xE9/\\u00e9t\\U000000E9\\\\ \\\"q\\\"\"\n",
         "/home/jos\xC3\xA9/\xC3\xA9t\xC3\xA9\\ \"q\""},
        // Long values broken onto the next lines.
        {"game:\n  prefix: /home/p/Games/World of\n    Warcraft prefix\nname: x\n", "/home/p/Games/World of Warcraft prefix"},
        {"game:\n  prefix: \"/home/p/Ga\\\n    mes/wow\"\n", "/home/p/Games/wow"},
        {"game:\n  prefix: '/home/p/a\n    b'\n", "/home/p/a b"},
        {"game:\n  prefix:\n    /p\n", "/p"},
        {"game:\n  exe: x\n  args:\n  - a\n  - b\n  prefix: /p\n", "/p"},
    };
    for (const auto& [yaml, prefix] : cases) EXPECT_EQ(lutris_game_prefix(yaml), prefix) << yaml;
}

TEST(LutrisGamePrefix, NoneForAFileThatNamesNoneOrIsNotInTheForm) {
    // The reader refuses doubtful text instead of guessing. In "a line break kept in the prefix"
    // the blank line folds to a real line break, so the value would be "/a", a newline and "b". In
    // "a key indented less" the first key sets the section's indentation to four, which leaves a
    // prefix at two outside the form. The last row is refused although a good prefix comes before
    // the "..." marker.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no game section", "system:\n  prefix: /p\n"},
        {"no prefix", "game:\n  exe: /x.exe\n"},
        {"a null prefix", "game:\n  prefix: ~\n"},
        {"an empty prefix", "game:\n  prefix: ''\n"},
        {"nothing after the key", "game:\n  prefix:\nname: x\n"},
        {"prefix twice", "game:\n  prefix: /a\n  prefix: /b\n"},
        {"game section twice", "game:\n  prefix: /a\ngame:\n  exe: x\n"},
        {"game not a block mapping", "game: {prefix: /p}\n"},
        {"a tab as indentation", "game:\n\tprefix: /p\n"},
        {"a tag", "game:\n  prefix: !!str /p\n"},
        {"an alias", "game:\n  prefix: *p\n"},
        {"a block scalar", "game:\n  prefix: |\n    /p\n"},
        {"a mapping as the prefix", "game:\n  prefix:\n    path: /p\n"},
        {"an escape not meant for paths", "game:\n  prefix: \"/p\\q\"\n"},
        {"a surrogate escape", "game:\n  prefix: \"/p\\ud800\"\n"},
        {"a nul escape", "game:\n  prefix: \"/p\\x00\"\n"},
        {"an unterminated quote", "game:\n  prefix: \"/p\n"},
        {"text after the closing quote", "game:\n  prefix: '/p' x\n"},
        {"a line break kept in the prefix", "game:\n  prefix: /a\n\n    b\n"},
        {"a key indented less than the section's first", "game:\n    exe: a\n  prefix: /p\n"},
        {"an indented start", "  game:\n  prefix: /p\n"},
        {"not YAML", "<html><body>game</body></html>\n"},
        {"a second document", "game:\n  prefix: /p\n...\n"},
    };
    // An empty string is not equal to nullopt, so a reader that returned "" for the null or empty
    // prefix would fail here.
    for (const auto& [name, yaml] : cases) EXPECT_EQ(lutris_game_prefix(yaml), std::nullopt) << name;
}

TEST(SteamLibraryFolders, TheListedLibrariesInFileOrder) {
    // Block "1" has its label before its path, so the order of keys must not matter. Block "2" has
    // no path and is left out without spoiling the rest, and the nested "apps" block is skipped
    // over.
    const std::string current =
        "\"libraryfolders\"\n"
        "{\n"
        "\t\"0\"\n"
        "\t{\n"
        "\t\t\"path\"\t\t\"/home/p/.local/share/Steam\"\n"
        "\t\t\"label\"\t\t\"\"\n"
        "\t\t\"apps\"\n"
        "\t\t{\n"
        "\t\t\t\"228980\"\t\t\"29212173\"\n"
        "\t\t}\n"
        "\t}\n"
        "\t\"1\"\n"
        "\t{\n"
        "\t\t\"label\"\t\t\"games\"\n"
        "\t\t\"path\"\t\t\"/mnt/games/Steam \\\"Library\\\" \\\\2\"\n"
        "\t}\n"
        "\t\"2\"\n"
        "\t{\n"
        "\t\t\"label\"\t\t\"no path\"\n"
        "\t}\n"
        "}\n";
    // Here a numbered key holds the folder itself and not a block. The other two entries also hold
    // plain texts, so only the numbered key may be taken as a library. The list's name differs in
    // case, line endings are mixed and the last line has none.
    const std::string older =
        "// an older Steam\n"
        "\"LibraryFolders\" {\r\n"
        "  \"TimeNextStatsReport\" \"1700000000\"\r\n"
        "  \"ContentStatsID\" \"-4\"\r\n"
        "  \"1\" \"/mnt/games/SteamLibrary\"\r\n"
        "}";
    using Folders = std::vector<std::string>;
    const std::vector<std::pair<std::string, Folders>> cases = {
        {current, {"/home/p/.local/share/Steam", "/mnt/games/Steam \"Library\" \\2"}},
        {older, {"/mnt/games/SteamLibrary"}},
        {"\"libraryfolders\" { }", {}},
    };
    for (const auto& [vdf, folders] : cases) EXPECT_EQ(steam_library_folders(vdf), folders) << vdf;
}

TEST(SteamLibraryFolders, NoneForTextNotInTheForm) {
    // Twenty blocks inside each other, each closed.
    std::string deep = "\"libraryfolders\" {";
    for (int i = 0; i < 20; ++i) deep += " \"0\" {";
    // One brace more than the loop opened, for the list's own block. With the braces balanced,
    // depth is the only reason left to refuse this text.
    deep += std::string(21, '}');
    // Keys are compared without regard to case, so "path" and "PATH" in one block count as the
    // same key twice. Most rows break a single rule in an otherwise good list, and one such place
    // loses the whole list, not just its entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unquoted names", "libraryfolders { \"1\" { path \"/x\" } }"},
        {"a condition", "\"libraryfolders\" { \"1\" { \"path\" \"/x\" [$LINUX] } }"},
        {"an include", "#include \"other.vdf\"\n\"libraryfolders\" { }"},
        {"an unknown escape", "\"libraryfolders\" { \"1\" { \"path\" \"C:\\q\" } }"},
        {"an unterminated text", "\"libraryfolders\" { \"1\" { \"path\" \"/x } }"},
        {"a missing closing brace", "\"libraryfolders\" { \"1\" { \"path\" \"/x\" }"},
        {"a closing brace too many", "\"libraryfolders\" { } }"},
        {"a key without a value", "\"libraryfolders\" { \"1\" }"},
        {"two lists", "\"libraryfolders\" { } \"libraryfolders\" { }"},
        {"another list", "\"config\" { \"1\" { \"path\" \"/x\" } }"},
        {"the list as a text", "\"libraryfolders\" \"/x\""},
        {"path twice", "\"libraryfolders\" { \"1\" { \"path\" \"/x\" \"PATH\" \"/y\" } }"},
        {"path as a block", "\"libraryfolders\" { \"1\" { \"path\" { } } }"},
        {"nested too deep", deep},
        {"empty", ""},
    };
    for (const auto& [name, vdf] : cases) EXPECT_EQ(steam_library_folders(vdf), std::nullopt) << name;
}

// One temporary home with the launchers' folders.
class LauncherHome : public ::testing::Test {
protected:
    fs::path home() const { return home_.home(); }
    // Flatpak gives each application its own folder here, so a launcher installed that way keeps
    // its data apart from the native one.
    fs::path var_app(const std::string& id) const { return home() / ".var" / "app" / id; }
    // A prefix with the game installed, its retail "Logs" folder made.
    fs::path install(const fs::path& prefix, const std::string& program_files = "Program Files (x86)") {
        const fs::path game = prefix / "drive_c" / program_files / "World of Warcraft";
        // This also creates the prefix and "drive_c" on the way, so a prefix exists on disk only
        // once this has run or the test has made it itself. The returned path is the game folder,
        // not the prefix.
        fs::create_directories(game / "_retail_" / "Logs");
        return game;
    }
    // The prefix goes into the YAML as given, so a caller who wants it quoted passes the quotes
    // along.
    static void lutris_game(const fs::path& games, const std::string& name, const std::string& prefix) {
        write_test_file(games / name, "game:\n  exe: x.exe\n  prefix: " + prefix + "\nname: x\nrunner: wine\n");
    }
    // Paths are written without escaping, which holds as long as they contain no quote or
    // backslash. The keys count up from "0" as in Steam's own list.
    static std::string library_list(const std::vector<fs::path>& libraries) {
        std::string vdf = "\"libraryfolders\"\n{\n";
        for (std::size_t i = 0; i < libraries.size(); ++i) {
            vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() + "\"\n\t}\n";
        }
        return vdf + "}\n";
    }

    test::TestHome home_;
};

TEST_F(LauncherHome, EachLaunchersPrefixesInOrderAndTheGameInThem) {
    const fs::path lutris_config = home() / ".config" / "lutris" / "games";
    const fs::path lutris_data = home() / ".local" / "share" / "lutris" / "games";
    const fs::path lutris_flatpak = var_app("net.lutris.Lutris") / "data" / "lutris" / "games";
    const fs::path battlenet = home() / "Games" / "battlenet";
    const fs::path classic = home() / "Games" / "wow classic";
    const fs::path other_game = home() / "Games" / "other";
    const fs::path flatpak_battlenet = home() / "Games" / "flatpak-battlenet";
    // The "~" has to be expanded to this home, since the expected list holds the full path.
    lutris_game(lutris_config, "battlenet-1.yml", "~/Games/battlenet");
    lutris_game(lutris_config, "other-3.yml", other_game.string());
    lutris_game(lutris_data, "wow-classic-2.yml", "'" + classic.string() + "'");
    // The trailing slash and the full path make this text differ from the "~" form above, yet both
    // must come down to one entry, kept at its first place.
    lutris_game(lutris_data, "again-4.yml", battlenet.string() + "/");  // named once already
    // The content is in the right form, so only the file's ending keeps "/home" out of the result.
    write_test_file(lutris_data / "notes.txt", "game:\n  prefix: /home\n");
    lutris_game(lutris_flatpak, "battlenet-5.yml", flatpak_battlenet.string());
    // This prefix exists but holds no game. It belongs in the list of prefixes and must be absent
    // from the install roots.
    fs::create_directories(other_game);

    const fs::path bottle = home() / ".local" / "share" / "bottles" / "bottles" / "Battle.net";
    const fs::path flatpak_bottle = var_app("com.usebottles.bottles") / "data" / "bottles" / "bottles" / "WoW";

    const fs::path steam = home() / ".local" / "share" / "Steam";
    const fs::path library = home() / "SteamLibrary";
    // The list names the Steam folder itself as well as the second library, and the link below
    // leads to that folder once more. Its prefix may still appear only once.
    write_test_file(steam / "steamapps" / "libraryfolders.vdf", library_list({steam, library}));
    fs::create_directories(home() / ".steam");
    fs::create_directory_symlink(steam, home() / ".steam" / "steam");
    const fs::path steam_game = steam / "steamapps" / "compatdata" / "3105443007" / "pfx";
    const fs::path library_game = library / "steamapps" / "compatdata" / "2200000001" / "pfx";
    // No library list is written for this Steam, so its own folder has to count as a library
    // without one.
    const fs::path flatpak_game =
        var_app("com.valvesoftware.Steam") / ".local" / "share" / "Steam" / "steamapps" / "compatdata" / "7" / "pfx";

    // Installing creates the folders, so this has to come before the search. The entries follow
    // the expected order of the prefixes with other_game left out, which lets the vector serve as
    // the expected result further down.
    const std::vector<fs::path> games = {
        install(battlenet),       install(classic, "Program Files"), install(flatpak_battlenet), install(bottle),
        install(flatpak_bottle),  install(steam_game),               install(library_game),      install(flatpak_game),
    };
    EXPECT_EQ(launcher_wine_prefixes(home()),
              (std::vector<fs::path>{battlenet, other_game, classic, flatpak_battlenet, bottle, flatpak_bottle,
                                     steam_game, library_game, flatpak_game}));

    // After the fixed roots, the game folders that exist; found by detection,
    // the Settings page and the auto-start alike.
    const auto roots = install_roots();
    // With fewer roots than games, the iterator arithmetic below would start before the beginning
    // of the vector.
    ASSERT_GE(roots.size(), games.size());
    EXPECT_EQ(std::vector<fs::path>(roots.end() - static_cast<std::ptrdiff_t>(games.size()), roots.end()), games);
    std::vector<fs::path> found;
    for (const auto& row : find_wow_installations()) {
        // The machine running the test may have installations elsewhere, so rows outside the
        // temporary home are ignored.
        if (row.base_path.string().starts_with(home().string())) found.push_back(row.logs_dir);
    }
    std::vector<fs::path> expected;
    for (const auto& game : games) expected.push_back(game / "_retail_" / "Logs");
    EXPECT_EQ(found, expected);
}

TEST_F(LauncherHome, WhatCannotBeReadIsPassedOverQuietly) {
    const fs::path lutris = home() / ".local" / "share" / "lutris" / "games";
    const fs::path good = home() / "Games" / "good";
    lutris_game(lutris, "a-good.yml", good.string());
    // A relative prefix has no folder it could be resolved against, so it is dropped.
    lutris_game(lutris, "b-relative.yml", "Games/relative");
    lutris_game(lutris, "c-missing.yml", (home() / "Games" / "missing").string());
    write_test_file(lutris / "d-broken.yml", "game: [\n");
    fs::create_directories(lutris / "e-folder.yml");
    // Opening a FIFO for reading waits until someone writes, so a search that opened it like a
    // plain file would hang here.
    ASSERT_EQ(::mkfifo((lutris / "f-fifo.yml").c_str(), 0600), 0);
    const fs::path large = home() / "Games" / "large";
    // The prefix at the top is well formed and the game is installed in it, so size alone keeps it
    // out: the comment line by itself is already longer than the limit.
    write_test_file(lutris / "g-large.yml", "game:\n  prefix: " + large.string() + "\n#" +
                                                std::string(kMaxLutrisGameFileBytes, 'x') + "\n");
    install(large);
    write_test_file(home() / ".config" / "lutris" / "games", "a file where the folder should be");

    const fs::path bottles = home() / ".local" / "share" / "bottles" / "bottles";
    const fs::path bottle = bottles / "Battle.net";
    fs::create_directories(bottles);
    // The link's target does not exist. Its name sorts before the real bottle, so the search has
    // to carry on after it.
    fs::create_directory_symlink(home() / "gone", bottles / "a-dangling");
    write_test_file(bottles / "b-file", "");

    // A library list that cannot be read leaves the Steam folder's own library.
    const fs::path steam = home() / ".local" / "share" / "Steam";
    write_test_file(steam / "steamapps" / "libraryfolders.vdf", "libraryfolders { broken");
    const fs::path steam_game = steam / "steamapps" / "compatdata" / "20" / "pfx";
    fs::create_directories(steam / "steamapps" / "compatdata" / "10");  // no prefix in it
    install(steam_game);
    install(good);
    install(bottle);

    // Each launcher still yields its good prefix, which shows that one bad entry does not end the
    // search of its folder or of the folders after it.
    EXPECT_EQ(launcher_wine_prefixes(home()), (std::vector<fs::path>{good, bottle, steam_game}));
}

}  // namespace
}  // namespace brindlex::watcher
