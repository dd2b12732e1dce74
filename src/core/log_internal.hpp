// Pieces shared by the logger (log.cpp) and the crash hook (crash.cpp).
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace brindlex::log::detail {

inline constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
inline constexpr std::string_view kCrashTarget = "brindlex_lib";
// A crash whose source location is not known (uncaught exceptions, signals).
inline constexpr std::string_view kUnknownFile = "<unknown>";
// Length of "2025-06-01T18:04:05Z".
inline constexpr std::size_t kTimeLength = 20;

// Writes the UTC time as "YYYY-MM-DDTHH:MM:SSZ" (kTimeLength bytes).
// Async-signal-safe.
void format_utc(char* out, std::int64_t unix_seconds);

// Writes every byte, going on after partial writes and EINTR; gives up on any
// other error. Async-signal-safe.
void write_all(int fd, const char* data, std::size_t size);

// What follows the time stamp in a line: " INFO  target] message\n".
std::string line_tail(Level level, std::string_view target, std::string_view message, bool colour);

// The two crash records of one fatal signal, formatted at installation so
// that the signal handler only adds the time and writes. Empty when the
// filter drops the record.
struct SignalRecords {
    std::string panic_tail;
    std::string at_tail;
};

struct Logger {
    Filter filter;
    // The destination: the log file, or 2. Set to -1 when a later logger
    // replaces this one (under the write lock).
    std::atomic<int> fd{2};
    bool owns_fd = false;
    bool colour = false;
    // The log file's path when it is the destination.
    std::filesystem::path file;
    // Where WARN and ERROR lines are copied besides the file, or -1.
    int mirror_fd = -1;
    bool mirror_colour = false;
    const Clock* clock = nullptr;
    std::array<SignalRecords, kFatalSignals.size()> signal_records;
};

// The installed logger, or null. Lock-free (usable in a signal handler).
Logger* current_logger();

// Texts of the crash records (crash.cpp).
std::string panic_record(std::string_view message, std::string_view file, unsigned line, unsigned column);
std::string at_record(std::string_view file, unsigned line, unsigned column);
std::string fatal_signal_message(int signal);

}  // namespace brindlex::log::detail
