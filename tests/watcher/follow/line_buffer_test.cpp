#include "watcher/follow/line_buffer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "core/fs.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

class LineBuffers : public ::testing::Test {
protected:
    LineBuffers() { buffer.folder = dir.path(); }
    ~LineBuffers() override { discard_buffer(buffer); }

    std::string contents() {
        if (buffer.writer) (void)buffer.writer->flush();
        return read_file(*buffer.path).value_or("<unreadable>");
    }

    // The buffer files this process made since the test began (the tests
    // before it in the same program may have left theirs).
    std::vector<fs::path> new_buffer_files() const {
        std::vector<fs::path> made;
        for (const fs::path& path : live_buffer_files()) {
            if (std::find(files_before.begin(), files_before.end(), path) == files_before.end()) made.push_back(path);
        }
        return made;
    }

    test::LogCapture log;
    TempDir dir{"brindlex-buffers"};
    LineBuffer buffer;
    const std::vector<fs::path> files_before = live_buffer_files();
};

TEST_F(LineBuffers, NewFileIsPrivateNamedByKindAndFreshEachTime) {
    buffer.header_lines = {"header"};
    create_buffer_file(buffer, "raid");
    ASSERT_TRUE(buffer.path && buffer.writer);
    const fs::path first = *buffer.path;
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex("brindlex_raid_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.log")));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib::log_watcher", "Created buffer temp file: " + first.string()));

    write_buffer_line(buffer, "one");
    create_buffer_file(buffer, "raid");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_NE(*buffer.path, first);
    EXPECT_EQ(buffer.line_count, 0u);
    EXPECT_EQ(buffer.header_lines, std::vector<std::string>{"header"});
}

TEST_F(LineBuffers, WritesLinesThroughItsBufferAndCountsThem) {
    create_buffer_file(buffer, "mplus");
    const std::string long_line(20'000, 'x');  // longer than the writer's buffer
    write_buffer_line(buffer, "first");
    write_buffer_line(buffer, long_line);
    write_buffer_line(buffer, "last");
    EXPECT_EQ(buffer.line_count, 3u);
    EXPECT_EQ(contents(), "first\n" + long_line + "\nlast\n");
    EXPECT_EQ(new_buffer_files(), std::vector<fs::path>{*buffer.path});
}

TEST_F(LineBuffers, ReadingBackGivesTheHeaderThenTheUnflushedFileLines) {
    buffer.header_lines = {"header"};
    EXPECT_EQ(read_buffer_lines(buffer), std::vector<std::string>{"header"}) << "no file yet";
    create_buffer_file(buffer, "mplus");
    const std::string long_line(20'000, 'x');  // longer than the reader's buffer
    write_buffer_line(buffer, "first");
    write_buffer_line(buffer, long_line);
    EXPECT_EQ(read_buffer_lines(buffer), (std::vector<std::string>{"header", "first", long_line}));

    // A file that went away adds nothing.
    fs::remove(*buffer.path);
    EXPECT_EQ(read_buffer_lines(buffer), std::vector<std::string>{"header"});
}

TEST_F(LineBuffers, DiscardRemovesTheFileAndKeepsTheHeader) {
    buffer.header_lines = {"header"};
    create_buffer_file(buffer, "encounter");
    write_buffer_line(buffer, "line");
    const fs::path path = *buffer.path;
    discard_buffer(buffer);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(buffer.path || buffer.writer);
    EXPECT_EQ(buffer.line_count, 0u);
    EXPECT_EQ(buffer.header_lines, std::vector<std::string>{"header"});
    EXPECT_TRUE(new_buffer_files().empty());

    // A buffer that never had a file only resets its count.
    LineBuffer never;
    never.line_count = 4;
    discard_buffer(never);
    EXPECT_EQ(never.line_count, 0u);
}

// The note beside an open session's buffer: written when it changes (and
// when the header lines do), read back whole, and gone with the buffer or
// when the store takes the file over.
TEST_F(LineBuffers, TheNoteOfASessionsLogLivesBesideItsFile) {
    buffer.header_lines = {"header"};
    const SessionLogNote raid{"Nerub-ar Palace", std::nullopt, std::nullopt, false, 0, std::nullopt, std::nullopt};
    note_session_log(buffer, raid);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no file, no note";

    create_buffer_file(buffer, "raid");
    const fs::path note = session_log_note_path(*buffer.path);
    EXPECT_EQ(note.filename().string(), buffer.path->stem().string() + ".json");
    note_session_log(buffer, raid);
    auto read = read_session_log_note(note);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->note, raid);
    EXPECT_EQ(read->header_lines, std::vector<std::string>{"header"});
    struct stat st {};
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An unchanged note is not written again; a change, or new header lines, is.
    fs::remove(note);
    note_session_log(buffer, raid);
    EXPECT_FALSE(fs::exists(note));
    SessionLogNote counted = raid;
    counted.encounter_count = 1;
    counted.session_id = "live-1";
    note_session_log(buffer, counted);
    EXPECT_EQ(read_session_log_note(note)->note, counted);
    set_header_lines(buffer, {"new header"});
    EXPECT_EQ(read_session_log_note(note)->header_lines, std::vector<std::string>{"new header"});

    // Taken over, the note goes with the file; the store taking the file
    // drops the note and keeps the file; a discard removes both.
    LineBuffer taken = take_buffer_over(buffer);
    EXPECT_EQ(taken.note, counted);
    EXPECT_FALSE(buffer.note);
    const fs::path file = *taken.path;
    release_buffer_file(taken);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(note));
    EXPECT_FALSE(taken.path);
    fs::remove(file);

    create_buffer_file(buffer, "mplus");
    const SessionLogNote key{"Cinder Hall", std::nullopt, "mplus", true, 0, 12, std::nullopt};
    note_session_log(buffer, key);
    EXPECT_EQ(read_session_log_note(session_log_note_path(*buffer.path))->note, key);
    const fs::path key_file = *buffer.path;
    discard_buffer(buffer);
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_FALSE(fs::exists(session_log_note_path(key_file)));

    // What is not a note is refused whole.
    for (const std::string text :
         {"{}", R"({"zone_name":"X","is_dungeon":false,"encounter_count":1,"header_lines":[],"kind":"raid"})",
          R"({"zone_name":"X","is_dungeon":false,"encounter_count":-1.5,"header_lines":[]})", "not json"}) {
        ASSERT_TRUE(write_file_durable(dir.path() / "bad.json", text));
        EXPECT_FALSE(read_session_log_note(dir.path() / "bad.json")) << text;
    }
}

