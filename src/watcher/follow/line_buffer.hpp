// The watcher's temporary line buffers: the lines of the key, raid session
// or encounter in progress, written to a file of their own
// ("brindlex_{kind}_{uuid}.log") through an 8 KiB buffered writer, with the
// header line(s) that head every slice made from them.
//
// The files lie in this run's private folder below the cache home
// (`run_folder`); each is created new (never an existing file or a link) with
// mode 0600, and removed when its buffer is discarded, when the watcher
// stops, and at exit (Quit included). The buffer of an open raid, dungeon or
// key session carries a note beside its file ("brindlex_{kind}_{uuid}.json")
// with what its upload needs: the next start makes what a killed run left a
// pending upload from it (`run_folder`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace brindlex::watcher {

// Appends lines to a file through an 8 KiB buffer.
class BufferFileWriter {
public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit BufferFileWriter(UniqueFd fd);
    BufferFileWriter(BufferFileWriter&&) noexcept = default;
    BufferFileWriter& operator=(BufferFileWriter&&) noexcept = default;
    ~BufferFileWriter();

    // Writes the text and a line feed.
    Status write_line(std::string_view text);
    // Hands the buffered bytes to the file.
    Status flush();
    // Flushes and closes; the writer is unusable afterwards.
    Status close();

private:
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// What the upload of an open session's log needs beyond its lines, as the
// pending-upload store's record holds it: kept durably beside the session's
// buffer file while the session goes on, so that a start after a crash or a
// kill makes the buffer a pending upload as the session's end would have.
struct SessionLogNote {
    std::string zone_name;
    std::optional<std::string> session_id;  // the live session id, once known
    std::optional<std::string> kind;        // absent: a raid or dungeon; "mplus": a key
    bool is_dungeon = false;
    std::int32_t encounter_count = 0;  // completed encounters
    std::optional<std::int32_t> key_level;
    // Set while the session is parked for a client restart with held files:
    // those carry its log (the id of their record), not the buffer.
    std::optional<std::string> held_id;

    friend bool operator==(const SessionLogNote&, const SessionLogNote&) = default;
};

// A note as read back: the note and the buffer's header lines.
struct SessionLogNoteFile {
    SessionLogNote note;
    std::vector<std::string> header_lines;
};

struct LineBuffer {
    // The COMBAT_LOG_VERSION line(s) that head every slice made from this buffer.
    std::vector<std::string> header_lines;
    std::optional<std::filesystem::path> path;
    std::optional<BufferFileWriter> writer;
    std::uint64_t line_count = 0;
    // Where new buffer files are made; empty means this run's folder.
    std::filesystem::path folder;
    // The note beside the file as last written; none while there is none.
    std::optional<SessionLogNote> note;
};

// The note beside a buffer file: "brindlex_raid_{uuid}.log" has
// "brindlex_raid_{uuid}.json".
std::filesystem::path session_log_note_path(const std::filesystem::path& buffer_file);

// Writes the note (with the buffer's header lines) durably beside the
// buffer's file when it differs from the one written last; nothing for a
// buffer without a file. A failure is logged and tried again at the next
// change.
void note_session_log(LineBuffer& buffer, const SessionLogNote& note);

// Replaces the buffer's header lines; a note beside its file is written
// again with them.
void set_header_lines(LineBuffer& buffer, std::vector<std::string> header_lines);

// Removes the note beside the buffer's file (its log is named elsewhere now,
// or is not to be uploaded); the file stays.
void forget_session_log_note(LineBuffer& buffer);

// Reads a note file; refused whole when it is not one.
Result<SessionLogNoteFile> read_session_log_note(const std::filesystem::path& note_path);

// Discards the buffer, then makes a fresh file "brindlex_{kind}_{uuid}.log"
// for it, after `first_note` beside it when one is given. When the file
// cannot be made the buffer keeps the path but no writer, and later writes
// do nothing. The header lines stay.
void create_buffer_file(LineBuffer& buffer, std::string_view kind,
                        const std::optional<SessionLogNote>& first_note = std::nullopt);

// Closes the writer (flushing it), removes the buffer's file, then its note,
// and zeroes the line count. The header lines stay.
void discard_buffer(LineBuffer& buffer);

// Takes the buffer's file over: the answer holds its header lines, its file
// (the writer flushed and closed), its note and its line count, and the
// buffer has no file left (its header lines stay). `discard_buffer` on the
// answer removes the file; it stays among this process's buffer files until
// then.
LineBuffer take_buffer_over(LineBuffer& buffer);

// The buffer's file has another owner now (the pending-upload store took it
// in, or copies it in): the buffer forgets it without removing it, and its
// note goes (the store's record names the file from then on).
void release_buffer_file(LineBuffer& buffer);

// Writes one line when the buffer has a writer; counts it when written.
void write_buffer_line(LineBuffer& buffer, std::string_view text);

// The header lines, then every line of the buffer's file (its writer flushed
// first, read through an 8 KiB reader, without line feeds); a missing or
// unreadable file adds nothing.
std::vector<std::string> read_buffer_lines(LineBuffer& buffer);

// The buffer files this process has made and not yet removed.
std::vector<std::filesystem::path> live_buffer_files();

// Removes every buffer file this process still has and this run's folder
// (at exit, once the session flush is done).
void remove_all_buffer_files();

}  // namespace brindlex::watcher
