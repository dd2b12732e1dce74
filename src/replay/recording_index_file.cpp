/*
 * Keeps the in-memory recording index on disk as lines of checksummed JSON and puts it back at a
 * later start. A load takes the library lock, streams the file into blocks of segment files and
 * record entries, resolves each entry's runs against the sorted blocks, and only then takes the
 * index lock to insert what the index lacks. A save copies the folder's entries under the index
 * lock, releases it, drops entries whose file has changed, and builds and writes the text. Both
 * note the index's change count per folder, so a save with nothing new ends early.
 */
#include "replay/recording_index_file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

// The first line of the file.
constexpr std::string_view kRecordingIndexHeader = R"(["brindlex-recording-index",2])";
// Segment files per "s" line.
constexpr std::size_t kRecordingIndexBlock = 256;
// A line longer than this is dropped unread (the writer's lines are far
// shorter: a block of segment files, or one record's runs).
constexpr std::size_t kMaxRecordingIndexLineBytes = 256u << 20;
// The file is read in pieces of this size.
constexpr std::size_t kRecordingIndexReadBytes = 64u << 10;

fs::path recording_index_file_path(const fs::path& folder) { return folder / kRecordingIndexFileName; }

// The staged file lies in the same folder as the final one, so the rename stays within one file
// system. The save and the removal of leftovers both take the name from here, which keeps them in
// agreement.
fs::path recording_index_staging_path(const fs::path& folder, std::string_view name = kRecordingIndexFileName) {
    fs::path staged = folder / name;
    staged += ".tmp";
    return staged;
}

// The state of the file under `path` now (links followed, as the listing
// follows them): its modification time and size, and its identity.
std::optional<std::pair<std::pair<FileTime, std::uint64_t>, FileIdentity>> recording_index_file_now(
    const fs::path& path) {
    // A file that is gone or cannot be examined gives no state, which the comparison below takes
    // as changed, so its entry is not saved.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{std::pair{FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                               static_cast<std::uint64_t>(st.st_size)},
                     FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}}};
}

bool recording_index_file_unchanged(const fs::path& path, const FileTime& modified, std::uint64_t size,
                                    const FileIdentity& identity) {
    // All three parts must agree. A rewrite that keeps the size and puts the old modification time
    // back still moves the inode change time, which is part of the identity.
    const auto now = recording_index_file_now(path);
    return now && now->first.first == modified && now->first.second == size && now->second == identity;
}

// A plain name of a listed file: "{something}.json", no folder in it.
bool recording_index_file_name_ok(const std::string& name) {
    // The length test refuses a bare ".json". The load joins the name to the folder, so a slash
    // could lead out of that folder, and a zero byte would cut the path short in system calls.
    return name.size() > 5 && name.ends_with(".json") && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Uses crc32_z because its length is a z_size_t, where plain crc32 takes an unsigned int and would
// cut the length of a very large payload.
std::uint32_t recording_index_checksum(std::string_view payload) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<z_size_t>(payload.size())));
}

// Appends one line: the payload's checksum, a blank, the payload.
void append_recording_index_line(std::string& text, const Json& line) {
    // The checksum covers the payload alone, not the digits, the blank or the line end, and the
    // reader computes it over the same bytes. JSON escapes line breaks inside strings, so a
    // payload stays on one line.
    const std::string payload = to_json_compact(line);
    text += fmt::format("{:08x} ", recording_index_checksum(payload));
    text += payload;
    text += '\n';
}

// The payload of a line whose checksum holds; none for a damaged line.
std::optional<std::string_view> checked_recording_index_payload(std::string_view line) {
    // Eight digits and the blank take nine bytes, so the payload starts at offset 9. Upper-case
    // digits are refused, as the writer gives lower-case ones. For "0000001f" the loop ends with 1
    // * 16 + 15 = 31.
    if (line.size() < 9 || line[8] != ' ') return std::nullopt;
    std::uint32_t stated = 0;
    for (const char c : line.substr(0, 8)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        stated = stated * 16 + static_cast<std::uint32_t>(digit);
    }
    const std::string_view payload = line.substr(9);
    // The checksum only shows that the bytes are those that were written. The separate UTF-8 test
    // keeps malformed text out of the strings taken from the line.
    if (recording_index_checksum(payload) != stated || !is_valid_utf8(payload)) return std::nullopt;
    return payload;
}

// --- writing

