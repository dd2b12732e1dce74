// A parsed JSON value that keeps what the strict reader (core/json.hpp)
// cannot: every member of an object in the order of the text, a repeated
// key included, and whether a number was written as an integer. Readers of
// documents whose rules depend on those facts (a repeated key refused in one
// record, the last one taken in another, skipped inside unknown members)
// read from it.
//
// The text must be one JSON value with nothing after it but white space;
// strings must be well-formed UTF-8 and nesting at most `kRawJsonMaxDepth`
// levels deep. A number that no double holds (1e999, a 400-digit integer) is
// kept as its text (Kind::Wide): a reader that skips a member skips it
// whatever it holds, and one that reads it refuses it there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/result.hpp"

namespace brindlex {

// Both readers refuse the same nesting.
inline constexpr std::size_t kRawJsonMaxDepth = kMaxJsonDepth;

class RawJson {
public:
    // Integer: written without fraction or exponent and negative; Unsigned:
    // the same, not negative; Float: any other number.
    // Wide: a number no double holds, as its text (`as_string`).
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object, Wide };

    RawJson() = default;
    static RawJson boolean(bool value);
    static RawJson integer(std::int64_t value);
    static RawJson unsigned_integer(std::uint64_t value);
    static RawJson floating(double value);
    static RawJson string(std::string value);
    static RawJson wide_number(std::string text);
    static RawJson array();
    static RawJson object();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Unsigned || kind_ == Kind::Float; }

    bool as_bool() const { return bool_; }
    std::int64_t as_int() const { return int_; }
    std::uint64_t as_unsigned() const { return uint_; }
    // Any number as a floating value.
    double as_double() const;
    const std::string& as_string() const { return text_; }

    // The elements of an array, or the member values of an object.
    const std::vector<RawJson>& items() const { return items_; }
    // The member keys of an object (keys()[i] names items()[i]).
    const std::vector<std::string>& keys() const { return keys_; }
    std::size_t size() const { return items_.size(); }

    // Building (the parser, and tests).
    RawJson& push(RawJson value);
    RawJson& add(std::string key, RawJson value);

    friend bool operator==(const RawJson&, const RawJson&) = default;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0;
    std::string text_;
    std::vector<RawJson> items_;
    std::vector<std::string> keys_;
};

// Parses a whole text; the error names what is wrong and where ("EOF while
// parsing an object at line 1 column 9"), as the strict reader does.
Result<RawJson> parse_json_raw(std::string_view text);

// How an error text names a value: "string \"abc\"" (long texts cut after 64
// characters), "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "map", "sequence".
std::string describe_raw_json(const RawJson& value);

// "invalid type: {describe}, expected {expected}".
std::string raw_invalid_type(const RawJson& value, std::string_view expected);

// The first key that one object anywhere inside `value` holds twice.
const std::string* find_repeated_key(const RawJson& value);

}  // namespace brindlex
