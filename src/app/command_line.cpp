/*
 * Parses the arguments into an answer to print, or into nothing when the program should run, and
 * builds the texts for both cases. Parsing prints nothing and never exits: process_main writes the
 * two streams and uses the status. Each argument other than "--" produces an answer at once, so
 * later ones are not looked at.
 */
#include "app/command_line.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "core/xdg.hpp"
#include "platform/paths.hpp"
#include "state/settings.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kCommandLineProgram = "brindlex";

enum class CommandLineAsked { Help, Version };

struct CommandLineLongOption {
    std::string_view name;
    CommandLineAsked asked;
};
constexpr std::array<CommandLineLongOption, 2> kCommandLineLongOptions = {
    {{"help", CommandLineAsked::Help}, {"version", CommandLineAsked::Version}}};

// Answers asked for fill only the standard output text, refusals only the error text; the caller
// can therefore print both without checking which one it has.
CommandLineAnswer command_line_asked(CommandLineAsked asked) {
    return CommandLineAnswer{0, asked == CommandLineAsked::Help ? usage_text() : version_text(), {}};
}

CommandLineAnswer command_line_refusal(std::string complaint) {
    return CommandLineAnswer{kUsageStatus, {},
                             fmt::format("{}: {}\n", kCommandLineProgram, complaint) + usage_text()};
}

// "--name" or "--name=value" (the leading dashes taken off).
CommandLineAnswer command_line_long_option(std::string_view argument) {
    // The caller has checked for the leading "--", so cutting two characters is within range.
    // Without a "=" the search gives npos and the name is the whole body.
    const std::string_view body = argument.substr(2);
    const std::string_view name = body.substr(0, body.find('='));
    const CommandLineLongOption* found = nullptr;
    int candidates = 0;
    for (const CommandLineLongOption& option : kCommandLineLongOptions) {
        // An exact name ends the search and resets the count, so an option whose name also begins
        // a longer one would not become ambiguous.
        if (option.name == name) {
            found = &option;
            candidates = 1;
            break;
        }
        // "--vers" fits only "version" and is accepted with one candidate. "--=x" has an empty
        // name, which begins both entries, so it counts two and is refused as ambiguous.
        if (option.name.starts_with(name)) {
            found = &option;
            ++candidates;
        }
    }
    if (candidates == 0) return command_line_refusal(fmt::format("unrecognized option '{}'", argument));
    if (candidates > 1) return command_line_refusal(fmt::format("option '{}' is ambiguous", argument));
    // A shorter name means a "=" was present. For "--help=x" the name has 4 characters and the
    // body 6, so it is refused; "--help=" is refused too, although its value is empty.
    if (name.size() != body.size()) {
        return command_line_refusal(fmt::format("option '--{}' doesn't allow an argument", found->name));
    }
    return command_line_asked(found->asked);
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
    bool options_ended = false;
    // Starts at 1 because the first entry is the program's name; an empty vector simply skips the
    // loop.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view argument = args[i];
        // An empty argument counts as an operand, and so does a lone "-". Taking "-" out here also
        // guarantees that a second character exists where the short options are read below.
        if (options_ended || argument == "-" || !argument.starts_with('-')) {
            return command_line_refusal(fmt::format("extra operand '{}'", argument));
        }
        if (argument == "--") {
            // A lone "--" still lets the program run, while "-- --help" is refused because what
            // follows is an operand.
            options_ended = true;
        } else if (argument.starts_with("--")) {
            return command_line_long_option(argument);
        } else {
            // Short options; only "-h" exists, so the first letter decides.
            if (argument[1] == 'h') return command_line_asked(CommandLineAsked::Help);
            // Only the first letter is judged: "-hx" shows the help, "-xh" is refused with 'x'.
            return command_line_refusal(fmt::format("invalid option -- '{}'", argument[1]));
        }
    }
    return std::nullopt;
}

std::string version_text() { return fmt::format("Brindlex Desktop {}\n", kAppVersion); }

std::string usage_text() {
    const std::filesystem::path data = xdg_data_home_name();
    const std::filesystem::path log_file = data / "Brindlex" / "logs" / std::string(log::kLogFileName);
    const std::filesystem::path settings = data / platform::kAppIdentifier / std::string(kSettingsFileName);
    // The placeholders are numbered by position in the argument list below, and {3} is used twice.
    // Inserting an argument anywhere but at the end shifts the later numbers.
    return fmt::format(
        "Usage: {0} [OPTION]\n"
        "Brindlex Desktop follows World of Warcraft's combat logs while you play,\n"
        "uploads them to the Brindlex analysis service and shows its coaching in an\n"
        "overlay above the game. With a display it opens the overlay and a tray icon;\n"
        "without one it runs headless (it follows and uploads the logs) until it is\n"
        "interrupted. One instance runs per user: starting it again brings the running\n"
        "one's overlay forward.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "Environment:\n"
        "  BRINDLEX_LOG           what the log records; by default\n"
        "                         \"{1}\" (\"debug\": more)\n"
        "  BRINDLEX_LOG_STYLE     colour in log lines: \"always\", \"never\" or automatic\n"
        "  BRINDLEX_API_BASE_URL  the analysis service's address\n"
        "                         (in place of {2})\n"
        "  BRINDLEX_WEB_BASE_URL  the web site's address\n"
        "                         (in place of {3})\n"
        "  DISPLAY, WAYLAND_DISPLAY\n"
        "                         the display for the windows\n"
        "  HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR\n"
        "                         where its files go\n"
        "\n"
        "Files:\n"
        "  log       {4}\n"
        "  settings  {5}\n"
        "\n"
        "Home page: <{3}>\n",
        kCommandLineProgram, log::kDefaultFilter, hosts::kApi, hosts::kWeb, log_file.string(), settings.string());
}

// The text brings its own line break, since run() prints it with fputs, which adds none.
std::string start_line(bool has_display, const std::optional<std::filesystem::path>& log_file) {
    return fmt::format("Brindlex Desktop {}: running {}; log: {}\n", kAppVersion,
                       has_display ? "with windows" : "without a display",
                       log_file ? log_file->string() : std::string("this terminal (the log file could not be opened)"));
}

}  // namespace brindlex::app
