/*
 * Unpacks a gzip-compressed ustar archive into an existing folder as a stream, without holding the
 * whole unpacked archive in memory. Decompressed pieces of any length go to an Extractor, which
 * cycles through header, data and padding and keeps its place between calls. A header either
 * creates something on disk or announces metadata that names the header after it. Names are split
 * into checked parts and reached by descriptors opened one folder at a time from the root, so no
 * entry is created through a link. The first error ends the run, and what was unpacked before it
 * stays on disk.
 */
#include "core/tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/gzip.hpp"

namespace brindlex {
namespace {

constexpr std::size_t kBlock = 512;
// GNU long names and pax headers are held in memory; real ones are short.
constexpr std::uint64_t kMaxMetadataBytes = 64 * 1024;

// An entry name as it may stand in an error text: control bytes shown as "?".
std::string printable(std::string_view name) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; without the unsigned cast
    // they could be negative and fall below 0x20.
    std::string out(name);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// A header field up to its first NUL.
std::string_view field(const char* block, std::size_t offset, std::size_t size) {
    // A value that fills its field has no NUL; find then gives npos and substr keeps the whole
    // field, as for a name of exactly 100 bytes.
    std::string_view f(block + offset, size);
    return f.substr(0, f.find('\0'));
}

// An octal number field: optional leading blanks, digits, then NUL or blanks.
std::optional<std::uint64_t> octal(const char* block, std::size_t offset, std::size_t size) {
    // "0000644" and a NUL give 6 * 64 + 4 * 8 + 4 = 420. A field without digits, or with anything
    // but NULs and blanks after them, gives nullopt. The longest field read here has 12 digits, or
    // 36 bits, so the value cannot overflow.
    std::string_view f(block + offset, size);
    while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (!f.empty() && f.front() >= '0' && f.front() <= '7') {
        value = value * 8 + static_cast<std::uint64_t>(f.front() - '0');
        f.remove_prefix(1);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (!std::all_of(f.begin(), f.end(), [](char c) { return c == '\0' || c == ' '; })) return std::nullopt;
    return value;
}

// The sum covers the whole header with its own 8 bytes counted as blanks, since the sum was not
// yet known when it was taken. Some old tar programs added the bytes as signed chars, so either
// sum is accepted: a byte 0xE9 adds 233 to one and -23 to the other.
bool checksum_ok(const char* block) {
    const auto stored = octal(block, 148, 8);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const char c = (i >= 148 && i < 156) ? ' ' : block[i];
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The parts of a relative entry name, "." parts and repeated slashes dropped;
// empty for the archive's root ("./"). Absolute names and ".." are refused.
Result<std::vector<std::string>> entry_parts(std::string_view name) {
    if (name.empty()) return fail("an archive entry has no name");
    if (name.front() == '/') return failf("the archive entry \"{}\" has an absolute name", printable(name));
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes name.size() so that a trailing slash yields one last empty part, which is
    // dropped: "a//./b/" gives "a" and "b".
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..") return failf("the archive entry \"{}\" leads outside the folder", printable(name));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Rebuilds one spelling per path, so that "./a//b" and "a/b" are the same key in files_.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// A state machine over the unpacked byte stream. At most one of three things is awaited at a time,
// tested in this order: the rest of an entry's data, the padding after it, or the next header. The
// first failed Status must end the feeding, as the state is not rolled back.
class Extractor {
public:
    Extractor(UniqueFd root, const TarLimits& limits) : root_(std::move(root)), limits_(limits) {}

    Status feed(std::string_view data) {
        while (!data.empty()) {
            // One zero block sets ended_; the further zero blocks that usually follow it are
            // accepted here, whatever their number.
            if (ended_) {
                if (std::any_of(data.begin(), data.end(), [](char c) { return c != '\0'; })) {
                    return fail("the archive has data after its end marker");
                }
                return ok();
            }
            if (data_left_ > 0) {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, data.size()));
                BRX_TRY(consume_data(data.substr(0, take)));
                data.remove_prefix(take);
                data_left_ -= take;
                // Runs exactly when the last data byte has arrived. Entries without data never get
                // here, so on_header calls end_data for them.
                if (data_left_ == 0) BRX_TRY(end_data());
                continue;
            }
            if (padding_left_ > 0) {
                const auto take = std::min(padding_left_, data.size());
                data.remove_prefix(take);
                padding_left_ -= take;
                continue;
            }
            // A header may be split over pieces: with 300 bytes collected, the next piece gives at
            // most 212 more.
            const auto take = std::min(kBlock - header_.size(), data.size());
            header_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (header_.size() == kBlock) {
                BRX_TRY(on_header());
                header_.clear();
            }
        }
        return ok();
    }

    // Call once after the last feed. A stream cut between two entries looks complete except for
    // the missing zero block, so that block is what proves the end.
    Status finish() {
        if (!ended_) return fail("the archive is truncated");
        return ok();
    }

private:
    // Where the current entry's data goes; on_header picks it, consume_data and end_data act on
    // it.
    enum class Sink { File, LongName, LongLink, Pax, Skip };

    Status on_header() {
        const char* b = header_.data();
        // Must come before the magic test, which a zero block would fail.
        if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
            if (pending_name_ || pending_link_) return fail("the archive ends inside an entry's long name");
            ended_ = true;
            return ok();
        }
        // The magic and the version field read as one: POSIX archives are matched by the first 6
        // bytes whatever their version, GNU ones by all 8.
        const std::string_view magic(b + 257, 8);
        const bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
        const bool gnu = magic == std::string_view("ustar  \0", 8);
        if (!posix && !gnu) return fail("the archive is not a ustar archive");
        if (!checksum_ok(b)) return fail("an archive header has a bad checksum");
        // Metadata headers count as well, so a long run of them also meets the limit.
        if (++entries_ > limits_.max_entries) return failf("the archive has more than {} entries", limits_.max_entries);

        std::string name(field(b, 0, 100));
        if (posix) {
            // POSIX splits a long path in two: prefix "usr/lib" and name "x.so" make
            // "usr/lib/x.so". GNU headers use these bytes for other things, so they are read for
            // POSIX only.
            const auto prefix = field(b, 345, 155);
            if (!prefix.empty()) name = std::string(prefix) + "/" + name;
        }
        if (pending_name_) name = std::move(*std::exchange(pending_name_, std::nullopt));
        std::string link(field(b, 157, 100));
        if (pending_link_) link = std::move(*std::exchange(pending_link_, std::nullopt));
        const auto size = octal(b, 124, 12);
        const auto mode = octal(b, 100, 8);
        if (!size || !mode) return failf("the archive entry \"{}\" has a malformed header", printable(name));
        const char type = b[156];

        data_left_ = *size;
        // Data is filled up to a whole block. For 1300 bytes, 1300 % 512 = 276 and 512 - 276 = 236
        // bytes follow. For 1024 the inner result is 512, which the outer % turns into 0.
        padding_left_ = static_cast<std::size_t>((kBlock - *size % kBlock) % kBlock);
        metadata_.clear();
        switch (type) {
            case 'L':
            case 'K':
            case 'x':
                // Checked on the declared size, before any of it is collected in metadata_.
                if (*size > kMaxMetadataBytes) return fail("an archive entry's extended header is too long");
                sink_ = type == 'L' ? Sink::LongName : type == 'K' ? Sink::LongLink : Sink::Pax;
                break;
            case 'g':
                // A global pax header: its data is passed over and none of its records is applied.
                sink_ = Sink::Skip;
                break;
            case '0':
            // Archives older than ustar's type letters mark a plain file with a NUL, and writers
            // may still do so.
            case '\0':
                BRX_TRY(open_file(name, *mode, *size));
                break;
            case '5':
                BRX_TRY(make_folder(name));
                break;
            case '2':
                BRX_TRY(make_symlink(name, link));
                break;
            case '1':
                BRX_TRY(make_hard_link(name, link));
                break;
            default:
                return failf("the archive entry \"{}\" is a device, FIFO or other special file (type '{}')",
                             printable(name), printable(std::string_view(&type, 1)));
        }
        if (type == '5' || type == '2' || type == '1') {
            if (*size != 0) return failf("the archive entry \"{}\" carries data it should not", printable(name));
        }
        // An empty file has to be flushed and closed here, because feed sees no data for it.
        if (data_left_ == 0) BRX_TRY(end_data());
        return ok();
    }

