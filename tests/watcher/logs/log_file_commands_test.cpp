/*
 * Runs the folder picker, log detection, log analysis and clipboard commands against a headless
 * shell and log files written under the fixture's home folder. Tests first script the shell or
 * write logs with chosen modification times, then send a command by name with JSON arguments and
 * compare the JSON value or error that comes back. Order matters: an answer or failure must be
 * scripted before the call that meets it. GoogleTest builds a new fixture for each test, so
 * scripted answers and recorded requests do not carry over.
 */
#include "watcher/logs/log_file_commands.hpp"
#include "watcher/logs/log_analysis.hpp"

#include <gtest/gtest.h>

#include <string>

#include "watcher/watcher_fixture.hpp"
#include "core/fs.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

using test::header_line;
using test::set_mtime;
using test::write_test_file;
namespace fs = std::filesystem;

class LogFileCommands : public ::testing::Test {
protected:
    // Only builds the path. A test that needs the folder with no log in it has to create it.
    fs::path folder() { return app_.home().home() / "Logs"; }
    fs::path log(const std::string& name, std::string_view contents, std::int64_t mtime = 1'700'000'000) {
        auto path = write_test_file(folder() / name, contents);
        // Set after the write, because writing the contents would move the time to the present and
        // upset the newest-first checks.
        set_mtime(path, mtime);
        return path;
    }
    // Hands back the whole result, not its value, so that callers can check failures too.
    app::CommandResult analyze(const fs::path& path) {
        return app_.call("analyze_log_file", Json{{"filePath", path.string()}});
    }

    test::WatcherFixture app_;
};

// --- select_wow_folder

TEST_F(LogFileCommands, SelectWowFolderAnswersThePickedFolderOrNull) {
    // Scripted answers are used up in order, one for each call: the path first, then the
    // cancellation, which reaches the caller as null.
    app_.shell().script_folder_answer(fs::path("/games/World of Warcraft"));
    app_.shell().script_folder_answer(std::nullopt);
    EXPECT_EQ(app_.call("select_wow_folder").value(), Json("/games/World of Warcraft"));
    EXPECT_EQ(app_.call("select_wow_folder").value(), Json(nullptr));
    // A folder dialog with its title, no filters, one choice, no default folder.
    const auto asked = app_.shell().dialog_requests();
    // Requests pile up over the calls, so two calls leave two entries.
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& request : asked) {
        EXPECT_EQ(request.kind, platform::HeadlessShell::DialogRequest::Kind::Folder);
        EXPECT_EQ(request.options.title, "Select World of Warcraft Folder");
        EXPECT_TRUE(request.options.filters.empty());
        EXPECT_FALSE(request.options.multiple);
        EXPECT_FALSE(request.options.default_path.has_value()) << "nothing is installed";
        EXPECT_TRUE(request.options.shortcut_folders.empty());
    }
}

