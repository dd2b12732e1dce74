// What a combat log's first lines and its path tell about it: the game
// flavour that wrote it, the flavour folder it lies in, and whether advanced
// combat logging is on. Each of these reads only the start of a file (five or
// fifty lines) and keeps nothing open after it returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {

// The answer of the header reader: a flavour, a header whose non-empty
// PROJECT_ID matched no rule, or no usable header at all.
enum class HeaderFlavor { Retail, Classic, ClassicEra, Forever, UnmatchedProject, NoHeader };

// The flavour a header answer names, if it names one.
std::optional<GameFlavor> game_flavor_of(HeaderFlavor header) noexcept;

// The value after the first "KEY," of a header line, up to the next comma or
// the end, trimmed of white space. None when "KEY," does not occur.
std::optional<std::string_view> header_value(std::string_view line, std::string_view key) noexcept;

// Reads at most the first five lines of a log for a COMBAT_LOG_VERSION line.
HeaderFlavor flavor_from_log_header(const std::filesystem::path& path);

// The nearest ancestor folder (never the file's own name) whose name is UTF-8,
// at least three bytes long and begins and ends with "_": its path and name.
std::optional<std::pair<std::filesystem::path, std::string>> flavor_folder_of_path(const std::filesystem::path& path);

// "_retail_", "_classic_" or "_classic_era_", ASCII letters in any case.
bool is_known_flavor_folder(std::string_view name) noexcept;

// The flavour a path's markers name: "_forever_", "_classic_era_",
// "_classic_" in any letter case, in this order; Retail without one.
GameFlavor flavor_from_path(std::string_view path_text);

// Whether the first fifty lines show advanced combat logging: a header with
// "ADVANCED_LOG_ENABLED,1", or a COMBATANT_INFO line.
bool log_has_advanced_logging(const std::filesystem::path& path);

// The first of at most `max_reads` lines from the start of a log that
// contains "COMBAT_LOG_VERSION" (a read that fails counts and is skipped; the
// end of the file ends the search). The error is that of opening the file.
Result<std::optional<std::string>> find_header_line(const std::filesystem::path& path, int max_reads);

// Whether a line is a log header (it holds "COMBAT_LOG_VERSION").
bool is_header_line(std::string_view line) noexcept;

// Whether a header line says that advanced combat logging is on.
bool header_has_advanced_logging(std::string_view header) noexcept;

// The flavour of a combat-log file: its header's, else its path's (a header
// with an unknown project in no known flavour folder means WoW Forever).
GameFlavor detect_log_flavor(const std::filesystem::path& path);

}  // namespace brindlex::watcher
