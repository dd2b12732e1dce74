/*
 * Swaps the contents of an install folder for those of an unpacked package by renames that can be
 * undone. The early check and the install itself go through the same record and rename tests, so a
 * folder refused by one is refused by the other for the same reasons. An install then unpacks into
 * staging, settles which names it may touch, writes the new record there and moves the entries
 * over one at a time. Helpers return technical errors, and the two entry points put one of two
 * player sentences above them. The staging folder must outlive the moves and any rollback, because
 * it then holds the replaced entries.
 */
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
#include "core/hosts.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::update";
// A record lists a few names; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Removes the staging folder with whatever it holds when the install ends.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    // After a successful install this also deletes the replaced entries, which the exchanges left
    // in staging. A destructor must not throw, so a failure is only logged; the next install tries
    // again through remove_stale_staging.
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) BRX_WARN(kTarget, "Could not remove the update staging folder {}: {}", path_.string(), ec.message());
    }
    // A copy would delete the folder while the other object still uses it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Removes every real folder with the staging prefix, so it must run before the current install
// makes its own. Removal errors are dropped: mkdtemp picks an unused name, so a leftover does not
// block the install.
void remove_stale_staging(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kUpdateStagingPrefix)) continue;
        std::error_code kind_ec;
        // is_directory follows symbolic links, so the second test is what leaves a link to a
        // folder alone.
        if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
        std::error_code remove_ec;
        fs::remove_all(entry.path(), remove_ec);
    }
}

// Returns -1 with errno set, and callers read errno straight after the call. The flags decide what
// happens when `to` exists: RENAME_NOREPLACE fails with EEXIST, RENAME_EXCHANGE swaps the two.
int system_rename(const fs::path& from, const fs::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

// A name an install may touch: one entry right in the install folder, and
// neither the record nor a staging folder.
bool is_entry_name(std::string_view name) {
    // These names are joined to the install folder, so "lib" passes while "lib/x" and ".." do not.
    // An absolute name would replace the folder in the join altogether, and a NUL would cut the
    // path short at c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != kInstallRecordName &&
           !name.starts_with(kUpdateStagingPrefix);
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool present(const fs::path& path) {
    struct stat st {};
    // lstat sees a dangling symbolic link as present, where stat would report ENOENT. Any other
    // error, such as EACCES, also counts as present, so doubt ends in a refusal rather than an
    // overwrite.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string by_hand_hint() { return "install the update by hand"; }

// What the player reads (the technical detail stays in the chain, for the log).
Error by_hand(Error detail) { return std::move(detail).context(install_by_hand_text()); }

// Both kinds of rename the install relies on work in `staging` (which lies
// in the install folder, on its file system). Run while the folder is empty.
Status check_renames_supported(const fs::path& staging, const fs::path& dir, const RenameFn& rename) {
    const fs::path a = staging / "a";
    const fs::path b = staging / "b";
    const fs::path c = staging / "c";
    if (::mkdir(a.c_str(), 0700) != 0 || ::mkdir(b.c_str(), 0700) != 0) {
        return failf("could not prepare the install in {}: {}", dir.string(), errno_text(errno));
    }
    // The order matters: the first step moves a to the free name c, and the second swaps c with b,
    // which needs both to exist.
    const std::pair<unsigned, std::string_view> steps[] = {{RENAME_NOREPLACE, "RENAME_NOREPLACE"},
                                                           {RENAME_EXCHANGE, "RENAME_EXCHANGE"}};
    for (const auto& [flags, what] : steps) {
        const bool moved = flags == RENAME_NOREPLACE ? rename(a, c, flags) == 0 : rename(c, b, flags) == 0;
        if (moved) continue;
        // Saved at once, since building the message below may change errno.
        const int err = errno;
        // These codes mean that the kernel or the file system lacks the flag; others, such as
        // EACCES, get the general text. Both callers put the install-by-hand sentence above either
        // one.
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            return failf("the file system of {} does not support {}, which a safe update needs; {}", dir.string(),
                         what, by_hand_hint());
        }
        return failf("could not prepare the install in {}: {}", dir.string(), errno_text(err));
    }
    std::error_code ec;
    // The first step used up a, so only b and c remain. They must go because the package is
    // unpacked into this same folder next. On the failure paths above, StagingFolder clears them.
    fs::remove(b, ec);
    fs::remove(c, ec);
    return ok();
}

// One entry moved into the install folder, and how to take the move back.
struct Move {
    fs::path staged;
    fs::path installed;
    bool exchanged = false;  // the old entry now sits at `staged`
};

// Trying RENAME_NOREPLACE first lets the kernel say whether the name is taken, with no gap between
// a check and the move. Only EEXIST leads to the exchange. A move is added to `done` only once it
// has succeeded, so take_back reverses exactly what happened.
Status move_into_place(const fs::path& staged, const fs::path& installed, const RenameFn& rename,
                       std::vector<Move>& done) {
    if (rename(staged, installed, RENAME_NOREPLACE) == 0) {
        done.push_back({staged, installed, false});
        return ok();
    }
    if (errno == EEXIST && rename(staged, installed, RENAME_EXCHANGE) == 0) {
        done.push_back({staged, installed, true});
        return ok();
    }
    return failf("could not move {} into the install folder: {}", installed.filename().string(), errno_text(errno));
}

// Works backwards: if the program file fails to move after "lib" and the record, the record goes
// back first, then "lib". A failed step is logged and the rest still run, so one stuck entry does
// not keep the others from being restored.
void take_back(const std::vector<Move>& done, const RenameFn& rename) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        // An exchange is its own inverse, so the same call undoes it. A plain move is undone by
        // the reverse rename, with the staged name free again.
        const int rc = it->exchanged ? rename(it->staged, it->installed, RENAME_EXCHANGE)
                                     : rename(it->installed, it->staged, RENAME_NOREPLACE);
        if (rc != 0) {
            BRX_ERROR(kTarget, "Could not restore {} after a failed update: {}", it->installed.string(),
                      errno_text(errno));
        }
    }
}

