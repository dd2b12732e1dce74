/*
 * Turns single JSON values into typed C++ values, or into an error that says where the value
 * stands and what was expected. The readers in a record's field table reach the read_value
 * overloads; the narrow and wide integer ones pass their limits and type name to read_signed or
 * read_unsigned, and read_enum goes through read_variant. The readers here write their output only
 * after the checks have passed, so a failed read leaves it as it was.
 */
#include "coaching/raw_record.hpp"

#include <fmt/format.h>

namespace brindlex::coaching {
namespace raw_detail {

Unexpected<Error> invalid_type(const RawJson& value, std::string_view expected, const Path& at) {
    return json_record::error_at(at, raw_invalid_type(value, expected));
}

// `fields` is the size of the whole table, optional fields included: five elements for a
// four-field Card give "invalid length 5, expected struct Card with 4 elements".
Unexpected<Error> invalid_length(std::size_t length, std::string_view type_name, std::size_t fields, const Path& at) {
    return json_record::error_at(
        at, fmt::format("invalid length {}, expected struct {} with {} elements", length, type_name, fields));
}

Unexpected<Error> duplicate_field(std::string_view key, const Path& at) {
    // `at` is the record that holds the key, not the field, since read_record finds the repeat
    // before it reads a member's value.
    return json_record::error_at(at, fmt::format("duplicate field `{}`", key));
}

Status read_signed(const RawJson& value, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view name,
                   const Path& at) {
    // The range check is split by kind: this branch tests only the lower limit and the next only
    // the upper one, which relies on RawJson reporting non-negative integers as Unsigned. For i32,
    // -3000000000 is refused here and 3000000000 below.
    if (value.kind() == RawJson::Kind::Integer) {
        if (value.as_int() < lo) {
            return json_record::error_at(at, fmt::format("invalid value: integer `{}`, expected {}", value.as_int(), name));
        }
        out = value.as_int();
        return ok();
    }
    if (value.kind() == RawJson::Kind::Unsigned) {
        // `hi` must not be negative, or this cast would turn it into a huge limit. A value that
        // passes also fits std::int64_t, so the cast back is exact.
        if (value.as_unsigned() > static_cast<std::uint64_t>(hi)) {
            return json_record::error_at(
                at, fmt::format("invalid value: integer `{}`, expected {}", value.as_unsigned(), name));
        }
        out = static_cast<std::int64_t>(value.as_unsigned());
        return ok();
    }
    return invalid_type(value, name, at);
}

Status read_unsigned(const RawJson& value, std::uint64_t& out, std::uint64_t hi, std::string_view name,
                     const Path& at) {
    // Refused without a look at the value, on the same reliance that this kind means a negative
    // number.
    if (value.kind() == RawJson::Kind::Integer) {
        return json_record::error_at(at, fmt::format("invalid value: integer `{}`, expected {}", value.as_int(), name));
    }
    if (value.kind() == RawJson::Kind::Unsigned) {
        if (value.as_unsigned() > hi) {
            return json_record::error_at(
                at, fmt::format("invalid value: integer `{}`, expected {}", value.as_unsigned(), name));
        }
        out = value.as_unsigned();
        return ok();
    }
    return invalid_type(value, name, at);
}

Status read_variant(const RawJson& value, std::size_t& out, std::span<const std::string_view> texts,
                    std::string_view enum_name, const Path& at) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = &value.as_string();
    } else if (value.is_object() && value.size() == 1) {
        // The object form {"high": null} names the variant by its key; content other than null is
        // refused before the name is looked up.
        if (!value.items()[0].is_null()) return invalid_type(value.items()[0], "unit variant", at);
        text = &value.keys()[0];
    } else {
        return invalid_type(value, fmt::format("enum {}", enum_name), at);
    }
    // read_enum casts the position found here to the enum, so `texts` must follow the enum's
    // numbering: with "low", "high" the text "high" gives 1. Case counts in the comparison.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == *text) {
            out = i;
            return ok();
        }
    }
    return json_record::unknown_variant(*text, texts, at);
}

}  // namespace raw_detail

Status read_value(const RawJson& value, std::string& out, const Path& at) {
    if (!value.is_string()) return raw_detail::invalid_type(value, "a string", at);
    out = value.as_string();
    return ok();
}

Status read_value(const RawJson& value, bool& out, const Path& at) {
    if (value.kind() != RawJson::Kind::Boolean) return raw_detail::invalid_type(value, "a boolean", at);
    out = value.as_bool();
    return ok();
}

Status read_value(const RawJson& value, std::int32_t& out, const Path& at) {
    // Read wide first; the limits passed below make the narrowing cast lossless.
    std::int64_t v = 0;
    BRX_TRY(raw_detail::read_signed(value, v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max(), "i32", at));
    out = static_cast<std::int32_t>(v);
    return ok();
}

Status read_value(const RawJson& value, std::int64_t& out, const Path& at) {
    return raw_detail::read_signed(value, out, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), "i64", at);
}

Status read_value(const RawJson& value, std::uint32_t& out, const Path& at) {
    std::uint64_t v = 0;
    BRX_TRY(raw_detail::read_unsigned(value, v, std::numeric_limits<std::uint32_t>::max(), "u32", at));
    out = static_cast<std::uint32_t>(v);
    return ok();
}

Status read_value(const RawJson& value, double& out, const Path& at) {
    // Whole numbers pass too, so 3 is read as 3.0; a double cannot hold every integer beyond 2^53
    // exactly.
    if (!value.is_number()) return raw_detail::invalid_type(value, "f64", at);
    out = value.as_double();
    return ok();
}

// Null is kept as a value here, while an optional RawJson field turns it into none before this is
// called.
Status read_value(const RawJson& value, RawJson& out, const Path&) {
    out = value;
    return ok();
}

}  // namespace brindlex::coaching
