// The pull cutter: turns the lines of a WoW Forever combat log into pulls,
// one per boss encounter attempt, from its ENCOUNTER_START line to the line
// that ends it. Each pull starts with a prefix that makes it readable on its
// own: the log's header line, the last zone line and the owner lines of the
// pets and guardians that may act in it.
//
// A pull ends at its ENCOUNTER_END, at the next ENCOUNTER_START, at a header
// line, at a change to another zone, after more than 180 s of log time
// without a line, or when the feed ends it. It keeps at most 1,500,000 lines
// and 128 MiB; past that it is marked overflowed. Owned by the feed on the
// live thread; it does no input or output, never logs and never fails.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "forever_live/line_envelope.hpp"
#include "forever_live/owner_book.hpp"

namespace brindlex::forever_live {

// Why a pull ended. The cutter ends pulls for the first five; the feed for
// the others.
enum class CutReason { NextStart, NewHeader, ZoneChange, Gap, EncounterEnd, Idle, Start, FileSwitched, Truncated, Replaced, FileGone, SessionEnd };

// "next-start", "new-header", "zone-change", "gap", "encounter-end", "idle",
// "start", "file-switched", "truncated", "replaced", "file-gone", "session-end".
std::string_view reason_text(CutReason reason);
// The pull's `endedBy`: "encounter-start", "header", "zone-change", "gap",
// "encounter-end", "idle", and "end-of-log" for every reason of the feed
// but "idle".
std::string_view ended_by(CutReason reason);

inline constexpr std::uint64_t kMaxPullLines = 1'500'000;
inline constexpr std::uint64_t kMaxPullBytes = 134'217'728;  // 128 MiB
inline constexpr std::int64_t kGapMs = 180'000;
inline constexpr std::size_t kMaxInstanceIds = 64;
// The open-world continents: an encounter there does not make a fresh instance known.
inline constexpr std::array<std::int64_t, 13> kContinentIds = {0,    1,    530,  571,  870,  1116, 1220,
                                                               1642, 1643, 2222, 2444, 2552, 2601};

// How much memory of ended pulls' pieces a thread keeps for its next pulls:
// at rest 8 MiB, and while the feed reads a backlog what the pulls of one
// turn take (its 64 MiB, and the pieces kept at rest), so that the next
// turn's pulls are written into memory already at hand. Lowering it gives
// back what is over at once.
inline constexpr std::size_t kPullPiecesAtRest = 8 << 20;
inline constexpr std::size_t kPullPiecesCatchingUp = 72 << 20;
void keep_pull_pieces(std::size_t bytes);

// A pull's text in pieces (64 KiB, then each twice the last up to 1 MiB):
// it grows to 128 MiB without ever being copied into a larger buffer.
class PullBytes {
public:
    PullBytes() = default;
    PullBytes(PullBytes&& other) noexcept;
    PullBytes& operator=(PullBytes&& other) noexcept;
    PullBytes(const PullBytes&) = delete;
    PullBytes& operator=(const PullBytes&) = delete;
    // Its pieces go back to a pool of this thread (keep_pull_pieces), from
    // which the next pulls take theirs.
    ~PullBytes();

    void append(std::string_view text);
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Oldest first; together they are the text.
    const std::vector<std::string>& pieces() const { return pieces_; }
    // The whole text in one string.
    std::string str() const;

private:
    std::vector<std::string> pieces_;
    std::uint64_t size_ = 0;
};

struct ZoneLine {
    std::optional<std::int64_t> difficulty;
    std::string text;  // as received
    std::uint64_t line_number = 0;
    std::int64_t day = 0;
};

struct OpenPull {
    std::optional<std::int64_t> group_size;
    std::optional<std::int64_t> last_ms;
    std::optional<std::int64_t> zone;
    std::string encounter;
    PullBytes bytes;  // prefix and lines, each as received with its newline
    bool overflowed = false;
    PullOwners owners;  // owners_lost and stale_owner_units
    std::uint64_t prefix_lines = 0;
    std::uint64_t lines = 0;
    std::uint32_t number = 0;
};

struct CutPull {
    std::optional<std::int64_t> group_size;
    bool has_end = false;
    std::uint64_t end_offset = 0;  // only with has_end
    CutReason reason = CutReason::SessionEnd;
    PullBytes bytes;
    bool overflowed = false;
    bool owners_lost = false;
    std::uint32_t number = 0;
};

class PullCutter {
public:
    explicit PullCutter(std::shared_ptr<const LocalZone> local_zone);
    PullCutter(const PullCutter&) = delete;
    PullCutter& operator=(const PullCutter&) = delete;

    // One complete line: its bytes as received with the newline (none for a
    // line the feed could not keep), its full length counting discarded
    // bytes, and the file offset just past it. Finished pulls go onto `queue`.
    void take_line(std::optional<std::string_view> line, std::uint64_t full_length, std::uint64_t end_offset,
                   std::vector<CutPull>& queue);
    // Ends the open pull (nothing without one). Only a pull ended by its
    // ENCOUNTER_END line carries an end offset.
    void cut_pull(CutReason reason, std::optional<std::uint64_t> end_offset, std::vector<CutPull>& queue);
    // Ends the open pull, then forgets the log's context: header, zone,
    // owner book, encounter, instance ids, line count (the pull counter stays).
    void close_open_pull(CutReason reason, std::vector<CutPull>& queue);

    bool has_open_pull() const { return open_pull_.has_value(); }
    const std::optional<OpenPull>& open_pull() const { return open_pull_; }
    std::uint32_t pull_counter() const { return pull_counter_; }

    // What the cutter remembers (for tests).
    const std::optional<std::int64_t>& zone() const { return zone_; }
    const std::optional<ZoneLine>& zone_line() const { return zone_line_; }
    const std::optional<std::string>& current_encounter() const { return current_encounter_; }
    const std::optional<std::string>& header() const { return header_; }
    bool header_valid() const { return header_valid_; }
    const std::set<std::int64_t>& instance_ids() const { return instance_ids_; }
    std::uint64_t line_count() const { return line_count_; }
    bool unreadable_since_header() const { return unreadable_since_header_; }
    bool fresh_instance() const { return fresh_instance_; }
    const OwnerBook& owner_book() const { return owner_book_; }

private:
    bool context_readable() const { return header_valid_ && !unreadable_since_header_; }
    void open_new_pull(const ParsedLine& parsed, std::string_view line);
    void build_prefix(OpenPull& pull);
    void append_to_open_pull(std::string_view line, std::uint64_t full_length);

    std::shared_ptr<const LocalZone> local_zone_;
    LineClock clock_;
    LineScratch scratch_;

    std::optional<std::int64_t> zone_;
    std::optional<ZoneLine> zone_line_;
    std::optional<OpenPull> open_pull_;
    std::optional<std::string> current_encounter_;
    OwnerBook owner_book_;
    std::optional<std::string> header_;
    bool header_valid_ = false;
    std::set<std::int64_t> instance_ids_;
    std::uint64_t line_count_ = 0;
    std::uint32_t pull_counter_ = 0;
    bool unreadable_since_header_ = false;
    bool fresh_instance_ = false;
};

}  // namespace brindlex::forever_live
