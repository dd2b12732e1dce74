/*
 * Walks from candidate install roots to flavour folders and their "Logs" folders, and picks the
 * newest log of a folder. install_roots() builds the list without duplicates,
 * find_installations_in() tests the fixed flavour folders under it, and scan_forever_folders()
 * judges the freely named ones by name, note file or log header. No result is kept between calls,
 * so a new call sees the disk as it is then.
 */
#include "watcher/logs/installations.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "core/xdg.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/wine_prefixes.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

// The last component of a folder path, ignoring a trailing separator.
std::string folder_name(const fs::path& folder) {
    // "/a/b/" has an empty filename, so the name comes from its parent path "/a/b" and is "b".
    return (folder.has_filename() ? folder.filename() : folder.parent_path().filename()).native();
}

// The form two install roots are compared in: lexically normal, without a
// trailing separator, and resolved where the folder exists, so "x/", "x/."
// and a link to x all name the same root.
fs::path root_identity(const fs::path& root) {
    fs::path normal = root.lexically_normal();
    // lexically_normal() turns "x/." into "x/", which still ends in a separator; "/" has no
    // relative path and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    std::error_code ec;
    // weakly_canonical() resolves the leading part that exists and keeps the rest, so a missing
    // root still gets an identity; on an error the lexical form serves.
    if (fs::path resolved = fs::weakly_canonical(normal, ec); !ec && !resolved.empty()) return resolved;
    return normal;
}

}  // namespace

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as missing. It needs search permission on the
    // parent folders but no read permission on the path itself.
    return ::stat(path.c_str(), &st) == 0;
}

Json installation_json(const WowInstallation& installation) {
    Json row = Json::object();
    const std::string base = path_to_utf8_lossy(installation.base_path);
    row["basePath"] = base;
    row["flavor"] = flavor_json_name(installation.flavor);
    row["logsDir"] = path_to_utf8_lossy(installation.logs_dir);
    row["displayPath"] = shorten_home(base);
    return row;
}

std::optional<fs::path> newest_combat_log(const fs::path& folder) {
    if (!metadata_readable(folder)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;

    struct Candidate {
        std::string name;
        std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
    };
    std::vector<Candidate> logs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing error ends the search, but the logs found so far still count.
        if (ec) break;
        std::string name = it->path().filename().native();
        if (!is_combat_log_name(name)) continue;
        // The entry's own time: a symbolic link is not followed.
        struct stat st {};
        std::optional<std::pair<std::int64_t, std::int64_t>> modified;
        // An entry whose times cannot be read stays a candidate without a time and sorts behind
        // those that have one.
        if (::lstat(it->path().c_str(), &st) == 0) modified.emplace(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        logs.push_back({std::move(name), modified});
    }
    if (logs.empty()) return std::nullopt;
    // Pairs compare seconds first, then nanoseconds: (100, 5) comes before (100, 3), and both
    // before (99, 900). Equal times, or two missing ones, compare false both ways, which leaves
    // the listing order to the stable sort.
    std::stable_sort(logs.begin(), logs.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    return folder / logs.front().name;
}

std::optional<InstallationLog> newest_log_of_installation(const WowInstallation& installation) {
    auto log = newest_combat_log(installation.logs_dir);
    if (!log) return std::nullopt;
    std::error_code ec;
    // This call follows links, unlike the lstat in newest_combat_log(), so for a linked log the
    // time is that of its target. If it cannot be read, the installation has no result.
    const auto modified = fs::last_write_time(*log, ec);
    if (ec) return std::nullopt;
    return InstallationLog{std::move(*log), installation, modified};
}

// The game's small flavor note; a larger file there is not it.
constexpr std::uint64_t kMaxFlavorInfoBytes = 64 * 1024;

bool is_forever_folder(const fs::path& folder) {
    const std::string name = folder_name(folder);
    // The name is tried first, so the note file is read only for folders with another name.
    if (equals_ignore_ascii_case(name, "_forever_") && is_valid_utf8(name)) return true;
    auto info = read_file(folder / ".flavor.info", kMaxFlavorInfoBytes);
    if (!info || !is_valid_utf8(*info)) return false;
    return ascii_lowercase(*info).find("wowf") != std::string::npos;
}

// The tests run from cheap to costly: a log is looked for and its header read only when the folder
// is named "_classic_beta_" and the first test has failed.
bool is_forever_candidate(const fs::path& folder) {
    if (is_forever_folder(folder)) return true;
    const std::string name = folder_name(folder);
    if (!equals_ignore_ascii_case(name, "_classic_beta_") || !is_valid_utf8(name)) return false;
    const auto log = newest_combat_log(folder / "Logs");
    return log && flavor_from_log_header(*log) == HeaderFlavor::Forever;
}

std::vector<WowInstallation> scan_forever_folders(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return {};
    std::vector<fs::path> kept;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The entry's own type: a symbolic link to a folder is not taken.
        std::error_code type_ec;
        // A separate error code lets an entry of unreadable type be skipped without disturbing the
        // one the loop tests.
        const fs::file_status own = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(own)) continue;
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || is_known_flavor_folder(name)) continue;
        fs::path folder = root / name;
        if (is_forever_candidate(folder)) kept.push_back(std::move(folder));
    }
    // Folders that fail is_forever_folder() got into the list through their log header alone. With
    // "_forever_" and "_classic_beta_" both kept, the second is removed; a beta folder on its own
    // stays.
    if (std::any_of(kept.begin(), kept.end(), [](const fs::path& p) { return is_forever_folder(p); })) {
        std::erase_if(kept, [](const fs::path& p) { return !is_forever_folder(p); });
    }
    // A directory listing has no defined order, so sorting makes the result repeatable.
    std::stable_sort(kept.begin(), kept.end());
    std::vector<WowInstallation> out;
    out.reserve(kept.size());
    // The "Logs" folder is not tested for existence here, unlike those of the fixed flavours.
    for (const auto& folder : kept) out.push_back({root, folder / "Logs", GameFlavor::Forever});
    return out;
}

