// The one strict JSON reader and the one ordered writer of the program.
//
// Reading refuses duplicate keys, trailing text (a NUL byte after the value
// too) and nesting deeper than kMaxJsonDepth, and the typed getters
// check JSON kinds and integer widths exactly; their error texts follow one
// pattern ("invalid type: string \"x\", expected a boolean", "missing field
// `key`", "invalid value: integer `300`, expected u8").
//
// Writing keeps the insertion order of object keys (each file format lists
// its fields in a fixed order), pretty output indents by two blanks and has
// no final line break, and invalid UTF-8 in strings becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/result.hpp"

namespace brindlex {

using Json = nlohmann::ordered_json;

// Parses a whole text; anything but white space after the value is refused,
// and so is a key that its object already holds ("duplicate field `a` at line
// 3 column 5", where the repeat stands) or nesting deeper than kMaxJsonDepth
// ("nested deeper than 128 levels at line 1 column 129"). A
// UTF-8 byte order mark at the very start is skipped (editors add one; it
// cannot change what the text means); anywhere else it is refused. Objects
// are built in time linear in their number of members.
Result<Json> parse_json_strict(std::string_view text);

// What a reader reads of an object: the members it names. A named member
// given twice refuses the text; any other member is skipped whatever it
// holds: given twice (the last one is kept, unread), keys repeated inside
// it, numbers no double holds. `inside` is what the reader reads of a named
// member's value when that is an object, or of each object of a list: none
// means all of it (every repeated key inside refused). `names` may stand in
// for the list: the members it answers true for are named, each read whole.
// An object whose keys are data (a map) reads every member by `each`
// instead; a key given again replaces the earlier member.
struct JsonShape;
struct JsonShapeMember {
    std::string_view key;
    const JsonShape* inside = nullptr;
};
struct JsonShape {
    std::span<const JsonShapeMember> members;
    bool (*names)(std::string_view key) = nullptr;
    const JsonShape* each = nullptr;

    // The named member `key`, or none.
    const JsonShapeMember* find(std::string_view key) const;
};

// The same for a reader that reads the members of the top-level object that
// `reads_member` names, each whole, and skips the others whatever they hold.
Result<Json> parse_json_strict(std::string_view text, bool (*reads_member)(std::string_view));

struct JsonReadOptions {
    // Numbers that no double holds (1e999, a 400-digit integer) and integers
    // that no 64-bit integer holds are kept as their text (`is_wide_number`)
    // instead of refusing the document or turning into floating values: a
    // reader that skips unknown members skips them whatever they hold, and
    // one that reads such a number refuses it there, naming it. Only for
    // readers that never write what they read back out.
    bool keep_wide_numbers = false;
    // What the reader reads of the top-level object (with it, wide numbers
    // are always kept); none: all of the text.
    const JsonShape* shape = nullptr;
};
Result<Json> parse_json_strict(std::string_view text, const JsonReadOptions& options);

// A number kept as its text by `keep_wide_numbers`: a binary value of its
// own subtype, which no JSON text otherwise reads as.
bool is_wide_number(const Json& value);
// Its text, as written ("1e999").
std::string_view wide_number_text(const Json& value);

// The text of an exception for a person: the JSON library's own
// "[json.exception.type_error.302] " head is left out.
std::string exception_text(const std::exception& e);

// Compact ("{"a":1}") and pretty (two blanks, no final line break) forms.
std::string to_json_compact(const Json& value);
std::string to_json_pretty(const Json& value);

// An optional value as written records hold it: the value, or null.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "map", "sequence": how an error text names a value.
std::string describe_json_value(const Json& value);

namespace json_detail {
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};

std::string invalid_type(const Json& value, std::string_view expected);
Result<std::int64_t> as_signed(const Json& value, std::int64_t lo, std::int64_t hi,
                               std::string_view name);
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t hi, std::string_view name);
// A wide number as a double: an integer beyond 64 bits that a double holds
// is read as one; a number beyond the double range is refused.
Result<double> wide_number_as_double(const Json& value);

// One step of the way to a value: a member's key or a list's index.
struct JsonStep {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
};
// What in the value at the end of the way a position names: its first byte,
// its closing mark (an object or list), or the `occurrence`-th key `key` of
// the object (1 for the first).
enum class JsonSpot { Value, Close, Key };
// The 1-based line and column in the (well-formed) JSON text of the spot
// the way leads to; none when it leads nowhere.
std::optional<std::pair<std::size_t, std::size_t>> locate_in_json(std::string_view text,
                                                                  const std::vector<JsonStep>& way, JsonSpot spot,
                                                                  std::string_view key = {},
                                                                  std::size_t occurrence = 1);
}  // namespace json_detail

// Converts one JSON value to T: bool, std::string, the fixed-width integers,
// double, Json (any value), std::optional<T> (null or absent becomes empty)
// and std::vector<T>.
template <typename T>
Result<T> json_as(const Json& value) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (is_optional<T>::value) {
        if (value.is_null()) return T{};
        auto inner = json_as<typename T::value_type>(value);
        if (!inner) return unexpected(std::move(inner).error());
        return T{std::move(inner).value()};
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        T out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto converted = json_as<typename T::value_type>(item);
            if (!converted) return unexpected(std::move(converted).error());
            out.push_back(std::move(converted).value());
        }
        return out;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return fail(invalid_type(value, "a string"));
        return value.get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (is_wide_number(value)) {
            auto wide = wide_number_as_double(value);
            if (!wide) return unexpected(std::move(wide).error());
            return static_cast<T>(*wide);
        }
        if (!value.is_number()) return fail(invalid_type(value, "f64"));
        return static_cast<T>(value.get<double>());
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        constexpr const char* names[] = {"", "i8", "i16", "", "i32", "", "", "", "i64"};
        auto v = as_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           names[sizeof(T)]);
        if (!v) return unexpected(std::move(v).error());
        return static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        constexpr const char* names[] = {"", "u8", "u16", "", "u32", "", "", "", "u64"};
        auto v = as_unsigned(value, std::numeric_limits<T>::max(), names[sizeof(T)]);
        if (!v) return unexpected(std::move(v).error());
        return static_cast<T>(*v);
    } else {
        static_assert(sizeof(T) == 0, "json_as: unsupported type");
    }
}

// Reads the fields of one JSON object. Every problem is collected (a
// validator reports all of them, not only the first); `finish` gives the
// first error text, `errors` all of them.
class JsonObjectReader {
public:
    explicit JsonObjectReader(const Json& object);

    bool is_object() const { return object_ != nullptr; }

    template <typename T>
    T required(std::string_view key) {
        const Json* v = find(key);
        if (v == nullptr) {
            if constexpr (json_detail::is_optional<T>::value) return T{};
            add_error(fmt::format("missing field `{}`", key));
            return T{};
        }
        auto converted = json_as<T>(*v);
        if (!converted) {
            add_error(converted.error().message());
            return T{};
        }
        return std::move(converted).value();
    }

    // An absent key or null gives std::nullopt; a value of another kind is an error.
    template <typename T>
    std::optional<T> optional(std::string_view key) {
        const Json* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        auto converted = json_as<T>(*v);
        if (!converted) {
            add_error(converted.error().message());
            return std::nullopt;
        }
        return std::move(converted).value();
    }

    const Json* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    void add_error(std::string message) { errors_.push_back(std::move(message)); }
    const std::vector<std::string>& errors() const { return errors_; }
    bool ok() const { return errors_.empty(); }
    // Success, or the first error.
    Status finish() const;

private:
    const Json* object_ = nullptr;
    std::vector<std::string> errors_;
};

}  // namespace brindlex