// How many leading bytes `path` shares with `before`, cut back to a
// character boundary of `path` (the rest is written as text of its own).
std::size_t recording_index_shared_prefix(std::string_view before, std::string_view path) {
    // For "seg/a1.mp4" followed by "seg/a2.mp4" this gives 5, and the entry stores 5 and "2.mp4".
    // When the first difference falls inside a multi-byte character, the count steps back to the
    // start of that character, since the remainder must be valid text in a JSON string.
    std::size_t shared = 0;
    while (shared < before.size() && shared < path.size() && before[shared] == path[shared]) ++shared;
    while (shared > 0 && shared < path.size() && (static_cast<unsigned char>(path[shared]) & 0xC0) == 0x80) --shared;
    return shared;
}

// The values have no names in the file, so their order is the format: read_recording_index_row
// must take them in exactly this order. If two neighbours of one type were swapped on one side
// only, lines would still parse and fill the wrong members.
Json recording_index_row(const RecordingEntry& e) {
    return Json::array({e.recording_id, e.encounter_label, json_or_null(e.session_id), e.encounter_idx, e.duration_ms,
                        e.fight_start_offset_ms, e.stored_utc_ms, e.event_count, e.byte_length, e.pinned, e.valid,
                        json_or_null(e.failure_reason), json_or_null(e.failure_detail), capture::to_text(e.clip_scope),
                        capture::to_text(e.clip_coverage), json_or_null(e.coverage_note)});
}

// Reads `identity` and `modified` without testing them, so an item must have both. The save drops
// items that lack either before it builds the text.
Json recording_index_record_line(const std::string& name, const RecordingIndex::Item& item, Json runs) {
    return Json::array({
        "r",
        name,
        item.identity->device,
        item.identity->inode,
        item.size,
        item.modified->first,
        item.modified->second,
        item.identity->changed.first,
        item.identity->changed.second,
        recording_index_row(item.entry),
        std::move(runs),
        item.comparable_tracking_keys,
        item.review ? Json::array({json_or_null(item.review->manifest_fight_id), json_or_null(item.review->player_name),
                                   json_or_null(item.review->fight_id), item.review->progression_hydrated})
                    : Json(nullptr),
    });
}

// A segment file as the index numbers it: its path and byte length.
using IndexedSegment = std::pair<std::string_view, std::uint64_t>;
// Mixes the byte length into the hash because the same path with another length counts as another
// segment file and gets its own number.
struct IndexedSegmentHash {
    std::size_t operator()(const IndexedSegment& s) const noexcept {
        return std::hash<std::string_view>{}(s.first) ^ (s.second * 0x9E3779B97F4A7C15ULL);
    }
};

// The whole file for `items`: the segment files each once, numbered in the
// order the records name them, then the records.
std::string recording_index_text(const std::vector<std::pair<fs::path, RecordingIndex::Item>>& items) {
    // The keys are views into the strings of `items`, and `files` points at its segments. Both
    // stay valid because `items` is not touched while the text is built.
    std::unordered_map<IndexedSegment, std::uint64_t, IndexedSegmentHash> numbers;
    std::vector<const SegmentFile*> files;
    // Each record's segments by number.
    std::vector<std::vector<std::uint64_t>> named(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        named[i].reserve(items[i].second.segments.size());
        for (const SegmentFile& segment : items[i].second.segments) {
            // The next free number is the count of files so far. A pair seen before keeps its
            // first number, so recordings that share segments name the same numbers.
            const auto [at, added] = numbers.try_emplace({segment.first, segment.second}, files.size());
            if (added) files.push_back(&segment);
            named[i].push_back(at->second);
        }
    }
    // The header goes in without a checksum, as the reader compares that line whole.
    std::string text(kRecordingIndexHeader);
    text += '\n';
    // With 600 segment files this writes three lines, starting at 0, 256 and 512, the last with 88
    // files.
    for (std::size_t first = 0; first < files.size(); first += kRecordingIndexBlock) {
        Json entries = Json::array();
        // Starts empty for each line, so the first path of a line is written in full. Each line
        // can then be read without the one before it, and a damaged line costs only its own
        // numbers.
        std::string_view before;
        for (std::size_t n = first; n < std::min(files.size(), first + kRecordingIndexBlock); ++n) {
            const std::string& file = files[n]->first;
            const std::size_t shared = recording_index_shared_prefix(before, file);
            entries.push_back(shared);
            entries.push_back(file.substr(shared));
            entries.push_back(files[n]->second);
            before = file;
        }
        append_recording_index_line(text, Json::array({"s", first, std::move(entries)}));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [path, item] = items[i];
        // Runs of consecutive numbers: [start, count, ...].
        Json runs = Json::array();
        std::uint64_t start = 0;
        std::uint64_t count = 0;
        // Segments numbered 4, 5, 6, 9 become [4,3,9,1]. A number that repeats or goes back starts
        // a new run, so the order and the repeats of the record's segments survive.
        for (const std::uint64_t number : named[i]) {
            if (count > 0 && number == start + count) {
                ++count;
                continue;
            }
            if (count > 0) {
                runs.push_back(start);
                runs.push_back(count);
            }
            start = number;
            count = 1;
        }
        // The loop writes a run only when the next one starts, so the last is written here. A
        // record without segments keeps an empty array.
        if (count > 0) {
            runs.push_back(start);
            runs.push_back(count);
        }
        append_recording_index_line(text, recording_index_record_line(path.filename().string(), item, std::move(runs)));
    }
    return text;
}

