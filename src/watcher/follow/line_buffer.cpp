/*
 * Puts the lines of an activity in progress into a temporary file, keeps a JSON note beside it in
 * step, and hands the file on or deletes it. create_buffer_file opens the file and registers it in
 * live_files; write_buffer_line then appends through BufferFileWriter, and read_buffer_lines
 * flushes and reads it back. A file leaves the registry on discard, on release to another owner or
 * at exit. A LineBuffer has no lock of its own, so its callers must serialise access to it.
 */
#include "watcher/follow/line_buffer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/repeat_limit.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "watcher/follow/run_folder.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

// The files made and not yet removed. A leaf lock: nothing is taken under it.
Mutex<std::set<fs::path>>& live_files() {
    static auto* files = new Mutex<std::set<fs::path>>();  // used until the process ends
    return *files;
}

// A full disk fails the buffers' writes again and again: said a few times a
// minute, with the count of those held back.
RepeatLimit& write_failures() {
    static auto* limit = new RepeatLimit(3, std::chrono::seconds{60});  // used until the process ends
    return *limit;
}

// A note that cannot be written (a full disk) fails at every session event.
RepeatLimit& line_buffer_note_failures() {
    static auto* limit = new RepeatLimit(3, std::chrono::seconds{60});  // used until the process ends
    return *limit;
}

// The registry decides: a path that was never entered, or was already released to another owner,
// is left alone. The lock ends with the inner block, before the disk is touched.
void remove_owned_file(const fs::path& path) {
    {
        auto files = live_files().lock();
        if (files->erase(path) == 0) return;  // not ours (its creation failed)
    }
    remove_quietly(path);
}

// A note is small: a larger file is no note.
constexpr std::uint64_t kLineBufferMaxNoteBytes = 1 << 20;

// The keys and their types must match what read_session_log_note asks for, or a later start cannot
// read the note. Absent optionals are written as null, not left out.
std::string line_buffer_note_text(const SessionLogNote& note, const std::vector<std::string>& header_lines) {
    Json out = Json::object();
    out["zone_name"] = note.zone_name;
    out["session_id"] = json_or_null(note.session_id);
    out["kind"] = json_or_null(note.kind);
    out["is_dungeon"] = note.is_dungeon;
    out["encounter_count"] = note.encounter_count;
    out["key_level"] = note.key_level ? Json(*note.key_level) : Json(nullptr);
    out["held_id"] = json_or_null(note.held_id);
    out["header_lines"] = header_lines;
    return to_json_pretty(out);
}

// Writes the note of `buffer` as it stands; the buffer remembers it once written.
void line_buffer_write_note(LineBuffer& buffer, const SessionLogNote& note) {
    const fs::path path = session_log_note_path(*buffer.path);
    // As durable as the buffer it describes, which is written without
    // flushes: whole after a kill (a rename), and no flush is waited for
    // under the session state.
    if (auto written = write_file_durable(path, line_buffer_note_text(note, buffer.header_lines),
                                          {.mode = 0600, .create_parents = false, .flush = false});
        !written) {
        // With no remembered note, note_session_log finds a difference even for an unchanged note
        // and so tries again. set_header_lines does not retry, as it rewrites only a remembered
        // note.
        buffer.note.reset();  // written again at the next change
        if (std::uint64_t held = 0; line_buffer_note_failures().admit(system_clock().mono(), held)) {
            BRX_ERROR(kTarget, "Failed to keep the session's note beside its buffer: {}{}", written.error().message(),
                      held_back_note(held));
        }
        return;
    }
    // The argument may be buffer.note itself (from set_header_lines), which makes this a harmless
    // self-assignment.
    buffer.note = note;
}

void line_buffer_remove_note(LineBuffer& buffer) {
    if (buffer.note && buffer.path) remove_quietly(session_log_note_path(*buffer.path));
    buffer.note.reset();
}

}  // namespace

fs::path session_log_note_path(const fs::path& buffer_file) {
    fs::path note = buffer_file;
    note.replace_extension(".json");
    return note;
}

void note_session_log(LineBuffer& buffer, const SessionLogNote& note) {
    // Comparing with the note last written spares the disk when a session event changes nothing
    // that the note holds.
    if (!buffer.path || buffer.note == note) return;
    line_buffer_write_note(buffer, note);
}

void forget_session_log_note(LineBuffer& buffer) { line_buffer_remove_note(buffer); }

