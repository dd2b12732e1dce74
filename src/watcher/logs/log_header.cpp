/*
 * Works out which game flavour wrote a log and whether advanced combat logging was on, from the
 * first lines and the path. detect_log_flavor asks the header first and falls back on the folder
 * names in the path when the header names no flavour. The header answer keeps an unmatched project
 * apart from a missing header because the two fall back differently. The functions that read a
 * file open a reader of their own, so they share no position and can be called in any order.
 */
#include "watcher/logs/log_header.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "watcher/logs/line_reader.hpp"

namespace brindlex::watcher {
namespace {

constexpr int kHeaderLines = 5;
constexpr int kAdvancedLoggingLines = 50;


bool contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }

// The result is a view into the argument: "18x" gives "18", and a text that does not begin with a
// digit gives an empty view.
std::string_view leading_ascii_digits(std::string_view text) noexcept {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return text.substr(0, n);
}

// The flavour one header line decides, if any; `has_project` is set when the
// line carries a non-empty project that decides nothing.
std::optional<GameFlavor> flavor_of_header_line(std::string_view line, bool& has_project) {
    const auto version = header_value(line, "COMBAT_LOG_VERSION");
    const auto build = header_value(line, "BUILD_VERSION");
    const auto project = header_value(line, "PROJECT_ID");
    const std::string_view digits = project ? leading_ascii_digits(*project) : std::string_view{};

    // The build is tested before the project, so a "1.60." build is Forever even with PROJECT_ID
    // 1. The closing dot keeps a build such as "1.600" out.
    if (build && build->starts_with("1.60.")) return GameFlavor::Forever;
    if (project && version == "22" && digits == "18") return GameFlavor::Forever;
    // Only a single digit may decide: "1" is Retail, but "11" must not be taken for it by its
    // first character.
    if (digits.size() == 1) {
        switch (digits[0]) {
        case '1':
            return GameFlavor::Retail;
        case '5':
            return GameFlavor::Classic;
        case '2':
            return GameFlavor::ClassicEra;
        default:
            break;
        }
    }
    // Reached, for example, by project "7", or by "18" under a version other than 22. The flag is
    // only ever set here, so a later header line without a project does not undo it.
    if (project && !project->empty()) has_project = true;
    return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> find_header_line(const std::filesystem::path& path, int max_reads) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    // The limit is the size at opening, so lines appended during the search are not followed. If
    // the size cannot be read, max_reads still bounds the loop.
    if (auto file = reader->stat()) reader->limit_to(file->size);
    std::string scratch;
    for (int i = 0; i < max_reads; ++i) {
        auto read = read_log_line(*reader, scratch);
        if (!read) continue;
        if (!*read) break;
        // The line is copied into the result because the reader and the scratch buffer end with
        // this function.
        if ((*read)->text && contains(*(*read)->text, "COMBAT_LOG_VERSION")) return std::string(*(*read)->text);
    }
    return std::optional<std::string>{};
}

bool is_header_line(std::string_view line) noexcept { return contains_word(line, "COMBAT_LOG_VERSION", 11); }

bool header_has_advanced_logging(std::string_view header) noexcept {
    return contains(header, "ADVANCED_LOG_ENABLED,1");
}

// The switch has no default, so a compiler can warn here when HeaderFlavor gains a value.
std::optional<GameFlavor> game_flavor_of(HeaderFlavor header) noexcept {
    switch (header) {
    case HeaderFlavor::Retail:
        return GameFlavor::Retail;
    case HeaderFlavor::Classic:
        return GameFlavor::Classic;
    case HeaderFlavor::ClassicEra:
        return GameFlavor::ClassicEra;
    case HeaderFlavor::Forever:
        return GameFlavor::Forever;
    case HeaderFlavor::UnmatchedProject:
    case HeaderFlavor::NoHeader:
        break;
    }
    return std::nullopt;
}

// The result points into `line` and is valid only as long as that text. An empty value, as in
// "PROJECT_ID,", gives an empty view rather than none.
std::optional<std::string_view> header_value(std::string_view line, std::string_view key) noexcept {
    std::size_t at = 0;
    for (;;) {
        at = line.find(key, at);
        if (at == std::string_view::npos) return std::nullopt;
        // A key not followed by a comma is passed over: in "PROJECT_ID_X,5,PROJECT_ID,1" the match
        // at 0 is followed by "_", so the search goes on to 15 and the value is "1".
        if (at + key.size() < line.size() && line[at + key.size()] == ',') break;
        ++at;
    }
    std::string_view rest = line.substr(at + key.size() + 1);
    rest = rest.substr(0, rest.find(','));
    return trim_white_space(rest);
}

HeaderFlavor flavor_from_log_header(const std::filesystem::path& path) {
    auto reader = LineReader::open(path);
    // A log that cannot be opened counts as having no header, which sends detect_log_flavor to the
    // path.
    if (!reader) return HeaderFlavor::NoHeader;
    bool has_project = false;
    std::string line;
    for (int i = 0; i < kHeaderLines; ++i) {
        auto read = reader->read_trimmed_line(line);
        // Any failed read ends this search, whereas log_has_advanced_logging goes on after a line
        // it cannot decode.
        if (!read || !*read) break;
        if (!contains(line, "COMBAT_LOG_VERSION")) continue;
        if (auto flavor = flavor_of_header_line(line, has_project)) {
            switch (*flavor) {
            case GameFlavor::Retail:
                return HeaderFlavor::Retail;
            case GameFlavor::Classic:
                return HeaderFlavor::Classic;
            case GameFlavor::ClassicEra:
                return HeaderFlavor::ClassicEra;
            case GameFlavor::Forever:
                return HeaderFlavor::Forever;
            }
        }
    }
    return has_project ? HeaderFlavor::UnmatchedProject : HeaderFlavor::NoHeader;
}

std::optional<std::pair<std::filesystem::path, std::string>> flavor_folder_of_path(const std::filesystem::path& path) {
    // A path ending in a slash has no file name, and its parent_path only drops the slash. The
    // second step up makes "/g/_retail_/Logs/" start at "/g/_retail_", just as it would without
    // the slash.
    std::filesystem::path folder = path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
    for (;;) {
        const std::string name = folder.filename().native();
        // The length test comes first because the single character "_" is both front and back of
        // itself.
        if (name.size() >= 3 && name.front() == '_' && name.back() == '_' && is_valid_utf8(name)) {
            return std::make_pair(folder, name);
        }
        std::filesystem::path parent = folder.parent_path();
        // The root is its own parent and a relative path runs out into an empty one; without both
        // tests the loop would not end.
        if (parent == folder || parent.empty()) return std::nullopt;
        folder = std::move(parent);
    }
}

bool is_known_flavor_folder(std::string_view name) noexcept {
    return equals_ignore_ascii_case(name, "_retail_") || equals_ignore_ascii_case(name, "_classic_") ||
           equals_ignore_ascii_case(name, "_classic_era_");
}

GameFlavor flavor_from_path(std::string_view path_text) {
    const std::string lower = ascii_lowercase(path_text);
    if (contains(lower, "_forever_")) return GameFlavor::Forever;
    // This test must precede the next one, since "_classic_era_" itself contains "_classic_".
    if (contains(lower, "_classic_era_")) return GameFlavor::ClassicEra;
    if (contains(lower, "_classic_")) return GameFlavor::Classic;
    return GameFlavor::Retail;
}

bool log_has_advanced_logging(const std::filesystem::path& path) {
    auto reader = LineReader::open(path);
    if (!reader) return false;
    std::string line;
    for (int i = 0; i < kAdvancedLoggingLines; ++i) {
        auto read = reader->read_trimmed_line(line);
        if (!read) {
            if (read.error().kind == LineReadError::Kind::Io) return false;
            continue;  // a line that is not UTF-8 counts and is skipped
        }
        if (!*read) return false;
        if (contains(line, "COMBAT_LOG_VERSION") && contains(line, "ADVANCED_LOG_ENABLED,1")) return true;
        // This line is enough by itself, even when no header was seen or the header did not report
        // advanced logging.
        if (contains(line, "COMBATANT_INFO")) return true;
    }
    return false;
}

GameFlavor detect_log_flavor(const std::filesystem::path& path) {
    const HeaderFlavor header = flavor_from_log_header(path);
    if (auto flavor = game_flavor_of(header)) return *flavor;
    const std::string text = path_to_utf8_lossy(path);
    if (header == HeaderFlavor::UnmatchedProject) {
        const auto folder = flavor_folder_of_path(path);
        // With PROJECT_ID,7 in the header, a log under "/games/_classic_/Logs" is Classic and one
        // in "/tmp" is Forever. Without any header, the one in "/tmp" would be Retail.
        if (folder && is_known_flavor_folder(folder->second)) return flavor_from_path(text);
        return GameFlavor::Forever;
    }
    return flavor_from_path(text);
}

}  // namespace brindlex::watcher