// --- reading

struct SavedSegmentBlock {
    std::uint64_t first = 0;
    std::vector<SegmentFile> files;
};

// A record as its line gave it. The runs stay plain numbers until all lines are read, since the
// blocks they point into may have been dropped.
struct SavedRecordingFile {
    std::string name;
    RecordingIndex::Item item;  // its segments still to be resolved from `runs`
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
};

// What the lines of a file gave.
struct SavedRecordingIndex {
    std::vector<SavedSegmentBlock> blocks;
    std::vector<SavedRecordingFile> files;
    std::size_t damaged = 0;  // lines dropped
};

// Null and an empty string stay distinct: null gives no value, "" gives an empty text. After a
// failure `out` may hold a partial value, but the caller then drops the whole line.
bool recording_index_optional_text(JsonScanner& in, std::optional<std::string>& out) {
    if (in.null()) {
        out.reset();
        return true;
    }
    return in.string(out.emplace());
}

template <typename T>
bool recording_index_number(JsonScanner& in, T& out) {
    // Reads at 64 bits and checks the range before narrowing. For a 32-bit unsigned T, 4294967296
    // is refused instead of turning into 0.
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        if (!in.integer(v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
    } else {
        std::uint64_t v = 0;
        if (!in.unsigned_integer(v) || v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
    }
    return true;
}

// A text that is one of the enumeration's texts.
template <typename E>
bool recording_index_variant(JsonScanner& in, E& out, std::initializer_list<E> values) {
    // Only the values the caller lists are accepted. An enumerator that is written but not added
    // to the list in read_recording_index_row makes its record's line count as damaged at each
    // load.
    std::string text;
    if (!in.string(text)) return false;
    for (const E value : values) {
        if (capture::to_text(value) == text) {
            out = value;
            return true;
        }
    }
    return false;
}

bool read_recording_index_row(JsonScanner& in, RecordingEntry& e) {
    using capture::ClipCoverage;
    using capture::ClipScope;
    // The chain stops at the first mismatch and may leave `e` half filled. That does no harm,
    // because the item holding it is local to the line being read and is discarded.
    return in.take('[') && in.string(e.recording_id) && in.take(',') && in.string(e.encounter_label) && in.take(',') &&
           recording_index_optional_text(in, e.session_id) && in.take(',') &&
           recording_index_number(in, e.encounter_idx) && in.take(',') && recording_index_number(in, e.duration_ms) &&
           in.take(',') && recording_index_number(in, e.fight_start_offset_ms) && in.take(',') &&
           recording_index_number(in, e.stored_utc_ms) && in.take(',') && recording_index_number(in, e.event_count) &&
           in.take(',') && recording_index_number(in, e.byte_length) && in.take(',') && in.boolean(e.pinned) &&
           in.take(',') && in.boolean(e.valid) && in.take(',') && recording_index_optional_text(in, e.failure_reason) &&
           in.take(',') && recording_index_optional_text(in, e.failure_detail) && in.take(',') &&
           recording_index_variant(in, e.clip_scope, {ClipScope::Pull, ClipScope::Run}) && in.take(',') &&
           recording_index_variant(in, e.clip_coverage, {ClipCoverage::Complete, ClipCoverage::Partial}) &&
           in.take(',') && recording_index_optional_text(in, e.coverage_note) && in.take(']');
}

// The rest of an "s" line, after its kind.
bool read_recording_index_segments(JsonScanner& in, SavedRecordingIndex& index) {
    SavedSegmentBlock block;
    if (!in.unsigned_integer(block.first) || !in.take(',') || !in.take('[')) return false;
    std::string before;
    if (!in.take(']')) {
        do {
            std::uint64_t shared = 0;
            std::string rest;
            std::uint64_t bytes = 0;
            // A shared length beyond the previous path is refused, since the resize below would
            // otherwise pad the path with zero bytes. For the first entry of a line that leaves
            // only 0.
            if (!in.unsigned_integer(shared) || shared > before.size() || !in.take(',') || !in.string(rest) ||
                !in.take(',') || !in.unsigned_integer(bytes)) {
                return false;
            }
            before.resize(static_cast<std::size_t>(shared));
            before += rest;
            block.files.emplace_back(before, bytes);
        } while (in.take(','));
        if (!in.take(']')) return false;
    }
    // A block must hold at least one file, and its first number plus its file count must fit in 64
    // bits, so that its numbers cannot wrap round to small ones.
    if (!in.take(']') || !in.at_end() || block.files.empty() ||
        block.first > std::numeric_limits<std::uint64_t>::max() - block.files.size()) {
        return false;
    }
    index.blocks.push_back(std::move(block));
    return true;
}

// The rest of an "r" line, after its kind.
bool read_recording_index_file(JsonScanner& in, SavedRecordingIndex& index) {
    // Everything is collected in locals and added to `index` only after the whole line has parsed,
    // so a line that fails halfway leaves nothing behind.
    SavedRecordingFile file;
    RecordingIndex::Item& item = file.item;
    FileIdentity identity;
    FileTime modified;
    if (!in.string(file.name) || !recording_index_file_name_ok(file.name) || !in.take(',') ||
        !in.unsigned_integer(identity.device) || !in.take(',') || !in.unsigned_integer(identity.inode) ||
        !in.take(',') || !in.unsigned_integer(item.size) || !in.take(',') ||
        !recording_index_number(in, modified.first) || !in.take(',') ||
        !recording_index_number(in, modified.second) || !in.take(',') ||
        !recording_index_number(in, identity.changed.first) || !in.take(',') ||
        !recording_index_number(in, identity.changed.second) || !in.take(',') ||
        !read_recording_index_row(in, item.entry) || !in.take(',') || !in.take('[')) {
        return false;
    }
    if (!in.take(']')) {
        do {
            std::uint64_t start = 0;
            std::uint64_t count = 0;
            // The writer's runs hold at least one number, so a count of 0 marks a bad line. The
            // second bound keeps start + count from wrapping, which the loop that resolves the
            // runs relies on.
            if (!in.unsigned_integer(start) || !in.take(',') || !in.unsigned_integer(count) || count == 0 ||
                start > std::numeric_limits<std::uint64_t>::max() - count) {
                return false;
            }
            file.runs.emplace_back(start, count);
        } while (in.take(','));
        if (!in.take(']')) return false;
    }
    if (!in.take(',') || !in.take('[')) return false;
    if (!in.take(']')) {
        do {
            if (!in.string(item.comparable_tracking_keys.emplace_back())) return false;
        } while (in.take(','));
        if (!in.take(']')) return false;
    }
    if (!in.take(',')) return false;
    // Null leaves `review` without a value. Otherwise all four facts must be there, though the
    // first three may each be null.
    if (!in.null()) {
        ListedReview& review = item.review.emplace();
        if (!in.take('[') || !recording_index_optional_text(in, review.manifest_fight_id) || !in.take(',') ||
            !recording_index_optional_text(in, review.player_name) || !in.take(',') ||
            !recording_index_optional_text(in, review.fight_id) || !in.take(',') ||
            !in.boolean(review.progression_hydrated) || !in.take(']')) {
            return false;
        }
    }
    if (!in.take(']') || !in.at_end()) return false;
    // Confirmed by the next listing, which looks at the file anyway.
    item.modified = modified;
    item.identity = identity;
    item.confirmed = false;
    index.files.push_back(std::move(file));
    return true;
}

// False for a bad checksum, a bad form or an unknown kind alike. The caller counts the line as
// damaged and goes on with the next.
bool read_recording_index_line(std::string_view line, SavedRecordingIndex& index) {
    const auto payload = checked_recording_index_payload(line);
    if (!payload) return false;
    JsonScanner in(*payload);
    std::string kind;
    if (!in.take('[') || !in.string(kind) || !in.take(',')) return false;
    if (kind == "s") return read_recording_index_segments(in, index);
    if (kind == "r") return read_recording_index_file(in, index);
    return false;
}

// Gives each saved file its segments from the blocks; false when a run
// names a segment file no block holds (its line was dropped).
bool resolve_recording_index_segments(const std::vector<SavedSegmentBlock>& blocks, SavedRecordingFile& file) {
    // Needs the blocks sorted by first number. upper_bound finds the first block starting after
    // the number, so the one before it is the only candidate. With blocks of 256 at 0 and 512 and
    // the one at 256 dropped, number 300 lands in block 0 at offset 300, past its end, and the
    // record is given up. An overstated count also ends at the first number without a file.
    for (const auto& [start, count] : file.runs) {
        for (std::uint64_t number = start; number < start + count; ++number) {
            auto after = std::upper_bound(blocks.begin(), blocks.end(), number,
                                          [](std::uint64_t n, const SavedSegmentBlock& b) { return n < b.first; });
            if (after == blocks.begin()) return false;
            const SavedSegmentBlock& block = *std::prev(after);
            if (number - block.first >= block.files.size()) return false;
            file.item.segments.push_back(block.files[static_cast<std::size_t>(number - block.first)]);
        }
    }
    return true;
}

// Why a file could not be used at all, when it could not.
struct RecordingIndexReading {
    // A missing file is not a refusal: `refused` stays unset and the index empty, so a first start
    // logs no warning.
    SavedRecordingIndex index;
    std::optional<std::string> refused;
    bool missing = false;
};

// Reads the file line by line, `kRecordingIndexReadBytes` at a time.
RecordingIndexReading read_recording_index(const fs::path& path) {
    RecordingIndexReading reading;
    // Never waited for (a FIFO under the name), never a device.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            reading.missing = true;
        } else {
            reading.refused = errno_text(errno);
        }
        return reading;
    }
    struct stat st {};
    // Examines the opened descriptor, not the path, so the check is about the very file that is
    // then read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reading.refused = "not a regular file";
        return reading;
    }
    // A record's line takes a few hundred bytes.
    reading.index.files.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size / 256, 1 << 20)));
    bool header = true;
    std::string line;
    bool overlong = false;
    // The first line must equal the header, and a mismatch refuses the whole file. Later lines are
    // judged one by one, and a bad one only adds to `damaged`.
    const auto take_line = [&](std::string_view whole) {
        if (header) {
            header = false;
            if (whole != kRecordingIndexHeader) reading.refused = "not an index of this version";
            return;
        }
        if (overlong || !read_recording_index_line(whole, reading.index)) ++reading.index.damaged;
    };
    char piece[kRecordingIndexReadBytes];
    for (;;) {
        const ssize_t got = ::read(fd.get(), piece, sizeof piece);
        // A read interrupted by a signal is repeated. Any other error refuses the file, even when
        // earlier lines were good.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reading.refused = errno_text(errno);
            return reading;
        }
        if (got == 0) break;
        std::string_view rest(piece, static_cast<std::size_t>(got));
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos && !reading.refused;
             rest.remove_prefix(end + 1)) {
            // A line lying whole within the piece is parsed in place without a copy. Only one that
            // began in an earlier piece goes through `line`.
            if (line.empty()) {
                take_line(rest.substr(0, end));
            } else {
                if (!overlong) line.append(rest.substr(0, end));
                take_line(line);
                line.clear();
            }
            overlong = false;
        }
        if (reading.refused) return reading;
        // Checked when a piece ends without a line end, so an endless line cannot grow the buffer
        // much past the limit. The placeholder keeps `line` from being empty, which sends the
        // line's end through the branch that clears it and lets the next line start afresh.
        if (!overlong && line.size() + rest.size() > kMaxRecordingIndexLineBytes) {
            overlong = true;
            line = "-";  // stands for the dropped line until its end
        }
        if (!overlong) line.append(rest);
    }
    // The writer ends every line; a last one without its end was cut.
    if (header) reading.refused = "empty";
    // Text left over here had no line end and is counted as damaged without being parsed, even if
    // it happens to be complete.
    if (!line.empty()) ++reading.index.damaged;
    return reading;
}

