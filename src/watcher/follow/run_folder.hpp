// The private folder where one run of the program keeps its line buffers and
// session slices: "$XDG_CACHE_HOME/com.brindlex.desktop/runs/run-XXXXXX"
// (never the temporary folder, which is memory on many systems, while a raid
// night's buffers take gigabytes). The "runs" folder is closed to other users
// (mode 0700, owned by this user, not a link).
//
// A run holds an exclusive lock on the file "alive" in its folder for as
// long as its process lives; the system drops the lock when the process
// ends, however it ends. Whoever makes a run folder first sweeps the folders
// whose lock can be taken: their runs ended (a Quit, a crash, a kill) and
// left their files behind. No process list is consulted. The sweep never
// deletes a log: a buffer file or a slice that an ended run left stays in
// its folder (with its "alive" file and the note of the session the buffer
// held), where the pending-upload store's start moves in what its records
// name and makes the buffers of sessions a kill left open pending uploads
// by their notes; a folder goes once no log is left in it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/result.hpp"
#include "watcher/follow/line_buffer.hpp"

namespace brindlex::watcher {

// A run folder and the lock that marks its run alive (held while this object
// lives).
struct RunFolder {
    std::filesystem::path path;
    UniqueFd alive;
};

// Makes `runs` a private folder, sweeps the run folders in it whose runs
// have ended (sweep_ended_runs), and makes a new run folder there, its lock
// taken.
Result<RunFolder> make_run_folder(const std::filesystem::path& runs);

// The folder of the run folders below the cache home.
std::filesystem::path runs_folder();

// Whether `name` is the name of a log a run keeps in its folder: a line
// buffer ("brindlex_{kind}_{uuid}.log") or a gzip slice ("….gz").
bool is_run_log_name(std::string_view name);

// In each run folder of `runs` whose run has ended: everything but its logs,
// the notes of its buffer files and its "alive" file goes (an encounter's
// buffer too: the session's buffer holds its lines); the folder goes when
// no log is left. Entries that are not real folders named "run-*", and run
// folders without an "alive" file (one being made), are left alone.
void sweep_ended_runs(const std::filesystem::path& runs);

// The logs that ended runs keep in the run folders of `runs`.
std::vector<std::filesystem::path> ended_run_logs(const std::filesystem::path& runs);

// A log an ended run kept, with the note of the session its buffer held
// when there is one that reads (a slice, or a buffer of an earlier version,
// has none).
struct KeptRunLog {
    std::filesystem::path log;
    std::optional<SessionLogNoteFile> note;
};
std::vector<KeptRunLog> kept_run_logs(const std::filesystem::path& runs);

// Whether `file` is a log (a regular file, not a link) directly inside a run
// folder whose run has ended.
bool is_ended_run_log(const std::filesystem::path& file);

// This process's run folder below the cache home, made (with the sweep) at
// the first call and kept for the process's life. The error says why there
// is none.
Result<std::filesystem::path> this_run_folder();

// Where this run's line buffers and session slices go: this run's folder,
// or, when none can be made, this user's private temporary folder.
Result<std::filesystem::path> scratch_folder();

// Removes this process's run folder with what is left in it (at the end of
// the process, once the flush is done); nothing when none was made. A later
// call of `this_run_folder` makes a new one.
void remove_this_run_folder();

}  // namespace brindlex::watcher
