/*
 * Checks the path from folders on disk to the rows the page receives: which file names are combat
 * logs, which log in a folder is the newest, which folders under a root become installations, and
 * which roots are searched. The fixture tests build real folders in a temporary directory and hand
 * their roots straight to the search. The command tests build them under the home folder of a
 * running test application instead, so the list of roots, the search and the JSON are exercised
 * together. File times are set explicitly wherever the order of logs matters.
 */
#include "watcher/logs/installations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watcher/watcher_fixture.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

using test::header_line;
using test::set_mtime;
using test::write_test_file;
namespace fs = std::filesystem;

TEST(CombatLogName, ExactPrefixAndEnding) {
    // Prefix and ending are case-sensitive, and the text between them is free. The last name has
    // both right and is still refused: the byte 0xFF cannot occur in UTF-8.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"WoWCombatLog.txt", true},
        {"WoWCombatLog-061425_210733.txt", true},
        {"WoWCombatLog_anything at all.txt", true},
        {"wowcombatlog.txt", false},
        {"WoWCombatLog.TXT", false},
        {"WoWCombatLog.log", false},
        {"WoWCombatLog", false},
        {"WoWCombatLog.txt.bak", false},
        {"xWoWCombatLog.txt", false},
        {"WoWCombatLog\xff.txt", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_combat_log_name(name), expected) << name;
}

// The game folder returned by root() is only a path at first; each test creates just the entries
// it needs below it, so a missing folder is part of what is tested.
class Installations : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "World of Warcraft"; }
    // The time is set after the write, because writing stamps the file with the current time.
    // Fixed times make "newest" independent of how fast the test runs.
    fs::path log(const fs::path& folder, const std::string& name, std::int64_t mtime, std::string_view text = "") {
        auto path = write_test_file(folder / name, text);
        set_mtime(path, mtime);
        return path;
    }
    std::vector<WowInstallation> found() const { return find_installations_in({root()}); }

    TempDir dir_{"brindlex-install"};
};