// What the index held for each folder at its last load or save.
struct RecordingIndexSavedChanges {
    std::mutex mutex;
    // Keyed by the path as given, so two spellings of one folder are tracked apart, at the cost of
    // an extra save at most. The counts are only tested for equality.
    std::map<fs::path, std::uint64_t> at;
};
RecordingIndexSavedChanges& recording_index_saved_changes() {
    static auto* changes = new RecordingIndexSavedChanges();  // never destroyed: saves may run at exit
    return *changes;
}

// May be called with the index lock held, as the load does. The save also takes this mutex inside
// the index lock, so code holding this mutex must not go on to take the index lock.
void recording_index_note_saved(const fs::path& folder, std::uint64_t changes) {
    std::lock_guard<std::mutex> lock(recording_index_saved_changes().mutex);
    recording_index_saved_changes().at[folder] = changes;
}

}  // namespace

std::size_t load_recording_index(const fs::path& folder) {
    const auto library = lock_replay_library();
    const fs::path path = recording_index_file_path(folder);
    RecordingIndexReading reading = read_recording_index(path);
    SavedRecordingIndex& saved = reading.index;
    // Block lines may stand in any order in the file, so they are sorted before the binary search.
    // A refused reading can still hold records parsed before a read error, which is why the other
    // branch clears them.
    if (!reading.refused) {
        std::sort(saved.blocks.begin(), saved.blocks.end(),
                  [](const SavedSegmentBlock& a, const SavedSegmentBlock& b) { return a.first < b.first; });
        // A record of a dropped segment line is read again too.
        std::erase_if(saved.files, [&](SavedRecordingFile& file) {
            return !resolve_recording_index_segments(saved.blocks, file);
        });
    } else {
        saved.files.clear();
    }
    if (reading.refused) {
        BRX_WARN(kTarget, "The replay library's saved index {} cannot be used ({}); every recording is read again",
                 path.string(), *reading.refused);
    } else if (saved.damaged > 0) {
        BRX_WARN(kTarget, "The replay library's saved index {} held {} damaged line(s); the recordings they named are "
                 "read again", path.string(), saved.damaged);
    } else if (reading.missing && fs::exists(folder / kOlderRecordingIndexFileName)) {
        BRX_INFO(kTarget, "The replay library's index was saved in an older form; every recording is read once");
    }
    std::size_t taken = 0;
    // Taken only after the reading and resolving are done, so other users of the index do not wait
    // for the disk.
    auto index = lock_recording_index();
    for (SavedRecordingFile& file : saved.files) {
        const fs::path path_of_file = folder / file.name;
        // An entry already in the process stays, as it may be newer than the saved one. It is not
        // counted in the answer.
        if (index->contains(path_of_file)) continue;
        index->insert(path_of_file, std::move(file.item));
        ++taken;
    }
    // The count is taken after the inserts and under the same lock, so the load's own additions do
    // not make the next save rewrite the file.
    recording_index_note_saved(folder, index->changes());
    return taken;
}