    Status consume_data(std::string_view piece) {
        switch (sink_) {
            case Sink::File:
                if (auto st = write_all(file_.get(), piece); !st) {
                    return failf("could not write \"{}\": {}", printable(file_name_), st.error().message());
                }
                return ok();
            case Sink::LongName:
            case Sink::LongLink:
            case Sink::Pax:
                metadata_.append(piece);
                return ok();
            case Sink::Skip:
                return ok();
        }
        return ok();
    }

    Status end_data() {
        switch (sink_) {
            case Sink::File: {
                // Forces the contents to disk so that a delayed write error is reported here and
                // not lost after the close.
                if (::fsync(file_.get()) != 0) {
                    return failf("could not flush \"{}\": {}", printable(file_name_), errno_text(errno));
                }
                if (auto st = file_.close(); !st) {
                    return failf("could not write \"{}\": {}", printable(file_name_), st.error().message());
                }
                break;
            }
            case Sink::LongName:
                // GNU writers end the stored name with a NUL; field cuts it off.
                pending_name_ = std::string(field(metadata_.data(), 0, metadata_.size()));
                break;
            case Sink::LongLink:
                pending_link_ = std::string(field(metadata_.data(), 0, metadata_.size()));
                break;
            case Sink::Pax:
                BRX_TRY(read_pax(metadata_));
                break;
            case Sink::Skip:
                break;
        }
        // Folder and link headers set no sink and rely on finding Skip here; a leftover File would
        // make end_data flush a closed descriptor.
        sink_ = Sink::Skip;
        return ok();
    }

