#include "watcher/follow/run_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/log_capture.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;
using test::write_test_file;

class RunFolders : public ::testing::Test {
protected:
    fs::path runs() const { return dir.path() / "cache" / "com.brindlex.desktop" / "runs"; }

    // A run folder left by another run, with a buffer file in it; its lock
    // is held (the run is alive) when `alive_lock` is given.
    fs::path other_run(const std::string& name, bool with_alive_file, UniqueFd* alive_lock = nullptr) {
        const fs::path folder = runs() / name;
        fs::create_directories(folder);
        write_test_file(folder / "brindlex_raid_x.log", "line\n");
        if (with_alive_file) write_test_file(folder / "alive", "");
        if (alive_lock) {
            *alive_lock = UniqueFd(::open((folder / "alive").c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(::flock(alive_lock->get(), LOCK_EX | LOCK_NB), 0);
        }
        return folder;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        return st.st_mode & 0777;
    }

    test::LogCapture log;
    TempDir dir{"brindlex-runs"};
};

// What ended runs left goes, except their logs (buffer files, slices) and
// the notes of their buffers, which stay in their folder for the
// pending-upload store; an encounter's buffer (its session's buffer holds
// its lines) and a note without its buffer go; a folder with no log left
// goes whole.
TEST_F(RunFolders, ANewRunRemovesWhatEndedRunsLeftExceptTheirLogsAndNothingElse) {
    UniqueFd live_lock;
    const fs::path ended = other_run("run-ended", true);
    write_test_file(ended / "brindlex_upload_x.gz", "slice");
    write_test_file(ended / "stale.tmp", "not a log");
    write_test_file(ended / "brindlex_encounter_x.log", "line\n");
    write_test_file(ended / "brindlex_mplus_gone.json", "{}");
    write_test_file(ended / "brindlex_raid_x.json.tmp", "{");
    LineBuffer noted;
    noted.header_lines = {"header"};
    noted.path = ended / "brindlex_raid_x.log";
    const SessionLogNote note{"Nerub-ar Palace", "live-1", std::nullopt, false, 2, std::nullopt, std::nullopt};
    note_session_log(noted, note);
    fs::create_symlink("/etc/passwd", ended / "brindlex_raid_link.log");
    const fs::path emptied = runs() / "run-emptied";
    fs::create_directories(emptied / "inside");
    write_test_file(emptied / "alive", "");
    write_test_file(emptied / "inside" / "x", "");
    const fs::path live = other_run("run-live", true, &live_lock);
    const fs::path making = other_run("run-making", false);
    const fs::path other = other_run("notes", true);
    // A link named like a run leads elsewhere: neither it nor its target goes.
    TempDir elsewhere("brindlex-elsewhere");
    write_test_file(elsewhere.path() / "alive", "");
    write_test_file(elsewhere.path() / "keep.txt", "keep\n");
    fs::create_symlink(elsewhere.path(), runs() / "run-link");

    auto run = make_run_folder(runs());
    ASSERT_TRUE(run) << run.error().message();

    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "Removed the files an ended run left in " + emptied.string()));
    EXPECT_EQ(read_file(ended / "brindlex_raid_x.log").value(), "line\n");
    EXPECT_EQ(read_file(ended / "brindlex_upload_x.gz").value(), "slice");
    EXPECT_TRUE(fs::exists(ended / "alive"));
    EXPECT_FALSE(fs::exists(ended / "stale.tmp"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ended / "brindlex_raid_link.log"))) << "a link is no log";
    EXPECT_FALSE(fs::exists(ended / "brindlex_encounter_x.log"));
    EXPECT_FALSE(fs::exists(ended / "brindlex_mplus_gone.json"));
    EXPECT_FALSE(fs::exists(ended / "brindlex_raid_x.json.tmp"));
    EXPECT_EQ(ended_run_logs(runs()), (std::vector<fs::path>{ended / "brindlex_raid_x.log", ended / "brindlex_upload_x.gz"}));
    const auto kept = kept_run_logs(runs());
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_TRUE(kept[0].note);
    EXPECT_EQ(kept[0].note->note, note);
    EXPECT_EQ(kept[0].note->header_lines, std::vector<std::string>{"header"});
    EXPECT_FALSE(kept[1].note) << "a slice has none";
    EXPECT_TRUE(is_ended_run_log(ended / "brindlex_raid_x.log"));
    EXPECT_FALSE(is_ended_run_log(live / "brindlex_raid_x.log")) << "its run is alive";
    EXPECT_FALSE(is_ended_run_log(other / "brindlex_raid_x.log")) << "not in a run folder";
    EXPECT_TRUE(fs::exists(live / "brindlex_raid_x.log")) << "its run still holds its lock";
    EXPECT_TRUE(fs::exists(making / "brindlex_raid_x.log")) << "a run folder without its lock file is being made";
    EXPECT_TRUE(fs::exists(other / "brindlex_raid_x.log"));
    EXPECT_TRUE(fs::is_symlink(runs() / "run-link"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.txt"));

    // The new run's folder: private, and alive while its lock is held.
    EXPECT_EQ(run->path.parent_path(), runs());
    EXPECT_TRUE(run->path.filename().string().starts_with("run-"));
    EXPECT_EQ(mode_of(runs()), 0700u);
    EXPECT_EQ(mode_of(run->path), 0700u);
    UniqueFd probe(::open((run->path / "alive").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe);
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);

    // Once its run ends (the lock goes with the process), the next run
    // removes it; a run that ended with a log keeps it.
    const fs::path first = run->path;
    run->alive.reset();
    live_lock.reset();
    fs::remove(ended / "brindlex_raid_x.log");
    fs::remove(ended / "brindlex_upload_x.gz");
    auto next = make_run_folder(runs());
    EXPECT_FALSE(fs::exists(ended / "brindlex_raid_x.json")) << "its buffer went";
    ASSERT_TRUE(next);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(ended)) << "its logs went (moved into the store): the folder goes";
    EXPECT_TRUE(fs::exists(live / "brindlex_raid_x.log"));
    EXPECT_TRUE(fs::exists(next->path / "alive"));
}

TEST_F(RunFolders, ARunsFolderThatIsNotThisUsersOwnIsRefused) {
    fs::create_directories(runs().parent_path());
    TempDir elsewhere("brindlex-elsewhere");
    fs::create_symlink(elsewhere.path(), runs());
    EXPECT_FALSE(make_run_folder(runs()));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace brindlex::watcher
