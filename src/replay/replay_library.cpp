/*
 * Holds what the replay library's files are read, cached and written through. A listing offers a
 * file's present time, size and identity to the index and reuses the parsed row when they match; a
 * durable write ends by dropping the file's row, so the next listing has to parse it again. The
 * index is one process-wide object behind its own lock, taken here for one call at a time. The
 * write functions do not take the library lock themselves, so a caller that reads, changes and
 * writes back must hold it throughout.
 */
#include "replay/replay_library.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;

namespace {

// A step's message with the system's error as its cause.
Unexpected<Error> replay_library_step_failed(const char* message, int err) {
    return unexpected(Error(errno_text(err)).context(message));
}

// The full sync of a file: fsync, again when a signal interrupted it.
int sync_fd(int fd) {
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace

Mutex<std::monostate>::Guard lock_replay_library() {
    // Built on the first call, which the language makes safe when several threads arrive together;
    // every caller then shares this one mutex.
    static Mutex<std::monostate> library(LockRank::ReplayLibrary, std::in_place);
    return library.lock();
}

// --- RecordingIndex

std::optional<RecordingIndex::Item> RecordingIndex::find(const fs::path& path) const {
    auto it = items_.find(path.native());
    if (it == items_.end() || !it->second.confirmed) return std::nullopt;
    return it->second;
}

// Matching goes in two stages. Time and size must agree for every entry, and two absent times
// count as equal. An unconfirmed entry must also agree in identity, so one saved without an
// identity never matches. On a mismatch it stays unconfirmed and `find` keeps hiding it; on a
// match it is confirmed, and later calls compare time and size alone. Confirming leaves `changes_`
// as it was.
std::optional<std::pair<RecordingEntry, std::vector<SegmentFile>>> RecordingIndex::unchanged(
    const fs::path& path, const std::optional<FileTime>& modified, std::uint64_t size, const FileIdentity& identity) {
    auto it = items_.find(path.native());
    if (it == items_.end()) return std::nullopt;
    Item& item = it->second;
    if (item.modified != modified || item.size != size) return std::nullopt;
    if (!item.confirmed) {
        if (item.identity != identity) return std::nullopt;
        item.confirmed = true;
    }
    return std::pair{item.entry, item.segments};
}

void RecordingIndex::insert(const fs::path& path, Item item) {
    // Replaces an entry already there, and counts as a change even when the new item equals the
    // old.
    items_[path.native()] = std::move(item);
    ++changes_;
}

std::optional<RecordingIndex::Item> RecordingIndex::remove(const fs::path& path) {
    auto it = items_.find(path.native());
    if (it == items_.end()) return std::nullopt;
    Item item = std::move(it->second);
    items_.erase(it);
    ++changes_;
    return item;
}

// Unlike `find`, this also returns unconfirmed entries; a caller has to look at `confirmed`
// itself.
std::vector<std::pair<fs::path, RecordingIndex::Item>> RecordingIndex::items_in(const fs::path& folder) const {
    std::vector<std::pair<fs::path, Item>> out;
    // Keys are full paths: those of the folder's files sort together after
    // "{folder}/".
    const std::string prefix = (folder / "").native();
    for (auto it = items_.lower_bound(prefix); it != items_.end() && it->first.starts_with(prefix); ++it) {
        // For the folder "recordings" the prefix is "recordings/": "recordings/a.json" is kept,
        // "recordings/tactical/a.json" has a further slash and is passed over, and
        // "recordings-old/a.json" does not start with the prefix at all.
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;
        out.emplace_back(it->first, it->second);
    }
    return out;
}

Mutex<RecordingIndex>::Guard lock_recording_index() {
    // Never destroyed: listings may run on any thread until the process ends.
    static auto* index = new Mutex<RecordingIndex>(LockRank::RecordingIndex, std::in_place);
    return index->lock();
}

// The guard is a temporary that lives to the end of this statement, so the removal happens under
// the lock and the lock is free again on return.
void forget_indexed_file(const fs::path& path) { (void)lock_recording_index()->remove(path); }

// --- reading

Result<std::string> read_library_text(const fs::path& path, std::uint64_t max_bytes) {
    BRX_TRY_ASSIGN(std::string bytes, read_file_contents(path, max_bytes));
    if (!is_valid_utf8(bytes)) return fail(utf8_error_text(bytes));
    return bytes;
}

// --- the durable write

const DurableWriteMessages kReceiptWrite = {
    .create_folder = "could not create the recordings directory",
    .stage = "could not stage the incomplete replay receipt",
    .write = "could not write the incomplete replay receipt",
    .flush_staged = "could not flush the staged incomplete replay receipt",
    .replace = "could not replace the incomplete replay receipt",
    .save = "could not save the incomplete replay receipt",
    .flush_final = "could not flush the durable incomplete replay receipt",
};

// With `replace` null the old record keeps its name until the rename takes its place, so a failed
// save leaves it intact. With `create_folder` null a missing folder fails at the staging step.
const DurableWriteMessages kPinWrite = {
    .create_folder = nullptr,
    .stage = "could not stage the replay retention choice",
    .write = "could not write the replay retention choice",
    .flush_staged = "could not flush the replay retention choice",
    .replace = nullptr,
    .save = "could not save the replay retention choice",
    .flush_final = "could not flush the replay retention choice",
};

namespace {

// `staged_created` tells the caller whether a staged file opened by this call is still under its
// name: set once the open succeeds, cleared once the rename has moved it away.
Status write_steps(const fs::path& path, const fs::path& staged, std::string_view document,
                   const DurableWriteMessages& m, bool& staged_created) {
    if (m.create_folder != nullptr) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return unexpected(Error(ec.message()).context(m.create_folder));
    }
    {
        const int create = m.create_exclusive ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
        // O_NOFOLLOW makes the open fail when the staged name is a symbolic link, so the document
        // is not written through it to some other file.
        UniqueFd fd(::open(staged.c_str(), O_WRONLY | create | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) return replay_library_step_failed(m.stage, errno);
        staged_created = true;
        if (auto written = write_all(fd.get(), document); !written) {
            return unexpected(std::move(written).error().context(m.write));
        }
        // The data must reach the device before the rename; otherwise a crash could leave the
        // final name on a file whose content was never stored. The close is explicit so that its
        // error is reported too.
        if (const int err = sync_fd(fd.get()); err != 0) return replay_library_step_failed(m.flush_staged, err);
        if (auto closed = fd.close(); !closed) return unexpected(std::move(closed).error().context(m.flush_staged));
    }
    // On a first write there is nothing to delete, so ENOENT counts as done.
    if (m.replace != nullptr && ::unlink(path.c_str()) != 0 && errno != ENOENT) return replay_library_step_failed(m.replace, errno);
    // Both names must lie on one file system, since rename does not move a file across two.
    if (::rename(staged.c_str(), path.c_str()) != 0) return replay_library_step_failed(m.save, errno);
    staged_created = false;
    {
        // From here on a failure is reported although `path` already holds the new document.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) return replay_library_step_failed(m.flush_final, errno);
        if (const int err = sync_fd(fd.get()); err != 0) return replay_library_step_failed(m.flush_final, err);
        if (auto closed = fd.close(); !closed) return unexpected(std::move(closed).error().context(m.flush_final));
    }
    // The rename is a change to the folder, so the folder needs a sync of its own for the new name
    // to survive a crash.
    if (auto synced = sync_directory(path.parent_path()); !synced) {
        return unexpected(std::move(synced).error().context(m.flush_folder != nullptr ? m.flush_folder : m.flush_final));
    }
    return ok();
}

}  // namespace

fs::path unique_staged_path(const fs::path& path) {
    // Staying in the file's own folder keeps the later rename within one file system.
    return path.parent_path() / fmt::format(".{}.{}.staged", path.filename().string(), uuid_v4());
}

std::size_t remove_unique_staged_leftovers(const fs::path& path) {
    const std::string prefix = "." + path.filename().string() + ".";
    constexpr std::string_view suffix = ".staged";
    constexpr std::size_t kUuidTextLength = 36;  // the hyphenated form uuid_v4 gives
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and gives 0; an error midway ends the scan with the
    // count so far.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The exact length keeps other files' staged names out: for "x.json" it is 8 + 36 + 7 = 51
        // characters, so ".x.json.bak.{uuid}.staged" is left alone although its start and end fit.
        if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
            name.size() != prefix.size() + kUuidTextLength + suffix.size() ||
            !parse_uuid(std::string_view(name).substr(prefix.size(), kUuidTextLength))) {
            continue;
        }
        // A separate error code, so that an entry whose type cannot be read does not end the loop.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::string fresh_name_hex() {
    std::string hex = uuid_v4();
    // The 36 characters lose their 4 hyphens, leaving 32 digits.
    std::erase(hex, '-');
    return hex;
}

Status write_library_file_durable(const fs::path& path, const fs::path& staged, std::string_view document,
                                  const DurableWriteMessages& messages, bool remove_staged_on_failure) {
    bool staged_created = false;
    auto written = write_steps(path, staged, document, messages, staged_created);
    // When an exclusive create fails because the name exists, `staged_created` is still false, so
    // a file this call did not make is not deleted.
    if (!written && remove_staged_on_failure && staged_created) (void)::unlink(staged.c_str());
    // Also after a late failure: the file may already hold the new document.
    forget_indexed_file(path);
    return written;
}

}  // namespace brindlex::replay