void save_recording_index(const fs::path& folder) {
    const auto library = lock_replay_library();
    std::vector<std::pair<fs::path, RecordingIndex::Item>> items;
    std::uint64_t changes = 0;
    {
        auto index = lock_recording_index();
        // The count and the copy of the items are taken under one index lock and so belong
        // together. A change made while the file is being written gives a different count, and the
        // next save picks it up.
        changes = index->changes();
        {
            std::lock_guard<std::mutex> lock(recording_index_saved_changes().mutex);
            const auto it = recording_index_saved_changes().at.find(folder);
            if (it != recording_index_saved_changes().at.end() && it->second == changes) return;
        }
        items = index->items_in(folder);
    }
    // Only what a load would take: the entry of the file under its name now.
    std::erase_if(items, [](const std::pair<fs::path, RecordingIndex::Item>& saved) {
        const RecordingIndex::Item& item = saved.second;
        // The two tests for a missing value come first because the comparison, and later the
        // record line, read both without checking.
        return !item.identity || !item.modified ||
               !recording_index_file_unchanged(saved.first, *item.modified, item.size, *item.identity);
    });
    DurableWriteOptions options;
    options.staging_path = recording_index_staging_path(folder);
    options.create_parents = false;
    // The count is noted only after a successful write, so a failed save is tried again next time
    // even if the index has not changed. The older file also goes only then, so a failure does not
    // cost it.
    if (write_file_durable(recording_index_file_path(folder), recording_index_text(items), options)) {
        recording_index_note_saved(folder, changes);
        (void)::unlink((folder / kOlderRecordingIndexFileName).c_str());
    }
}

std::size_t remove_recording_index_staging_leftovers(const fs::path& folder) {
    std::size_t removed = 0;
    // A name that cannot be removed, usually because no such file is there, is simply not counted.
    // Without the library lock this could delete the staging file of a save still in progress,
    // since a save holds that lock while it writes.
    for (const std::string_view name : {kRecordingIndexFileName, kOlderRecordingIndexFileName}) {
        if (::unlink(recording_index_staging_path(folder, name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace brindlex::replay
