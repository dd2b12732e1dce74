// Minimal logger: replaced by the full filter, file and crash handling.
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace brindlex::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

bool target_enabled(Level, std::string_view) { return true; }

void write(Level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}

void install_logger(const LoggerOptions&) { g_max_level = static_cast<int>(Level::Info); }
void install_crash_hook() {}

void report_panic(std::string_view message, std::source_location location) {
    std::fprintf(stderr, "panicked at %s:%u:%u:\n%.*s\n", location.file_name(), location.line(), location.column(),
                 int(message.size()), message.data());
}

void panic(std::string_view message, std::source_location location) {
    report_panic(message, location);
    std::abort();
}

}  // namespace brindlex::log
