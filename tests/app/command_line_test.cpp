/*
 * Checks the texts the program gives on a terminal: the answer to its arguments, the usage and the
 * line printed at start. answer_command_line returns either nothing, which lets the program start,
 * or an exit status with the text for each output stream. The usage is taken from usage_text()
 * when answers are compared, and its own content is tested separately against the paths and names
 * the program uses.
 */
#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "platform/paths.hpp"
#include "state/settings.hpp"
#include "support/test_home.hpp"

using namespace brindlex;
using namespace brindlex::app;
namespace fs = std::filesystem;

// GNU's conventions: the first option decides; help and version answer on
// standard output with 0, anything else the program does not take is
// refused on standard error, with the usage, and 2.
TEST(CommandLine, OptionsAndOperandsAreAnsweredTheGnuWay) {
    const std::string usage = usage_text();
    const std::string version = std::string("Brindlex Desktop ") + kAppVersion + "\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<CommandLineAnswer> answer;
    };
    // Every refusal has the same shape: status 2, nothing on standard output, and the complaint
    // followed by the full usage on standard error.
    const auto refused = [&](std::string complaint) {
        return CommandLineAnswer{2, "", "brindlex: " + complaint + "\n" + usage};
    };
    const CommandLineAnswer help{0, usage, ""};
    const CommandLineAnswer shown_version{0, version, ""};
    // A long option may be shortened while it is still a prefix of one: --v gives the version, but
    // --verbose matches nothing. Complaints about a shortened option use its full name, as
    // --vers=1 shows. In -hx the h answers before x is looked at. After -- everything is an
    // operand, even --help, and so are a lone dash and an empty argument.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--"}, std::nullopt},
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--he"}, help},
        {{"-hx"}, help},
        {{"--version"}, shown_version},
        {{"--v"}, shown_version},
        {{"--version", "--bogus"}, shown_version},
        {{"--bogus", "--help"}, refused("unrecognized option '--bogus'")},
        {{"--verbose"}, refused("unrecognized option '--verbose'")},
        {{"--help=short"}, refused("option '--help' doesn't allow an argument")},
        {{"--vers=1"}, refused("option '--version' doesn't allow an argument")},
        {{"-x"}, refused("invalid option -- 'x'")},
        {{"combat.txt"}, refused("extra operand 'combat.txt'")},
        {{"-"}, refused("extra operand '-'")},
        {{""}, refused("extra operand ''")},
        {{"--", "--help"}, refused("extra operand '--help'")},
    };
    for (const auto& c : cases) {
        // The first element is the program's own path, as in argv, and must not be taken for an
        // operand.
        std::vector<std::string> args = {"/opt/brindlex/brindlex"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "] ";
        SCOPED_TRACE(label);
        const auto answer = answer_command_line(args);
        // Stops the test on a mismatch, so that both values are known to exist when they are read
        // below.
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (!answer) continue;
        EXPECT_EQ(answer->status, c.answer->status);
        EXPECT_EQ(answer->out, c.answer->out);
        EXPECT_EQ(answer->err, c.answer->err);
    }
}

// The usage names the variables the program reads and the very files it
// uses, in lines a terminal shows whole.
TEST(CommandLine, TheUsageNamesTheVariablesAndTheFilesInUse) {
    // Must exist before usage_text() is called, so that the paths in the usage and those computed
    // for the comparison come from the same home.
    test::TestHome home;
    const std::string usage = usage_text();
    for (const std::string& part :
         {std::string("Usage: brindlex [OPTION]\n"), std::string("  -h, --help "), std::string("      --version "),
          std::string("BRINDLEX_LOG "), std::string(log::kDefaultFilter), std::string("BRINDLEX_LOG_STYLE "),
          std::string("BRINDLEX_API_BASE_URL "), std::string("BRINDLEX_WEB_BASE_URL "), std::string("DISPLAY"),
          "  log       " + (log::default_log_folder() / std::string(log::kLogFileName)).string() + "\n",
          "  settings  " + (platform::app_data_dir() / std::string(kSettingsFileName)).string() + "\n"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part << "\nin\n" << usage;
    }
    std::size_t start = 0;
    // The step sets start to the character after the newline just found and searches on from
    // there, so each pass sees one line without its newline.
    for (std::size_t end = usage.find('\n'); end != std::string::npos; end = usage.find('\n', start = end + 1)) {
        const std::string line = usage.substr(start, end - start);
        // These two lines hold paths whose length depends on the home folder, so the 80-column
        // limit can't apply to them.
        if (!line.starts_with("  log ") && !line.starts_with("  settings ")) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

TEST(CommandLine, TheStartLineSaysHowTheProgramRunsAndWhereItLogs) {
    const std::string name = std::string("Brindlex Desktop ") + kAppVersion;
    EXPECT_EQ(start_line(false, fs::path("/home/p/.local/share/Brindlex/logs/brindlex-desktop.log")),
              name + ": running without a display; log: /home/p/.local/share/Brindlex/logs/brindlex-desktop.log\n");
    EXPECT_EQ(start_line(true, fs::path("/l/brindlex-desktop.log")),
              name + ": running with windows; log: /l/brindlex-desktop.log\n");
    // No path means that the log file could not be opened; the line then points to the terminal
    // and says why.
    EXPECT_EQ(start_line(false, std::nullopt),
              name + ": running without a display; log: this terminal (the log file could not be opened)\n");
}
