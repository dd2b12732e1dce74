// Leveled logging under module targets ("brindlex_lib",
// "brindlex_lib::settings"). A disabled message costs one comparison with the
// process-wide maximum level and is never formatted.
//
//   BRX_INFO("brindlex_lib", "Starting Brindlex Desktop v{}", version);
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

struct LoggerOptions {
    // The filter text; empty optional means "use BRINDLEX_LOG or the default".
    std::optional<std::string> filter;
    // The style text ("always", "never", other/empty = automatic); empty
    // optional means "read BRINDLEX_LOG_STYLE".
    std::optional<std::string> style;
    // The log folder; empty optional means the default (<app support>/logs).
    std::optional<std::filesystem::path> folder;
};

inline constexpr std::string_view kDefaultFilter = "warn,brindlex_lib=info,brindlex=info";
inline constexpr std::string_view kLogFileName = "brindlex-desktop.log";

// Installs the process-wide logger (filter, style, file). A second call
// replaces the first; only tests do that.
void install_logger(const LoggerOptions& options = {});

// Installs the crash hook: std::terminate (uncaught exceptions, failed
// checks) and fatal signals log the "PANIC: ..." and "  at ..." records,
// then the previous handling runs.
void install_crash_hook();

// A crash with a text message at a source location: logs the records, writes
// the default crash report to the standard error stream, then aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// The crash records and the default report for a failure that does not end
// the process (a task that threw on the runtime).
void report_panic(std::string_view message, std::source_location location);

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
