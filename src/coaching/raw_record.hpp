// Reading the service's coaching records from a RawJson value (the parsed
// form that keeps repeated keys), by one set of rules:
//
// - A record is a JSON object, or a JSON array of its fields in table
//   order. Unknown keys are skipped with whatever they hold. A missing
//   required field is "missing field `key`"; an absent optional one keeps
//   its default, also when an array ends early. An array longer than the
//   record, or too short for a required field, is "invalid length".
// - A field given twice is "duplicate field `key`" (`Repeats::Refuse`), or
//   only its last occurrence counts (`Repeats::TakeLast`).
// - Strings take JSON strings only, integers JSON integers of their width
//   (never a number with a fraction or exponent), floating values any
//   number, booleans true and false, lists arrays (never null); an optional
//   field takes null as none; an enum takes one of its texts, or an object
//   whose one member is named by such a text and holds null.
//
// Every error names where it stands: "missing field `fightId` at card".
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_raw.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::coaching {

using json_record::Path;

enum class Repeats { Refuse, TakeLast };

template <typename T>
struct Field {
    std::string_view key;
    bool required;
    Status (*read)(const RawJson& value, T& out, const Path& at);
};

namespace raw_detail {
Unexpected<Error> invalid_type(const RawJson& value, std::string_view expected, const Path& at);
Unexpected<Error> invalid_length(std::size_t length, std::string_view type_name, std::size_t fields, const Path& at);
Unexpected<Error> duplicate_field(std::string_view key, const Path& at);
Status read_signed(const RawJson& value, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view name,
                   const Path& at);
Status read_unsigned(const RawJson& value, std::uint64_t& out, std::uint64_t hi, std::string_view name,
                     const Path& at);
Status read_variant(const RawJson& value, std::size_t& out, std::span<const std::string_view> texts,
                    std::string_view enum_name, const Path& at);

template <typename T, std::size_t N>
std::size_t field_index(const std::array<Field<T>, N>& fields, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return i;
    }
    return N;
}
}  // namespace raw_detail

Status read_value(const RawJson& value, std::string& out, const Path& at);
Status read_value(const RawJson& value, bool& out, const Path& at);
Status read_value(const RawJson& value, std::int32_t& out, const Path& at);
Status read_value(const RawJson& value, std::int64_t& out, const Path& at);
Status read_value(const RawJson& value, std::uint32_t& out, const Path& at);
Status read_value(const RawJson& value, double& out, const Path& at);
// Any value, held as it is.
Status read_value(const RawJson& value, RawJson& out, const Path& at);

template <typename T>
Status read_value(const RawJson& value, std::optional<T>& out, const Path& at) {
    if (value.is_null()) {
        out.reset();
        return ok();
    }
    T inner{};
    BRX_TRY(read_value(value, inner, at));
    out = std::move(inner);
    return ok();
}

template <typename T>
Status read_value(const RawJson& value, std::vector<T>& out, const Path& at) {
    if (!value.is_array()) return raw_detail::invalid_type(value, "a sequence", at);
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        T element{};
        BRX_TRY(read_value(value.items()[i], element, at.element(i)));
        out.push_back(std::move(element));
    }
    return ok();
}

// An enum whose value i is named texts[i].
template <typename E, std::size_t N>
Status read_enum(const RawJson& value, E& out, const std::array<std::string_view, N>& texts,
                 std::string_view enum_name, const Path& at) {
    std::size_t index = 0;
    BRX_TRY(raw_detail::read_variant(value, index, texts, enum_name, at));
    out = static_cast<E>(index);
    return ok();
}

// Reads the object or array `value` into `out` by the field table.
template <typename T, std::size_t N>
Status read_record(const RawJson& value, T& out, const std::array<Field<T>, N>& fields, std::string_view type_name,
                   Repeats repeats, const Path& at) {
    if (value.is_array()) {
        if (value.size() > N) return raw_detail::invalid_length(value.size(), type_name, N, at);
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= value.size()) {
                if (fields[i].required) return raw_detail::invalid_length(value.size(), type_name, N, at);
                continue;
            }
            BRX_TRY(fields[i].read(value.items()[i], out, at.member(fields[i].key)));
        }
        return ok();
    }
    if (!value.is_object()) {
        return raw_detail::invalid_type(value, std::string("struct ").append(type_name), at);
    }
    const auto& keys = value.keys();
    // For each field, the member that counts: the first (a second one is
    // refused) or the last.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, N> chosen;
    chosen.fill(kNone);
    for (std::size_t m = 0; m < keys.size(); ++m) {
        const std::size_t i = raw_detail::field_index(fields, keys[m]);
        if (i == N) continue;
        if (chosen[i] != kNone && repeats == Repeats::Refuse) return raw_detail::duplicate_field(keys[m], at);
        chosen[i] = m;
    }
    // Read in the order of the text, so the first bad member is the one reported.
    for (std::size_t m = 0; m < keys.size(); ++m) {
        const std::size_t i = raw_detail::field_index(fields, keys[m]);
        if (i == N || chosen[i] != m) continue;
        BRX_TRY(fields[i].read(value.items()[m], out, at.member(fields[i].key)));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && chosen[i] == kNone) {
            return json_record::error_at(at, fmt::format("missing field `{}`", fields[i].key));
        }
    }
    return ok();
}

}  // namespace brindlex::coaching

// One entry of a field table: the key, whether it is required, and the
// member of `Type` it is read into.
#define BRX_RAW_FIELD(Type, key, required, field)                                                           \
    ::brindlex::coaching::Field<Type> {                                                                     \
        key, required,                                                                                      \
            [](const ::brindlex::RawJson& value_, Type& out_, const ::brindlex::coaching::Path& at_)        \
                -> ::brindlex::Status {                                                                     \
            using ::brindlex::coaching::read_value;                                                         \
            return read_value(value_, out_.field, at_);                                                     \
        }                                                                                                   \
    }