void set_header_lines(LineBuffer& buffer, std::vector<std::string> header_lines) {
    if (buffer.header_lines == header_lines) return;
    buffer.header_lines = std::move(header_lines);
    // The note file holds a copy of the header lines, so it would go stale if only the buffer
    // changed.
    if (buffer.note && buffer.path) line_buffer_write_note(buffer, *buffer.note);
}

Result<SessionLogNoteFile> read_session_log_note(const fs::path& note_path) {
    // The size limit of 1 MiB (1 << 20 bytes) keeps a stray large file from being read in as a
    // note.
    BRX_TRY_ASSIGN(const std::string text, read_file(note_path, kLineBufferMaxNoteBytes));
    BRX_TRY_ASSIGN(const Json json, parse_json_strict(text));
    JsonObjectReader r(json);
    SessionLogNoteFile out;
    out.note.zone_name = r.required<std::string>("zone_name");
    out.note.session_id = r.optional<std::string>("session_id");
    out.note.kind = r.optional<std::string>("kind");
    out.note.is_dungeon = r.required<bool>("is_dungeon");
    out.note.encounter_count = r.required<std::int32_t>("encounter_count");
    out.note.key_level = r.optional<std::int32_t>("key_level");
    out.note.held_id = r.optional<std::string>("held_id");
    out.header_lines = r.required<std::vector<std::string>>("header_lines");
    BRX_TRY(r.finish());
    // A kind is either absent or "mplus"; another value refuses the whole note, so it is not taken
    // for a raid or dungeon.
    if (out.note.kind && *out.note.kind != "mplus") return failf("{}: unknown kind \"{}\"", note_path.string(), *out.note.kind);
    return out;
}

BufferFileWriter::BufferFileWriter(UniqueFd fd) : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

BufferFileWriter::~BufferFileWriter() {
    // A destructor cannot report a failed flush; a caller that needs to know calls close() first.
    if (fd_) (void)flush();
}

Status BufferFileWriter::flush() {
    if (used_ == 0) return ok();
    const std::size_t n = used_;
    // Emptied before the write, so the buffer has room again even when the write fails; those
    // bytes are not tried a second time.
    used_ = 0;
    return write_all(fd_.get(), std::string_view(buffer_.get(), n));
}

Status BufferFileWriter::write_line(std::string_view text) {
    if (!fd_) return fail("the buffer file is closed");
    // The 1 is the line feed. With an empty buffer, 8191 bytes of text just fit (8191 + 1 = 8192),
    // while 8192 bytes go straight to the file below. Flushing first keeps the lines in order.
    if (used_ + text.size() + 1 > kBufferSize) {
        if (auto flushed = flush(); !flushed) return flushed;
        if (text.size() + 1 > kBufferSize) {
            // Longer than the buffer: straight to the file, the line feed after it.
            if (auto written = write_all(fd_.get(), text); !written) return written;
            // The flush above left used_ at 0, so there is room; the line feed reaches the file
            // with the next flush, ahead of later lines.
            buffer_[used_++] = '\n';
            return ok();
        }
    }
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
    buffer_[used_++] = '\n';
    return ok();
}

Status BufferFileWriter::close() {
    if (!fd_) return ok();
    // The descriptor is closed even when the flush fails, and the flush error is the one reported,
    // as it came first.
    Status flushed = flush();
    Status closed = fd_.close();
    return flushed ? closed : flushed;
}

void discard_buffer(LineBuffer& buffer) {
    if (buffer.writer) {
        (void)buffer.writer->close();
        buffer.writer.reset();
    }
    // The log first: a note left alone names nothing and goes at the next start.
    if (buffer.path) remove_owned_file(*buffer.path);
    // Must come before the path is reset, because the note's file name is derived from it.
    line_buffer_remove_note(buffer);
    buffer.path.reset();
    buffer.line_count = 0;
}

void release_buffer_file(LineBuffer& buffer) {
    if (buffer.writer) {
        (void)buffer.writer->close();
        buffer.writer.reset();
    }
    line_buffer_remove_note(buffer);
    // Out of the registry without deletion: otherwise remove_all_buffer_files would delete at exit
    // a file that now belongs to someone else.
    if (buffer.path) live_files().lock()->erase(*buffer.path);
    buffer.path.reset();
    buffer.line_count = 0;
}

