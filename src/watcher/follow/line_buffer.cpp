#include "watcher/follow/line_buffer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/fs.hpp"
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

void remove_owned_file(const fs::path& path) {
    {
        auto files = live_files().lock();
        if (files->erase(path) == 0) return;  // not ours (its creation failed)
    }
    remove_quietly(path);
}

}  // namespace

BufferFileWriter::BufferFileWriter(UniqueFd fd) : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

BufferFileWriter::~BufferFileWriter() {
    if (fd_) (void)flush();
}

Status BufferFileWriter::flush() {
    if (used_ == 0) return ok();
    const std::size_t n = used_;
    used_ = 0;
    return write_all(fd_.get(), std::string_view(buffer_.get(), n));
}

Status BufferFileWriter::write_line(std::string_view text) {
    if (!fd_) return fail("the buffer file is closed");
    if (used_ + text.size() + 1 > kBufferSize) {
        if (auto flushed = flush(); !flushed) return flushed;
        if (text.size() + 1 > kBufferSize) {
            // Longer than the buffer: straight to the file, the line feed after it.
            if (auto written = write_all(fd_.get(), text); !written) return written;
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
    Status flushed = flush();
    Status closed = fd_.close();
    return flushed ? closed : flushed;
}

void discard_buffer(LineBuffer& buffer) {
    if (buffer.writer) {
        (void)buffer.writer->close();
        buffer.writer.reset();
    }
    if (buffer.path) remove_owned_file(*buffer.path);
    buffer.path.reset();
    buffer.line_count = 0;
}

void create_buffer_file(LineBuffer& buffer, std::string_view kind) {
    discard_buffer(buffer);
    fs::path folder = buffer.folder;
    std::optional<std::string> folder_error;
    if (folder.empty()) {
        auto scratch = scratch_folder();
        if (scratch) {
            folder = std::move(scratch).value();
        } else {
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
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            BRX_ERROR(kTarget, "Failed to create buffer file: {}",
                      std::error_code(errno, std::generic_category()).message());
        } else {
            live_files().lock()->insert(path);
            buffer.writer.emplace(UniqueFd(fd));
        }
    }
    buffer.path = path;
    buffer.line_count = 0;
}

LineBuffer take_buffer_over(LineBuffer& buffer) {
    LineBuffer taken;
    taken.header_lines = buffer.header_lines;
    taken.folder = buffer.folder;
    if (buffer.writer) {
        if (auto closed = buffer.writer->close(); !closed) {
            BRX_ERROR(kTarget, "Failed to write to buffer: {}", closed.error().message());
        }
        buffer.writer.reset();
    }
    taken.path = std::exchange(buffer.path, std::nullopt);
    taken.line_count = std::exchange(buffer.line_count, 0);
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
    ++buffer.line_count;
}

std::vector<std::string> read_buffer_lines(LineBuffer& buffer) {
    std::vector<std::string> lines = buffer.header_lines;
    if (buffer.writer) (void)buffer.writer->flush();
    if (!buffer.path) return lines;
    std::ifstream in;
    std::vector<char> read_buffer(BufferFileWriter::kBufferSize);
    in.rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
    in.open(*buffer.path, std::ios::binary);
    if (!in) return lines;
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
    files.swap(*live_files().lock());
    for (const auto& path : files) remove_quietly(path);
    remove_this_run_folder();
}

}  // namespace brindlex::watcher