TEST_F(Installations, NewestCombatLogIsTheMostRecentlyModified) {
    const fs::path logs = dir_.path() / "Logs";
    log(logs, "WoWCombatLog.txt", 1'700'000'000);
    const auto newer = log(logs, "WoWCombatLog-061425_210733.txt", 1'700'000'100);
    log(logs, "WoWCombatLog-newest.log", 1'800'000'000);  // not a combat log
    log(logs, "wowcombatlog-newest.txt", 1'800'000'000);  // not a combat log either
    EXPECT_EQ(newest_combat_log(logs), newer);

    // Nanoseconds count.
    const auto by_a_hair = log(logs, "WoWCombatLog-b.txt", 1'700'000'100);
    // Both logs share the second 1'700'000'100, one with 0 nanoseconds and this one with 1. A
    // comparison in whole seconds would see a tie.
    set_mtime(by_a_hair, 1'700'000'100, false, 1);
    EXPECT_EQ(newest_combat_log(logs), by_a_hair);
}

TEST_F(Installations, NewestCombatLogUsesTheLinkItselfNotItsTarget) {
    const fs::path logs = dir_.path() / "Logs";
    const auto target = log(dir_.path() / "elsewhere", "WoWCombatLog.txt", 1'900'000'000);
    const auto plain = log(logs, "WoWCombatLog-a.txt", 1'700'000'100);
    fs::create_symlink(target, logs / "WoWCombatLog-link.txt");
    // Sets the time of the link itself. The target's 1'900'000'000 would make the link the newest
    // if it were followed; by its own time it is 100 seconds older than the plain file, which
    // therefore wins.
    set_mtime(logs / "WoWCombatLog-link.txt", 1'700'000'000, true);
    EXPECT_EQ(newest_combat_log(logs), plain);
}

TEST_F(Installations, NewestCombatLogWithEqualTimesIsTheFirstListed) {
    const fs::path logs = dir_.path() / "Logs";
    log(logs, "WoWCombatLog.txt", 1'700'000'000);
    log(logs, "WoWCombatLog-2.txt", 1'700'000'000);
    std::string first_listed;
    // Directory order is unspecified, so the expected name is taken from a listing of the same
    // unchanged folder rather than written down. Both entries are combat logs, so whichever comes
    // first is a valid answer.
    for (const auto& entry : fs::directory_iterator(logs)) {
        first_listed = entry.path().filename().string();
        break;
    }
    EXPECT_EQ(newest_combat_log(logs), logs / first_listed);
}

TEST_F(Installations, NewestCombatLogOfAnEmptyOrMissingFolderIsNone) {
    const fs::path logs = dir_.path() / "Logs";
    // This file makes the folder exist without a combat log in it; the missing folder below gives
    // the same empty answer, not an error.
    log(logs, "notes.txt", 1'700'000'000);
    EXPECT_EQ(newest_combat_log(logs), std::nullopt);
    EXPECT_EQ(newest_combat_log(dir_.path() / "missing"), std::nullopt);
}

TEST_F(Installations, NewestLogOfAnInstallationCarriesItsTime) {
    const fs::path logs = root() / "_retail_" / "Logs";
    const auto path = log(logs, "WoWCombatLog.txt", 1'700'000'000);
    const WowInstallation installation{root(), logs, GameFlavor::Retail};
    const auto newest = newest_log_of_installation(installation);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->log_path, path);
    EXPECT_EQ(newest->installation, installation);
    // Compared with the time read back from the file, since the epoch of the filesystem clock is
    // not fixed by the standard and need not match the Unix seconds set above.
    EXPECT_EQ(newest->modified, fs::last_write_time(path));
    EXPECT_EQ(newest_log_of_installation({root(), root() / "_classic_" / "Logs", GameFlavor::Classic}), std::nullopt);
}

TEST_F(Installations, KnownFlavourFoldersNeedTheirLogsFolder) {
    fs::create_directories(root() / "_retail_" / "Logs");
    // No Logs folder is made here, so Classic must be absent from the rows while the flavours on
    // either side of it appear.
    fs::create_directories(root() / "_classic_");
    fs::create_directories(root() / "_classic_era_" / "Logs");
    EXPECT_EQ(found(), (std::vector<WowInstallation>{
                           {root(), root() / "_retail_" / "Logs", GameFlavor::Retail},
                           {root(), root() / "_classic_era_" / "Logs", GameFlavor::ClassicEra},
                       }));
}

TEST_F(Installations, EveryFlavourInOrder) {
    // Created in the reverse of the expected order, which is not alphabetical either, so the rows
    // cannot get their order from the disk by chance.
    for (const char* folder : {"_forever_", "_classic_era_", "_classic_", "_retail_"}) {
        fs::create_directories(root() / folder / "Logs");
    }
    const auto rows = found();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].flavor, GameFlavor::Retail);
    EXPECT_EQ(rows[1].flavor, GameFlavor::Classic);
    EXPECT_EQ(rows[2].flavor, GameFlavor::ClassicEra);
    EXPECT_EQ(rows[3], (WowInstallation{root(), root() / "_forever_" / "Logs", GameFlavor::Forever}));
}

TEST_F(Installations, AnyEntryNamedLogsCounts) {
    // Creates _retail_ as the parent and Logs as a regular file; the name existing is enough for a
    // row.
    write_test_file(root() / "_retail_" / "Logs", "a file, not a folder");
    ASSERT_EQ(found().size(), 1u);
}

TEST_F(Installations, ForeverFolderWithoutLogsStillGivesARow) {
    // The name matches whatever its case, and the row keeps the spelling found on disk. Its logs
    // path is given although nothing exists there yet.
    fs::create_directories(root() / "_FOREVER_");
    EXPECT_EQ(found(), (std::vector<WowInstallation>{
                           {root(), root() / "_FOREVER_" / "Logs", GameFlavor::Forever}}));
}

TEST_F(Installations, LinkedForeverFolderIsNotTaken) {
    fs::create_directories(dir_.path() / "real_forever");
    fs::create_directories(root());
    // The link has the right name and leads to a real folder, yet gives no row.
    fs::create_directory_symlink(dir_.path() / "real_forever", root() / "_forever_");
    EXPECT_TRUE(found().empty());
}

TEST_F(Installations, FlavorInfoMarksAForeverFolder) {
    // Only the first folder counts: "wowf" is found in any case and needs no Logs folder beside
    // it. "wow" alone lacks the last letter, an empty file has no mark, and a byte that is not
    // UTF-8 rules the folder out, whether it is in the file's text or in the folder's name.
    write_test_file(root() / "Forever Client" / ".flavor.info", "Product: WOWF\n");
    write_test_file(root() / "Other Client" / ".flavor.info", "Product: wow\n");
    write_test_file(root() / "Empty Info" / ".flavor.info", "");
    write_test_file(root() / "Bad Info" / ".flavor.info", "wowf \xff");
    write_test_file(root() / "Bad Name \xff" / ".flavor.info", "wowf");
    EXPECT_EQ(found(), (std::vector<WowInstallation>{
                           {root(), root() / "Forever Client" / "Logs", GameFlavor::Forever}}));
}

TEST_F(Installations, KnownFlavourFoldersAreNeverForeverFolders) {
    // The mark would make any other folder a Forever one. This name is a known flavour in another
    // case, so the mark is ignored, and without a Logs folder there is no Retail row either.
    write_test_file(root() / "_Retail_" / ".flavor.info", "wowf");
    EXPECT_TRUE(found().empty());
}

TEST_F(Installations, ClassicBetaCountsOnlyWithAForeverHeaderAndNoRealForeverFolder) {
    const fs::path beta_logs = root() / "_classic_beta_" / "Logs";
    log(beta_logs, "WoWCombatLog-old.txt", 1'700'000'000, header_line("22", "1", "11.1.7", "1") + "\n");
    // The two logs differ in their project id, 1 in the older and 18 in the newer. The folder
    // counts, so an older log with another header does not rule it out.
    log(beta_logs, "WoWCombatLog-new.txt", 1'700'000'100, header_line("22", "1", "11.1.7", "18") + "\n");
    EXPECT_EQ(found(), (std::vector<WowInstallation>{{root(), beta_logs, GameFlavor::Forever}}));

    // Even an empty real Forever folder displaces the beta one, whose logs have not changed.
    fs::create_directories(root() / "_forever_");
    EXPECT_EQ(found(), (std::vector<WowInstallation>{
                           {root(), root() / "_forever_" / "Logs", GameFlavor::Forever}}));
}

TEST_F(Installations, ClassicBetaWithAnotherHeaderIsNotForever) {
    // The default header carries project id 1, so the folder gives no row at all, not one of
    // another flavour.
    log(root() / "_classic_beta_" / "Logs", "WoWCombatLog.txt", 1'700'000'000, header_line() + "\n");
    EXPECT_TRUE(found().empty());
}

TEST_F(Installations, SeveralForeverFoldersInPathOrder) {
    write_test_file(root() / "Alpha" / ".flavor.info", "wowf");
    fs::create_directories(root() / "_forever_");
    write_test_file(root() / "Zeta" / ".flavor.info", "wowf");
    const auto rows = found();
    ASSERT_EQ(rows.size(), 3u);
    // Byte order puts "A" (0x41) before "Z" (0x5A) before "_" (0x5F). Marked folders and the one
    // known by its name are thus sorted together, not grouped by how they were recognised.
    EXPECT_EQ(rows[0].logs_dir, root() / "Alpha" / "Logs");
    EXPECT_EQ(rows[1].logs_dir, root() / "Zeta" / "Logs");
    EXPECT_EQ(rows[2].logs_dir, root() / "_forever_" / "Logs");
}

TEST_F(Installations, RootsKeepTheirOrderAndMissingRootsAreSkipped) {
    const fs::path second = dir_.path() / "Second";
    fs::create_directories(second / "_retail_" / "Logs");
    fs::create_directories(root() / "_classic_" / "Logs");
    // "Second" sorts before "World of Warcraft", so getting root() first shows that the order of
    // the argument decides, not the path.
    const auto rows = find_installations_in({dir_.path() / "missing", root(), second});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].base_path, root());
    EXPECT_EQ(rows[1].base_path, second);
}

TEST(InstallRoots, ChosenFolderThenTheFixedRoots) {
    // Four of the fixed roots are built from HOME, so it needs a known value. The test creates
    // none of these folders: the list does not depend on their being there.
    test::ScopedEnv home("HOME", "/home/player");
    const std::vector<fs::path> expected = {
        "/games/wow",
        "/Applications/World of Warcraft",
        "/home/player/Applications/World of Warcraft",
        "/home/player/.wine/drive_c/Program Files (x86)/World of Warcraft",
        "/home/player/.wine/drive_c/Program Files/World of Warcraft",
        "/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft",
    };
    EXPECT_EQ(install_roots(std::string("/games/wow")), expected);
    // Without a chosen folder the list is the same minus its first entry.
    EXPECT_EQ(install_roots(), std::vector<fs::path>(expected.begin() + 1, expected.end()));
    // A chosen folder that is one of the fixed roots is searched once.
    EXPECT_EQ(install_roots(std::string("/Applications/World of Warcraft")),
              std::vector<fs::path>(expected.begin() + 1, expected.end()));
}

TEST(InstallRoots, AFolderNamedTwiceIsSearchedOnce) {
    TempDir home("brindlex-home");
    test::ScopedEnv home_env("HOME", home.path().string());
    const fs::path wine = home.path() / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    // The folder has to exist: the link needs something to resolve to, and the comparison below
    // works on real files, not on text.
    fs::create_directories(wine / "_retail_" / "Logs");
    fs::create_symlink(wine, home.path() / "wow-link");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"trailing separator", wine.string() + "/"},
        {"dot and separators", wine.string() + "/./"},
        {"way through its parent", (wine / ".." / "World of Warcraft").string()},
        {"symbolic link", (home.path() / "wow-link").string()},
    };
    for (const auto& [name, chosen] : cases) {
        SCOPED_TRACE(name);
        const auto roots = install_roots(chosen);
        EXPECT_EQ(std::count_if(roots.begin(), roots.end(),
                                [&](const fs::path& r) {
                                    // Most roots do not exist under this temporary home. With an
                                    // error code the comparison answers false for them instead of
                                    // throwing.
                                    std::error_code ec;
                                    return fs::equivalent(r, wine, ec);
                                }),
                  1)
            << "the chosen folder and the Wine root are one installation";
        EXPECT_FALSE(roots.front().string().ends_with("/")) << roots.front();
        // The same check at the far end: a root listed under two spellings would show the one
        // installation twice.
        const auto rows = find_installations_in(roots);
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [](const WowInstallation& w) { return w.flavor == GameFlavor::Retail; }),
                  1);
    }
}

TEST_F(Installations, PathsReachJsonAsUtf8Text) {
    const fs::path odd = dir_.path() / "Games \xff";
    fs::create_directories(odd / "_retail_" / "Logs");
    const auto rows = find_installations_in({odd});
    ASSERT_EQ(rows.size(), 1u);
    // JSON text has to be valid UTF-8, so the lone byte 0xFF comes out as U+FFFD, the three bytes
    // EF BF BD. The folder itself was still found under its raw name.
    const std::string base = dir_.path().string() + "/Games \xEF\xBF\xBD";
    EXPECT_EQ(to_json_compact(installation_json(rows[0])),
              R"({"basePath":")" + base + R"(","flavor":"retail","logsDir":")" + base + R"(/_retail_/Logs","displayPath":")" +
                  base + R"("})");
}

// --- the page command

bool fixed_root_exists() { return fs::exists("/Applications/World of Warcraft"); }

TEST(DetectWowInstallationsCommand, NothingInstalledIsAnEmptyArray) {
    // This root lies outside the test's home folder, so a real installation there would add rows
    // the test cannot foresee.
    if (fixed_root_exists()) GTEST_SKIP() << "this machine has /Applications/World of Warcraft";
    test::WatcherFixture app;
    auto answer = app.call("detect_wow_installations");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json::array());
}

TEST(DetectWowInstallationsCommand, RowsOfTheHomeRootsWithTheirKeysInOrder) {
    if (fixed_root_exists()) GTEST_SKIP() << "this machine has /Applications/World of Warcraft";
    test::WatcherFixture app;
    const fs::path apps = app.home().home() / "Applications" / "World of Warcraft";
    const fs::path wine = app.home().home() / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    fs::create_directories(apps / "_retail_" / "Logs");
    fs::create_directories(wine / "_classic_era_" / "Logs");
    // The mark is in mixed case and no Logs folder is made, yet a Forever row is expected. The
    // Wine root therefore gives two rows, its known flavour before this one.
    write_test_file(wine / "Client" / ".flavor.info", "WoWF");

    auto answer = app.call("detect_wow_installations");
    ASSERT_TRUE(answer.has_value());
    const std::string w = wine.string();
    // Where each lies, as the player reads it: the home folder written "~".
    const std::string shown_wine = "~/.wine/drive_c/Program Files (x86)/World of Warcraft";
    const Json expected = Json::parse(R"([
        {"basePath": ")" + apps.string() + R"(", "flavor": "retail", "logsDir": ")" +
                                      (apps / "_retail_" / "Logs").string() +
                                      R"(", "displayPath": "~/Applications/World of Warcraft"},
        {"basePath": ")" + w + R"(", "flavor": "classic_era", "logsDir": ")" + w + R"(/_classic_era_/Logs",
         "displayPath": ")" + shown_wine + R"("},
        {"basePath": ")" + w + R"(", "flavor": "forever", "logsDir": ")" + w + R"(/Client/Logs",
         "displayPath": ")" + shown_wine + R"("}])");
    EXPECT_EQ(*answer, expected);
    // The opening brace, the quoted key and the colon are 12 characters, so this pins the first
    // key in the text the page receives.
    EXPECT_EQ(to_json_compact((*answer)[0]).substr(0, 12), R"({"basePath":)");
    ASSERT_EQ((*answer)[0].size(), 4u);
    // Walks the keys in their stored order; looking them up by name would not notice two that had
    // changed places.
    auto key = (*answer)[0].begin();
    EXPECT_EQ(key.key(), "basePath");
    EXPECT_EQ((++key).key(), "flavor");
    EXPECT_EQ((++key).key(), "logsDir");
    EXPECT_EQ((++key).key(), "displayPath");
}

TEST(DetectWowInstallationsCommand, TheChosenGameFolderComesFirst) {
    if (fixed_root_exists()) GTEST_SKIP() << "this machine has /Applications/World of Warcraft";
    test::WatcherFixture app;
    const fs::path chosen = app.home().home() / "games" / "wow";
    const fs::path apps = app.home().home() / "Applications" / "World of Warcraft";
    fs::create_directories(chosen / "_classic_" / "Logs");
    fs::create_directories(apps / "_retail_" / "Logs");
    // Written straight into the live settings. The result of lock() is not kept beyond this
    // statement, so the test holds nothing when the command runs.
    app.state().settings_store->lock()->settings.wow_directory = chosen.string();

    auto answer = app.call("detect_wow_installations");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ((*answer)[0]["basePath"], chosen.string());
    EXPECT_EQ((*answer)[0]["flavor"], "classic");
    EXPECT_EQ((*answer)[1]["basePath"], apps.string());

    // The chosen folder being one of the fixed roots gives its rows once.
    app.state().settings_store->lock()->settings.wow_directory = apps.string();
    // The same application answers again after the setting changed, so the folder is read on each
    // call. The Classic row is gone because its folder is no longer chosen, and the Retail root,
    // now both chosen and fixed, appears once.
    answer = app.call("detect_wow_installations");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0]["basePath"], apps.string());
}

}  // namespace
}  // namespace brindlex::watcher