void create_buffer_file(LineBuffer& buffer, std::string_view kind, const std::optional<SessionLogNote>& first_note) {
    // The previous file and note go first, so a buffer has at most one file; the header lines
    // survive for the new one.
    discard_buffer(buffer);
    fs::path folder = buffer.folder;
    std::optional<std::string> folder_error;
    if (folder.empty()) {
        auto scratch = scratch_folder();
        if (scratch) {
            folder = std::move(scratch).value();
        } else {
            // The temp directory only completes the path that the buffer will keep; with
            // folder_error set no file is made there.
            std::error_code ec;
            folder = fs::temp_directory_path(ec);
            folder_error = scratch.error().message();
        }
    }
    const fs::path path = folder / fmt::format("brindlex_{}_{}.log", kind, uuid_v4());
    BRX_INFO(kTarget, "Created buffer temp file: {}", path.string());

    if (folder_error) {
        BRX_ERROR(kTarget, "Failed to create buffer file: {}", *folder_error);
    } else {
        // The path is set just for this call, since the note's name is derived from it, and
        // cleared until the file has been tried.
        if (first_note) {
            // The note first: a session's buffer file never lies without one.
            buffer.path = path;
            line_buffer_write_note(buffer, *first_note);
            buffer.path.reset();
        }
        // O_EXCL with O_CREAT refuses an existing name and O_NOFOLLOW a link, so no other file is
        // ever written through; 0600 limits access to the owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            BRX_ERROR(kTarget, "Failed to create buffer file: {}",
                      std::error_code(errno, std::generic_category()).message());
        } else {
            // Registered only once the file exists, so a failed creation never leads to deleting
            // something under that name.
            live_files().lock()->insert(path);
            buffer.writer.emplace(UniqueFd(fd));
        }
    }
    // Kept even when no file was made: write_buffer_line then stops at the missing writer, and
    // discard_buffer still finds the note by this path.
    buffer.path = path;
    buffer.line_count = 0;
}

LineBuffer take_buffer_over(LineBuffer& buffer) {
    LineBuffer taken;
    taken.header_lines = buffer.header_lines;
    taken.folder = buffer.folder;
    if (buffer.writer) {
        if (auto closed = buffer.writer->close(); !closed) {
            // A failed close is logged but the file is still handed over, with the lines that
            // reached it.
            BRX_ERROR(kTarget, "Failed to write to buffer: {}", closed.error().message());
        }
        buffer.writer.reset();
    }
    // std::exchange leaves real nullopts behind; a plain move would leave the optionals engaged,
    // and the old buffer would still seem to own the file. The registry entry stays, so discarding
    // the answer deletes the file.
    taken.path = std::exchange(buffer.path, std::nullopt);
    taken.line_count = std::exchange(buffer.line_count, 0);
    taken.note = std::exchange(buffer.note, std::nullopt);
    return taken;
}

void write_buffer_line(LineBuffer& buffer, std::string_view text) {
    if (!buffer.writer) return;
    if (auto written = buffer.writer->write_line(text); !written) {
        if (std::uint64_t held = 0; write_failures().admit(system_clock().mono(), held)) {
            BRX_ERROR(kTarget, "Failed to write to buffer: {}{}", written.error().message(), held_back_note(held));
        }
        return;
    }
    // Counts accepted lines, which may still sit in the writer's memory and not yet in the file.
    ++buffer.line_count;
}

std::vector<std::string> read_buffer_lines(LineBuffer& buffer) {
    std::vector<std::string> lines = buffer.header_lines;
    // Without this flush up to 8 KiB of the newest lines would be missing, since the file is read
    // through a separate stream.
    if (buffer.writer) (void)buffer.writer->flush();
    if (!buffer.path) return lines;
    std::ifstream in;
    std::vector<char> read_buffer(BufferFileWriter::kBufferSize);
    // The buffer must be given before open(), because the standard library may ignore it
    // afterwards. It is declared after the stream but is no longer read once this function
    // returns.
    in.rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
    in.open(*buffer.path, std::ios::binary);
    if (!in) return lines;
    // line_count only sizes the allocation; the lines are those found in the file.
    lines.reserve(lines.size() + buffer.line_count);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

std::vector<fs::path> live_buffer_files() {
    auto files = live_files().lock();
    return {files->begin(), files->end()};
}

void remove_all_buffer_files() {
    std::set<fs::path> files;
    // The whole set is taken out in one step, so the lock is free during the deletions and a file
    // is not deleted twice from here.
    files.swap(*live_files().lock());
    for (const auto& path : files) {
        remove_quietly(path);
        remove_quietly(session_log_note_path(path));
    }
    // Last, after the files and notes inside it are gone.
    remove_this_run_folder();
}

}  // namespace brindlex::watcher
