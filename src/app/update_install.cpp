#include "app/update_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::update";

// Removes the staging folder with whatever it holds when the install ends.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) BRX_WARN(kTarget, "Could not remove the update staging folder {}: {}", path_.string(), ec.message());
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void remove_stale_staging(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kUpdateStagingPrefix)) continue;
        std::error_code kind_ec;
        if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
        std::error_code remove_ec;
        fs::remove_all(entry.path(), remove_ec);
    }
}

// One entry moved into the install folder, and how to take the move back.
struct Move {
    fs::path staged;
    fs::path installed;
    bool exchanged = false;  // the old entry now sits at `staged`
};

Status move_into_place(const fs::path& staged, const fs::path& installed, std::vector<Move>& done) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) == 0) {
        done.push_back({staged, installed, false});
        return ok();
    }
    if (errno == EEXIST &&
        ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        done.push_back({staged, installed, true});
        return ok();
    }
    if (errno == EINVAL) {
        // A file system without exchange: a plain rename replaces a file.
        if (::rename(staged.c_str(), installed.c_str()) == 0) return ok();
    }
    return failf("could not move {} into the install folder: {}", installed.filename().string(), errno_text(errno));
}

void take_back(const std::vector<Move>& done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const int rc = it->exchanged
                           ? ::renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->installed.c_str(), RENAME_EXCHANGE)
                           : ::rename(it->installed.c_str(), it->staged.c_str());
        if (rc != 0) {
            BRX_ERROR(kTarget, "Could not restore {} after a failed update: {}", it->installed.string(),
                      errno_text(errno));
        }
    }
}

}  // namespace

Status check_install_folder_writable(const fs::path& program) {
    const fs::path dir = program.parent_path();
    if (dir.empty() || program.filename().empty()) return fail("the program's own file is unknown");
    if (::access(dir.c_str(), W_OK) != 0) {
        return failf("the install folder {} is not writable ({}); move Brindlex to a folder you can write, or "
                     "install the update by hand",
                     dir.string(), errno_text(errno));
    }
    return ok();
}

Status install_update_package(std::string_view package, const fs::path& program, const TarLimits& limits) {
    // One install at a time: a second one would take the first one's staging
    // folder for a leftover.
    static std::mutex installing;
    std::lock_guard<std::mutex> one_at_a_time(installing);
    BRX_TRY(check_install_folder_writable(program));
    const fs::path dir = program.parent_path();
    const fs::path name = program.filename();
    remove_stale_staging(dir);

    std::string staging_template = (dir / (std::string(kUpdateStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(staging_template.data()) == nullptr) {
        return failf("could not create a staging folder in {}: {}", dir.string(), errno_text(errno));
    }
    StagingFolder staging{fs::path(staging_template)};

    if (auto unpacked = extract_tar_gz(package, staging.path(), limits); !unpacked) {
        return failf("the update package was refused: {}", unpacked.error().message());
    }
    struct stat st {};
    if (::lstat((staging.path() / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
        return failf("the update package holds no program file {}", name.string());
    }

    // Everything else first, the program file last.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging.path(), ec)) {
        if (entry.path().filename() != name) entries.push_back(entry.path().filename());
    }
    if (ec) return failf("could not list the unpacked update: {}", ec.message());
    std::sort(entries.begin(), entries.end());
    entries.push_back(name);

    std::vector<Move> done;
    for (const auto& entry : entries) {
        if (auto moved = move_into_place(staging.path() / entry, dir / entry, done); !moved) {
            take_back(done);
            return moved;
        }
    }
    if (auto synced = sync_directory(dir); !synced) {
        BRX_WARN(kTarget, "Could not flush the install folder: {}", synced.error().message());
    }
    return ok();
}

}  // namespace brindlex::app
