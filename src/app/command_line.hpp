// The program's command line and what a terminal sees of it.
//
// Options follow the GNU conventions: "--help" (or "-h") prints the usage
// and "--version" the version, each on standard output with status 0; any
// other option, or an operand, prints a complaint and the usage on standard
// error with status 2. Long options may be shortened while they stay
// unambiguous ("--vers"); "--" ends the options. The first of them decides.
// They are answered before anything starts: no log, no files, no
// single-instance hand-over, no threads. A launch without arguments runs.
//
// Started from a terminal (standard error is one), the running instance says
// so in one line, and its WARN and ERROR log lines are copied there
// (log::LoggerOptions::mirror_warnings_to); otherwise it prints nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindlex::app {

// Exit statuses of the answers.
inline constexpr int kUsageStatus = 2;

struct CommandLineAnswer {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// What the arguments (the program's name first) ask for: nothing when the
// program is to run, else the answer to print before exiting.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);

// "Brindlex Desktop {version}\n".
std::string version_text();

// The usage: what the program is, its options, the environment variables it
// reads, and where its log and settings are (from the environment, as the
// program would find them; nothing is made or looked at on disk).
std::string usage_text();

// The line a terminal shows once the program runs:
// "Brindlex Desktop {version}: running with windows; log: {path}\n", or
// "running without a display". Without a log file the log goes to this
// terminal, and the line says so.
std::string start_line(bool has_display, const std::optional<std::filesystem::path>& log_file);

}  // namespace brindlex::app