Result<std::string> read_record_text(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before the file type is known. The type and size are then taken from this
    // descriptor, so they describe the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return fail("it is too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t at = 0;
    // read may return less than asked, so the loop goes on from `at`. If the file shrank after
    // fstat, the zero read ends the loop and the resize drops the unused NUL bytes.
    while (at < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    text.resize(at);
    return text;
}

}  // namespace

Result<InstallRecord> read_install_record(const fs::path& dir) {
    const fs::path path = dir / kInstallRecordName;
    struct stat st {};
    // Only ENOENT means that this is not an install folder. Any other lstat error falls through to
    // read_record_text, which reports it as a record that cannot be read.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return failf("the folder {} holds no install record ({}): Brindlex updates itself only in the folder its "
                     "package was unpacked into; {}",
                     dir.string(), kInstallRecordName, by_hand_hint());
    }
    auto text = read_record_text(path);
    if (!text) return failf("the install record {} cannot be read: {}", path.string(), text.error().message());
    auto parsed = parse_json_strict(*text);
    if (!parsed) return failf("the install record {} is not valid: {}", path.string(), parsed.error().message());
    JsonObjectReader reader(*parsed);
    if (!reader.is_object()) return failf("the install record {} is not valid: not a JSON object", path.string());
    InstallRecord record;
    record.program = reader.required<std::string>("program");
    record.version = reader.required<std::string>("version");
    record.entries = reader.required<std::vector<std::string>>("entries");
    // The three reads above report nothing themselves, so the record counts only once finish() has
    // passed.
    if (auto done = reader.finish(); !done) {
        return failf("the install record {} is not valid: {}", path.string(), done.error().message());
    }
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const std::string& name = record.entries[i];
        // Searches only the names before index i, so it finds duplicates: in ["a", "b", "a"], i =
        // 2 finds "a" at position 0 and the record is refused.
        if (!is_entry_name(name) || std::find(record.entries.begin(), record.entries.begin() + i, name) !=
                                        record.entries.begin() + i) {
            return failf("the install record {} is not valid: it lists \"{}\"", path.string(), name);
        }
    }
    // Since every entry has passed is_entry_name, this also proves the program name to be a plain,
    // non-empty file name.
    if (!lists(record.entries, record.program)) {
        return failf("the install record {} is not valid: it does not list its program \"{}\"", path.string(),
                     record.program);
    }
    return record;
}

