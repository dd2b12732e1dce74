/*
 * Splits a log, handed over line by line, into pulls that each carry the earlier lines needed to
 * read them alone. take_line classifies a line, ends the open pull where the line calls for it,
 * brings the zone and owner context up to date and then stores the line; finished pulls go to the
 * caller's queue. Lines must come in log order, because the running line count orders the prefix
 * and line times reveal gaps. close_open_pull ends the pull and drops the gathered context before
 * other input is read. Pull text lies in pieces recycled through a pool that each thread has for
 * itself.
 */
#include "forever_live/cutter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brindlex::forever_live {
namespace {

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::size_t kFirstPieceBytes = 64 << 10;

// Pieces of ended pulls, kept for the next pulls of the same thread (see
// keep_pull_pieces): fresh memory costs a page fault per 4 KiB, far more
// than the copy into it. Pieces come in five sizes, 64 KiB to 1 MiB.
constexpr std::size_t kPieceSizes = 5;
// `bytes` is the summed capacity of the pooled pieces, not of any text in them, and has to change
// with each piece put in or taken out.
struct PiecePool {
    std::array<std::vector<std::string>, kPieceSizes> by_size;
    std::size_t bytes = 0;
    std::size_t limit = kPullPiecesAtRest;
};
// Thread-local, so it needs no lock; a piece joins the pool of the thread on which its pull is
// given up.
thread_local PiecePool t_piece_pool;

// The size class of a capacity: 64 KiB << class; none for other capacities.
std::optional<std::size_t> size_class(std::size_t capacity) {
    // Only an exact match counts: 256 KiB is class 2, while a piece made for one very long line
    // has no class and is not pooled.
    for (std::size_t c = 0; c < kPieceSizes; ++c) {
        if (capacity == kFirstPieceBytes << c) return c;
    }
    return std::nullopt;
}

std::string take_piece(std::size_t capacity) {
    if (const auto c = size_class(capacity); c && !t_piece_pool.by_size[*c].empty()) {
        auto& pieces = t_piece_pool.by_size[*c];
        std::string piece = std::move(pieces.back());
        pieces.pop_back();
        t_piece_pool.bytes -= capacity;
        return piece;
    }
    std::string piece;
    piece.reserve(capacity);
    return piece;
}

void give_back(std::vector<std::string>& pieces) {
    for (std::string& piece : pieces) {
        const auto c = size_class(piece.capacity());
        // Pieces of an odd size, or beyond the limit, stay in the vector and are freed by the
        // clear() at the end.
        if (!c || t_piece_pool.bytes + piece.capacity() > t_piece_pool.limit) continue;
        t_piece_pool.bytes += piece.capacity();
        // clear() keeps the capacity, which is what makes the piece worth pooling.
        piece.clear();
        t_piece_pool.by_size[*c].push_back(std::move(piece));
    }
    pieces.clear();
}

bool is_continent(std::int64_t instance_id) {
    return std::find(kContinentIds.begin(), kContinentIds.end(), instance_id) != kContinentIds.end();
}

// One line of a new pull's prefix while it is put together.
struct PrefixEntry {
    // These pointers lead into zone_line_ and the owner book, so an entry is valid only while
    // neither changes, as during build_prefix.
    const std::string* unit = nullptr;  // none for the zone line
    const std::string* text = nullptr;
    std::uint64_t line_number = 0;
    std::int64_t day = 0;
    bool from_cast = false;
    bool zone_line = false;
};

}  // namespace

void keep_pull_pieces(std::size_t bytes) {
    PiecePool& pool = t_piece_pool;
    // Applies to the calling thread's pool alone. The loop frees the smallest sizes first until
    // the rest fits; a limit of 0 empties the pool and keeps later pieces out.
    pool.limit = bytes;
    for (auto& pieces : pool.by_size) {
        while (!pieces.empty() && pool.bytes > pool.limit) {
            pool.bytes -= pieces.back().capacity();
            pieces.pop_back();
        }
    }
}