// Installations found: the picker starts in the first retail one's Logs
// folder (else the first one's, else that one's folder) and offers every
// installation's folder, once each, among its places.
TEST_F(LogFileCommands, SelectWowFolderStartsInAFoundInstallationAndOffersThemAll) {
    const fs::path home = app_.home().home();
    const fs::path apps = home / "Applications" / "World of Warcraft";
    const fs::path wine = home / ".wine" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    const fs::path lutris = home / "Games" / "world-of-warcraft" / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    struct Case {
        const char* what;
        std::vector<fs::path> folders;  // made under the home folder
        fs::path start;
        std::vector<fs::path> places;
    };
    // In the first case two installations hold three flavour folders. The start is the retail Logs
    // under wine although apps comes first, and wine appears once among the places although two of
    // its flavours were made.
    const Case cases[] = {
        {"retail after classic", {apps / "_classic_" / "Logs", wine / "_classic_" / "Logs", wine / "_retail_" / "Logs"},
         wine / "_retail_" / "Logs", {apps, wine}},
        {"no retail: the first one's Logs", {lutris / "_classic_era_" / "Logs"}, lutris / "_classic_era_" / "Logs",
         {lutris}},
        {"a WoW Forever client without its Logs yet: its folder", {lutris / "_forever_"}, lutris, {lutris}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case made. Otherwise its retail folder would still be found and
        // would win the start in the cases that have none.
        for (const auto& root : {home / "Applications", home / ".wine", home / "Games"}) fs::remove_all(root);
        for (const auto& folder : c.folders) fs::create_directories(folder);
        app_.shell().script_folder_answer(std::nullopt);
        EXPECT_EQ(app_.call("select_wow_folder").value(), Json(nullptr));
        const auto asked = app_.shell().dialog_requests();
        // Stops here if nothing was asked, since back() on an empty vector is undefined.
        ASSERT_FALSE(asked.empty());
        // Earlier cases left their requests in the list, so only the last one belongs to this
        // case.
        EXPECT_EQ(asked.back().options.default_path, std::optional<fs::path>(c.start));
        EXPECT_EQ(asked.back().options.shortcut_folders, c.places);
    }
}

TEST_F(LogFileCommands, SelectWowFolderTreatsAFailedPickerAsCancelled) {
    // A picker that fails gives the same null as a cancelled one, and its message does not reach
    // the caller.
    app_.shell().fail_operation("pick_folder", "no portal");
    EXPECT_EQ(app_.call("select_wow_folder").value(), Json(nullptr));
}

// --- detect_log_files

TEST_F(LogFileCommands, DetectLogFilesListsCombatLogsNewestFirst) {
    // The creation order differs from the time order (200, 100, 300 past the base), so the
    // expected list can only come from sorting by time.
    const auto plain = log("WoWCombatLog.txt", "", 1'700'000'200);
    const auto older = log("WoWCombatLog-061425_200000.txt", "", 1'700'000'100);
    const auto newest = log("WoWCombatLog-061425_210000.txt", "", 1'700'000'300);
    // This file and the .bak below are newer than the real logs. If the name filter let either
    // through, it would head the list.
    log("notes.txt", "", 1'800'000'000);
    log("WoWCombatLog.txt.bak", "", 1'800'000'000);
    fs::create_directories(folder() / "WoWCombatLog-folder.txt");  // listed too: only the name counts
    set_mtime(folder() / "WoWCombatLog-folder.txt", 1'600'000'000);

    const auto answer = app_.call("detect_log_files", Json{{"wowPath", folder().string()}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{newest.string(), plain.string(), older.string(),
                             (folder() / "WoWCombatLog-folder.txt").string()}));
}

TEST_F(LogFileCommands, DetectLogFilesOfAMissingOrEmptyFolderIsEmpty) {
    EXPECT_EQ(app_.call("detect_log_files", Json{{"wowPath", (folder() / "missing").string()}}).value(),
              Json::array());
    fs::create_directories(folder());
    EXPECT_EQ(app_.call("detect_log_files", Json{{"wowPath", folder().string()}}).value(), Json::array());
}

// The byte 0xFF can't occur in UTF-8, so the JSON text carries U+FFFD (EF BF BD) in its place. The
// answer is then text to show and no longer spells the name on disk.
TEST_F(LogFileCommands, DetectLogFilesListsNamesWithInvalidBytesAsReplacedText) {
    log("WoWCombatLog-\xff.txt", "");
    const auto answer = app_.call("detect_log_files", Json{{"wowPath", folder().string()}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{(folder() / "WoWCombatLog-\xEF\xBF\xBD.txt").string()}));
}

TEST_F(LogFileCommands, DetectLogFilesKeepsAnUnreadableFileInItsPlace) {
    // A dangling link has no time: it stays where it was listed.
    const auto a = log("WoWCombatLog-a.txt", "", 1'700'000'100);
    const auto b = log("WoWCombatLog-b.txt", "", 1'700'000'200);
    fs::create_symlink(folder() / "gone", folder() / "WoWCombatLog.txt");
    // Calls the function itself, which answers with paths instead of JSON.
    auto answer = detect_log_files(folder());
    ASSERT_EQ(answer.size(), 3u);
    // The link's position depends on the order in which the directory was listed, so only its
    // presence is checked. It is then removed to check that the two dated files are still newest
    // first.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), folder() / "WoWCombatLog.txt"), 1);
    std::erase(answer, folder() / "WoWCombatLog.txt");
    EXPECT_EQ(answer, (std::vector<fs::path>{b, a}));
}

// --- analyze_log_file

std::string numbered_lines(int count, int combatant_at = -1) {
    // Builds entries numbered from 0. The default of -1 matches no index, so no COMBATANT_INFO
    // line is written unless asked for.
    std::string out;
    for (int i = 0; i < count; ++i) {
        // The remainder keeps the day between 1 and 28, which is valid in June: entry 0 is 6/1,
        // entry 27 is 6/28 and entry 28 is 6/1 again.
        out += "6/" + std::to_string(1 + i % 28) + "/2025 21:07:33.512  " +
               (i == combatant_at ? "COMBATANT_INFO,Player-1" : "SPELL_DAMAGE,line " + std::to_string(i)) + "\n";
    }
    return out;
}

TEST_F(LogFileCommands, AnalyzeGivesTheSnakeCaseRecordInOrder) {
    // The last line has no line feed and still counts, giving two lines. The carriage return is
    // part of file_size, which is the size in bytes.
    const std::string contents = header_line() + "\r\n" + "6/15/2025 01:00:00.000  COMBATANT_INFO,Player-1";
    const auto path = log("WoWCombatLog.txt", contents);
    const auto answer = analyze(path);
    ASSERT_TRUE(answer.has_value());
    // Compared as text so that the order of the keys is checked as well as their values.
    EXPECT_EQ(to_json_compact(*answer),
              R"({"file_name":"WoWCombatLog.txt","file_size":)" + std::to_string(contents.size()) +
                  R"(,"line_count":2,"first_timestamp":"6/14/2025","last_timestamp":"6/15/2025","has_advanced_logging":true})");
}

TEST_F(LogFileCommands, AnalyzeAnEmptyFile) {
    const auto answer = analyze(log("WoWCombatLog.txt", ""));
    ASSERT_TRUE(answer.has_value());
    // With no line to take a token from, both timestamps are null, not empty strings.
    EXPECT_EQ(*answer, Json::parse(R"({"file_name":"WoWCombatLog.txt","file_size":0,"line_count":0,
        "first_timestamp":null,"last_timestamp":null,"has_advanced_logging":false})"));
}

TEST_F(LogFileCommands, AnalyzeSkipsBlankLines) {
    // Three of the four lines hold only white space. The header is the one line counted, so it
    // gives both the first and the last timestamp.
    const auto answer = analyze(log("WoWCombatLog.txt", " \t\r\n\n" + header_line() + "\n   \n"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["line_count"], 1);
    EXPECT_EQ((*answer)["first_timestamp"], "6/14/2025");
    EXPECT_EQ((*answer)["last_timestamp"], "6/14/2025");
    EXPECT_EQ((*answer)["has_advanced_logging"], false);
}

TEST_F(LogFileCommands, AnalyzeTakesTheFirstTokenAfterUnicodeWhiteSpace) {
    // The text starts with an em space (E2 80 83), and a no-break space (C2 A0) parts the two
    // words. Splitting at ASCII spaces alone would not end the token after "first".
    const auto answer = analyze(log("WoWCombatLog.txt", "\xE2\x80\x83 first\xC2\xA0token\n"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["first_timestamp"], "first");
}

TEST_F(LogFileCommands, AnalyzeReadsOnlyTheFirstThousandOrSoLines) {
    // Entries 0 to 1001 are read, hence 1002 lines. The last has day 1 + 1001 % 28 = 22, and the
    // COMBATANT_INFO at 1500 lies beyond the reading.
    const std::string contents = numbered_lines(5000, 1500);
    const auto answer = analyze(log("WoWCombatLog.txt", contents));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["line_count"], 1002);
    EXPECT_EQ((*answer)["first_timestamp"], "6/1/2025");
    EXPECT_EQ((*answer)["last_timestamp"], "6/" + std::to_string(1 + 1001 % 28) + "/2025");
    EXPECT_EQ((*answer)["has_advanced_logging"], false);
    // The size covers the whole file, including the part that is not read.
    EXPECT_EQ((*answer)["file_size"], contents.size());

    // Blank lines count in the numbering: the reading still ends after line 1001.
    const auto with_blank = analyze(log("WoWCombatLog-2.txt", "\n" + numbered_lines(5000)));
    // The blank line takes the first of the 1002 places, leaving room for entries 0 to 1000.
    EXPECT_EQ((*with_blank)["line_count"], 1001);

    // Entry 1001 is the last one read, so a COMBATANT_INFO there is seen and one at 1002 is not.
    EXPECT_EQ((*analyze(log("WoWCombatLog-3.txt", numbered_lines(1100, 1001))))["has_advanced_logging"], true);
    EXPECT_EQ((*analyze(log("WoWCombatLog-4.txt", numbered_lines(1100, 1002))))["has_advanced_logging"], false);
}

TEST_F(LogFileCommands, AnalyzeFailsOnInvalidUtf8OnlyWithinTheLinesItReads) {
    std::string early = numbered_lines(3000);
    std::string late = early;
    early.insert(early.find("line 10\n"), "\xff");
    late.insert(late.find("line 2000\n"), "\xff");
    const auto failed = analyze(log("WoWCombatLog.txt", early));
    ASSERT_FALSE(failed.has_value());
    // One bad line fails the whole analysis; no partial record is returned.
    EXPECT_EQ(failed.error(), Json("stream did not contain valid UTF-8"));
    EXPECT_TRUE(analyze(log("WoWCombatLog-late.txt", late)).has_value());
}

TEST_F(LogFileCommands, AnalyzeNamesTheFileAsUtf8Text) {
    const auto answer = analyze(log("WoWCombatLog-\xff.txt", header_line() + "\n"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["file_name"], "WoWCombatLog-\xEF\xBF\xBD.txt");
}

TEST_F(LogFileCommands, AnalyzeAMissingFileFailsWithTheSystemMessage) {
    const auto answer = analyze(folder() / "missing.txt");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json("No such file or directory"));
}

TEST_F(LogFileCommands, ArgumentsAreCheckedBeforeTheBody) {
    auto missing = app_.call("analyze_log_file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Json("invalid args `filePath` for command `analyze_log_file`: command "
                                    "analyze_log_file missing required key filePath"));
    auto wrong = app_.call("detect_log_files", Json{{"wowPath", 5}});
    ASSERT_FALSE(wrong.has_value());
    // rfind with position 0 tests for a prefix. The wording after the colon is left open.
    EXPECT_EQ(wrong.error().get<std::string>().rfind("invalid args `wowPath` for command `detect_log_files`: ", 0), 0u);
    EXPECT_FALSE(app_.call("copy_to_clipboard").has_value());
}

// --- copy_to_clipboard

TEST_F(LogFileCommands, CopyToClipboardWritesTheText) {
    EXPECT_EQ(app_.call("copy_to_clipboard", Json{{"text", "report link"}}).value(), Json(nullptr));
    EXPECT_EQ(app_.shell().clipboard_text(), "report link");

    // Unlike the folder picker, a failing clipboard is reported to the caller with the shell's own
    // message.
    app_.shell().fail_operation("write_clipboard_text", "clipboard unavailable");
    const auto failed = app_.call("copy_to_clipboard", Json{{"text", "again"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Json("clipboard unavailable"));
}

}  // namespace
}  // namespace brindlex::watcher
