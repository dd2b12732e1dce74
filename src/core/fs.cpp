/*
 * Performs the write, copy, remove and read operations on raw descriptors; failures that are
 * reported come back as values, except in TempDir, whose constructor throws. Writes and copies
 * meet in write_file_durable_streamed, which clears the staging name, lets a callback fill a new
 * file, flushes and closes it, renames it and then flushes the folder. The durability rests on
 * that order. Reads go through open_regular_file and then read_all, whose short error texts
 * read_file recognises and turns into full sentences. UniqueFd closes the descriptors on early
 * returns.
 */
#include "core/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"

namespace brindlex {
namespace fs = std::filesystem;
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

// `+=` appends to the last component without a separator, so the staging file lies beside the
// final one. rename() needs that, as it cannot cross file systems.
fs::path staging_path(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += std::string(suffix);
    return p;
}

// Removes whatever stands at a staging name: a file left by a crash, and also
// a link, a FIFO or a folder that would otherwise block every later write.
Status clear_staging_name(const fs::path& staging) {
    // A name that does not exist counts as cleared. For a symbolic link, unlink() removes the link
    // and not its target.
    if (::unlink(staging.c_str()) == 0 || errno == ENOENT) return ok();
    // Linux answers EISDIR for a folder and POSIX names EPERM, so only these two lead on to the
    // recursive removal; another error, such as EACCES, ends here.
    if (errno != EISDIR && errno != EPERM) return failf("failed to clear {}: {}", staging.string(), errno_text(errno));
    std::error_code ec;
    const auto removed = fs::remove_all(staging, ec);
    if (ec) return failf("failed to clear {}: {}", staging.string(), ec.message());
    BRX_WARN("brindlex_lib", "Removed a folder ({} entries) that stood at the staging name {}", removed,
             staging.string());
    return ok();
}

}  // namespace

// The source is left at -1, so the two destructors cannot close the same descriptor twice.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave the object holding -1.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status UniqueFd::close() {
    // The member is emptied before the call, so whatever close() returns, the destructor will not
    // close that number again; by then it could belong to another open file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(errno_text(errno));
    return ok();
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // write() may take only a part: with 10 bytes left and n = 4, the next round offers the
        // remaining 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Status sync_directory(const fs::path& dir) {
    // parent_path() of a bare name like "x.json" is empty, and opening an empty path fails, so "."
    // stands for it.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failf("failed to open folder {}: {}", dir.string(), errno_text(errno));
    // fsync() gives EINVAL for a descriptor that does not support syncing; that counts as done.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return failf("failed to flush folder {}: {}", dir.string(), errno_text(errno));
    }
    return ok();
}

Status ensure_private_dir(const fs::path& dir) {
    // An existing name is accepted here whatever it is; the open and the owner check below decide
    // whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failf("failed to create folder {}: {}", dir.string(), errno_text(errno));
    }
    // Checked and tightened through one descriptor of the folder itself, so
    // nothing can be swapped in between the check and the change.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return failf("{} is not a folder of this user", dir.string());
        return failf("failed to open folder {}: {}", dir.string(), errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failf("failed to read folder {}: {}", dir.string(), errno_text(errno));
    if (st.st_uid != ::geteuid()) return failf("{} is not a folder of this user", dir.string());
    // Only the group and other bits matter: 0755 & 077 is 055, so the mode becomes 0700, while
    // 0700 & 077 is 0 and nothing is changed.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return failf("failed to close folder {} to other users: {}", dir.string(), errno_text(errno));
    }
    return ok();
}

Status write_file_durable_streamed(const fs::path& path, const std::function<Status(int fd)>& fill,
                                   const DurableWriteOptions& options) {
    const fs::path dir = path.parent_path();
    if (options.create_parents && !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return failf("failed to create folder {}: {}", dir.string(), ec.message());
    }
    const fs::path staging =
        options.staging_path.empty() ? staging_path(path, options.staging_suffix) : options.staging_path;
    // Set in advance, so that each failure inside the block below reports Staging. A successful
    // write leaves this value too, so it means something only after an error.
    if (options.failed_stage != nullptr) *options.failed_stage = DurableWriteStage::Staging;
    {
        // The staging file is always a new one: nothing that stood at its
        // name is written through (a link, a FIFO, a second name of a file).
        BRX_TRY(clear_staging_name(staging));
        // O_EXCL makes the open fail if something has taken the name again since it was cleared.
        UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
        if (fd.get() < 0) return failf("failed to create {}: {}", staging.string(), errno_text(errno));
        // `fill` must leave the descriptor open, as it is flushed and closed here afterwards.
        if (auto st = fill(fd.get()); !st) {
            ::unlink(staging.c_str());
            return failf("failed to write {}: {}", staging.string(), st.error().message());
        }
        // The data has to reach the disk before the rename does; otherwise a power loss could
        // leave the final name on a file with missing contents.
        if (options.flush && ::fsync(fd.get()) != 0) {
            // Saved first, because the unlink below may overwrite errno.
            const int err = errno;
            ::unlink(staging.c_str());
            return failf("failed to flush {}: {}", staging.string(), errno_text(err));
        }
        if (auto st = fd.close(); !st) {
            ::unlink(staging.c_str());
            return failf("failed to close {}: {}", staging.string(), st.error().message());
        }
    }
    // rename() swaps the name in one step, so the old file stays readable until this call
    // succeeds.
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(staging.c_str());
        if (options.failed_stage != nullptr) *options.failed_stage = DurableWriteStage::Rename;
        return failf("failed to move {} into place: {}", path.string(), errno_text(err));
    }
    // The file now holds the new contents: a folder that cannot be flushed
    // makes the rename less certain to survive a power loss, not the write
    // a failure.
    if (!options.flush) return ok();
    if (auto synced = sync_directory(dir); !synced) {
        BRX_WARN("brindlex_lib", "Wrote {}, but {}", path.string(), synced.error().message());
    }
    return ok();
}

