// Leveled logging under module targets ("brindlex_lib",
// "brindlex_lib::settings"). A disabled message costs one comparison with the
// process-wide maximum level and is never formatted.
//
//   BRX_INFO("brindlex_lib", "Starting Brindlex Desktop v{}", version);
//
// One line per message, in the log file when it could be opened and on the
// standard error stream otherwise (never both):
//
//   [2025-06-01T18:04:05Z INFO  brindlex_lib] Starting Brindlex Desktop v2.6.3
//
// With a log file, WARN and ERROR lines can be copied to one more stream as
// well (the program's terminal: LoggerOptions::mirror_warnings_to).
//
// Every message is formatted whole and written with one write(2) under one
// lock, so lines of concurrent threads never interleave; nothing is buffered.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include "core/source_location.hpp"
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"

namespace re2 {
class RE2;
}

namespace brindlex::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level any directive enables; Off until a logger is installed.
extern std::atomic<int> g_max_level;

inline bool level_enabled(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Whether the filter's directives let a message of `target` at `level` through
// (the message pattern, if any, is checked in `write`).
bool target_enabled(Level level, std::string_view target);

// Formats one line and writes it in one write under the target's lock.
void write(Level level, std::string_view target, std::string_view message);

// The filter grammar of BRINDLEX_LOG: "directives[/pattern]". Directives are
// comma-separated, each a level name (error, warn, info, debug, trace, off;
// any case) for every target, a bare target (every level), or target=level.
// A directive's target matches every message target that begins with it; the
// longest matching target decides. The pattern (RE2 syntax) must be found
// somewhere in the message text.
struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Trace;
    friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
public:
    // Parses `spec`. Bad parts are skipped with a "warning: ..., ignoring it"
    // line on the standard error stream; a text with more than one "/" is
    // ignored whole. When no directive is left, errors of every target pass.
    static Filter parse(std::string_view spec);

    bool enabled(Level level, std::string_view target) const;
    // Whether the message text passes the pattern (always, without one).
    bool matches(std::string_view message) const;
    Level max_level() const;
    // Sorted by target length, shortest first.
    const std::vector<Directive>& directives() const { return directives_; }
    bool has_pattern() const { return pattern_ != nullptr; }

private:
    void add(Directive directive);

    std::vector<Directive> directives_;
    std::shared_ptr<const re2::RE2> pattern_;
};

struct LoggerOptions {
    // The filter text; empty optional means "use BRINDLEX_LOG or the default".
    std::optional<std::string> filter;
    // The style text ("always", "never", other/empty = automatic); empty
    // optional means "read BRINDLEX_LOG_STYLE".
    std::optional<std::string> style;
    // The log folder; empty optional means the default (<app support>/logs).
    std::optional<std::filesystem::path> folder;
    // The log file's name in that folder; empty means kLogFileName (the
    // capture helper program keeps a file of its own beside the program's).
    std::string file_name;
    // With the log file open, WARN and ERROR lines are also written to this
    // descriptor (the program passes its standard error stream when that is
    // a terminal), in colour unless the style is "never". The file's lines
    // stay as they are. Not used without a log file: the lines go to the
    // standard error stream then anyway. (The crash records of fatal signals
    // are not copied: the crash report goes to the standard error stream.)
    std::optional<int> mirror_warnings_to;
    // Where the time of each line comes from; null means the system clock.
    // Must outlive the logger. (Crash records of fatal signals always use the
    // system time.)
    const Clock* clock = nullptr;
};

inline constexpr std::string_view kDefaultFilter = "warn,brindlex_lib=info,brindlex=info";
inline constexpr std::string_view kLogFileName = "brindlex-desktop.log";
inline constexpr std::string_view kFilterVariable = "BRINDLEX_LOG";
inline constexpr std::string_view kStyleVariable = "BRINDLEX_LOG_STYLE";
// A log file larger than this is moved aside at start.
inline constexpr std::uintmax_t kRotateAboveBytes = 10'485'760;

// The log folder from the environment: "$XDG_DATA_HOME/Brindlex/logs"
// (XDG_DATA_HOME defaults to "$HOME/.local/share"); with HOME unset or empty,
// "<temporary folder>/Brindlex/logs".
std::filesystem::path default_log_folder();

// Creates `folder` with its parents, moves `file_name` aside to
// "<stem>.previous.log" when it is larger than kRotateAboveBytes (replacing an
// older one; failures ignored), and opens it for appending. Empty when the
// folder or the file cannot be made.
std::optional<UniqueFd> open_log_file(const std::filesystem::path& folder,
                                     std::string_view file_name = kLogFileName);

// Installs the process-wide logger (filter, style, file). A second call
// replaces the first; only tests do that.
void install_logger(const LoggerOptions& options = {});

// The log file the installed logger writes to; empty when it writes to the
// standard error stream (or none is installed).
std::optional<std::filesystem::path> current_log_file();

// Installs the crash hook: std::terminate (uncaught exceptions, failed
// checks) and fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) log the
// "PANIC: ..." and "  at ..." records, then the default crash report goes to
// the standard error stream and the process ends as it would have without
// the hook. Gives the calling thread an alternate signal stack, so a stack
// overflow on that thread is recorded too.
void install_crash_hook();

// A crash with a text message at a source location: logs the records, writes
// the default crash report to the standard error stream, then aborts.
[[noreturn]] void panic(std::string_view message,
                        brindlex::SourceLocation location = brindlex::SourceLocation::current());

// The crash records and the default report for a failure that does not end
// the process (a task that threw on the runtime).
void report_panic(std::string_view message, brindlex::SourceLocation location);

}  // namespace brindlex::log

#define BRX_LOG(level, target, ...)                                                   \
    do {                                                                              \
        if (::brindlex::log::level_enabled(level) &&                                 \
            ::brindlex::log::target_enabled(level, target)) {                        \
            ::brindlex::log::write(level, target, ::fmt::format(__VA_ARGS__));       \
        }                                                                             \
    } while (0)

#define BRX_ERROR(target, ...) BRX_LOG(::brindlex::log::Level::Error, target, __VA_ARGS__)
#define BRX_WARN(target, ...) BRX_LOG(::brindlex::log::Level::Warn, target, __VA_ARGS__)
#define BRX_INFO(target, ...) BRX_LOG(::brindlex::log::Level::Info, target, __VA_ARGS__)
#define BRX_DEBUG(target, ...) BRX_LOG(::brindlex::log::Level::Debug, target, __VA_ARGS__)
#define BRX_TRACE(target, ...) BRX_LOG(::brindlex::log::Level::Trace, target, __VA_ARGS__)