    // Records "<length> <key>=<value>\n"; path and linkpath name the next
    // entry, a size would change where the next header lies and is refused,
    // every other key (times, owners, charsets) is left alone.
    Status read_pax(std::string_view text) {
        // The length counts the whole record, its own digits and the newline included. In "13
        // path=a/bc\n" the blank is at 2, so the record is 13 - 2 - 2 = 9 characters from index 3,
        // "path=a/bc", and 13 characters are removed.
        while (!text.empty()) {
            const auto blank = text.find(' ');
            std::size_t length = 0;
            if (blank == std::string_view::npos || blank == 0 ||
                !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(blank),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return fail("an archive's extended header is malformed");
            }
            for (std::size_t i = 0; i < blank; ++i) length = length * 10 + static_cast<std::size_t>(text[i] - '0');
            // The lower bound keeps length - blank - 2 from wrapping below zero, and the upper one
            // keeps the record inside the text. Both also hold for a digit run so long that length
            // itself wrapped.
            if (length <= blank + 1 || length > text.size() || text[length - 1] != '\n') {
                return fail("an archive's extended header is malformed");
            }
            const std::string_view record = text.substr(blank + 1, length - blank - 2);
            text.remove_prefix(length);
            const auto eq = record.find('=');
            if (eq == std::string_view::npos) return fail("an archive's extended header is malformed");
            const std::string_view key = record.substr(0, eq);
            const std::string_view value = record.substr(eq + 1);
            // Names reach the system calls as C strings, which would stop at a NUL and so differ
            // from the text that was checked.
            if (value.find('\0') != std::string_view::npos) return fail("an archive's extended header is malformed");
            if (key == "path") {
                // A repeated key overwrites the earlier one. An empty value is still a pending
                // name and makes entry_parts refuse the entry.
                pending_name_ = std::string(value);
            } else if (key == "linkpath") {
                pending_link_ = std::string(value);
            } else if (key == "size" || key.starts_with("GNU.sparse")) {
                return fail("the archive uses extended sizes or sparse files, which are not supported");
            }
        }
        return ok();
    }

