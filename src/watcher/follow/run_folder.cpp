/*
 * Gives this process a folder of its own and finds the folders whose runs have ended, using one
 * test for both: whether the lock on the folder's "alive" file is free. The sweep and the log
 * listings go through ended_runs and keep the locks it took while they work, so another process
 * sweeping meanwhile passes those folders over. A new folder is built and locked under a temporary
 * name, then renamed into view. The process-wide folder is made at first use under one mutex and
 * remembered, failure included, until it is removed.
 */
#include "watcher/follow/run_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "platform/paths.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr const char* kAliveFile = "alive";

// Whether the run of this folder has ended: its "alive" file exists and its
// lock can be taken. The lock taken is held by `lock` until the folder is gone.
bool run_ended(const fs::path& folder, UniqueFd& lock) {
    // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a child program that
    // inherited the descriptor would keep it held. O_NOFOLLOW makes the open fail when "alive" is
    // a link.
    lock = UniqueFd(::open((folder / kAliveFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) return false;
    // LOCK_NB makes a live run's folder answer at once; without it the sweep would wait until that
    // run ended. This process's own folder also counts as live, since a second open of "alive"
    // conflicts with the first.
    return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

// The run folders of `runs` whose runs have ended, each with its lock held.
struct EndedRun {
    fs::path folder;
    UniqueFd lock;
};

std::vector<EndedRun> ended_runs(const fs::path& runs) {
    std::vector<EndedRun> ended;
    std::error_code ec;
    for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        if (!folder.filename().string().starts_with("run-")) continue;
        // Kept apart from `ec`, which ends the loop: an entry that vanishes or cannot be examined
        // is skipped and the rest are still visited.
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder passes it and needs the second test.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        EndedRun run{folder, UniqueFd()};
        if (run_ended(folder, run.lock)) ended.push_back(std::move(run));
    }
    return ended;
}

// Encounter buffers pass this test too. The sweep excludes them by a separate check, while
// ended_run_logs lists one that is still there.
bool is_kept_log(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && !entry.is_symlink(ec) && is_run_log_name(entry.path().filename().string());
}

// An encounter's buffer: its lines are in its session's buffer too.
bool run_folder_is_encounter_buffer(std::string_view name) {
    return name.starts_with("brindlex_encounter_") && name.ends_with(".log");
}

// The note of a buffer file that is there ("brindlex_{kind}_{uuid}.json").
bool run_folder_is_note_of_kept_log(const fs::directory_entry& entry) {
    // For "brindlex_raid_7.json" this looks for a regular file "brindlex_raid_7.log" beside it. An
    // encounter's note is refused by name as well, so it goes whether the directory yields it
    // before or after its buffer.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("brindlex_") || !name.ends_with(".json")) return false;
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
    fs::path log = entry.path();
    log.replace_extension(".log");
    struct stat st {};
    return ::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           !run_folder_is_encounter_buffer(log.filename().string());
}

}  // namespace

bool is_run_log_name(std::string_view name) {
    return (name.starts_with("brindlex_") && name.ends_with(".log")) || name.ends_with(".gz");
}

void sweep_ended_runs(const fs::path& runs) {
    // The list lives until the loop ends, so the locks of all ended runs stay held during the
    // whole sweep, not just the lock of the folder at hand.
    for (const EndedRun& run : ended_runs(runs)) {
        std::size_t kept = 0;
        std::error_code ec;
        for (fs::directory_iterator it(run.folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Must outlast the kept logs: run_ended is false without this file, so later sweeps
            // and listings would no longer find them.
            if (it->path().filename() == kAliveFile) continue;
            if (is_kept_log(*it) && !run_folder_is_encounter_buffer(it->path().filename().string())) {
                ++kept;
                continue;
            }
            if (run_folder_is_note_of_kept_log(*it)) continue;
            std::error_code removed;
            fs::remove_all(it->path(), removed);
        }
        if (kept > 0) continue;  // the pending-upload store's start sees to them
        std::error_code removed;
        fs::remove_all(run.folder, removed);
        if (removed) {
            BRX_WARN(kTarget, "Could not remove the files an ended run left in {}: {}", run.folder.string(),
                     removed.message());
        } else {
            BRX_INFO(kTarget, "Removed the files an ended run left in {}", run.folder.string());
        }
    }
}

// The locks are released on return, so the paths are a snapshot and a listed file may be gone when
// the caller opens it.
std::vector<fs::path> ended_run_logs(const fs::path& runs) {
    std::vector<fs::path> logs;
    for (const EndedRun& run : ended_runs(runs)) {
        std::error_code ec;
        for (fs::directory_iterator it(run.folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_kept_log(*it)) logs.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting by full path gives a repeatable order and keeps the
    // logs of one run together.
    std::sort(logs.begin(), logs.end());
    return logs;
}

std::vector<KeptRunLog> kept_run_logs(const fs::path& runs) {
    std::vector<KeptRunLog> kept;
    for (fs::path& log : ended_run_logs(runs)) {
        KeptRunLog entry{std::move(log), std::nullopt};
        // Taken from entry.log because `log` has just been moved from.
        const fs::path note = session_log_note_path(entry.log);
        struct stat st {};
        if (entry.log.extension() == ".log" && ::lstat(note.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // A note that does not read costs only the note: the log is still listed, with `note`
            // empty.
            if (auto read = read_session_log_note(note)) {
                entry.note = std::move(read).value();
            } else {
                BRX_DEBUG(kTarget, "Ignoring the unreadable note {}: {}", note.string(), read.error().message());
            }
        }
        kept.push_back(std::move(entry));
    }
    return kept;
}

bool is_ended_run_log(const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (!folder.filename().string().starts_with("run-") || !is_run_log_name(file.filename().string())) return false;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Released on return, so the answer holds for the moment of the call and reserves nothing for
    // the caller.
    UniqueFd lock;
    return run_ended(folder, lock);
}

fs::path runs_folder() { return platform::app_cache_dir() / "runs"; }

namespace {

// `folder` has three states: empty when no attempt was made, an error when the attempt failed, or
// the run folder with its lock.
struct ThisRun {
    std::mutex mutex;
    std::optional<Result<RunFolder>> folder;
};

ThisRun& this_run() {
    static auto* run = new ThisRun();  // used until the process ends
    return *run;
}

}  // namespace

Result<RunFolder> make_run_folder(const fs::path& runs) {
    std::error_code ec;
    fs::create_directories(runs.parent_path(), ec);
    if (ec) return failf("failed to create folder {}: {}", runs.parent_path().string(), ec.message());
    BRX_TRY(ensure_private_dir(runs));
    sweep_ended_runs(runs);

    // Made under a name the sweep passes over, and named a run only once its
    // lock is held: a sweep running beside this one never takes a run in the
    // making for an ended one.
    std::string making = (runs / "making-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `making` holds the real path from here on.
    if (::mkdtemp(making.data()) == nullptr) {
        return failf("failed to create a run folder in {}: {}", runs.string(), errno_text(errno));
    }
    RunFolder run;
    run.alive = UniqueFd(::open((fs::path(making) / kAliveFile).c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!run.alive || ::flock(run.alive.get(), LOCK_EX | LOCK_NB) != 0) {
        // The text is taken before remove_all, whose own system calls may overwrite errno.
        const std::string why = errno_text(errno);
        fs::remove_all(making, ec);
        return failf("failed to mark the run folder {} alive: {}", making, why);
    }
    // "making-a1B2c3" becomes "run-a1B2c3": the random part is kept and only the prefix changes.
    run.path = runs / ("run-" + fs::path(making).filename().string().substr(std::string_view("making-").size()));
    // The lock follows the open file, not its path, so it survives the rename. A folder of that
    // name that already has files in it makes the rename fail and is not replaced.
    if (::rename(making.c_str(), run.path.c_str()) != 0) {
        const std::string why = errno_text(errno);
        fs::remove_all(making, ec);
        return failf("failed to create the run folder {}: {}", run.path.string(), why);
    }
    return run;
}

Result<fs::path> this_run_folder() {
    ThisRun& run = this_run();
    std::lock_guard<std::mutex> l(run.mutex);
    // A failure is stored as well, so it is logged once and later calls return the same error
    // without trying again.
    if (!run.folder) {
        run.folder = make_run_folder(runs_folder());
        if (!*run.folder) BRX_ERROR(kTarget, "No folder for the line buffers: {}", run.folder->error().message());
    }
    if (!*run.folder) return unexpected(run.folder->error());
    return (*run.folder)->path;
}

Result<fs::path> scratch_folder() {
    auto run = this_run_folder();
    if (run) return run;
    // Better a private folder in memory than a session lost.
    return platform::private_temp_dir();
}

void remove_this_run_folder() {
    ThisRun& run = this_run();
    std::lock_guard<std::mutex> l(run.mutex);
    if (!run.folder) return;
    // The files go while the lock is still held; the reset below then drops the lock, or a
    // remembered failure.
    if (*run.folder) {
        std::error_code ec;
        fs::remove_all((*run.folder)->path, ec);
    }
    run.folder.reset();  // a later call makes a new one
}

}  // namespace brindlex::watcher