std::string install_record_json(const InstallRecord& record) {
    Json json = Json::object();
    json["program"] = record.program;
    json["version"] = record.version;
    json["entries"] = record.entries;
    return to_json_pretty(json) + "\n";
}

std::string release_page_address() { return std::string(hosts::kDownloads) + "/"; }

std::string install_by_hand_text() {
    return fmt::format("Brindlex cannot update itself in the folder it runs from. Download the new version from {} "
                       "and install it by hand.",
                       release_page_address());
}

std::string update_not_installed_text() {
    return fmt::format("The update could not be installed. Try again, or download the new version from {}.",
                       release_page_address());
}

Error update_not_installed(Error detail) { return std::move(detail).context(update_not_installed_text()); }

namespace {

// The record of `program`'s install folder, once the folder is known to be
// writable and the record to name the program.
Result<InstallRecord> install_folder_record(const fs::path& program) {
    const fs::path dir = program.parent_path();
    // A bare file name has an empty parent path; it is refused rather than taken to mean the
    // current folder.
    if (dir.empty() || program.filename().empty()) return fail("the program's own file is unknown");
    // The effective identity decides, as for every file this process writes.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0) {
        return failf("the install folder {} is not writable ({}); move Brindlex to a folder you can write, or "
                     "install the update by hand",
                     dir.string(), errno_text(errno));
    }
    BRX_TRY_ASSIGN(const auto record, read_install_record(dir));
    // A program file that was renamed after the install is refused here, because the package's
    // program is looked up and moved under the running file's name.
    if (record.program != program.filename().string()) {
        return failf("the install record {} names the program \"{}\", not this program's file \"{}\"; {}",
                     (dir / kInstallRecordName).string(), record.program, program.filename().string(),
                     by_hand_hint());
    }
    return record;
}

