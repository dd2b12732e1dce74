#include "core/json.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace brindlex {
namespace {

// Builds the document from the parser's events. A key that its object
// already holds is refused, and so is nesting deeper than kMaxJsonDepth.
// Members are appended without a lookup (the key set per object answers
// whether a key is new), so an object of n members takes linear time; the
// library's own builder looks each key up in the ordered object first, which
// is quadratic.
class StrictBuilder {
public:
    StrictBuilder(Json& root, const std::function<bool(std::string_view)>* reads_member)
        : root_(root), reads_member_(reads_member) {}

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(Json(v)) != nullptr; }
    bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        Level& level = levels_.back();
        if (levels_.size() == 1) top_level_key_ = k;
        auto& members = level.value->get_ref<Json::object_t&>();
        if (level.keys.insert(k).second) {
            members.emplace_back(std::move(k), nullptr);
            member_ = &members.back().second;
            return true;
        }
        if (checked_here()) {
            duplicate_ = k;
            return false;
        }
        member_ = &members[k];  // a skipped member: the last one wins
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        error_position_ = position;
        error_text_ = ex.what();
        return false;
    }

    std::optional<std::string> duplicate_;
    bool too_deep_ = false;
    std::size_t error_position_ = 0;
    std::string error_text_;

private:
    struct Level {
        Json* value;
        std::unordered_set<std::string> keys;  // objects only
    };

    // Places a value where the parser is: the root, the next item of a list
    // or the member whose key came last. The pointer stays valid until the
    // next value is placed in the same container, which happens only after
    // this one is closed.
    Json* put(Json&& value) {
        if (levels_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *levels_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(Json&& container) {
        if (levels_.size() >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        Json* placed = put(std::move(container));
        levels_.push_back(Level{placed, {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    // Whether a repeated key at the current depth is refused. The top level
    // is always checked; deeper levels unless the reader skips their member.
    bool checked_here() const {
        if (levels_.size() == 1 || reads_member_ == nullptr) return true;
        return (*reads_member_)(top_level_key_);
    }

    Json& root_;
    const std::function<bool(std::string_view)>* reads_member_;
    std::vector<Level> levels_;
    Json* member_ = nullptr;
    std::string top_level_key_;
};

// Where the value that opens nesting level kMaxJsonDepth + 1 begins: the
// offset of its '[' or '{', counted outside strings.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

Result<Json> parse_strict(std::string_view text, const std::function<bool(std::string_view)>* reads_member);

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The library's "[json.exception.parse_error.101] " head, if any, taken off.
std::string_view without_library_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return what;
}

// What the parser said, without its heads and its "last read" echo (which
// can hold bytes of earlier tokens): "[json.exception...] parse error at
// line 1, column 7: syntax error while parsing value - invalid literal; last
// read: '"a":no'" becomes "invalid literal".
std::string parse_error_detail(std::string_view what) {
    what = without_library_prefix(what);
    if (what.starts_with("parse error")) {
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    if (what.starts_with("syntax error")) {
        if (const auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
    }
    std::string out(what);
    if (const auto echo = out.find("; last read: "); echo != std::string::npos) {
        const auto rest = out.find("; ", echo + 13);
        out.erase(echo, rest == std::string::npos ? std::string::npos : rest - echo);
    }
    return out;
}

// What the parser was inside of when the text ended.
std::string_view truncated_in(std::string_view what) {
    if (what.find("missing closing quote") != std::string_view::npos) return "a string";
    if (what.find("while parsing object") != std::string_view::npos) return "an object";
    if (what.find("while parsing array") != std::string_view::npos) return "a list";
    return "a value";
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_strict(text, nullptr); }

Result<Json> parse_json_strict(std::string_view text, const std::function<bool(std::string_view)>& reads_member) {
    return parse_strict(text, &reads_member);
}

namespace {

Result<Json> parse_strict(std::string_view text, const std::function<bool(std::string_view)>* reads_member) {
    Json root;
    StrictBuilder sax(root, reads_member);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax,
                                    nlohmann::detail::input_format_t::json, /*strict=*/true);
    // The library's reader takes a NUL outside a string for the end of the
    // text; here it is a byte like any other.
    const std::size_t nul = text.find('\0');
    if (ok) {
        if (nul == std::string_view::npos) return root;
        auto [line, column] = line_and_column(text, nul);
        return failf("trailing characters at line {} column {}", line, column + 1);
    }
    if (sax.duplicate_) return failf("duplicate field `{}`", *sax.duplicate_);
    if (sax.too_deep_) {
        auto [line, column] = line_and_column(text, too_deep_offset(text));
        return failf("nested deeper than {} levels at line {} column {}", kMaxJsonDepth, line, column + 1);
    }
    const std::string_view what = sax.error_text_;
    // Ended early: the parser ran past the last byte (in a literal, number or
    // string too), or met the end where a value or a closing mark was due.
    const bool ended = sax.error_position_ > text.size() ||
                       what.find("unexpected end of input") != std::string_view::npos;
    if (ended && nul != std::string_view::npos && sax.error_position_ <= nul + 1) {
        auto [line, column] = line_and_column(text, nul);
        return failf("unexpected NUL byte at line {} column {}", line, column + 1);
    }
    if (ended) {
        auto [end_line, end_column] = line_and_column(text, text.size());
        return failf("EOF while parsing {} at line {} column {}", truncated_in(what), end_line, end_column);
    }
    auto [line, column] = line_and_column(text, sax.error_position_ == 0 ? 0 : sax.error_position_ - 1);
    if (what.find("; expected end of input") != std::string_view::npos) {
        return failf("trailing characters at line {} column {}", line, column + 1);
    }
    return failf("{} at line {} column {}", parse_error_detail(what), line, column + 1);
}

}  // namespace

std::string exception_text(const std::exception& e) {
    if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
        return std::string(without_library_prefix(e.what()));
    }
    return e.what();
}

std::string to_json_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string {}", to_json_compact(value));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace json_detail {

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::int64_t> as_signed(const Json& value, std::int64_t lo, std::int64_t hi,
                               std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi)) {
            return failf("invalid value: integer `{}`, expected {}", v, name);
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < lo || v > hi) return failf("invalid value: integer `{}`, expected {}", v, name);
        return v;
    }
    return fail(invalid_type(value, name));
}

Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t hi, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > hi) return failf("invalid value: integer `{}`, expected {}", v, name);
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > hi) {
            return failf("invalid value: integer `{}`, expected {}", v, name);
        }
        return static_cast<std::uint64_t>(v);
    }
    return fail(invalid_type(value, name));
}

}  // namespace json_detail

JsonObjectReader::JsonObjectReader(const Json& object) {
    if (object.is_object()) {
        object_ = &object;
    } else {
        add_error(json_detail::invalid_type(object, "a map"));
    }
}

const Json* JsonObjectReader::find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

Status JsonObjectReader::finish() const {
    if (errors_.empty()) return ::brindlex::ok();
    return fail(errors_.front());
}

}  // namespace brindlex