    // Opens (creating as needed) the folder that holds the entry's last
    // part, never following a link on the way.
    Result<UniqueFd> open_parent(const std::vector<std::string>& parts, std::string_view name) {
        // A duplicate, so that the walk can replace dir at each step while root_ stays open for
        // later entries.
        UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dir) return failf("could not open the unpacking folder: {}", errno_text(errno));
        // Stops before the last part, which the caller creates: for "a/b/c" it opens "a", then
        // "b", and returns the descriptor of "b". An archive need not list its folders, since
        // missing ones are made on the way.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const char* part = parts[i].c_str();
            const bool created = ::mkdirat(dir.get(), part, 0755) == 0;
            if (!created && errno != EEXIST) {
                return failf("could not create the folder for \"{}\": {}", printable(name), errno_text(errno));
            }
            // O_NOFOLLOW guards only the last component of a path, so each part is opened alone,
            // relative to the folder before it. mkdirat reports EEXIST for a link too, and this
            // open is what tells it from a real folder.
            UniqueFd next(::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                if (errno == ELOOP || errno == ENOTDIR) {
                    return failf("the archive entry \"{}\" passes through a link or a file", printable(name));
                }
                return failf("could not open the folder for \"{}\": {}", printable(name), errno_text(errno));
            }
            // The umask may have cut the mode given to mkdirat. Folders that were already there
            // keep theirs.
            if (created && ::fchmod(next.get(), 0755) != 0) {
                return failf("could not set the mode of the folder for \"{}\": {}", printable(name), errno_text(errno));
            }
            dir = std::move(next);
        }
        return dir;
    }

    // For entries that need a name of their own; the result has at least one part, so callers may
    // use parts.back().
    Result<std::vector<std::string>> leaf_parts(std::string_view name) {
        BRX_TRY_ASSIGN(auto parts, entry_parts(name));
        if (parts.empty()) return failf("the archive entry \"{}\" names the folder itself", printable(name));
        return parts;
    }

    Status open_file(std::string_view name, std::uint64_t mode, std::uint64_t size) {
        BRX_TRY_ASSIGN(const auto parts, leaf_parts(name));
        // Counts the declared size before anything is created. With a limit of 1000, files of 600
        // and 500 bytes reach 1100, and the second is refused before it exists.
        total_bytes_ += size;
        if (total_bytes_ > limits_.max_total_bytes) {
            return failf("the archive unpacks to more than {} bytes", limits_.max_total_bytes);
        }
        BRX_TRY_ASSIGN(auto parent, open_parent(parts, name));
        // Only "executable by anyone" survives from the archive: 0700 becomes 0755 and 0640
        // becomes 0644, while set-user-ID and similar bits are dropped.
        const mode_t file_mode = (mode & 0111) != 0 ? 0755 : 0644;
        // O_EXCL refuses whatever already has this name, be it from the archive or from the folder
        // before unpacking, so no existing file is overwritten and no link is written through.
        UniqueFd fd(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             file_mode));
        if (!fd) {
            if (errno == EEXIST) return failf("the archive entry \"{}\" appears twice", printable(name));
            return failf("could not create \"{}\": {}", printable(name), errno_text(errno));
        }
        if (::fchmod(fd.get(), file_mode) != 0) {
            return failf("could not set the mode of \"{}\": {}", printable(name), errno_text(errno));
        }
        // Stays open across feed calls until end_data closes it.
        file_ = std::move(fd);
        file_name_ = std::string(name);
        // Recorded before the data arrives, yet a hard link can only come in a later header, by
        // which time the file is complete.
        files_.insert(join(parts));
        sink_ = Sink::File;
        return ok();
    }

    Status make_folder(std::string_view name) {
        BRX_TRY_ASSIGN(const auto parts, entry_parts(name));
        if (parts.empty()) return ok();  // "./": the folder itself
        BRX_TRY_ASSIGN(auto parent, open_parent(parts, name));
        if (::mkdirat(parent.get(), parts.back().c_str(), 0755) != 0) {
            if (errno != EEXIST) return failf("could not create the folder \"{}\": {}", printable(name), errno_text(errno));
            struct stat st {};
            // An existing folder is accepted, as an earlier entry below it may have created it.
            // The check does not follow links, so a link to a folder is refused.
            if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                return failf("the archive entry \"{}\" appears twice", printable(name));
            }
            return ok();
        }
        // The umask may have narrowed it.
        if (::fchmodat(parent.get(), parts.back().c_str(), 0755, 0) != 0) {
            return failf("could not set the mode of the folder \"{}\": {}", printable(name), errno_text(errno));
        }
        return ok();
    }

    Status make_symlink(std::string_view name, std::string_view target) {
        BRX_TRY_ASSIGN(const auto parts, leaf_parts(name));
        if (target.empty() || target.front() == '/') {
            return failf("the link \"{}\" points outside the folder", printable(name));
        }
        // The target may climb out of the link's own folder ("../") and then
        // only descend: a ".." after a name could climb out of whatever link
        // that name turns out to be. Climbing passes real folders only (an
        // entry never passes through a link), so it stays inside when it
        // climbs no higher than the link's depth.
        std::size_t depth = parts.size() - 1;
        bool descending = false;
        std::size_t start = 0;
        while (start <= target.size()) {
            const auto slash = target.find('/', start);
            const auto part = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (part == "..") {
                if (descending || depth == 0) {
                    return failf("the link \"{}\" points outside the folder", printable(name));
                }
                --depth;
            } else if (!part.empty() && part != ".") {
                descending = true;
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        BRX_TRY_ASSIGN(auto parent, open_parent(parts, name));
        // symlinkat needs a NUL-terminated string, which a string_view does not promise. The
        // target is stored as written and need not exist yet.
        const std::string target_text(target);
        if (::symlinkat(target_text.c_str(), parent.get(), parts.back().c_str()) != 0) {
            if (errno == EEXIST) return failf("the archive entry \"{}\" appears twice", printable(name));
            return failf("could not create the link \"{}\": {}", printable(name), errno_text(errno));
        }
        return ok();
    }

    // The target of a hard link is a path from the archive's root, not from the link's folder. It
    // must be a file this run has already unpacked, so a link cannot reach files that were in the
    // folder before.
    Status make_hard_link(std::string_view name, std::string_view target) {
        BRX_TRY_ASSIGN(const auto parts, leaf_parts(name));
        auto target_parts = entry_parts(target);
        if (!target_parts || !files_.contains(join(*target_parts))) {
            return failf("the link \"{}\" points to no earlier file of the archive", printable(name));
        }
        BRX_TRY_ASSIGN(auto parent, open_parent(parts, name));
        // Uses the joined parts, the same text that was looked up in files_, and not the raw
        // target.
        const std::string target_path = join(*target_parts);
        if (::linkat(root_.get(), target_path.c_str(), parent.get(), parts.back().c_str(), 0) != 0) {
            if (errno == EEXIST) return failf("the archive entry \"{}\" appears twice", printable(name));
            return failf("could not create the link \"{}\": {}", printable(name), errno_text(errno));
        }
        // The new name is a file like any other, so a later hard link may point to it.
        files_.insert(join(parts));
        return ok();
    }

    UniqueFd root_;
    TarLimits limits_;
    // The part of the next header read so far, never more than one block.
    std::string header_;
    std::uint64_t data_left_ = 0;
    std::size_t padding_left_ = 0;
    Sink sink_ = Sink::Skip;
    std::string metadata_;
    // Names from metadata entries that replace the header's own fields; an empty optional means
    // there is none.
    std::optional<std::string> pending_name_;
    std::optional<std::string> pending_link_;
    UniqueFd file_;
    std::string file_name_;
    std::set<std::string> files_;
    // The sum of declared file sizes; hard links add nothing.
    std::uint64_t total_bytes_ = 0;
    std::size_t entries_ = 0;
    bool ended_ = false;
};

}  // namespace

// The folder must already exist and must not itself be a link.
Status extract_tar_gz(std::string_view archive, const std::filesystem::path& dest, const TarLimits& limits) {
    UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return failf("could not open the folder {}: {}", dest.string(), errno_text(errno));
    Extractor extractor(std::move(root), limits);
    // Each piece is parsed as it is unpacked, so the limits and name checks stop a bad archive
    // early. Piece borders need not match tar blocks.
    BRX_TRY(gzip_decompress_stream(archive, [&](std::string_view piece) { return extractor.feed(piece); }));
    return extractor.finish();
}

}  // namespace brindlex
