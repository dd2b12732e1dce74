// The watcher's temporary line buffers: the lines of the key, raid session
// or encounter in progress, written to a file of their own
// ("brindlex_{kind}_{uuid}.log") through an 8 KiB buffered writer, with the
// header line(s) that head every slice made from them.
//
// The files lie in this run's private folder below the cache home
// (`run_folder`); each is created new (never an existing file or a link) with
// mode 0600, and removed when its buffer is discarded, when the watcher
// stops, and at exit (Quit included); what a killed run left is removed at
// the next start.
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

struct LineBuffer {
    // The COMBAT_LOG_VERSION line(s) that head every slice made from this buffer.
    std::vector<std::string> header_lines;
    std::optional<std::filesystem::path> path;
    std::optional<BufferFileWriter> writer;
    std::uint64_t line_count = 0;
    // Where new buffer files are made; empty means this run's folder.
    std::filesystem::path folder;
};

// Discards the buffer, then makes a fresh file "brindlex_{kind}_{uuid}.log"
// for it. When the file cannot be made the buffer keeps the path but no
// writer, and later writes do nothing. The header lines stay.
void create_buffer_file(LineBuffer& buffer, std::string_view kind);

// Closes the writer (flushing it), removes the buffer's file and zeroes the
// line count. The header lines stay.
void discard_buffer(LineBuffer& buffer);

// Takes the buffer's file over: the answer holds its header lines, its file
// (the writer flushed and closed) and its line count, and the buffer has no
// file left (its header lines stay). `discard_buffer` on the answer removes
// the file; it stays among this process's buffer files until then.
LineBuffer take_buffer_over(LineBuffer& buffer);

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