Status write_file_durable(const fs::path& path, std::string_view contents, const DurableWriteOptions& options) {
    return write_file_durable_streamed(path, [contents](int fd) { return write_all(fd, contents); }, options);
}

Status copy_file_durable(const fs::path& source, const fs::path& target, const DurableWriteOptions& options) {
    // Opened before the target is prepared, so a missing source creates no folder or staging file.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return failf("failed to open {}: {}", source.string(), errno_text(errno));
    return write_file_durable_streamed(
        target,
        [&](int out) -> Status {
            std::string buf(64 * 1024, '\0');
            for (;;) {
                const ssize_t n = ::read(in.get(), buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return failf("failed to read {}: {}", source.string(), errno_text(errno));
                }
                if (n == 0) return ok();
                BRX_TRY(write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))));
            }
        },
        options);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

Status remove_file_durable(const fs::path& path, std::string_view staging_suffix) {
    const fs::path staging = staging_path(path, staging_suffix);
    // The rename takes the final name away in one step. If there is no such file, nothing is left
    // to do.
    if (::rename(path.c_str(), staging.c_str()) != 0) {
        if (errno == ENOENT) return ok();
        return failf("failed to remove {}: {}", path.string(), errno_text(errno));
    }
    // Makes the rename durable before the unlink. After a crash in between, a leftover can only
    // stand under the staging name.
    BRX_TRY(sync_directory(path.parent_path()));
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
        return failf("failed to remove {}: {}", staging.string(), errno_text(errno));
    }
    return sync_directory(path.parent_path());
}

namespace {

// These two texts are also compared by read_file to choose its sentence, so the places that
// produce them must use the constants.
constexpr std::string_view kNotARegularFile = "not a regular file";
constexpr std::string_view kLargerThan = "larger than ";

// Everything left to read from `fd`, at most `max_bytes`; the error is the
// system's text, or "larger than {max_bytes} bytes".
Result<std::string> read_all(int fd, std::uint64_t max_bytes) {
    const auto too_large = [&] { return failf("{}{} bytes", kLargerThan, max_bytes); };
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // A size already over the limit is refused before anything is read. The size is otherwise
        // just a hint for the reservation, since a file can grow and some report 0; the loop below
        // counts the real bytes.
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) return out;
        // out.size() never exceeds max_bytes, so the subtraction cannot wrap, whereas adding to
        // the size could with kNoReadLimit. With a limit of 100 and 90 bytes held, a read of 11 is
        // refused and one of 10 is kept.
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Opens a regular file for reading without waiting (a FIFO under the name
// cannot hold the reader); the error is the short text.
Result<UniqueFd> open_regular_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(errno_text(errno));
    struct stat st {};
    // Asks the open descriptor and not the path, so the type checked belongs to the file that will
    // be read.
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotARegularFile));
    return fd;
}

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only EINVAL and ENOSYS lead to the fallback; EEXIST and the rest go straight to the caller.
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // A file system without the flag: a second name fails when the target
    // exists, then the first name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    // Until this call the file has both names, so its contents are never without one.
    if (::unlink(from.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    auto fd = open_regular_file(path);
    if (!fd) {
        if (fd.error().message() == kNotARegularFile) return failf("{} is not a regular file", path.string());
        return failf("failed to open {}: {}", path.string(), fd.error().message());
    }
    auto text = read_all(fd->get(), max_bytes);
    if (!text) {
        // The short text completes the sentence, as in "a.txt is larger than 100 bytes".
        if (text.error().message().starts_with(kLargerThan)) return failf("{} is {}", path.string(), text.error().message());
        return failf("failed to read {}: {}", path.string(), text.error().message());
    }
    return text;
}

Result<std::string> read_file_contents(const fs::path& path, std::uint64_t max_bytes) {
    BRX_TRY_ASSIGN(const UniqueFd fd, open_regular_file(path));
    return read_all(fd.get(), max_bytes);
}

TempDir::TempDir(std::string_view prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp() replaces the six X characters inside the string, which is why it is a mutable copy
    // and is stored only afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = templ;
}

// A moved-from path has no promised value, so it is cleared explicitly: an empty path tells the
// destructor that there is no folder to remove.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace brindlex
