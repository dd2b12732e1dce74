/*
 * Turns JSON text into a RawJson tree that keeps members in text order, repeated keys included,
 * and words such values for error texts. parse_json_raw hands the text to nlohmann's event parser,
 * and RawSax stores each event's value straight into its final place in the tree. If a number
 * overflows a double, the text is parsed a second time from a patched copy, and the original
 * spelling is put back by counting numbers. Repeated keys do not stop a parse; find_repeated_key
 * searches a finished tree for them.
 */
#include "core/json_raw.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace brindlex {
namespace {

// Builds the value from the parser's events with an explicit stack, so a
// deep text never deepens the call stack.
using RawParserJson = nlohmann::json;

// Serves one parse only, since its counters and stack are never reset. A handler that returns
// false stops the parser without a parse_error call, so after a depth refusal too_deep_ is set and
// error_text_ is still empty.
class RawSax {
public:
    using number_integer_t = RawParserJson::number_integer_t;
    using number_unsigned_t = RawParserJson::number_unsigned_t;
    using number_float_t = RawParserJson::number_float_t;
    using string_t = RawParserJson::string_t;
    using binary_t = RawParserJson::binary_t;

    explicit RawSax(RawJson& root) : root_(root) {}

    bool null() { return put(RawJson()); }
    bool boolean(bool v) { return put(RawJson::boolean(v)); }
    // The numbers `wide` names by their place among the text's numbers
    // (placeholders in the text parsed) are kept as their text.
    void keep_wide_numbers(const std::vector<std::pair<std::size_t, std::string>>* wide) { wide_ = wide; }

