/*
 * Summarises combat logs: it finds them in a folder, reads the start of one and turns the result
 * into JSON. The analysis streams lines through a LineReader and gathers counts, first tokens and
 * a marker in a LogFileInfo, then asks the file system for the size. The folder search collects
 * matching paths first and orders them by modification time afterwards. The functions share no
 * state.
 */
#include "watcher/logs/log_analysis.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/utf8.hpp"
#include "watcher/logs/installations.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

// Reading stops once a non-blank line with this number (counted from 0) is read.
constexpr std::uint64_t kLastAnalyzedLine = 1001;

// The first run of non-white-space characters after any leading white space.
std::string_view first_token(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        const std::size_t n = white_space_length_at(line, begin);
        if (n == 0) break;
        begin += n;
    }
    // A blank line leaves begin at its end, so the token is empty; "  4/5 20:01:02.123" gives
    // "4/5".
    std::size_t end = begin;
    while (end < line.size() && white_space_length_at(line, end) == 0) ++end;
    return line.substr(begin, end - begin);
}

}  // namespace

Json log_file_info_json(const LogFileInfo& info) {
    Json out = Json::object();
    out["file_name"] = info.file_name;
    out["file_size"] = info.file_size;
    out["line_count"] = info.line_count;
    out["first_timestamp"] = info.first_timestamp ? Json(*info.first_timestamp) : Json(nullptr);
    out["last_timestamp"] = info.last_timestamp ? Json(*info.last_timestamp) : Json(nullptr);
    out["has_advanced_logging"] = info.has_advanced_logging;
    return out;
}

Result<LogFileInfo> analyze_log_file(const fs::path& path) {
    LogFileInfo info;
    {
        auto reader = LineReader::open(path);
        if (!reader) return unexpected(std::move(reader).error());
        std::string line;
        for (std::uint64_t number = 0;; ++number) {
            auto read = reader->read_trimmed_line(line);
            if (!read) return fail(read.error().message);
            if (!*read) break;
            if (trim_white_space(line).empty()) continue;
            ++info.line_count;
            std::string token(first_token(line));
            // Copied before the move below empties the token; the token owns its bytes because the
            // next read overwrites `line`.
            if (!info.first_timestamp) info.first_timestamp = token;
            info.last_timestamp = std::move(token);
            if (line.find("COMBATANT_INFO") != std::string::npos) info.has_advanced_logging = true;
            if (number >= kLastAnalyzedLine) break;
        }
    }
    struct stat st {};
    // The size is that of the whole file, though the counts above cover only its start.
    if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
    info.file_size = static_cast<std::uint64_t>(st.st_size);
    info.file_name = path_to_utf8_lossy(path.filename());
    return info;
}

std::vector<fs::path> detect_log_files(const fs::path& folder) {
    std::vector<fs::path> paths;
    const fs::path plain = folder / "WoWCombatLog.txt";
    if (metadata_readable(plain)) paths.push_back(plain);

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Built from `folder` as `plain` is, so that the duplicate check below compares equal
            // paths.
            fs::path path = folder / it->path().filename();
            if (!is_combat_log_name(path_to_utf8_lossy(path.filename()))) continue;
            if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
            paths.push_back(std::move(path));
        }
    }

    // Newest first. A file whose time cannot be read keeps its place; the
    // others are ordered around it.
    struct Entry {
        fs::path path;
        std::optional<std::pair<std::int64_t, std::int64_t>> modified;
    };
    std::vector<Entry> timed;
    std::vector<bool> untimed_slot(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::stat(paths[i].c_str(), &st) == 0) {
            timed.push_back({paths[i], std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
        } else {
            untimed_slot[i] = true;
        }
    }
    // Equal times keep the order in which the paths were found.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Entry& a, const Entry& b) { return *a.modified > *b.modified; });
    std::vector<fs::path> out;
    out.reserve(paths.size());
    auto next_timed = timed.begin();
    // With A at time 10, B without a time and C at time 20, the result is C, B, A. The slots not
    // marked untimed are as many as the entries of `timed`, so next_timed is not read past the
    // end.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out.push_back(untimed_slot[i] ? paths[i] : (next_timed++)->path);
    }
    return out;
}

}  // namespace brindlex::watcher
