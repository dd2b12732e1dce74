/*
 * Remembers the log line that names a unit's owner, and the units for which that line is not
 * known. A list holds the order of use and an index of views into its nodes finds a unit, so the
 * two must change together. `track_owners` records or marks the line's own unit first, then scans
 * the payload to refresh entries and mark the open pull. Entries pushed out of a full map pass to
 * the lost units.
 */
#include "forever_live/owner_book.hpp"

namespace brindlex::forever_live {
namespace {

bool is_pet(std::string_view unit) { return unit.substr(0, 4) == "Pet-"; }

}  // namespace

void OwnerMap::insert_newest(OwnerEntry entry) {
    // The entry goes into the list first, because the index key must view the string in its final
    // place; a view of the argument's string would dangle.
    order_.push_back(std::move(entry));
    auto it = std::prev(order_.end());
    index_.emplace(std::string_view(it->unit), it);
}

bool OwnerMap::touch(std::string_view unit) {
    const auto found = index_.find(unit);
    if (found == index_.end()) return false;
    // Splicing relinks the node without moving it, so the index's iterator and key stay valid.
    order_.splice(order_.end(), order_, found->second);
    return true;
}

std::optional<OwnerEntry> OwnerMap::pop_over_limit() {
    if (order_.size() <= limit_) return std::nullopt;
    // Erased before the move below, which may empty the string that the index key views.
    index_.erase(std::string_view(order_.front().unit));
    OwnerEntry oldest = std::move(order_.front());
    order_.pop_front();
    return oldest;
}

bool LostUnits::mark(std::string_view unit) {
    if (const auto found = index_.find(unit); found != index_.end()) {
        order_.splice(order_.end(), order_, found->second);
        return false;
    }
    order_.emplace_back(unit);
    auto it = std::prev(order_.end());
    index_.emplace(std::string_view(*it), it);
    // The new unit is already counted: with 16,384 held, another makes 16,385 and the front one is
    // dropped.
    if (order_.size() <= kMaxLostUnits) return false;
    index_.erase(std::string_view(order_.front()));
    order_.pop_front();
    return true;
}

void LostUnits::forget(std::string_view unit) {
    const auto found = index_.find(unit);
    if (found == index_.end()) return;
    const auto it = found->second;
    index_.erase(found);
    order_.erase(it);
}

OwnerMap& OwnerBook::map_for(std::string_view unit) { return is_pet(unit) ? pet_owners_ : unit_owners_; }

void OwnerBook::record_owner_line(std::string_view unit, std::string_view line, std::uint64_t line_number,
                                  std::int64_t day, RecordedFrom recorded_from) {
    if (owner_known(unit)) return;
    OwnerEntry entry;
    entry.unit = std::string(unit);
    // An overlong line still makes the owner known, but the entry has no text and
    // `owner_prefix_entries` skips it.
    if (line.size() <= kMaxOwnerLineBytes) entry.text = std::string(line);
    entry.line_number = line_number;
    entry.day = day;
    entry.recorded_from = recorded_from;
    // A unit leaves the lost ones before it becomes known; the eviction loop below may add others.
    forget_lost_unit(unit);
    OwnerMap& map = map_for(unit);
    map.insert_newest(std::move(entry));
    while (auto evicted = map.pop_over_limit()) mark_owner_lost(evicted->unit);
}

void OwnerBook::mark_owner_lost(std::string_view unit) {
    if (lost_units_.mark(unit)) lost_overflow_ = true;
}

void OwnerBook::track_owners(const ParsedLine& parsed, std::string_view line, std::uint64_t line_count,
                             std::int64_t day, bool quiet, PullOwners* pull) {
    if (parsed.kind == LineKind::OwnerCast && !quiet) {
        record_owner_line(parsed.unit, line, line_count, day, RecordedFrom::Cast);
    } else if (parsed.kind == LineKind::Summon && parsed.summon_valid) {
        if (!parsed.summon_group) {
            // A summon from outside the group does not displace an owner line already held.
            if (!owner_known(parsed.unit)) mark_owner_lost(parsed.unit);
        } else {
            record_owner_line(parsed.unit, line, line_count, day, RecordedFrom::Summon);
        }
    }

    // The scan can change nothing when no entry is known and no open pull
    // could be marked.
    const bool can_mark = pull != nullptr && (!lost_units_.empty() || !pull->stale_owner_units.empty());
    if (pet_owners_.empty() && unit_owners_.empty() && !can_mark) return;
    const std::string_view payload = parsed.payload;
    std::size_t at = 0;
    while (at < payload.size()) {
        const std::optional<std::string_view> token = find_guid_token(payload, at);
        if (!token) break;
        const std::string_view unit = *token;
        // The token is a view into the payload, so pointer distance gives its end and the scan
        // resumes there.
        at = static_cast<std::size_t>(unit.data() - payload.data()) + unit.size();
        map_for(unit).touch(unit);
        // Lost units marked earlier in this same call count too, so a summon can mark the pull on
        // its own line.
        if (can_mark && (lost_units_.contains(unit) || pull->stale_owner_units.count(unit) != 0)) {
            pull->owners_lost = true;
        }
    }
}

std::vector<const OwnerEntry*> OwnerBook::owner_prefix_entries() const {
    std::vector<const OwnerEntry*> entries;
    for (const OwnerMap* map : {&pet_owners_, &unit_owners_}) {
        for (const OwnerEntry& entry : map->entries()) {
            // The pointers lead to list nodes: a touch leaves them valid, an eviction does not.
            if (entry.text) entries.push_back(&entry);
        }
    }
    return entries;
}

}  // namespace brindlex::forever_live