// Both renames of an install work in a staging folder of `dir`, made and
// removed again here.
Status check_renames_in(const fs::path& dir, const RenameFn& rename) {
    // mkdtemp writes the chosen name over the X's, so this must be a mutable string. The folder
    // lies inside `dir` because a rename cannot cross file systems.
    std::string staging_template = (dir / (std::string(kUpdateStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(staging_template.data()) == nullptr) {
        return failf("could not create a staging folder in {}: {}", dir.string(), errno_text(errno));
    }
    StagingFolder staging{fs::path(staging_template)};
    return check_renames_supported(staging.path(), dir, rename);
}

}  // namespace

// A pass holds only for the moment, so install_update_package runs the same checks again after the
// download.
Status check_install_folder(const fs::path& program, const RenameFn& rename) {
    if (auto record = install_folder_record(program); !record) return unexpected(by_hand(std::move(record).error()));
    if (auto renames = check_renames_in(program.parent_path(), rename ? rename : RenameFn(system_rename)); !renames) {
        return unexpected(by_hand(std::move(renames).error()));
    }
    return ok();
}

Status install_update_package(std::string_view package, const fs::path& program, const InstallOptions& options) {
    // One install at a time: a second one would take the first one's staging
    // folder for a leftover.
    static std::mutex installing;
    std::lock_guard<std::mutex> one_at_a_time(installing);
    const RenameFn rename = options.rename ? options.rename : RenameFn(system_rename);
    auto folder_record = install_folder_record(program);
    if (!folder_record) return unexpected(by_hand(std::move(folder_record).error()));
    const InstallRecord& old_record = *folder_record;
    const fs::path dir = program.parent_path();
    const std::string name = program.filename().string();
    remove_stale_staging(dir);

    std::string staging_template = (dir / (std::string(kUpdateStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(staging_template.data()) == nullptr) {
        return unexpected(update_not_installed(
            Error::format("could not create a staging folder in {}: {}", dir.string(), errno_text(errno))));
    }
    // Declared before the moves so that every return below cleans up, and only after take_back has
    // run.
    StagingFolder staging{fs::path(staging_template)};
    if (auto renames = check_renames_supported(staging.path(), dir, rename); !renames) {
        return unexpected(by_hand(std::move(renames).error()));
    }

    if (auto unpacked = extract_tar_gz(package, staging.path(), options.limits); !unpacked) {
        return unexpected(
            update_not_installed(Error::format("the update package was refused: {}", unpacked.error().message())));
    }
    struct stat st {};
    // lstat keeps a symbolic link from passing as the program, and 0100 is the owner's execute
    // bit. Nothing in the install folder has been replaced yet, so a refusal needs no rollback.
    if (::lstat((staging.path() / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
        return unexpected(update_not_installed(Error::format("the update package holds no program file {}", name)));
    }

    // The package's names (its own record, if any, gives way to the one
    // written below); everything else first, the program file last.
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging.path(), ec)) {
        const std::string entry_name = entry.path().filename().string();
        // Must come before the name test, which refuses the record's name.
        if (entry_name == kInstallRecordName) continue;
        if (!is_entry_name(entry_name)) {
            return unexpected(
                update_not_installed(Error::format("the update package holds the entry \"{}\"", entry_name)));
        }
        if (entry_name != name) entries.push_back(entry_name);
    }
    // A folder that cannot be opened gives an empty loop and sets `ec`, so the error has to be
    // looked at afterwards.
    if (ec) {
        return unexpected(update_not_installed(Error::format("could not list the unpacked update: {}", ec.message())));
    }
    std::sort(entries.begin(), entries.end());
    entries.push_back(name);

    // Names that are present but not Brindlex's own stay untouched: refuse.
    for (const auto& entry : entries) {
        // With a record listing only "brindlex", a package bringing "lib" is refused if the folder
        // already has a "lib", and accepted if it has none.
        if (!lists(old_record.entries, entry) && present(dir / entry)) {
            return unexpected(by_hand(Error::format(
                "the install folder {} holds \"{}\", which its install record does not list (it belongs to "
                "something else); {}",
                dir.string(), entry, by_hand_hint())));
        }
    }

    InstallRecord record{name, options.version, entries};
    // Old names stay listed so that a later package may replace them. Old entries brindlex and
    // old.so with a package of brindlex and lib give brindlex, lib, old.so after the sort.
    for (const auto& kept : old_record.entries) {
        if (!lists(record.entries, kept)) record.entries.push_back(kept);
    }
    std::sort(record.entries.begin(), record.entries.end());
    // Written into staging and moved like any other entry, so the old record is swapped in one
    // step and comes back with a rollback.
    if (auto written = write_file_durable(staging.path() / kInstallRecordName, install_record_json(record)); !written) {
        return unexpected(update_not_installed(
            Error::format("could not write the new install record: {}", written.error().message())));
    }
    // end() - 1 is the program file, pushed last above, so the list is never empty here. The order
    // becomes, for example, lib, the record, brindlex.
    entries.insert(entries.end() - 1, std::string(kInstallRecordName));

    std::vector<Move> done;
    for (const auto& entry : entries) {
        if (auto moved = move_into_place(staging.path() / entry, dir / entry, rename, done); !moved) {
            // Must run before `staging` is destroyed: until the moves are reversed, the player's
            // old entries exist only in that folder.
            take_back(done, rename);
            return unexpected(update_not_installed(std::move(moved).error()));
        }
    }
    // By now every entry is in place, so a failed flush is logged and the install still counts as
    // done.
    if (auto synced = sync_directory(dir); !synced) {
        BRX_WARN(kTarget, "Could not flush the install folder: {}", synced.error().message());
    }
    return ok();
}

}  // namespace brindlex::app
