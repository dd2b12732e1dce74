// The pull cutter's memory of who owns which pet, guardian or other unit:
// the log line that names the owning player (a player's SPELL_SUMMON, or a
// unit's SPELL_CAST_SUCCESS with its owner), kept so that every pull can
// carry those lines in its prefix, and the units whose owner line is not (or
// no longer) known, so that a pull that meets one is marked.
//
// Bounded: 128 pet entries, 1,024 other entries, each evicted least recently
// used first, and 16,384 lost units. Nothing here logs or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "forever_live/line_envelope.hpp"

namespace brindlex::forever_live {

// Hashing that lets the maps be searched with a view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

enum class RecordedFrom { Cast, Summon };

struct OwnerEntry {
    std::string unit;
    std::optional<std::string> text;  // the owner line as received; none when longer than 8,192 bytes
    std::uint64_t line_number = 0;
    std::int64_t day = 0;
    RecordedFrom recorded_from = RecordedFrom::Cast;
};

inline constexpr std::size_t kMaxOwnerLineBytes = 8'192;
inline constexpr std::size_t kMaxPetOwners = 128;
inline constexpr std::size_t kMaxUnitOwners = 1'024;
inline constexpr std::size_t kMaxLostUnits = 16'384;

// Entries by unit, in order from oldest to newest, at most `limit` of them.
class OwnerMap {
public:
    explicit OwnerMap(std::size_t limit) : limit_(limit) {}
    // Moves keep the index valid (list nodes stay where they are); copies would not.
    OwnerMap(OwnerMap&&) = default;
    OwnerMap& operator=(OwnerMap&&) = default;

    bool contains(std::string_view unit) const { return index_.find(unit) != index_.end(); }
    // Inserts at the newest end; the caller checks that the unit is absent.
    void insert_newest(OwnerEntry entry);
    // Moves the unit's entry to the newest end; false when it has none.
    bool touch(std::string_view unit);
    // Takes the oldest entry out while the map holds more than its limit.
    std::optional<OwnerEntry> pop_over_limit();

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    // Oldest first.
    const std::list<OwnerEntry>& entries() const { return order_; }

private:
    using Order = std::list<OwnerEntry>;
    std::size_t limit_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator, TextHash, std::equal_to<>> index_;  // views into `order_`
};

// Units in order of arrival, each at most once, at most kMaxLostUnits.
class LostUnits {
public:
    LostUnits() = default;
    LostUnits(LostUnits&&) = default;
    LostUnits& operator=(LostUnits&&) = default;

    bool contains(std::string_view unit) const { return index_.find(unit) != index_.end(); }
    // Moves the unit to the newest end (adding it when absent); true when
    // the oldest unit had to be dropped for it.
    bool mark(std::string_view unit);
    void forget(std::string_view unit);
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    // Oldest first.
    const std::list<std::string>& units() const { return order_; }

private:
    using Order = std::list<std::string>;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator, TextHash, std::equal_to<>> index_;  // views into `order_`
};

// What the owner tracking reads and marks of the open pull.
struct PullOwners {
    TextSet stale_owner_units;
    bool owners_lost = false;
};

class OwnerBook {
public:
    // A unit keeps its first owner line; one pushed out of a full map goes
    // to the lost units.
    void record_owner_line(std::string_view unit, std::string_view line, std::uint64_t line_number, std::int64_t day,
                           RecordedFrom recorded_from);
    bool owner_known(std::string_view unit) const { return pet_owners_.contains(unit) || unit_owners_.contains(unit); }
    void mark_owner_lost(std::string_view unit);
    void forget_lost_unit(std::string_view unit) { lost_units_.forget(unit); }

    // The tracking of one line with a time, under a valid header: owner
    // casts (unless `quiet`), summons, then every GUID token of the payload
    // (touching its entry, and marking `pull` when it meets a lost or stale
    // unit).
    void track_owners(const ParsedLine& parsed, std::string_view line, std::uint64_t line_count, std::int64_t day,
                      bool quiet, PullOwners* pull);

    // The entries that kept their text: the pet map first, then the unit
    // map, each oldest first.
    std::vector<const OwnerEntry*> owner_prefix_entries() const;

    const OwnerMap& pet_owners() const { return pet_owners_; }
    const OwnerMap& unit_owners() const { return unit_owners_; }
    const LostUnits& lost_units() const { return lost_units_; }
    bool lost_overflow() const { return lost_overflow_; }

private:
    OwnerMap& map_for(std::string_view unit);

    OwnerMap pet_owners_{kMaxPetOwners};
    OwnerMap unit_owners_{kMaxUnitOwners};
    LostUnits lost_units_;
    bool lost_overflow_ = false;
};

}  // namespace brindlex::forever_live