TEST_F(LineBuffers, FolderThatCannotTakeTheFileLeavesABufferThatIgnoresWrites) {
    buffer.folder = dir.path() / "gone";
    create_buffer_file(buffer, "raid");
    EXPECT_TRUE(buffer.path.has_value());
    EXPECT_FALSE(buffer.writer.has_value());
    EXPECT_EQ(buffer.line_count, 0u);
    EXPECT_TRUE(log.has("ERROR", "brindlex_lib::log_watcher", "Failed to create buffer file: No such file or directory"));
    write_buffer_line(buffer, "line");
    EXPECT_EQ(buffer.line_count, 0u);
    EXPECT_TRUE(new_buffer_files().empty());
}

TEST_F(LineBuffers, AFullDiskIsReportedAFewTimesNotAtEveryLine) {
    // Every flush of the writer's buffer fails, as on a full disk.
    buffer.writer.emplace(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    const std::string line(200, 'x');
    for (int i = 0; i < 5'000; ++i) write_buffer_line(buffer, line);
    // The limit is the process's: an earlier test may have used it up.
    EXPECT_LE(log.count("ERROR", "brindlex_lib::log_watcher", "Failed to write to buffer: No space left on device"), 3u);
}

TEST_F(LineBuffers, NeverOpensAFilePlantedUnderItsName) {
    // The name is random, so a planted link can only sit under a name the
    // buffer would never choose; what matters is that a discard never
    // removes a file the buffer did not make.
    const fs::path planted = dir.path() / "brindlex_raid_planted.log";
    fs::create_symlink("/etc/passwd", planted);
    buffer.path = planted;
    discard_buffer(buffer);
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(LineBuffers, DefaultFolderIsThisRunsPrivateFolderBelowTheCacheHome) {
    test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    remove_all_buffer_files();  // a run folder of an earlier test in this process goes
    LineBuffer plain;
    create_buffer_file(plain, "raid");
    ASSERT_TRUE(plain.path && plain.writer);
    const fs::path run = plain.path->parent_path();
    EXPECT_EQ(run.parent_path(), dir.path() / "cache" / "com.brindlex.desktop" / "runs");
    EXPECT_TRUE(run.filename().string().starts_with("run-"));
    for (const fs::path& folder : {run, run.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // At exit the buffer files go, and the run's folder with them.
    const fs::path path = *plain.path;
    remove_all_buffer_files();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(run));
    discard_buffer(plain);
}

}  // namespace
}  // namespace brindlex::watcher
