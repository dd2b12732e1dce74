// Stands in for the program's logger in fuzz targets: a fuzz target logs
// nothing, so the logger and its sinks stay out of its build; a panic is a
// crash the fuzzer reports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace brindlex::log {

[[noreturn]] inline void panic(std::string_view message) {
    std::fprintf(stderr, "PANIC: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace brindlex::log

#define BRX_ERROR(target, ...) \
    do {                       \
    } while (false)
#define BRX_WARN(target, ...) BRX_ERROR(target)
#define BRX_INFO(target, ...) BRX_ERROR(target)
#define BRX_DEBUG(target, ...) BRX_ERROR(target)
#define BRX_TRACE(target, ...) BRX_ERROR(target)
