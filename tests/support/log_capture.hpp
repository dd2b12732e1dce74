// Sends the program's log into a fresh file for the life of one test, so the
// test can look for the lines it expects.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace brindlex::test {

class LogCapture {
public:
    explicit LogCapture(std::string filter = "info") {
        log::LoggerOptions options;
        options.filter = std::move(filter);
        options.style = "never";
        options.folder = dir_.path();
        log::install_logger(options);
    }

    std::string text() const { return read_file(dir_.path() / std::string(log::kLogFileName)).value_or(""); }

    // Where the line "<level> <target>] <message>" stands in the log, or npos.
    std::size_t find(std::string_view level, std::string_view target, std::string_view message) const {
        return text().find(line(level, target, message));
    }
    bool has(std::string_view level, std::string_view target, std::string_view message) const {
        return find(level, target, message) != std::string::npos;
    }
    // How many times the line stands in the log.
    std::size_t count(std::string_view level, std::string_view target, std::string_view message) const {
        const std::string needle = line(level, target, message);
        const std::string all = text();
        std::size_t n = 0;
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    static std::string line(std::string_view level, std::string_view target, std::string_view message) {
        return fmt::format("{:<5} {}] {}\n", level, target, message);
    }
    TempDir dir_{"brx-log"};
};

}  // namespace brindlex::test