std::string_view reason_text(CutReason reason) {
    switch (reason) {
        case CutReason::NextStart: return "next-start";
        case CutReason::NewHeader: return "new-header";
        case CutReason::ZoneChange: return "zone-change";
        case CutReason::Gap: return "gap";
        case CutReason::EncounterEnd: return "encounter-end";
        case CutReason::Idle: return "idle";
        case CutReason::Start: return "start";
        case CutReason::FileSwitched: return "file-switched";
        case CutReason::Truncated: return "truncated";
        case CutReason::Replaced: return "replaced";
        case CutReason::FileGone: return "file-gone";
        case CutReason::SessionEnd: return "session-end";
    }
    return "session-end";
}

std::string_view ended_by(CutReason reason) {
    switch (reason) {
        case CutReason::Gap: return "gap";
        case CutReason::Idle: return "idle";
        case CutReason::NextStart: return "encounter-start";
        case CutReason::NewHeader: return "header";
        case CutReason::ZoneChange: return "zone-change";
        case CutReason::EncounterEnd: return "encounter-end";
        // Reasons that concern the file or the session rather than the fight all become
        // "end-of-log".
        case CutReason::Start:
        case CutReason::FileSwitched:
        case CutReason::Truncated:
        case CutReason::Replaced:
        case CutReason::FileGone:
        case CutReason::SessionEnd: return "end-of-log";
    }
    return "end-of-log";
}

void PullBytes::append(std::string_view text) {
    if (text.empty()) return;
    if (pieces_.empty() || pieces_.back().size() + text.size() > pieces_.back().capacity()) {
        // A new piece, twice the last one up to 1 MiB (a line longer than
        // that gets a piece of its own size): nothing is ever copied again.
        const std::size_t next = pieces_.empty() ? kFirstPieceBytes : std::min(kPieceBytes, pieces_.back().capacity() * 2);
        // Ordinary lines give pieces of 64, 128, 256 and 512 KiB, then 1 MiB each, the sizes the
        // pool takes back. After an oversized piece the next one is 1 MiB again.
        pieces_.push_back(take_piece(std::max(next, text.size())));
    }
    pieces_.back().append(text);
    size_ += text.size();
}

PullBytes::PullBytes(PullBytes&& other) noexcept
    : pieces_(std::move(other.pieces_)), size_(std::exchange(other.size_, 0)) {
    other.pieces_.clear();
}

