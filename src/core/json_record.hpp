// Strict reading of fixed-shape JSON records (the files the program keeps and
// the records other programs hand it), on top of the strict parser.
//
// A record is read member by member in the order its text gives them: each
// key is looked up in the record's member table, its value read by the
// member's type, and the first problem ends the reading; after the last
// member the first required one that was not seen (in table order) is
// reported. Keys a record does not know are skipped with their value or
// refused, as the record says. Nothing of a refused record is kept.
//
// Error texts name their kind, the key or value concerned and where the
// value stands in the document:
//
//   missing field `sha256` at manifest.segments[0]
//   unknown field `FightId`, expected one of `schemaVersion`, `fightId`, ... at coachingReview.findings[2].guideFindingReceipt
//   invalid type: null, expected a boolean at pinned
//   invalid value: integer `-1`, expected u32 at manifest.schemaVersion
//   unknown variant `Pull`, expected `pull` or `run` at manifest.clipScope
//
// A record read from its text (read_document) adds the line and column
// where the fault was met: the value for a wrong type, width or variant, the
// unknown key, the closing brace of the object that lacks a member
// ("missing field `sha256` at manifest.segments[0], line 12 column 9";
// "missing field `manifest` at line 3 column 1" at the top). Repeated keys
// and malformed JSON are refused by the parser, with the line and column.
//
// Presence and null are told apart by the member's type: a member read into
// std::optional takes null as absent; any other member refuses null, and
// when it is not required an absent member keeps the value the record was
// built with (its default).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::json_record {

// Where a value stands in a document: a chain of member keys and list
// positions that lives on the stack while a record is read. The root is a
// default-made Path.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;

    Path member(std::string_view k) const { return Path{this, k, 0, false}; }
    Path element(std::size_t i) const { return Path{this, {}, i, true}; }
};

// "manifest.segments[2].sha256"; empty at the root.
std::string describe(const Path& at);

// `message`, followed by " at {path}" below the root. It also notes, for
// read_document, the spot the error names: the value at `at`, the closing
// mark of the object at `at`, or its key `key`.
Unexpected<Error> error_at(const Path& at, std::string message,
                           json_detail::JsonSpot spot = json_detail::JsonSpot::Value, std::string_view key = {});

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

enum class UnknownKeys { Skip, Refuse };

// One member of a record: its key, whether it must be present, and how its
// value is read into the record.
template <typename T>
struct Member {
    std::string_view key;
    bool required;
    Status (*read)(const Json& value, T& out, const Path& at);
};

namespace detail {
// The member table without its type: the index of `key`, or npos.
template <typename T, std::size_t N>
std::size_t find_member(const std::array<Member<T>, N>& members, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i].key == key) return i;
    }
    return static_cast<std::size_t>(-1);
}
Unexpected<Error> not_a_record(const Json& value, std::string_view type_name, const Path& at);
Unexpected<Error> unknown_field(std::string_view key, std::span<const std::string_view> keys, const Path& at);
Unexpected<Error> missing_field(std::string_view key, const Path& at);
// The spot the last error_at of this thread named, from `begin_reading` on.
void begin_reading();
// The error with the line and column of that spot in `text` added.
Error with_position(std::string_view text, Error error);
}  // namespace detail

// Reads the object `value` into `out` by the member table (at most 64
// members). `type_name` names the record in a refusal of another kind of
// value ("invalid type: string \"x\", expected struct CaptureTarget").
template <typename T, std::size_t N>
Status read_members(const Json& value, T& out, const std::array<Member<T>, N>& members, UnknownKeys unknown,
                    std::string_view type_name, const Path& at) {
    static_assert(N <= 64, "a record of more than 64 members");
    if (!value.is_object()) return detail::not_a_record(value, type_name, at);
    std::uint64_t seen = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const std::size_t i = detail::find_member(members, key);
        if (i == static_cast<std::size_t>(-1)) {
            if (unknown == UnknownKeys::Skip) continue;
            std::array<std::string_view, N> keys{};
            for (std::size_t k = 0; k < N; ++k) keys[k] = members[k].key;
            return detail::unknown_field(key, keys, at);
        }
        seen |= std::uint64_t{1} << i;
        BRX_TRY(members[i].read(*it, out, at.member(members[i].key)));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
            return detail::missing_field(members[i].key, at);
        }
    }
    return ok();
}

// Value readers by type. Records add their own `read_value` in their own
// namespace (found by argument-dependent lookup), so lists and optional
// members of records read the same way.
Status read_value(const Json& value, std::string& out, const Path& at);
Status read_value(const Json& value, bool& out, const Path& at);
Status read_value(const Json& value, std::int32_t& out, const Path& at);
Status read_value(const Json& value, std::int64_t& out, const Path& at);
Status read_value(const Json& value, std::uint32_t& out, const Path& at);
Status read_value(const Json& value, std::uint64_t& out, const Path& at);
// Any JSON number; an integer reads as the same floating value.
Status read_value(const Json& value, double& out, const Path& at);

// Null (or absence, through the member table) is none.
template <typename T>
Status read_value(const Json& value, std::optional<T>& out, const Path& at) {
    if (value.is_null()) {
        out.reset();
        return ok();
    }
    T inner{};
    BRX_TRY(read_value(value, inner, at));
    out = std::move(inner);
    return ok();
}

// A JSON array (null refused), elements in order.
Unexpected<Error> not_a_list(const Json& value, const Path& at);
template <typename T>
Status read_value(const Json& value, std::vector<T>& out, const Path& at) {
    if (!value.is_array()) return not_a_list(value, at);
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        T element{};
        BRX_TRY(read_value(value[i], element, at.element(i)));
        out.push_back(std::move(element));
    }
    return ok();
}

// An enumeration written as one of its texts (exact case), texts[i] naming
// the value i.
Unexpected<Error> unknown_variant(std::string_view text, std::span<const std::string_view> texts, const Path& at);
template <typename E, std::size_t N>
Status read_enum(const Json& value, E& out, const std::array<std::string_view, N>& texts, const Path& at) {
    std::string text;
    BRX_TRY(read_value(value, text, at));
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) {
            out = static_cast<E>(i);
            return ok();
        }
    }
    return unknown_variant(text, texts, at);
}

// Parses a whole document and reads it as one record of type T (a type with
// a `read_value` overload); the error of either step. A number no double or
// 64-bit integer holds is skipped with an unknown member and refused (named)
// where a member reads it.
template <typename T>
Result<T> read_document(std::string_view text) {
    BRX_TRY_ASSIGN(Json document, parse_json_strict(text, JsonReadOptions{.keep_wide_numbers = true}));
    T out{};
    detail::begin_reading();
    if (auto read = read_value(document, out, Path{}); !read) {
        return unexpected(detail::with_position(text, std::move(read).error()));
    }
    return out;
}

}  // namespace brindlex::json_record

// One entry of a member table: the key, whether it is required, and the
// field of `Type` it is read into.
#define BRX_JSON_MEMBER(Type, key, required, field)                                                      \
    ::brindlex::json_record::Member<Type> {                                                              \
        key, required, [](const ::brindlex::Json& value_, Type& out_, const ::brindlex::json_record::Path& at_) \
                           -> ::brindlex::Status {                                                       \
            using ::brindlex::json_record::read_value;                                                   \
            return read_value(value_, out_.field, at_);                                                  \
        }                                                                                                \
    }
