// What the upload page and the log-file commands learn about combat-log
// files: the combat logs of a folder, and the start of one log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::watcher {

// What analyze_log_file tells about the start of a log.
struct LogFileInfo {
    std::string file_name;
    std::uint64_t file_size = 0;
    std::uint64_t line_count = 0;
    std::optional<std::string> first_timestamp;
    std::optional<std::string> last_timestamp;
    bool has_advanced_logging = false;

    friend bool operator==(const LogFileInfo&, const LogFileInfo&) = default;
};

// {"file_name", "file_size", "line_count", "first_timestamp",
// "last_timestamp", "has_advanced_logging"}.
Json log_file_info_json(const LogFileInfo& info);

// Reads at most the first 1002 non-blank lines; fails with the system's text
// when the file cannot be opened or read, or a line is not UTF-8.
Result<LogFileInfo> analyze_log_file(const std::filesystem::path& path);

// The combat logs directly inside a folder, "WoWCombatLog.txt" first before
// sorting, newest first.
std::vector<std::filesystem::path> detect_log_files(const std::filesystem::path& folder);

}  // namespace brindlex::watcher