std::vector<fs::path> install_roots(const std::optional<std::string>& chosen_folder) {
    std::vector<fs::path> roots;
    std::vector<fs::path> identities;
    const auto add = [&](const fs::path& root) {
        fs::path identity = root_identity(root);
        // The first spelling of a root wins, so a chosen folder keeps its place at the front even
        // when it equals a built-in one. The list gets the path as given; the resolved form serves
        // only for comparing.
        if (std::find(identities.begin(), identities.end(), identity) != identities.end()) return;
        identities.push_back(std::move(identity));
        // The root as given, without a trailing separator.
        fs::path text = root;
        if (!text.has_filename() && text.has_relative_path()) text = text.parent_path();
        roots.push_back(std::move(text));
    };
    // An empty string counts as no choice.
    if (chosen_folder && !chosen_folder->empty()) add(*chosen_folder);
    // These fixed roots go in without an existence test; find_installations_in() skips the missing
    // ones.
    add("/Applications/World of Warcraft");
    add(expand_home("~/Applications/World of Warcraft"));
    add(expand_home("~/.wine/drive_c/Program Files (x86)/World of Warcraft"));
    add(expand_home("~/.wine/drive_c/Program Files/World of Warcraft"));
    add(expand_home("~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft"));
    // The game folders the launchers' prefixes hold: only those that exist,
    // since a player may have many prefixes.
    if (const auto home = home_dir()) {
        for (const auto& prefix : launcher_wine_prefixes(*home)) {
            for (const char* program_files : {"Program Files (x86)", "Program Files"}) {
                const fs::path game = prefix / "drive_c" / program_files / "World of Warcraft";
                if (metadata_readable(game)) add(game);
            }
        }
    }
    return roots;
}

std::vector<WowInstallation> find_installations_in(const std::vector<fs::path>& roots) {
    std::vector<WowInstallation> out;
    for (const auto& root : roots) {
        if (!metadata_readable(root)) continue;
        // Forever is left out of this list because its folder can have any name; the scan below
        // looks for it.
        for (GameFlavor flavor : {GameFlavor::Retail, GameFlavor::Classic, GameFlavor::ClassicEra}) {
            fs::path logs = root / flavor_folder(flavor) / "Logs";
            if (metadata_readable(logs)) out.push_back({root, std::move(logs), flavor});
        }
        auto forever = scan_forever_folders(root);
        out.insert(out.end(), std::make_move_iterator(forever.begin()), std::make_move_iterator(forever.end()));
    }
    return out;
}

std::vector<WowInstallation> find_wow_installations(const std::optional<std::string>& chosen_folder) {
    return find_installations_in(install_roots(chosen_folder));
}

}  // namespace brindlex::watcher