PullBytes& PullBytes::operator=(PullBytes&& other) noexcept {
    if (this != &other) {
        // Returned to the pool first; the vector's move assignment would simply free them.
        give_back(pieces_);
        pieces_ = std::move(other.pieces_);
        other.pieces_.clear();
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PullBytes::~PullBytes() { give_back(pieces_); }

std::string PullBytes::str() const {
    std::string out;
    out.reserve(size_);
    for (const auto& piece : pieces_) out += piece;
    return out;
}

// local_zone must not be null. The clock is built from the member, as the parameter has already
// been moved from, so local_zone_ has to be declared before clock_.
PullCutter::PullCutter(std::shared_ptr<const LocalZone> local_zone)
    : local_zone_(std::move(local_zone)), clock_(*local_zone_) {}

void PullCutter::take_line(std::optional<std::string_view> line, std::uint64_t full_length, std::uint64_t end_offset,
                           std::vector<CutPull>& queue) {
    // Unreadable lines count too, so line numbers start at 1 and follow the input.
    ++line_count_;
    if (!line) {
        // Stays set until the next header or close_open_pull. The open pull counts such a line
        // towards its limit but stores no text for it.
        unreadable_since_header_ = true;
        if (open_pull_) ++open_pull_->lines;
        return;
    }
    const ParsedLine parsed = classify_line(*line, line_count_, scratch_);

    switch (parsed.kind) {
        case LineKind::TooLong:
            unreadable_since_header_ = true;
            if (open_pull_) append_to_open_pull(*line, full_length);
            return;
        case LineKind::Header:
            cut_pull(CutReason::NewHeader, std::nullopt, queue);
            header_ = std::string(*line);
            header_valid_ = parsed.header_valid;
            zone_line_.reset();
            unreadable_since_header_ = false;
            current_encounter_.reset();
            return;
        case LineKind::EncounterStart:
            // Ends the earlier pull before open_new_pull replaces open_pull_, which would
            // otherwise lose it.
            cut_pull(CutReason::NextStart, std::nullopt, queue);
            if (context_readable()) {
                current_encounter_ = std::string(parsed.encounter_id.value_or(std::string_view()));
                // An encounter started in the current zone, unless that is a continent, ends its
                // fresh state. Remembering the id keeps a later zone line for it from making it
                // fresh again; once kMaxInstanceIds is reached, no more ids are added.
                if (parsed.instance_id && zone_ && *parsed.instance_id == *zone_ && !is_continent(*parsed.instance_id)) {
                    fresh_instance_ = false;
                    if (instance_ids_.size() < kMaxInstanceIds) instance_ids_.insert(*parsed.instance_id);
                }
            }
            open_new_pull(parsed, *line);
            return;
        default:
            break;
    }

    // The cut tests of an open pull.
    const bool zone_read = parsed.kind == LineKind::ZoneChange && parsed.zone_both_read;
    if (open_pull_ && parsed.time) {
        const std::optional<std::int64_t> line_ms = clock_.line_time_ms(*parsed.time);
        const bool gap = line_ms && open_pull_->last_ms && *line_ms - *open_pull_->last_ms > kGapMs;
        // A zone line naming the pull's own zone does not cut. When a gap and a zone change fall
        // on the same line, the gap is the reason given. The line that causes either cut is not
        // part of the pull it ends.
        if (zone_read && (!open_pull_->zone || *parsed.instance_id != *open_pull_->zone)) {
            cut_pull(gap ? CutReason::Gap : CutReason::ZoneChange, std::nullopt, queue);
        } else if (gap) {
            cut_pull(CutReason::Gap, std::nullopt, queue);
        } else if (line_ms) {
            // Keeps the latest time seen, so a line stamped earlier cannot make the next gap look
            // longer: after 10000, a line at 9000 leaves 10000.
            open_pull_->last_ms = open_pull_->last_ms ? std::max(*open_pull_->last_ms, *line_ms) : *line_ms;
        }
    }

    if (context_readable()) {
        if (zone_read) {
            zone_ = parsed.instance_id;
            fresh_instance_ = *parsed.difficulty == 0 && instance_ids_.count(*parsed.instance_id) == 0;
        }
        if (parsed.time) {
            const bool quiet = !current_encounter_ && fresh_instance_;
            owner_book_.track_owners(parsed, *line, line_count_, line_day_number(*parsed.time), quiet,
                                     open_pull_ ? &open_pull_->owners : nullptr);
        }
    }

    if (open_pull_) {
        append_to_open_pull(*line, full_length);
        // The end line has been stored by now, so it belongs to the pull. An end naming another
        // encounter leaves the pull open.
        if (parsed.kind == LineKind::EncounterEnd && parsed.encounter_id && *parsed.encounter_id == open_pull_->encounter) {
            if (context_readable() && current_encounter_ == *parsed.encounter_id) current_encounter_.reset();
            cut_pull(CutReason::EncounterEnd, end_offset, queue);
            return;
        }
    }

    if (parsed.kind == LineKind::EncounterEnd && context_readable()) {
        const bool same = current_encounter_ ? parsed.encounter_id && *current_encounter_ == *parsed.encounter_id
                                             : !parsed.encounter_id;
        if (same) current_encounter_.reset();
    }
    // Kept for the prefix of later pulls, replacing the zone line before it. A time is needed
    // because build_prefix compares days.
    if (zone_read && parsed.time) {
        zone_line_ = ZoneLine{parsed.difficulty, std::string(*line), line_count_, line_day_number(*parsed.time)};
    }
}

void PullCutter::open_new_pull(const ParsedLine& parsed, std::string_view line) {
    OpenPull pull;
    pull.encounter = std::string(parsed.encounter_id.value_or(std::string_view()));
    // Stops at the maximum instead of wrapping round to 0.
    if (pull_counter_ < std::numeric_limits<std::uint32_t>::max()) ++pull_counter_;
    // Has to come before the start line is appended, so that the prefix stands first in the bytes.
    // The start line must have a time, which is dereferenced next.
    build_prefix(pull);
    pull.last_ms = clock_.line_time_ms(*parsed.time);
    pull.group_size = parsed.group_size;
    pull.zone = parsed.instance_id ? parsed.instance_id : zone_;
    pull.overflowed = false;
    pull.owners.owners_lost = owner_book_.lost_overflow();
    pull.lines = 0;
    pull.number = pull_counter_;
    open_pull_ = std::move(pull);
    append_to_open_pull(line, line.size());
}

void PullCutter::build_prefix(OpenPull& pull) {
    pull.prefix_lines = 0;
    // Without a header there is no prefix at all, not even zone or owner lines.
    if (!header_) return;
    pull.bytes.append(*header_);

    std::vector<PrefixEntry> entries;
    if (zone_line_) entries.push_back({nullptr, &zone_line_->text, zone_line_->line_number, zone_line_->day, false, true});
    for (const OwnerEntry* owner : owner_book_.owner_prefix_entries()) {
        entries.push_back({&owner->unit, &*owner->text, owner->line_number, owner->day,
                           owner->recorded_from == RecordedFrom::Cast, false});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PrefixEntry& a, const PrefixEntry& b) { return a.line_number < b.line_number; });

    // For example, with the zone line at 100 on day 5, an owner line at 40 and casts at 120 (day
    // 5) and 130 (day 6), the order becomes 40, 120, 100, 130, and the unit of 130 is noted as
    // stale. Without a cast from the zone line's day after it, plain line order stays.
    if (zone_line_ && zone_line_->difficulty == 0) {
        const ZoneLine& zone = *zone_line_;
        const auto cast_after_zone = [&](const PrefixEntry& e) {
            return !e.zone_line && e.from_cast && e.line_number > zone.line_number;
        };
        bool same_day_after = false;
        for (const PrefixEntry& e : entries) {
            if (!cast_after_zone(e)) continue;
            if (e.day != zone.day) {
                pull.owners.stale_owner_units.insert(*e.unit);
            } else {
                same_day_after = true;
            }
        }
        if (same_day_after) {
            // Owner lines before the zone line, the same day's casts after
            // it, the zone line, then everything else; each in sorted order.
            const auto group_of = [&](const PrefixEntry& e) {
                if (e.zone_line) return 2;
                if (e.line_number < zone.line_number) return 0;
                if (cast_after_zone(e) && e.day == zone.day) return 1;
                return 3;
            };
            std::stable_sort(entries.begin(), entries.end(),
                             [&](const PrefixEntry& a, const PrefixEntry& b) { return group_of(a) < group_of(b); });
        }
    }
    for (const PrefixEntry& e : entries) pull.bytes.append(*e.text);
    // One more for the header, which is not among the entries.
    pull.prefix_lines = entries.size() + 1;
}

void PullCutter::append_to_open_pull(std::string_view line, std::uint64_t full_length) {
    OpenPull& pull = *open_pull_;
    ++pull.lines;
    // Overflow is final: once a line does not fit, no later, shorter line is stored behind the
    // hole. The limit is tested with full_length, which can differ from the length of the text
    // passed in.
    if (pull.overflowed || pull.lines + pull.prefix_lines > kMaxPullLines ||
        pull.bytes.size() + full_length > kMaxPullBytes) {
        pull.overflowed = true;
        return;
    }
    pull.bytes.append(line);
}

void PullCutter::cut_pull(CutReason reason, std::optional<std::uint64_t> end_offset, std::vector<CutPull>& queue) {
    // Callers need not check for an open pull first; without one nothing is queued.
    if (!open_pull_) return;
    OpenPull& pull = *open_pull_;
    CutPull cut;
    cut.group_size = pull.group_size;
    // Tells a pull without an end offset from one whose offset is 0. Only a cut at the pull's own
    // end line passes an offset.
    cut.has_end = end_offset.has_value();
    cut.end_offset = end_offset.value_or(0);
    cut.reason = reason;
    cut.bytes = std::move(pull.bytes);
    cut.overflowed = pull.overflowed;
    cut.owners_lost = pull.owners.owners_lost;
    cut.number = pull.number;
    queue.push_back(std::move(cut));
    open_pull_.reset();
}

void PullCutter::close_open_pull(CutReason reason, std::vector<CutPull>& queue) {
    cut_pull(reason, std::nullopt, queue);
    header_.reset();
    header_valid_ = false;
    zone_line_.reset();
    owner_book_ = OwnerBook();
    unreadable_since_header_ = false;
    fresh_instance_ = false;
    // Starts again together with the owner book, whose line numbers belong to the old input.
    // pull_counter_ is left alone, so pull numbers go on across inputs.
    line_count_ = 0;
    zone_.reset();
    current_encounter_.reset();
    instance_ids_.clear();
}

}  // namespace brindlex::forever_live