    bool number_integer(number_integer_t v) { return number(RawJson::integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(RawJson::unsigned_integer(v)); }
    bool number_float(number_float_t v, const string_t&) { return number(RawJson::floating(v)); }
    bool string(string_t& v) { return put(RawJson::string(std::move(v))); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(RawJson::object()); }
    // Held until the member's value arrives. A container takes its key when it opens, so keys
    // nested inside may overwrite this field.
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(RawJson::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_position_ = position;
        error_text_ = ex.what();
        return false;
    }

    bool too_deep_ = false;
    std::size_t error_position_ = 0;
    std::string error_text_;

private:
    // Every number event must pass through here, or the count drifts from the places in `wide_`.
    // Only the next entry is compared, so the entries must be in ascending place. With one entry
    // {1, "1e999"}, the number counted 0 is stored as parsed, and the one counted 1 is dropped for
    // the text "1e999".
    bool number(RawJson value) {
        const std::size_t place = numbers_++;
        if (wide_ != nullptr && next_wide_ < wide_->size() && (*wide_)[next_wide_].first == place) {
            return put(RawJson::wide_number((*wide_)[next_wide_++].second));
        }
        return put(std::move(value));
    }
    // Returns where the value now lies: open() stacks that address, and the scalar handlers turn
    // it into true because it is never null.
    RawJson* put(RawJson value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        RawJson& parent = *stack_.back();
        return parent.is_object() ? &parent.add(std::move(key_), std::move(value)) : &parent.push(std::move(value));
    }
    bool open(RawJson container) {
        // Checked before storing, so the container that would exceed the limit is not added;
        // scalars at the deepest level still are.
        if (stack_.size() >= kRawJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    RawJson& root_;
    // The open containers; each lies inside the one before it, which gets no
    // new member while it is open, so the pointers stay valid.
    std::vector<RawJson*> stack_;
    std::string key_;
    const std::vector<std::pair<std::size_t, std::string>>* wide_ = nullptr;
    std::size_t numbers_ = 0;
    std::size_t next_wide_ = 0;
};

}  // namespace

RawJson RawJson::boolean(bool value) {
    RawJson v;
    v.kind_ = Kind::Boolean;
    v.bool_ = value;
    return v;
}
// Values from zero up become Unsigned, so Kind::Integer made here is always negative; a "-0" in
// the text ends as unsigned 0.
RawJson RawJson::integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    RawJson v;
    v.kind_ = Kind::Integer;
    v.int_ = value;
    return v;
}
RawJson RawJson::unsigned_integer(std::uint64_t value) {
    RawJson v;
    v.kind_ = Kind::Unsigned;
    v.uint_ = value;
    return v;
}
RawJson RawJson::floating(double value) {
    RawJson v;
    v.kind_ = Kind::Float;
    v.float_ = value;
    return v;
}
RawJson RawJson::string(std::string value) {
    RawJson v;
    v.kind_ = Kind::String;
    v.text_ = std::move(value);
    return v;
}
// Shares text_ with strings, so only the kind tells the number 1e999 from the string "1e999".
RawJson RawJson::wide_number(std::string text) {
    RawJson v;
    v.kind_ = Kind::Wide;
    v.text_ = std::move(text);
    return v;
}
RawJson RawJson::array() {
    RawJson v;
    v.kind_ = Kind::Array;
    return v;
}
RawJson RawJson::object() {
    RawJson v;
    v.kind_ = Kind::Object;
    return v;
}

// Integers beyond 2^53 may be rounded. Wide numbers and values that are not numbers give 0, so
// check the kind first.
double RawJson::as_double() const {
    switch (kind_) {
        case Kind::Integer: return static_cast<double>(int_);
        case Kind::Unsigned: return static_cast<double>(uint_);
        case Kind::Float: return float_;
        default: return 0;
    }
}

RawJson& RawJson::push(RawJson value) {
    items_.push_back(std::move(value));
    return items_.back();
}

// Keys and items run in parallel: the key at an index names the item at the same index. A repeated
// key is appended like any other.
RawJson& RawJson::add(std::string key, RawJson value) {
    keys_.push_back(std::move(key));
    items_.push_back(std::move(value));
    return items_.back();
}

Result<RawJson> parse_json_raw(std::string_view text) {
    // A number no double holds stops the library's parser at once; such a
    // text is parsed again with it replaced by a placeholder of its length.
    std::optional<json_detail::WideNumbers> wide;
    std::string_view parsed = text;
    // Runs at most twice, each time with a new root and RawSax, so nothing of a failed parse is
    // carried over.
    for (;;) {
        RawJson root;
        RawSax sax(root);
        sax.keep_wide_numbers(wide ? &wide->by_place : nullptr);
        const bool ok = RawParserJson::sax_parse(parsed.begin(), parsed.end(), &sax,
                                                 nlohmann::detail::input_format_t::json, /*strict=*/true);
        if (ok) {
            // The library's parser takes a NUL byte as the end of input even in strict mode, so
            // text behind one has to be looked for here.
            if (auto nul = json_detail::nul_after_value(text)) return unexpected(std::move(*nul));
            return root;
        }
        if (!wide && json_detail::is_number_overflow(sax.error_text_)) {
            wide = json_detail::replace_wide_numbers(text);
            if (wide) {
                // `wide` is declared outside the loop because `parsed` and the next RawSax refer
                // to its contents.
                parsed = wide->patched;
                continue;
            }
        }
        // Placeholders keep the length of what they replace, so a position found in the patched
        // copy also fits the original text.
        return unexpected(json_detail::parse_failure(text, sax.error_position_, sax.error_text_, sax.too_deep_));
    }
}

std::string describe_raw_json(const RawJson& value) {
    switch (value.kind()) {
        case RawJson::Kind::Null: return "null";
        case RawJson::Kind::Boolean: return fmt::format("boolean `{}`", value.as_bool());
        case RawJson::Kind::Integer: return fmt::format("integer `{}`", value.as_int());
        case RawJson::Kind::Unsigned: return fmt::format("integer `{}`", value.as_unsigned());
        case RawJson::Kind::Float: return json_detail::describe_json_float(value.as_double());
        case RawJson::Kind::String: return json_detail::describe_json_string(value.as_string());
        case RawJson::Kind::Array: return "sequence";
        case RawJson::Kind::Object: return "map";
        case RawJson::Kind::Wide: return json_detail::describe_wide_number(value.as_string());
    }
    return "value";
}

// For the number 5 and "a string" this gives "invalid type: integer `5`, expected a string".
std::string raw_invalid_type(const RawJson& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_raw_json(value), expected);
}

// An object's own keys are checked before its members' contents: {"a":{"b":1,"b":2},"a":3} yields
// "a", not "b". Null means no object in the tree repeats a key.
const std::string* find_repeated_key(const RawJson& value) {
    if (value.is_object()) {
        std::unordered_set<std::string_view> seen;
        for (const auto& key : value.keys()) {
            if (!seen.insert(key).second) return &key;
        }
    }
    for (const auto& item : value.items()) {
        // Recurses once per nesting level, which kRawJsonMaxDepth bounds for parsed trees.
        if (const std::string* repeated = find_repeated_key(item)) return repeated;
    }
    return nullptr;
}

}  // namespace brindlex
